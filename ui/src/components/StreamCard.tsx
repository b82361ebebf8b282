import { memo, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { formatDuration, formatFixed } from '../lib/format';
import { destinationLabel } from '../lib/platformLabels';
import { limitFieldText } from '../lib/text';
import { describeStatus, failedDestinations } from '../lib/status';
import type { StreamSession } from '../types/records';
import { CopyIcon, PencilIcon, TrashIcon } from './icons';
import { Sparkline } from './Sparkline';
import { StatChip } from './StatChip';
import './StreamCard.css';

export const LOG_POLL_MS = 2000;
export const MAX_SAMPLES = 30;
const NAME_MAX = 60;
const SOURCE_MAX = 46;

export interface StatSample {
  fps: number;
  kbps: number;
}

function numberOr0(value: unknown): number {
  return typeof value === 'number' && !Number.isNaN(value) ? value : 0;
}

export function sourceText(path: string | undefined): string {
  if (!path) return '—';
  const chars = Array.from(path);
  return chars.length > SOURCE_MAX ? chars.slice(0, SOURCE_MAX).join('') + '...' : path;
}

export function speedText(speed: unknown): string {
  return typeof speed === 'number' && !Number.isNaN(speed) && speed !== 0 ? `${formatFixed(speed, 2)}x` : '—';
}

export interface StreamCardProps {
  session: StreamSession;
  index: number;
  onEdit: () => void;
  onStart: () => void;
  onStop: () => void;
  onDelete: () => void;
  onDuplicate: () => void;
  onRename: (name: string) => void;
  onGetLogs: (sessionId: string) => Promise<string[]>;
}

export function StreamCard(props: StreamCardProps) {
  const { session, index } = props;
  const view = describeStatus(session.status);
  const active = view.kind === 'streaming' || view.kind === 'starting';
  const stats = session.stats;

  const [logsOpen, setLogsOpen] = useState(false);
  const [lines, setLines] = useState<string[]>([]);
  const [editing, setEditing] = useState(false);
  const [editName, setEditName] = useState('');
  const [samples, setSamples] = useState<StatSample[]>([]);
  const editingRef = useRef(false);
  const logBox = useRef<HTMLDivElement>(null);

  // The App hands a new callback at every refresh; the polling must not restart for that.
  const getLogs = useRef(props.onGetLogs);
  getLogs.current = props.onGetLogs;

  useEffect(() => {
    if (!logsOpen) {
      setLines([]);
      return;
    }
    let live = true;
    const fetchLines = async () => {
      const answer = await getLogs.current(session.id);
      if (live) setLines(answer);
    };
    void fetchLines();
    const timer = setInterval(() => void fetchLines(), LOG_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [logsOpen, session.id]);

  useEffect(() => {
    const box = logBox.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [lines, logsOpen]);

  const fps = stats?.fps;
  const kbps = stats?.bitrate_kbps;
  const frames = stats?.frames;
  const hasStats = Boolean(stats);
  // Before the browser paints: the new figures and the new chart point reach the screen in one
  // frame, not in two.
  // While Starting the record still holds the last run's figures: nothing goes out, so the
  // charts hold still and the chips show no figure until the output moves again.
  const connecting = view.kind === 'starting';
  useLayoutEffect(() => {
    if (!active) {
      setSamples([]);
      return;
    }
    if (!hasStats || connecting) return;
    setSamples((old) => [...old, { fps: numberOr0(fps), kbps: numberOr0(kbps) }].slice(-MAX_SAMPLES));
  }, [active, connecting, hasStats, fps, kbps, frames]);

  const startEditing = () => {
    editingRef.current = true;
    setEditName(session.name ?? '');
    setEditing(true);
  };

  const commit = () => {
    if (!editingRef.current) return;
    editingRef.current = false;
    setEditing(false);
    const trimmed = editName.trim();
    if (trimmed === '' || trimmed === (session.name ?? '')) return;
    props.onRename(trimmed);
  };

  const cancel = () => {
    editingRef.current = false;
    setEditing(false);
    setEditName(session.name ?? '');
  };

  const onNameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      commit();
    } else if (event.key === 'Escape') {
      cancel();
    }
  };

  // Named while the session runs on to its other destinations or has just failed; a stopped
  // stream's last failures would only mislead.
  const failures = active || view.kind === 'error' ? failedDestinations(session) : [];
  const first = session.streams?.[0];
  const bitrate = first?.bitrate ? first.bitrate : 2500;
  const platforms = (session.streams ?? []).map(destinationLabel).join(', ');

  return (
    <article className="card stream-card">
      <div className="stream-card-head">
        <div className="name-row">
          {editing ? (
            <input
              className="name-input"
              aria-label="Stream name"
              autoFocus
              value={editName}
              onChange={(e) => setEditName(limitFieldText(e.target, editName, NAME_MAX))}
              onKeyDown={onNameKey}
              onBlur={commit}
            />
          ) : (
            <>
              <h3 title={session.name || `Stream ${index}`}>{session.name || `Stream ${index}`}</h3>
              <button
                type="button"
                className="name-edit"
                aria-label="Rename stream"
                title="Rename"
                onClick={startEditing}
              >
                <PencilIcon size={14} />
              </button>
            </>
          )}
        </div>
        <button type="button" className="btn btn-danger" disabled={active} onClick={props.onDelete}>
          <TrashIcon />
          Delete
        </button>
      </div>

      <div className="stream-meta">
        <div>{`Source: ${sourceText(session.video_source?.path)}`}</div>
        <div>{`Platforms: ${platforms || '—'}`}</div>
        <div>{`Bitrate: ${bitrate} kbps`}</div>
      </div>

      {view.kind === 'error' ? <p className="stream-problem">{view.detail}</p> : null}

      {failures.length > 0 ? (
        <div className="stream-failures">
          <p className="stream-failures-title" aria-hidden="true">
            Not reached
          </p>
          <ul aria-label="Destinations not reached">
            {failures.map((f) => (
              <li key={f.id}>
                <span className="stream-failure-name">{f.label}</span>
                {`: ${f.error}`}
              </li>
            ))}
          </ul>
        </div>
      ) : null}

      {active && stats ? (
        <div className="stream-stats">
          <StatChip label="fps" value={connecting ? '—' : formatFixed(stats.fps, 1)} />
          <StatChip label="kbps" value={connecting ? '—' : formatFixed(stats.bitrate_kbps, 0)} />
          <StatChip label="time" value={connecting ? '—' : formatDuration(stats.time_s)} />
          <StatChip label="speed" value={connecting ? '—' : speedText(stats.speed)} />
          <StatChip label="drop" value={connecting ? '—' : (stats.dropped ?? 0)} />
        </div>
      ) : null}

      {active && stats && samples.length > 1 ? (
        <div className="stream-charts">
          <Sparkline values={samples.map((s) => s.kbps)} label="bitrate kbps" color="#5cdcff" />
          <Sparkline values={samples.map((s) => s.fps)} label="fps" color="#7cf38a" />
        </div>
      ) : null}

      <div className="stream-card-foot">
        <span className={`status-pill ${view.pill}`} title={view.detail}>
          <span className={`status-dot ${view.pill}`} />
          {view.label}
        </span>
        <div className="stream-actions">
          <button
            type="button"
            className="btn btn-ghost"
            aria-expanded={logsOpen}
            onClick={() => setLogsOpen((o) => !o)}
          >
            {logsOpen ? 'Hide Logs' : 'Logs'}
          </button>
          <button type="button" className="btn btn-ghost" title="Duplicate this stream" onClick={props.onDuplicate}>
            <CopyIcon />
            Duplicate
          </button>
          <button type="button" className="btn btn-primary" disabled={active} onClick={props.onEdit}>
            Edit
          </button>
          {active ? (
            <button type="button" className="btn btn-danger" onClick={props.onStop}>
              Stop
            </button>
          ) : (
            <button type="button" className="btn btn-primary" onClick={props.onStart}>
              Start
            </button>
          )}
        </div>
      </div>

      {logsOpen ? (
        <div className="log-box" ref={logBox} role="log">
          {lines.length === 0 ? (
            <div className="log-empty">No log lines yet.</div>
          ) : (
            lines.map((line, i) => (
              <div className="log-line" key={i}>
                {line}
              </div>
            ))
          )}
        </div>
      ) : null}
    </article>
  );
}

// Draws again only for a new session record or position; the callbacks it is handed must reach
// the latest handlers by themselves (StreamsPage passes ones that do).
export const MemoStreamCard = memo(
  StreamCard,
  (before, after) => before.session === after.session && before.index === after.index,
);
