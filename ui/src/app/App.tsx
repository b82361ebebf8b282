import { useCallback, useEffect, useRef, useState } from 'react';
import { useDialog } from '../components/DialogProvider';
import { FfmpegBanner, type FfmpegStatus } from '../components/FfmpegBanner';
import { Sidebar } from '../components/Sidebar';
import { callCommand, errorText } from '../lib/host';
import { saveSettings } from '../lib/settings';
import { AnalyticsPage } from '../pages/AnalyticsPage';
import { DashboardPage } from '../pages/DashboardPage';
import { HelpPage } from '../pages/HelpPage';
import { SettingsPage } from '../pages/SettingsPage';
import { StreamsPage } from '../pages/StreamsPage';
import type { DuplicateDraft, LocalSettings } from '../types/page';
import type { BatchOutcome, PlatformMap, StreamSession } from '../types/records';
import type { CreateSessionArgs } from '../wizard/types';
import { StreamWizard } from '../wizard/StreamWizard';

export const POLL_INTERVAL_MS = 3000;

export function makeDuplicateDraft(session: StreamSession): DuplicateDraft {
  const { id: _id, status: _status, ...rest } = structuredClone(session);
  return {
    ...rest,
    name: `${session.name} (copy)`,
    streams: rest.streams.map(({ id: _streamId, ...destination }) => ({
      ...destination,
      stream_key: '',
      key_removed: destination.stream_key !== '',
    })),
  };
}

export function App({ initialSettings }: { initialSettings: LocalSettings }) {
  const dialog = useDialog();
  const [currentPage, setCurrentPage] = useState('dashboard');
  const [platforms, setPlatforms] = useState<PlatformMap>({});
  const [sessions, setSessions] = useState<StreamSession[]>([]);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [editingSession, setEditingSession] = useState<StreamSession | null>(null);
  const [duplicateDraft, setDuplicateDraft] = useState<DuplicateDraft | null>(null);
  const [ffmpegStatus, setFfmpegStatus] = useState<FfmpegStatus>({ checked: false, ok: false, msg: '' });
  const [settings, setSettings] = useState<LocalSettings>(initialSettings);

  // The poll runs for days, mostly with nothing changed: an answer equal to the last one applied
  // must not re-render (and so repaint) anything, and a session that did not change keeps its
  // record, so that only the cards of changed sessions draw again.
  const applied = useRef<{ list: StreamSession[]; texts: Map<string, [string, StreamSession]> }>({
    list: [],
    texts: new Map(),
  });
  const refreshSessions = useCallback(async () => {
    try {
      const answer = (await callCommand<StreamSession[] | null>('list_sessions')) ?? [];
      const last = applied.current;
      const texts = new Map<string, [string, StreamSession]>();
      const list = answer.map((session) => {
        const text = JSON.stringify(session);
        const kept = last.texts.get(session.id);
        const record = kept && kept[0] === text ? kept[1] : session;
        texts.set(session.id, [text, record]);
        return record;
      });
      applied.current = { list, texts };
      if (list.length === last.list.length && list.every((s, i) => s === last.list[i])) return;
      setSessions(list);
    } catch (error) {
      console.error('list_sessions failed', error);
    }
  }, []);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        setPlatforms((await callCommand<PlatformMap | null>('get_platforms')) ?? {});
      } catch (error) {
        console.error('get_platforms failed', error);
      }
      try {
        const version = await callCommand<string>('ffmpeg_check');
        setFfmpegStatus({ checked: true, ok: true, msg: String(version) });
      } catch (error) {
        setFfmpegStatus({ checked: true, ok: false, msg: errorText(error) });
      }
      await refreshSessions();
    })();
  }, [refreshSessions]);

  // Its own clock: it neither waits for the start-up sequence nor for the previous poll.
  useEffect(() => {
    const timer = setInterval(() => void refreshSessions(), POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [refreshSessions]);

  useEffect(() => {
    void saveSettings(settings);
  }, [settings]);

  const failed = (title: string, error: unknown) => {
    void dialog.alert({ title, message: errorText(error), tone: 'danger', confirmLabel: 'OK' });
  };

  const closeWizard = () => {
    setWizardOpen(false);
    setEditingSession(null);
    setDuplicateDraft(null);
  };

  const onNew = () => {
    setEditingSession(null);
    setDuplicateDraft(null);
    setWizardOpen(true);
  };

  const onEdit = (session: StreamSession) => {
    setEditingSession(session);
    setDuplicateDraft(null);
    setWizardOpen(true);
  };

  const onDuplicate = (sessionId: string) => {
    const session = sessions.find((s) => s.id === sessionId);
    if (!session) return;
    setDuplicateDraft(makeDuplicateDraft(session));
    setEditingSession(null);
    setWizardOpen(true);
  };

  // An edit creates the new stream first and removes the edited one only once that succeeded,
  // so a failed save never loses the user's stream.
  const onSubmit = async (args: CreateSessionArgs) => {
    const edited = editingSession;
    try {
      await callCommand('create_stream_session', { ...args });
    } catch (error) {
      failed('Failed to save stream', error);
      return;
    }
    let deleteError: unknown = null;
    let deleteFailed = false;
    if (edited) {
      try {
        await callCommand('delete_session', { sessionId: edited.id });
      } catch (error) {
        deleteFailed = true;
        deleteError = error;
      }
    }
    await refreshSessions();
    closeWizard();
    if (deleteFailed) failed('Failed to delete', deleteError);
  };

  const runThenRefresh = (command: string, args: Record<string, unknown>, title: string) => async () => {
    try {
      await callCommand(command, args);
    } catch (error) {
      failed(title, error);
      return;
    }
    await refreshSessions();
  };

  const onStart = (sessionId: string) => runThenRefresh('start_stream', { sessionId }, 'Failed to start stream')();
  const onStop = (sessionId: string) => runThenRefresh('stop_stream', { sessionId }, 'Failed to stop stream')();
  const onRename = (sessionId: string, name: string) =>
    runThenRefresh('rename_session', { sessionId, name }, 'Rename failed')();

  const onDelete = async (sessionId: string) => {
    const answer = await dialog.confirm({
      title: 'Delete stream?',
      message: 'This will remove the stream session permanently.',
      confirmLabel: 'Delete',
      tone: 'danger',
    });
    if (answer !== true) return;
    await runThenRefresh('delete_session', { sessionId }, 'Failed to delete')();
  };

  const onStartAll = async () => {
    let outcomes: BatchOutcome[] | null;
    try {
      outcomes = await callCommand<BatchOutcome[] | null>('start_all_streams');
    } catch (error) {
      failed('Start All failed', error);
      return;
    }
    await refreshSessions();
    const failures = (outcomes ?? []).filter((o) => !o.ok);
    if (failures.length > 0) {
      await dialog.alert({
        title: `Started with ${failures.length} failure(s)`,
        message: failures.map((f) => f.error ?? '').join('\n'),
        tone: 'warn',
      });
    }
  };

  const onStopAll = runThenRefresh('stop_all_streams', {}, 'Stop All failed');

  const onGetLogs = async (sessionId: string): Promise<string[]> => {
    try {
      const lines = await callCommand<string[] | null>('get_logs', { sessionId });
      return Array.isArray(lines) ? lines : [];
    } catch (error) {
      return [`log fetch error: ${errorText(error)}`];
    }
  };

  let page;
  switch (currentPage) {
    case 'streams':
      page = (
        <StreamsPage
          sessions={sessions}
          onNew={onNew}
          onEdit={onEdit}
          onStart={onStart}
          onStop={onStop}
          onDelete={onDelete}
          onStartAll={onStartAll}
          onStopAll={onStopAll}
          onGetLogs={onGetLogs}
          onRename={onRename}
          onDuplicate={onDuplicate}
        />
      );
      break;
    case 'settings':
      page = <SettingsPage settings={settings} onChange={setSettings} />;
      break;
    case 'analytics':
      page = <AnalyticsPage sessions={sessions} />;
      break;
    case 'help':
      page = <HelpPage />;
      break;
    default:
      page = <DashboardPage sessions={sessions} onNewStream={onNew} onNavigate={setCurrentPage} />;
  }

  return (
    <div className="app-shell">
      <Sidebar active={currentPage} onChange={setCurrentPage} />
      <div className="app-main-wrap">
        <FfmpegBanner status={ffmpegStatus} />
        {/* a new element for each page, so that every page opens scrolled to its top */}
        <main className="app-main" key={currentPage}>
          {page}
        </main>
      </div>
      {wizardOpen ? (
        <StreamWizard
          platforms={platforms}
          defaultSettings={settings}
          initial={editingSession ?? duplicateDraft ?? null}
          isDuplicate={duplicateDraft !== null && editingSession === null}
          onClose={closeWizard}
          onSubmit={onSubmit}
        />
      ) : null}
    </div>
  );
}
