import { useEffect, useRef, useState } from 'react';
import { useDialog } from '../components/DialogProvider';
import { FfmpegBanner, type FfmpegStatus } from '../components/FfmpegBanner';
import { NAV_ITEMS, Sidebar } from '../components/Sidebar';
import {
  createStreamSession,
  deleteSession,
  ffmpegCheck,
  getLogs,
  getPlatforms,
  renameSession,
  startAllStreams,
  startStream,
  stopAllStreams,
  stopStream,
} from '../lib/backend';
import { errorText } from '../lib/host';
import { saveSettings } from '../lib/settings';
import { AnalyticsPage } from '../pages/AnalyticsPage';
import { DashboardPage } from '../pages/DashboardPage';
import { HelpPage } from '../pages/HelpPage';
import { SettingsPage } from '../pages/SettingsPage';
import { StreamsPage } from '../pages/StreamsPage';
import type { DuplicateDraft, LocalSettings } from '../types/page';
import type { BatchOutcome, PlatformMap, StreamSession } from '../types/records';
import type { CreateSessionArgs } from '../types/arguments';
import { StreamWizard } from '../wizard/StreamWizard';
import { useSessionPoll } from './useSessionPoll';
import './App.css';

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

function pageLabel(page: string): string {
  return (NAV_ITEMS.find((item) => item.id === page) ?? NAV_ITEMS[0]).label;
}

export function App({ initialSettings }: { initialSettings: LocalSettings }) {
  const dialog = useDialog();
  const [currentPage, setCurrentPage] = useState('dashboard');
  const [platforms, setPlatforms] = useState<PlatformMap>({});
  const [wizardOpen, setWizardOpen] = useState(false);
  const [editingSession, setEditingSession] = useState<StreamSession | null>(null);
  const [duplicateDraft, setDuplicateDraft] = useState<DuplicateDraft | null>(null);
  const [ffmpegStatus, setFfmpegStatus] = useState<FfmpegStatus>({ checked: false, ok: false, msg: '' });
  const [settings, setSettings] = useState<LocalSettings>(initialSettings);

  const { sessions, refreshSessions } = useSessionPoll();

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        setPlatforms((await getPlatforms()) ?? {});
      } catch (error) {
        console.error('get_platforms failed', error);
      }
      try {
        const version = await ffmpegCheck();
        setFfmpegStatus({ checked: true, ok: true, msg: String(version) });
      } catch (error) {
        setFfmpegStatus({ checked: true, ok: false, msg: errorText(error) });
      }
      await refreshSessions();
    })();
  }, [refreshSessions]);

  useEffect(() => {
    void saveSettings(settings);
  }, [settings]);

  const failed = (title: string, error: unknown) => {
    void dialog.alert({ title, message: errorText(error), tone: 'danger', confirmLabel: 'OK' });
  };

  // Set at once, not at the next render: while the wizard is open nothing opens it again, so an
  // Edit cannot be turned into a New or a Duplicate that would save a second stream.
  const wizardShown = useRef(false);
  const openWizard = (editing: StreamSession | null, draft: DuplicateDraft | null) => {
    if (wizardShown.current) return;
    wizardShown.current = true;
    setEditingSession(editing);
    setDuplicateDraft(draft);
    setWizardOpen(true);
  };

  const closeWizard = () => {
    wizardShown.current = false;
    setWizardOpen(false);
    setEditingSession(null);
    setDuplicateDraft(null);
  };

  const onNew = () => openWizard(null, null);

  const onEdit = (session: StreamSession) => openWizard(session, null);

  const onDuplicate = (sessionId: string) => {
    const session = sessions.find((s) => s.id === sessionId);
    if (!session) return;
    openWizard(null, makeDuplicateDraft(session));
  };

  // An edit creates the new stream first and removes the edited one only once that succeeded,
  // so a failed save never loses the user's stream.
  const onSubmit = async (args: CreateSessionArgs) => {
    const edited = editingSession;
    try {
      await createStreamSession(args);
    } catch (error) {
      failed('Failed to save stream', error);
      return;
    }
    let deleteError: unknown = null;
    let deleteFailed = false;
    if (edited) {
      try {
        await deleteSession(edited.id);
      } catch (error) {
        deleteFailed = true;
        deleteError = error;
      }
    }
    await refreshSessions();
    closeWizard();
    if (deleteFailed) failed('Failed to delete', deleteError);
  };

  const runThenRefresh = (call: () => Promise<unknown>, title: string) => async () => {
    try {
      await call();
    } catch (error) {
      failed(title, error);
      return;
    }
    await refreshSessions();
  };

  const onStart = (sessionId: string) => runThenRefresh(() => startStream(sessionId), 'Failed to start stream')();
  const onStop = (sessionId: string) => runThenRefresh(() => stopStream(sessionId), 'Failed to stop stream')();
  const onRename = (sessionId: string, name: string) =>
    runThenRefresh(() => renameSession(sessionId, name), 'Rename failed')();

  const onDelete = async (sessionId: string) => {
    const name = sessions.find((s) => s.id === sessionId)?.name?.trim();
    const answer = await dialog.confirm({
      title: 'Delete stream?',
      message: `This will remove ${name ? `the stream "${name}"` : 'this stream'} permanently.`,
      confirmLabel: 'Delete',
      tone: 'danger',
    });
    if (answer !== true) return;
    await runThenRefresh(() => deleteSession(sessionId), 'Failed to delete')();
  };

  const onStartAll = async () => {
    let outcomes: BatchOutcome[] | null;
    try {
      outcomes = await startAllStreams();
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

  const onStopAll = runThenRefresh(stopAllStreams, 'Stop All failed');

  const onGetLogs = async (sessionId: string): Promise<string[]> => {
    try {
      const lines = await getLogs(sessionId);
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
        {/* focusable and named: WebKit lets no keyboard scroll a region that cannot take the focus */}
        <main className="app-main" key={currentPage} tabIndex={0} aria-label={pageLabel(currentPage)}>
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
