// A stand-in back end for the wizard's browser tests. Mock mode cannot pick a video source (its
// open dialog always gives nothing), so these tests inject the host API the shell would, answered
// from this in-test store, and record every command the page sends.
import { openPage } from './browser.mjs';

export const PLATFORMS = {
  custom: { name: 'Custom RTMP', rtmp_url: '' },
  facebook: { name: 'Facebook Live', rtmp_url: 'rtmps://live-api-s.facebook.example:443/rtmp/' },
  twitch: { name: 'Twitch', rtmp_url: 'rtmp://live.twitch.example/app' },
  youtube: { name: 'YouTube Live', rtmp_url: 'rtmp://a.rtmp.youtube.example/live2' },
};

// Paths the stand-in refuses, as the real store refuses a missing file.
export const MISSING_VIDEO = '/videos/missing.mp4';

function valueForm(id, args) {
  return {
    auto_reconnect: true,
    encoder: args.encoder ?? 'x264',
    id,
    name: args.name ?? 'Untitled',
    stats: { bitrate_kbps: 0, dropped: 0, fps: 0, frames: 0, speed: 0, time_s: 0 },
    status: 'Idle',
    streams: args.streams.map((s) => ({
      bitrate: s.bitrate ?? null,
      id: s.id,
      orientation: s.orientation ?? null,
      platform: s.platform,
      proxy: s.proxy ?? null,
      rtmp_url: s.rtmp_url,
      stream_key: s.stream_key,
    })),
    video_source: { is_folder: args.isFolder, loop_enabled: args.loopEnabled, path: args.videoPath },
  };
}

export function makeBackend() {
  const sessions = [];
  const calls = [];
  let nextId = 1;
  let pick = null;

  function handle(command, args) {
    switch (command) {
      case 'get_platforms':
        return PLATFORMS;
      case 'ffmpeg_check':
        return 'ffmpeg version 5.1 (test host)';
      case 'list_sessions':
        return structuredClone(sessions);
      case 'get_logs':
        return [];
      case 'test_proxy':
        return 37;
      case 'create_stream_session': {
        if (args.videoPath === MISSING_VIDEO) throw 'Video file does not exist';
        if (!args.streams?.length) throw 'At least one destination is required';
        const id = `00000000-0000-4000-8000-${String(nextId++).padStart(12, '0')}`;
        sessions.push(valueForm(id, args));
        return id;
      }
      case 'delete_session': {
        const at = sessions.findIndex((s) => s.id === args.sessionId);
        if (at < 0) throw 'Session not found';
        sessions.splice(at, 1);
        return null;
      }
      default:
        return null;
    }
  }

  return {
    sessions,
    calls,
    setPick(path) {
      pick = path;
    },
    commands: (name) => calls.filter((c) => c.command === name).map((c) => c.args),
    async invoke(command, args) {
      calls.push({ command, args });
      try {
        return { ok: true, value: handle(command, args ?? {}) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    },
    pickPath(options) {
      calls.push({ command: '<pickPath>', args: options });
      return pick;
    },
  };
}

// Opens the page with the stand-in host injected before the page's script runs. `host` adds
// fields to it (nativeDialog: false, as a host without an open dialog of its own says).
export async function openWithBackend(browser, backend, size, host = {}) {
  const opened = await openPage(browser, size);
  const { page } = opened;
  await page.exposeFunction('__testInvoke', (command, args) => backend.invoke(command, args));
  await page.exposeFunction('__testPick', (options) => backend.pickPath(options));
  await page.addInitScript((fields) => {
    window.orvantoHost = {
      async invoke(command, args) {
        const reply = await window.__testInvoke(command, args ?? {});
        if (!reply.ok) throw reply.error;
        return reply.value;
      },
      pickPath: (options) => window.__testPick(options),
      ...fields,
    };
  }, host);
  await page.reload();
  await page.waitForSelector('.app-shell');
  return opened;
}
