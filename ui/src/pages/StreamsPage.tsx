import { PlayIcon } from '../components/icons';
import { useRef } from 'react';
import { MemoStreamCard } from '../components/StreamCard';
import { isActiveStatus } from '../lib/status';
import type { StreamSession } from '../types/records';
import './StreamsPage.css';

export interface StreamsPageProps {
  sessions: StreamSession[];
  onNew: () => void;
  onEdit: (session: StreamSession) => void;
  onStart: (sessionId: string) => void;
  onStop: (sessionId: string) => void;
  onDelete: (sessionId: string) => void;
  onDuplicate: (sessionId: string) => void;
  onRename: (sessionId: string, name: string) => void;
  onStartAll: () => void;
  onStopAll: () => void;
  onGetLogs: (sessionId: string) => Promise<string[]>;
}

export function StreamsPage(props: StreamsPageProps) {
  const { sessions } = props;
  // A card draws again only when its session changed, so its buttons reach the handlers through
  // this reference, which always holds the latest ones.
  const handlers = useRef(props);
  handlers.current = props;
  const activeCount = sessions.filter((s) => isActiveStatus(s.status)).length;
  return (
    <div className="page">
      <div className="page-header">
        <h1 className="page-title">My Streams</h1>
        <div className="row gap">
          {sessions.length > 0 ? (
            <>
              <button
                type="button"
                className="btn btn-ghost"
                title="Start every stream"
                disabled={activeCount === sessions.length}
                onClick={props.onStartAll}
              >
                Start All
              </button>
              <button
                type="button"
                className="btn btn-ghost"
                title="Stop every running stream"
                disabled={activeCount === 0}
                onClick={props.onStopAll}
              >
                Stop All
              </button>
            </>
          ) : null}
          <button type="button" className="btn btn-primary" onClick={props.onNew}>
            + New Stream
          </button>
        </div>
      </div>

      {sessions.length > 0 ? (
        <div className="stream-list">
          {sessions.map((session, i) => (
            <MemoStreamCard
              key={session.id}
              session={session}
              index={i + 1}
              onEdit={() => handlers.current.onEdit(session)}
              onStart={() => handlers.current.onStart(session.id)}
              onStop={() => handlers.current.onStop(session.id)}
              onDelete={() => handlers.current.onDelete(session.id)}
              onDuplicate={() => handlers.current.onDuplicate(session.id)}
              onRename={(name) => handlers.current.onRename(session.id, name)}
              onGetLogs={(sessionId) => handlers.current.onGetLogs(sessionId)}
            />
          ))}
        </div>
      ) : (
        <div className="empty-state">
          <div className="empty-icon">
            <PlayIcon size={48} />
          </div>
          <h2>No streams yet</h2>
          <p>Create your first stream to start broadcasting to multiple platforms at once.</p>
          <button type="button" className="btn btn-primary" onClick={props.onNew}>
            + New Stream
          </button>
        </div>
      )}
    </div>
  );
}
