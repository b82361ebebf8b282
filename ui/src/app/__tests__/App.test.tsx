import { Profiler } from 'react';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { AppRoot } from '../AppRoot';
import { callCommand } from '../../lib/host';
import { DEFAULT_SETTINGS, SETTINGS_STORAGE_KEY } from '../../lib/settings';
import { describeStatus } from '../../lib/status';
import { session, destination, stats } from '../../test/fixtures';
import type { LocalSettings } from '../../types/page';
import type { StreamSession } from '../../types/records';
import type { CreateSessionArgs } from '../../types/arguments';

vi.mock('../../lib/status', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../lib/status')>();
  return { ...real, describeStatus: vi.fn(real.describeStatus) };
});

vi.mock('../../lib/host', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../lib/host')>()),
  callCommand: vi.fn(),
}));

const ARGS: CreateSessionArgs = {
  name: 'Edited',
  videoPath: '/videos/new.mp4',
  isFolder: false,
  loopEnabled: false,
  streams: [
    { id: 'abc', platform: 'youtube', stream_key: 'k', rtmp_url: 'rtmp://y/live2', bitrate: 4500, orientation: 'auto' },
  ],
  encoder: 'x264',
};

// Shows what the App hands the wizard and submits ARGS.
vi.mock('../../wizard/StreamWizard', () => ({
  StreamWizard: (props: {
    initial: unknown;
    isDuplicate: boolean;
    onClose: () => void;
    onSubmit: (a: CreateSessionArgs) => void;
    platforms: unknown;
  }) => (
    <div data-testid="wizard">
      <pre data-testid="wizard-initial">{JSON.stringify(props.initial)}</pre>
      <span data-testid="wizard-mode">{props.isDuplicate ? 'duplicate' : props.initial ? 'edit' : 'new'}</span>
      <span data-testid="wizard-platforms">{JSON.stringify(props.platforms)}</span>
      <button onClick={() => props.onSubmit(ARGS)}>stub submit</button>
      <button onClick={props.onClose}>stub close</button>
    </div>
  ),
}));

vi.mock('../../pages/SettingsPage', () => ({
  SettingsPage: (props: { settings: LocalSettings; onChange: (s: LocalSettings) => void }) => (
    <button onClick={() => props.onChange({ ...props.settings, encoder: 'nvenc' })}>stub nvenc</button>
  ),
}));

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
const calls = () => vi.mocked(callCommand).mock.calls.map(([command, args]) => [command, args ?? {}]);
const callsOf = (command: string) => calls().filter(([c]) => c === command);

function backend(overrides: Record<string, Handler> = {}, sessions: StreamSession[] = []) {
  handlers = {
    get_platforms: () => ({ youtube: { name: 'YouTube Live', rtmp_url: 'rtmp://y/live2' } }),
    ffmpeg_check: () => 'ffmpeg version 5.1.6',
    list_sessions: () => sessions,
    ...overrides,
  };
  vi.mocked(callCommand).mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    const handler = handlers[command];
    return (handler ? handler(args) : null) as never;
  });
}

const fail = (text: string) => () => {
  throw text;
};

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function show(settings: LocalSettings = structuredClone(DEFAULT_SETTINGS)) {
  render(<AppRoot initialSettings={settings} />);
  await settle();
}

async function click(element: HTMLElement) {
  await act(async () => {
    fireEvent.click(element);
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function goToStreams() {
  await click(screen.getByRole('button', { name: 'Streams' }));
}

function openDialog() {
  const dialogs = screen.queryAllByRole('dialog');
  if (dialogs.length === 0) return null;
  const d = dialogs.at(-1)!;
  return {
    title: d.querySelector('.dialog-title')!.textContent,
    message: d.querySelector('.dialog-message')?.textContent ?? '',
    tone: [...d.querySelector('.dialog-header')!.classList].find((c) => c.startsWith('dialog-tone-')),
    element: d,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(callCommand).mockReset();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  test('get_platforms, then ffmpeg_check, then list_sessions, each after the previous one ended', async () => {
    const gates: Record<string, () => void> = {};
    backend();
    vi.mocked(callCommand).mockImplementation(
      (command: string) =>
        new Promise((resolve) => {
          gates[command] = () => resolve(handlers[command]({}) as never);
        }),
    );
    await show();
    expect(calls().map(([c]) => c)).toEqual(['get_platforms']);
    await act(async () => gates.get_platforms());
    expect(calls().map(([c]) => c)).toEqual(['get_platforms', 'ffmpeg_check']);
    await act(async () => gates.ffmpeg_check());
    expect(calls().map(([c]) => c)).toEqual(['get_platforms', 'ffmpeg_check', 'list_sessions']);
  });

  test('a failed ffmpeg check shows the banner for good; a failed platform list only logs', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    backend({ get_platforms: fail('no table'), ffmpeg_check: fail('failed to run ffmpeg: No such file or directory') });
    await show();
    expect(consoleError).toHaveBeenCalledWith('get_platforms failed', 'no table');
    const banner = document.querySelector('.banner.banner-danger')!;
    expect(banner).toHaveTextContent(
      'FFmpeg not available. Streaming will fail until a bundled ffmpeg is detected. (failed to run ffmpeg: No such file or directory)',
    );
    expect(banner.querySelector('.banner-detail')).toHaveTextContent(
      '(failed to run ffmpeg: No such file or directory)',
    );
    expect(callsOf('list_sessions')).toHaveLength(1);
    await click(screen.getByRole('button', { name: 'Help' }));
    expect(document.querySelector('.banner')).not.toBeNull();
  });

  test('no banner when ffmpeg answers', async () => {
    backend();
    await show();
    expect(document.querySelector('.banner')).toBeNull();
  });

  test('the list is polled every 3000 ms; a failed poll keeps the list shown', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    backend({}, [session()]);
    await show();
    await goToStreams();
    expect(callsOf('list_sessions')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(callsOf('list_sessions')).toHaveLength(2);
    handlers.list_sessions = fail('busy');
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(callsOf('list_sessions')).toHaveLength(3);
    expect(consoleError).toHaveBeenCalledWith('list_sessions failed', 'busy');
    expect(screen.getByRole('heading', { level: 3 })).toHaveTextContent('Morning loop');
  });
});

describe('an idle poll', () => {
  test('an answer equal to the last one renders nothing; a changed one renders once', async () => {
    let list = [session(), session({ id: 'session-2', name: 'Second' })];
    backend({ list_sessions: () => structuredClone(list) });
    const commits = vi.fn();
    render(
      <Profiler id="app" onRender={commits}>
        <AppRoot initialSettings={structuredClone(DEFAULT_SETTINGS)} />
      </Profiler>,
    );
    await settle();
    await goToStreams();
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    const settled = commits.mock.calls.length;
    await act(async () => vi.advanceTimersByTimeAsync(9000));
    expect(callsOf('list_sessions').length).toBeGreaterThanOrEqual(4);
    expect(commits.mock.calls.length).toBe(settled);

    list = [session({ name: 'Renamed' }), list[1]];
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(commits.mock.calls.length).toBe(settled + 1);
    expect(screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual(['Renamed', 'Second']);
  });

  test('only the card of a changed session draws again; its buttons still reach the handlers', async () => {
    let frames = 0;
    const live = () =>
      session({ id: 'live-1', name: 'Live one', status: 'Streaming', stats: stats({ fps: 30, frames: ++frames }) });
    const idle = session({ id: 'idle-1', name: 'Idle one' });
    backend({ list_sessions: () => [live(), structuredClone(idle)], start_stream: () => null });
    await show();
    await goToStreams();
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    const drawn = () => vi.mocked(describeStatus).mock.calls.length;
    const before = drawn();
    await act(async () => vi.advanceTimersByTimeAsync(6000));
    // two polls, each drawing the live card alone
    expect(drawn() - before).toBe(2);

    const idleCard = within(screen.getByRole('heading', { name: 'Idle one', level: 3 }).closest('article')!);
    await click(idleCard.getByRole('button', { name: 'Start' }));
    expect(callsOf('start_stream')).toEqual([['start_stream', { sessionId: 'idle-1' }]]);
  });
});

describe('the sidebar', () => {
  test.each([
    ['Streams', 'My Streams'],
    ['Analytics', 'Analytics'],
    ['Help', 'Help'],
    ['Dashboard', 'Dashboard'],
  ])('%s shows its page and marks its button', async (label, heading) => {
    backend();
    await show();
    await click(screen.getByRole('button', { name: label }));
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(heading);
    const active = [...document.querySelectorAll('.nav-item.active')].map((b) => b.textContent);
    expect(active).toEqual([label]);
  });
});

describe('handlers', () => {
  const idle = session({ id: 'idle-1', name: 'Idle one' });
  const live = session({ id: 'live-1', name: 'Live one', status: 'Streaming' });

  function card(name: string) {
    return within(screen.getByRole('heading', { name, level: 3 }).closest('article')!);
  }

  test.each([
    {
      action: 'Start',
      on: 'Idle one',
      command: 'start_stream',
      args: { sessionId: 'idle-1' },
      title: 'Failed to start stream',
    },
    {
      action: 'Stop',
      on: 'Live one',
      command: 'stop_stream',
      args: { sessionId: 'live-1' },
      title: 'Failed to stop stream',
    },
    { action: 'Start All', on: null, command: 'start_all_streams', args: {}, title: 'Start All failed' },
    { action: 'Stop All', on: null, command: 'stop_all_streams', args: {}, title: 'Stop All failed' },
  ])(
    '$action: $command, then a refresh; a failure alerts "$title" without refreshing',
    async ({ action, on, command, args, title }) => {
      backend({}, [idle, live]);
      await show();
      await goToStreams();
      const button = () =>
        on ? card(on).getByRole('button', { name: action }) : screen.getByRole('button', { name: action });

      await click(button());
      expect(callsOf(command)).toEqual([[command, args]]);
      expect(callsOf('list_sessions')).toHaveLength(2);
      expect(openDialog()).toBeNull();

      handlers[command] = fail('Session not found');
      await click(button());
      expect(callsOf('list_sessions')).toHaveLength(2);
      expect(openDialog()).toMatchObject({ title, message: 'Session not found', tone: 'dialog-tone-danger' });
      expect(within(openDialog()!.element).getByRole('button', { name: 'OK' })).toBeInTheDocument();
    },
  );

  test.each([
    ['the confirm button', 'Delete', true],
    ['the cancel button', 'Cancel', false],
    ['Escape', null, false],
  ])('delete answered with %s', async (_way, button, sent) => {
    backend({}, [idle]);
    await show();
    await goToStreams();
    await click(card('Idle one').getByRole('button', { name: 'Delete' }));
    expect(openDialog()).toMatchObject({
      title: 'Delete stream?',
      message: 'This will remove the stream "Idle one" permanently.',
      tone: 'dialog-tone-danger',
    });
    if (button) await click(within(openDialog()!.element).getByRole('button', { name: button }));
    else await act(async () => fireEvent.keyDown(window, { key: 'Escape' }));
    expect(callsOf('delete_session')).toEqual(sent ? [['delete_session', { sessionId: 'idle-1' }]] : []);
    expect(callsOf('list_sessions')).toHaveLength(sent ? 2 : 1);
  });

  test('a failed delete alerts "Failed to delete"', async () => {
    backend({ delete_session: fail('Session not found') }, [idle]);
    await show();
    await goToStreams();
    await click(card('Idle one').getByRole('button', { name: 'Delete' }));
    await click(within(openDialog()!.element).getByRole('button', { name: 'Delete' }));
    expect(openDialog()).toMatchObject({ title: 'Failed to delete', message: 'Session not found' });
  });

  test('rename sends the trimmed name; a failure alerts "Rename failed"', async () => {
    backend({ rename_session: fail('Session not found') }, [idle]);
    await show();
    await goToStreams();
    await click(card('Idle one').getByRole('button', { name: 'Rename stream' }));
    const input = screen.getByRole('textbox', { name: 'Stream name' });
    fireEvent.change(input, { target: { value: '  New name ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(callsOf('rename_session')).toEqual([['rename_session', { sessionId: 'idle-1', name: 'New name' }]]);
    expect(openDialog()).toMatchObject({ title: 'Rename failed', message: 'Session not found' });
  });

  test.each([
    {
      name: 'two failures',
      outcomes: [
        { id: 'a', ok: false, error: 'No destinations configured' },
        { id: 'b', ok: true, error: null },
        { id: 'c', ok: false, error: 'Video file does not exist' },
      ],
      alert: {
        title: 'Started with 2 failure(s)',
        message: 'No destinations configured\nVideo file does not exist',
        tone: 'dialog-tone-warn',
      },
    },
    { name: 'none', outcomes: [{ id: 'a', ok: true, error: null }], alert: null },
    { name: 'a null answer', outcomes: null, alert: null },
  ])('Start All with $name', async ({ outcomes, alert }) => {
    backend({ start_all_streams: () => outcomes }, [idle]);
    await show();
    await goToStreams();
    await click(screen.getByRole('button', { name: 'Start All' }));
    expect(callsOf('list_sessions')).toHaveLength(2);
    if (alert) expect(openDialog()).toMatchObject(alert);
    else expect(openDialog()).toBeNull();
  });

  test('a failed log fetch shows one line', async () => {
    backend({ get_logs: fail('boom') }, [idle]);
    await show();
    await goToStreams();
    await click(card('Idle one').getByRole('button', { name: 'Logs' }));
    expect([...document.querySelectorAll('.log-line')].map((l) => l.textContent)).toEqual(['log fetch error: boom']);
  });
});

describe('the wizard', () => {
  const edited = session({
    id: 'old-1',
    name: 'Morning loop',
    streams: [
      destination('youtube', { proxy: { kind: 'socks5', host: 'p', port: 1080, username: 'u', password: 'pw' } }),
      destination('custom'),
    ],
  });

  async function openFromCard(button: string) {
    backend({}, [edited]);
    await show();
    await goToStreams();
    await click(screen.getByRole('button', { name: button }));
  }

  const initial = () => JSON.parse(screen.getByTestId('wizard-initial').textContent!);

  test('New opens it empty, with the platform map', async () => {
    backend();
    await show();
    await click(screen.getByRole('button', { name: '+ New Stream' }));
    expect(screen.getByTestId('wizard-mode')).toHaveTextContent('new');
    expect(initial()).toBeNull();
    expect(JSON.parse(screen.getByTestId('wizard-platforms').textContent!)).toHaveProperty('youtube');
    await click(screen.getByRole('button', { name: 'stub close' }));
    expect(screen.queryByTestId('wizard')).toBeNull();
  });

  test('Duplicate starts from a copy without ids, status and stream keys', async () => {
    await openFromCard('Duplicate');
    expect(screen.getByTestId('wizard-mode')).toHaveTextContent('duplicate');
    const draft = initial();
    expect(draft).not.toHaveProperty('id');
    expect(draft).not.toHaveProperty('status');
    expect(draft.name).toBe('Morning loop (copy)');
    expect(draft.streams).toEqual(
      edited.streams.map(({ id: _id, ...rest }) => ({ ...rest, stream_key: '', key_removed: rest.stream_key !== '' })),
    );
    expect(draft.video_source).toEqual(edited.video_source);
    expect(draft.encoder).toBe('x264');
  });

  test('an edit creates the new stream first and deletes the edited one after', async () => {
    await openFromCard('Edit');
    expect(screen.getByTestId('wizard-mode')).toHaveTextContent('edit');
    expect(initial()).toEqual(edited);
    await click(screen.getByRole('button', { name: 'stub submit' }));
    expect(calls().slice(-3)).toEqual([
      ['create_stream_session', ARGS],
      ['delete_session', { sessionId: 'old-1' }],
      ['list_sessions', {}],
    ]);
    expect(screen.queryByTestId('wizard')).toBeNull();
  });

  test('a failed create keeps the edited stream and the wizard in Edit mode; a retry then saves', async () => {
    await openFromCard('Edit');
    handlers.create_stream_session = fail('Video file does not exist');
    await click(screen.getByRole('button', { name: 'stub submit' }));
    expect(callsOf('delete_session')).toEqual([]);
    expect(openDialog()).toMatchObject({
      title: 'Failed to save stream',
      message: 'Video file does not exist',
      tone: 'dialog-tone-danger',
    });
    expect(screen.getByTestId('wizard-mode')).toHaveTextContent('edit');

    await click(within(openDialog()!.element).getByRole('button', { name: 'OK' }));
    handlers.create_stream_session = () => 'new-1';
    await click(screen.getByRole('button', { name: 'stub submit' }));
    expect(callsOf('delete_session')).toEqual([['delete_session', { sessionId: 'old-1' }]]);
    expect(screen.queryByTestId('wizard')).toBeNull();
  });

  test('when the old stream cannot be deleted after the create, the wizard closes and says so', async () => {
    await openFromCard('Edit');
    handlers.delete_session = fail('Session not found');
    await click(screen.getByRole('button', { name: 'stub submit' }));
    expect(screen.queryByTestId('wizard')).toBeNull();
    expect(openDialog()).toMatchObject({ title: 'Failed to delete', message: 'Session not found' });
  });

  // The page behind the wizard cannot be reached by the keyboard; were a press to get there all
  // the same, it must not turn the open Edit into a new stream.
  test.each(['+ New Stream', 'Duplicate', 'Edit'])(
    'while an Edit is open, %s behind it opens nothing and the save still replaces the edited stream',
    async (behind) => {
      await openFromCard('Edit');
      await click(screen.getByRole('button', { name: behind, hidden: true }));
      expect(screen.getAllByTestId('wizard')).toHaveLength(1);
      expect(screen.getByTestId('wizard-mode')).toHaveTextContent('edit');
      expect(initial()).toEqual(edited);
      await click(screen.getByRole('button', { name: 'stub submit' }));
      expect(callsOf('delete_session')).toEqual([['delete_session', { sessionId: 'old-1' }]]);
    },
  );

  test('New and Duplicate saves only create', async () => {
    await openFromCard('Duplicate');
    await click(screen.getByRole('button', { name: 'stub submit' }));
    expect(callsOf('create_stream_session')).toEqual([['create_stream_session', ARGS]]);
    expect(callsOf('delete_session')).toEqual([]);
    expect(screen.queryByTestId('wizard')).toBeNull();
  });
});

test('the preferences are written when the App shows and after every change', async () => {
  backend();
  await show({ ...structuredClone(DEFAULT_SETTINGS), encoder: 'qsv', theme: 'dark' });
  await act(async () => vi.advanceTimersByTimeAsync(0));
  await vi.waitFor(() =>
    expect(JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!)).toMatchObject({ encoder: 'qsv', theme: 'dark' }),
  );
  await click(screen.getByRole('button', { name: 'Settings' }));
  await click(screen.getByRole('button', { name: 'stub nvenc' }));
  await vi.waitFor(() => expect(JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!).encoder).toBe('nvenc'));
});
