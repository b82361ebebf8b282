// One function per command of the back end, with the argument object it reads and the answer
// it gives. Every call goes through callCommand, so a failure arrives as the back end's text.
import type { BatchOutcome, FolderView, PlatformMap, QualityPreset, StreamSession } from '../types/records';
import type { CreateSessionArgs, ProxyArg } from '../types/arguments';
import { callCommand } from './host';

// Answers the page reads defensively are typed with null: mock mode answers null to what it
// does not know.
export const getPlatforms = () => callCommand<PlatformMap | null>('get_platforms');
export const getPresets = () => callCommand<QualityPreset[]>('get_presets');
// The version line of `ffmpeg -version`.
export const ffmpegCheck = () => callCommand<string>('ffmpeg_check');

// Each answers the id of the new session.
export const createStreamSession = (args: CreateSessionArgs) =>
  callCommand<string>('create_stream_session', { ...args });
export const duplicateSession = (sessionId: string) => callCommand<string>('duplicate_session', { sessionId });

export const renameSession = (sessionId: string, name: string) =>
  callCommand<null>('rename_session', { sessionId, name });
export const deleteSession = (sessionId: string) => callCommand<null>('delete_session', { sessionId });
export const startStream = (sessionId: string) => callCommand<null>('start_stream', { sessionId });
export const stopStream = (sessionId: string) => callCommand<null>('stop_stream', { sessionId });

// One outcome per session, in list order.
export const startAllStreams = () => callCommand<BatchOutcome[] | null>('start_all_streams');
export const stopAllStreams = () => callCommand<BatchOutcome[] | null>('stop_all_streams', {});

export const getSession = (sessionId: string) => callCommand<StreamSession>('get_session', { sessionId });
export const listSessions = () => callCommand<StreamSession[] | null>('list_sessions');
// The kept lines of the session's log, oldest first.
export const getLogs = (sessionId: string) => callCommand<string[] | null>('get_logs', { sessionId });

export interface TestProxyArgs {
  proxy: ProxyArg;
  // Where the proxy is asked to connect; the back end has a default.
  targetHost?: string;
  targetPort?: number;
}
// Answers the milliseconds the connection through the proxy took.
export const testProxy = (args: TestProxyArgs) => callCommand<number>('test_proxy', { ...args });

// One folder of the machine Orvanto runs on; the home folder when no path is given.
export const browseFolder = (path?: string) =>
  callCommand<FolderView>('browse_folder', path === undefined ? {} : { path });

// "Auto-start streams", kept by the back end so that it holds with no page open.
export const getAutoStart = () => callCommand<boolean | null>('get_auto_start');
export const setAutoStart = (enabled: boolean) => callCommand<null>('set_auto_start', { enabled });
