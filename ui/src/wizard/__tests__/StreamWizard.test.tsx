import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DialogProvider } from '../../components/DialogProvider';
import { callCommand, hasNativeDialog, pickPath } from '../../lib/host';
import { DEFAULT_SETTINGS } from '../../lib/settings';
import type { LocalSettings } from '../../types/page';
import type { StreamSession } from '../../types/records';
import { customDestinationFromAnswer } from '../customDestination';
import { StreamWizard, type StreamWizardProps } from '../StreamWizard';

// Whole user journeys through a rendered form: give them room on a loaded CI machine.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('../../lib/host', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../lib/host')>()),
  callCommand: vi.fn(),
  pickPath: vi.fn(),
  hasNativeDialog: vi.fn(),
}));

const mockedCall = vi.mocked(callCommand);
const mockedPick = vi.mocked(pickPath);
const mockedNative = vi.mocked(hasNativeDialog);

const platforms = {
  youtube: { name: 'YouTube Live', rtmp_url: 'rtmp://a.rtmp.youtube.example/live2' },
  facebook: { name: 'Facebook Live', rtmp_url: 'rtmps://live-api.fb.example:443/rtmp/' },
  twitch: { name: 'Twitch', rtmp_url: 'rtmp://live.twitch.example/app' },
};

function session(patch: Partial<StreamSession> = {}): StreamSession {
  return {
    auto_reconnect: true,
    encoder: 'nvenc',
    id: 'sess-1',
    name: 'Evening Loop',
    stats: { bitrate_kbps: 0, dropped: 0, fps: 0, frames: 0, speed: 0, time_s: 0 },
    status: 'Idle',
    streams: [
      {
        bitrate: 6000,
        id: 'd1',
        orientation: 'portrait',
        platform: 'twitch',
        rtmp_url: 'rtmp://old/app',
        stream_key: 'tw-key',
        proxy: { host: 'p.example', kind: 'socks5', port: 1080, username: 'u', password: 'pw' },
      },
      {
        bitrate: 6000,
        id: 'd2',
        orientation: 'portrait',
        platform: 'custom',
        rtmp_url: 'rtmp://own/app',
        stream_key: 'ck',
        proxy: null,
      },
    ],
    video_source: { is_folder: false, loop_enabled: true, path: '/videos/evening.mp4' },
    ...patch,
  };
}

function renderWizard(props: Partial<StreamWizardProps> = {}, settings: Partial<LocalSettings> = {}) {
  const onSubmit = vi.fn();
  const onClose = vi.fn();
  const user = userEvent.setup({ delay: null });
  const utils = render(
    <DialogProvider>
      <StreamWizard
        platforms={platforms}
        defaultSettings={{ ...structuredClone(DEFAULT_SETTINGS), ...settings }}
        onSubmit={onSubmit}
        onClose={onClose}
        {...props}
      />
    </DialogProvider>,
  );
  return { ...utils, user, onSubmit, onClose };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const next = async (user: ReturnType<typeof userEvent.setup>, times = 1) => {
  for (let i = 0; i < times; i++) await user.click(button('Next Step'));
};
const submittedArgs = (onSubmit: ReturnType<typeof vi.fn>) => onSubmit.mock.calls.at(-1)?.[0];

beforeEach(() => {
  mockedCall.mockReset();
  mockedPick.mockReset();
  mockedNative.mockReset().mockReturnValue(true);
});

describe('the three modes', () => {
  it.each([
    { mode: 'New', props: {}, title: 'New Stream', submit: 'Create Stream', nameFocused: true },
    { mode: 'Edit', props: { initial: session() }, title: 'Edit Stream', submit: 'Save Changes', nameFocused: false },
    {
      mode: 'Duplicate',
      props: { initial: session(), isDuplicate: true },
      title: 'Duplicate Stream',
      submit: 'Create Stream',
      nameFocused: false,
    },
  ])('$mode: title "$title", submit "$submit"', async ({ props, title, submit, nameFocused }) => {
    const { user } = renderWizard(props);
    expect(screen.getByRole('dialog', { name: title })).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Stream Name' }) === document.activeElement).toBe(nameFocused);
    await next(user, 2);
    expect(button(submit)).toBeInTheDocument();
  });

  it('walks the steps: progress marks, Back, and fields kept across steps', async () => {
    const { user, container } = renderWizard();
    const steps = () =>
      [...container.querySelectorAll('.progress-step')].map(
        (s) =>
          `${s.querySelector('.step-circle')!.textContent}${s.classList.contains('active') ? '*' : ''}${s.classList.contains('completed') ? '+' : ''}`,
      );

    expect(steps()).toEqual(['1*', '2', '3']);
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
    await user.type(screen.getByRole('textbox', { name: 'Stream Name' }), 'Kept');
    await next(user);
    expect(steps()).toEqual(['✓+', '2*', '3']);
    await user.type(screen.getByPlaceholderText('YouTube Stream Key'), 'yt-key');
    await next(user);
    expect(steps()).toEqual(['✓+', '✓+', '3*']);
    expect(screen.queryByRole('button', { name: 'Next Step' })).toBeNull();
    await user.click(button('Back'));
    expect(screen.getByPlaceholderText('YouTube Stream Key')).toHaveValue('yt-key');
    await user.click(button('Back'));
    expect(screen.getByRole('textbox', { name: 'Stream Name' })).toHaveValue('Kept');
  });

  it('limits typing and pasting to 60 characters, counting an emoji as one, but keeps a longer name put in by Edit', async () => {
    const long = 'L'.repeat(75);
    const { user, unmount } = renderWizard();
    const name = screen.getByRole('textbox', { name: 'Stream Name' });
    await user.type(name, 'x'.repeat(70));
    expect(name).toHaveValue('x'.repeat(60));
    await user.clear(name);
    await user.paste('🎬'.repeat(61));
    expect(name).toHaveValue('🎬'.repeat(60));
    unmount();

    renderWizard({ initial: session({ name: long }) });
    expect(screen.getByRole('textbox', { name: 'Stream Name' })).toHaveValue(long);
  });
});

describe('closing', () => {
  it.each([
    ['×', () => screen.getByRole('button', { name: 'Close' })],
    ['Cancel', () => screen.getByRole('button', { name: 'Cancel' })],
    ['a click on the backdrop', () => document.querySelector('.modal-backdrop')!],
  ])('closes by %s', async (_how, target) => {
    const { user, onClose } = renderWizard();
    await user.click(target());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('stays open on clicks inside the box, on Escape and on Enter in a field', async () => {
    const { user, container, onClose, onSubmit } = renderWizard();
    await user.click(container.querySelector('.modal-body')!);
    await user.type(screen.getByRole('textbox', { name: 'Stream Name' }), 'x{Enter}{Escape}');
    expect(onClose).not.toHaveBeenCalled();
    expect(onSubmit).not.toHaveBeenCalled();
    expect(container.querySelector('.progress-step.active')!.textContent).toContain('Basic Setup');
  });

  it('a press inside the box dragged out onto the backdrop does not close', async () => {
    const { user, container, onClose } = renderWizard();
    await user.pointer([
      { keys: '[MouseLeft>]', target: screen.getByRole('textbox', { name: 'Stream Name' }) },
      { target: container.querySelector('.modal-backdrop')! },
      { keys: '[/MouseLeft]' },
    ]);
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('the video source', () => {
  it('Local Video asks for one video file, Folder for one folder; each sets its flag', async () => {
    const { user, container } = renderWizard();
    const preview = () => container.querySelector('.video-preview')!.textContent;
    expect(preview()).toBe('No source selected');
    expect(screen.queryByRole('checkbox', { name: 'Loop' })).toBeNull();

    mockedPick.mockResolvedValueOnce('C:\\Videos\\intro.mp4');
    await user.click(button('Local Video'));
    expect(mockedPick).toHaveBeenLastCalledWith({
      directory: false,
      extensions: ['mp4', 'avi', 'mkv', 'mov', 'wmv', 'flv', 'webm'],
    });
    await waitFor(() => expect(preview()).toBe('intro.mp4'));
    await user.click(screen.getByRole('checkbox', { name: 'Loop' }));

    mockedPick.mockResolvedValueOnce('/media/clips');
    await user.click(button('Folder'));
    expect(mockedPick).toHaveBeenLastCalledWith({ directory: true });
    await waitFor(() => expect(preview()).toBe('clips (folder)'));
    // a new source leaves the loop flag as it was
    expect(screen.getByRole('checkbox', { name: 'Loop' })).toBeChecked();

    mockedPick.mockResolvedValueOnce('/media/one.webm');
    await user.click(button('Local Video'));
    await waitFor(() => expect(preview()).toBe('one.webm'));
  });

  it.each([
    ['a cancelled dialog', () => mockedPick.mockResolvedValueOnce(null)],
    ['a dialog that could not be shown', () => mockedPick.mockRejectedValueOnce('no dialog')],
  ])('%s changes nothing', async (_label, arrange) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { user, container } = renderWizard({ initial: session() });
    arrange();
    await user.click(button('Folder'));
    expect(container.querySelector('.video-preview')!.textContent).toBe('evening.mp4');
  });
  it('without a dialog of the host, both buttons browse the back end on the dialog layer', async () => {
    mockedNative.mockReturnValue(false);
    mockedCall.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command !== 'browse_folder') return null;
      const path = (args?.path as string | undefined) ?? '/srv';
      return path === '/srv'
        ? { path, parent: '/', folders: [{ name: 'clips', path: '/srv/clips' }], files: [] }
        : { path, parent: '/srv', folders: [], files: [{ name: 'x.mp4', path: '/srv/clips/x.mp4' }] };
    });
    const { user, container } = renderWizard();
    const preview = () => container.querySelector('.video-preview')!.textContent;

    await user.click(button('Local Video'));
    const files = await screen.findByRole('dialog', { name: 'Choose a video file' });
    await user.dblClick(await within(files).findByRole('option', { name: 'clips' }));
    await user.dblClick(await within(files).findByRole('option', { name: 'x.mp4' }));
    await waitFor(() => expect(preview()).toBe('x.mp4'));

    await user.click(button('Folder'));
    const folders = await screen.findByRole('dialog', { name: 'Choose a folder' });
    await within(folders).findByRole('option', { name: 'clips' });
    await user.click(within(folders).getByRole('button', { name: 'Choose This Folder' }));
    await waitFor(() => expect(preview()).toBe('srv (folder)'));
    expect(mockedPick).not.toHaveBeenCalled();
    // The wizard stays, with the focus back on the button that opened the dialog.
    await waitFor(() => expect(button('Folder')).toHaveFocus());
  });
});

describe('platforms and keys', () => {
  it('shows a masked key field per ticked platform with an eye that shows and hides it', async () => {
    const { user } = renderWizard();
    await next(user);
    const fields = () => screen.queryAllByPlaceholderText(/Stream Key$/).map((f) => f.getAttribute('placeholder'));
    expect(fields()).toEqual(['YouTube Stream Key', 'Facebook Stream Key']);

    await user.click(screen.getByRole('checkbox', { name: 'Kick' }));
    await user.click(screen.getByRole('checkbox', { name: 'YouTube' }));
    expect(fields()).toEqual(['Facebook Stream Key', 'Kick Stream Key']);

    const kick = screen.getByPlaceholderText('Kick Stream Key');
    expect(kick).toHaveAttribute('type', 'password');
    // named after its destination, also once filled and its placeholder gone
    expect(screen.getByLabelText('Kick Stream Key')).toBe(kick);
    expect(screen.getByText('Kick Stream Key', { selector: 'label.key-label' })).toHaveAttribute('for', kick.id);
    const eye = within(kick.parentElement!).getByRole('button', { name: 'Show key' });
    expect(eye).toHaveAttribute('type', 'button');
    await user.click(eye);
    expect(kick).toHaveAttribute('type', 'text');
    await user.click(within(kick.parentElement!).getByRole('button', { name: 'Hide key' }));
    expect(kick).toHaveAttribute('type', 'password');
  });

  it('Edit labels each filled, masked key field with its platform', async () => {
    const twoKeys = session({
      streams: [
        { ...session().streams[0], platform: 'youtube', stream_key: 'yt-key' },
        { ...session().streams[0], platform: 'twitch', stream_key: 'tw-key' },
      ],
    });
    const { user } = renderWizard({ initial: twoKeys });
    await next(user);
    const labels = [...document.querySelectorAll('.keys-grid label.key-label')].map((label) => [
      label.textContent,
      (document.getElementById(label.getAttribute('for')!) as HTMLInputElement).value,
    ]);
    expect(labels).toEqual([
      ['YouTube Stream Key', 'yt-key'],
      ['Twitch Stream Key', 'tw-key'],
    ]);
    expect(screen.getByLabelText('YouTube Stream Key')).toHaveValue('yt-key');
    expect(screen.getByLabelText('Twitch Stream Key')).toHaveValue('tw-key');
  });

  it('a key typed for a platform turned off stays in the form but is not sent', async () => {
    mockedPick.mockResolvedValueOnce('/v/a.mp4');
    const { user, onSubmit } = renderWizard();
    await user.click(button('Local Video'));
    await next(user);
    await user.type(screen.getByPlaceholderText('YouTube Stream Key'), 'yt');
    await user.type(screen.getByPlaceholderText('Facebook Stream Key'), 'fb');
    await user.click(screen.getByRole('checkbox', { name: 'YouTube' }));
    await next(user);
    await user.click(button('Create Stream'));
    expect(submittedArgs(onSubmit).streams.map((s: { platform: string }) => s.platform)).toEqual(['facebook']);

    await user.click(button('Back'));
    await user.click(screen.getByRole('checkbox', { name: 'YouTube' }));
    expect(screen.getByPlaceholderText('YouTube Stream Key')).toHaveValue('yt');
  });
});

describe('submitting', () => {
  it.each([
    {
      name: 'without a source',
      pick: null,
      title: 'Video source required',
      message: 'Select a video file or folder before continuing.',
      stays: 'Create Stream',
    },
    {
      name: 'with a source but only the two default platforms without keys',
      pick: '/v/a.mp4',
      title: 'Stream key required',
      message: 'Enter a stream key for YouTube and Facebook, or leave them out.',
      // back on the step of the first key field to fill
      stays: 'Next Step',
    },
  ])('$name warns and sends nothing', async ({ pick, title, message, stays }) => {
    const { user, onSubmit } = renderWizard();
    if (pick) {
      mockedPick.mockResolvedValueOnce(pick);
      await user.click(button('Local Video'));
    }
    await next(user, 2);
    await user.click(button('Create Stream'));
    const alert = await screen.findByRole('dialog', { name: title });
    expect(alert).toHaveTextContent(message);
    expect(alert.querySelector('.dialog-tone-warn')).not.toBeNull();
    expect(onSubmit).not.toHaveBeenCalled();
    await user.click(within(alert).getByRole('button', { name: 'OK' }));
    // the step changes once the closed warning has handed the focus back
    expect(await screen.findByRole('button', { name: stays })).toBeInTheDocument();
  });

  it('a new stream: everything the user chose reaches the arguments', async () => {
    mockedPick.mockResolvedValueOnce('/v/show.mkv');
    const { user, onSubmit } = renderWizard(
      {},
      { defaultOrientation: 'landscape', customDestinations: [{ url: 'rtmp://own/app', key: 'own' }] },
    );
    await user.type(screen.getByRole('textbox', { name: 'Stream Name' }), '  Morning  ');
    await user.click(button('Local Video'));
    // the Loop box appears once the picked path has arrived
    await user.click(await screen.findByRole('checkbox', { name: 'Loop' }));
    await next(user);
    await user.click(screen.getByRole('checkbox', { name: 'Facebook' }));
    await user.click(screen.getByRole('checkbox', { name: 'Twitch' }));
    await user.type(screen.getByPlaceholderText('YouTube Stream Key'), 'yt-1');
    await user.type(screen.getByPlaceholderText('Twitch Stream Key'), 'tw-1');
    await user.selectOptions(screen.getByLabelText('Video Bitrate (kbps):'), '8000 kbps');
    await user.selectOptions(screen.getByLabelText('Encoder:'), 'AMD AMF');
    await next(user);
    await user.click(screen.getByRole('checkbox', { name: 'Use Proxy' }));
    await user.selectOptions(screen.getByRole('combobox', { name: 'Proxy type' }), 'socks5');
    await user.type(screen.getByLabelText('Proxy address'), 'px:1080:me:pw');
    await user.click(button('Create Stream'));

    expect(onSubmit).toHaveBeenCalledTimes(1);
    const args = submittedArgs(onSubmit);
    expect(args).toMatchObject({
      name: 'Morning',
      videoPath: '/v/show.mkv',
      isFolder: false,
      loopEnabled: true,
      encoder: 'amf',
    });
    const proxy = { kind: 'socks5', host: 'px', port: 1080, username: 'me', password: 'pw' };
    expect(args.streams).toEqual([
      {
        id: expect.stringMatching(/^[0-9a-z]{1,9}$/),
        platform: 'youtube',
        stream_key: 'yt-1',
        rtmp_url: platforms.youtube.rtmp_url,
        bitrate: 8000,
        orientation: 'landscape',
        proxy,
      },
      {
        id: expect.any(String),
        platform: 'twitch',
        stream_key: 'tw-1',
        rtmp_url: platforms.twitch.rtmp_url,
        bitrate: 8000,
        orientation: 'landscape',
        proxy,
      },
      {
        id: expect.any(String),
        platform: 'custom',
        stream_key: 'own',
        rtmp_url: 'rtmp://own/app',
        bitrate: 8000,
        orientation: 'landscape',
      },
    ]);
    // the wizard does not close by itself, and a press after the save ended is another save
    // (the button says "Saving…" until the save's end has been rendered)
    await user.click(await screen.findByRole('button', { name: 'Create Stream' }));
    expect(onSubmit).toHaveBeenCalledTimes(2);
    expect(submittedArgs(onSubmit).streams[0].id).not.toBe(args.streams[0].id);
  });

  it('Edit sends the session back with its keys, proxy, odd bitrate, orientation and own custom destination', async () => {
    const edited = session({ streams: [{ ...session().streams[0], bitrate: 3333 }, session().streams[1]] });
    const { user, onSubmit } = renderWizard({ initial: edited }, { defaultOrientation: 'auto' });
    await next(user);
    const bitrate = screen.getByLabelText('Video Bitrate (kbps):') as HTMLSelectElement;
    expect(bitrate.selectedIndex).toBe(-1);
    expect(screen.getByPlaceholderText('Twitch Stream Key')).toHaveValue('tw-key');
    await next(user);
    expect(screen.getByLabelText('Proxy address')).toHaveValue('p.example:1080:u:pw');
    expect(screen.getByText('Enabled')).toHaveClass('status-pill', 'live');
    await user.click(button('Save Changes'));
    expect(submittedArgs(onSubmit)).toEqual({
      name: 'Evening Loop',
      videoPath: '/videos/evening.mp4',
      isFolder: false,
      loopEnabled: true,
      encoder: 'nvenc',
      streams: [
        {
          id: expect.any(String),
          platform: 'twitch',
          stream_key: 'tw-key',
          rtmp_url: platforms.twitch.rtmp_url,
          bitrate: 3333,
          orientation: 'portrait',
          proxy: { kind: 'socks5', host: 'p.example', port: 1080, username: 'u', password: 'pw' },
        },
        {
          id: expect.any(String),
          platform: 'custom',
          stream_key: 'ck',
          rtmp_url: 'rtmp://own/app',
          bitrate: 3333,
          orientation: 'portrait',
        },
      ],
    });
  });

  it.each([
    { mode: 'New', props: {}, submit: 'Create Stream' },
    { mode: 'Edit', props: { initial: session() }, submit: 'Save Changes' },
    { mode: 'Duplicate', props: { initial: session(), isDuplicate: true }, submit: 'Create Stream' },
  ])('$mode: presses while a save runs do nothing; once it ended, a press saves again', async ({ props, submit }) => {
    const saves: Array<() => void> = [];
    const onSubmit = vi.fn(() => new Promise<void>((done) => saves.push(done)));
    mockedPick.mockResolvedValueOnce('/v/show.mkv');
    const { user } = renderWizard({ ...props, onSubmit });
    await user.click(button('Local Video'));
    await screen.findByRole('checkbox', { name: 'Loop' });
    await next(user);
    for (const field of screen.queryAllByPlaceholderText(/Stream Key$/)) {
      if ((field as HTMLInputElement).value === '') await user.type(field, 'k');
    }
    await next(user);
    await user.click(button(submit));
    // busy while the save runs
    expect(button('Saving…')).toBeDisabled();
    expect(button('Saving…')).toHaveAttribute('aria-busy', 'true');
    await user.click(button('Saving…'));
    await user.dblClick(button('Saving…'));
    expect(onSubmit).toHaveBeenCalledTimes(1);

    // a failed save leaves the wizard open and the button live again
    await act(async () => saves[0]());
    expect(button(submit)).toBeEnabled();
    await user.click(button(submit));
    expect(onSubmit).toHaveBeenCalledTimes(2);
  });

  it('later prop changes keep its mode and what the user typed', async () => {
    const { user, rerender, onSubmit, onClose } = renderWizard({ initial: session() });
    await user.clear(screen.getByRole('textbox', { name: 'Stream Name' }));
    await user.type(screen.getByRole('textbox', { name: 'Stream Name' }), 'Retyped');
    rerender(
      <DialogProvider>
        <StreamWizard
          platforms={platforms}
          defaultSettings={DEFAULT_SETTINGS}
          initial={null}
          onSubmit={onSubmit}
          onClose={onClose}
        />
      </DialogProvider>,
    );
    // An Edit opened stays an Edit: it saves over the stream it was opened for.
    expect(screen.getByRole('dialog', { name: 'Edit Stream' })).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Stream Name' })).toHaveValue('Retyped');
    await next(user, 2);
    expect(button('Save Changes')).toBeInTheDocument();
  });

  it.each([
    {
      name: 'a ticked platform without a key: back on step 2, its field',
      initial: undefined,
      field: () => screen.getByPlaceholderText('Facebook Stream Key'),
      fill: async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(button('Back'));
        await user.type(screen.getByPlaceholderText('YouTube Stream Key'), 'yt');
        await next(user);
      },
    },
    {
      name: "Duplicate's emptied key of a custom destination: its field on step 3",
      initial: session({
        streams: [{ ...session().streams[1], stream_key: '' }],
      }),
      duplicate: true,
      field: () => screen.getByLabelText('rtmp://own/app Stream Key'),
    },
  ])(
    'a save refused for a missing key shows and focuses that field: $name',
    async ({ initial, duplicate, field, fill }) => {
      const scrolled: Element[] = [];
      Element.prototype.scrollIntoView = function (this: Element) {
        scrolled.push(this);
      };
      mockedPick.mockResolvedValueOnce('/v/a.mp4');
      const draft =
        initial && duplicate
          ? { ...initial, streams: initial.streams.map((d) => ({ ...d, key_removed: true })) }
          : initial;
      const { user, onSubmit } = renderWizard({ initial: draft, isDuplicate: duplicate });
      if (!initial) await user.click(button('Local Video'));
      await next(user, 2);
      if (fill) await fill(user);
      await user.click(button(/^(Create Stream|Save Changes)$/));
      const alert = await screen.findByRole('dialog', { name: 'Stream key required' });
      await user.click(within(alert).getByRole('button', { name: 'OK' }));
      await waitFor(() => expect(field()).toHaveFocus());
      expect(scrolled).toContain(field());
      expect(onSubmit).not.toHaveBeenCalled();
    },
  );
});

describe('the focus', () => {
  it.each([
    { mode: 'Edit', props: { initial: session() } },
    { mode: 'Duplicate', props: { initial: session(), isDuplicate: true } },
  ])('$mode puts it into the wizard as it opens', ({ props }) => {
    renderWizard(props);
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
  });

  it('stays in the wizard when Back leads to step 1, and Tab goes round inside it', async () => {
    const { user } = renderWizard();
    await next(user);
    await user.click(button('Back'));
    const wizard = screen.getByRole('dialog');
    expect(wizard.contains(document.activeElement)).toBe(true);
    for (let i = 0; i < 12; i++) {
      await user.tab();
      expect(wizard.contains(document.activeElement)).toBe(true);
    }
  });

  it("goes back to the wizard's button when a prompt opened from it is cancelled", async () => {
    const { user } = renderWizard();
    await next(user, 2);
    await user.click(button('Add Custom'));
    const prompt = await screen.findByRole('dialog', { name: 'Add custom destination' });
    await user.click(within(prompt).getByRole('button', { name: 'Cancel' }));
    expect(button('Add Custom')).toHaveFocus();
  });
});

describe('the proxy test', () => {
  async function openStep3(patch: Partial<StreamWizardProps> = {}) {
    const r = renderWizard(patch);
    await next(r.user, 2);
    await r.user.click(screen.getByRole('checkbox', { name: 'Use Proxy' }));
    return r;
  }
  const line = () => document.querySelector('.proxy-test-status');

  it('masks the address once it holds a password, with the eye of the key fields; typing keeps the focus', async () => {
    const { user } = await openStep3();
    const address = screen.getByLabelText('Proxy address');
    const eye = () => within(address.parentElement!).queryByRole('button', { name: /^(Show|Hide) password$/ });
    await user.type(address, 'px:1080');
    expect([address.getAttribute('type'), eye()]).toEqual(['text', null]);
    await user.type(address, ':me:');
    expect([address.getAttribute('type'), eye()]).toEqual(['text', null]);
    await user.type(address, 'pw');
    expect(address).toHaveAttribute('type', 'password');
    expect(address).toHaveFocus();
    expect(address).toHaveValue('px:1080:me:pw');
    await user.click(eye()!);
    expect([address.getAttribute('type'), eye()!.getAttribute('aria-label')]).toEqual(['text', 'Hide password']);
    await user.click(eye()!);
    expect([address.getAttribute('type'), eye()!.getAttribute('aria-label')]).toEqual(['password', 'Show password']);
  });

  it('Edit opens with a stored proxy password masked', async () => {
    const { user } = renderWizard({ initial: session() });
    await next(user, 2);
    const address = screen.getByLabelText('Proxy address');
    expect(address).toHaveAttribute('type', 'password');
    expect(address).toHaveValue('p.example:1080:u:pw');
    expect(within(address.parentElement!).getByRole('button', { name: 'Show password' })).toHaveAttribute(
      'type',
      'button',
    );
  });

  it('is disabled with its fields while Use Proxy is off', async () => {
    const { user } = renderWizard();
    await next(user, 2);
    expect(button('Test')).toBeDisabled();
    expect(screen.getByLabelText('Proxy address')).toBeDisabled();
    expect(screen.getByRole('combobox', { name: 'Proxy type' })).toBeDisabled();
    expect(screen.getByText('Disabled')).toHaveClass('status-pill', 'offline');
  });

  it.each([
    { address: '', answer: undefined, state: 'err', message: 'Enter a proxy address first.', sent: false },
    {
      address: 'host:99999',
      answer: undefined,
      state: 'err',
      message: 'Invalid format. Use host:port or host:port:user:pass.',
      sent: false,
    },
    { address: 'host:8080', answer: { ok: 123 }, state: 'ok', message: 'OK — 123 ms', sent: true },
    {
      address: 'host:8080:u:p',
      answer: { err: 'proxy connect failed: connection refused' },
      state: 'err',
      message: 'proxy connect failed: connection refused',
      sent: true,
    },
  ])('address $address gives $state "$message"', async ({ address, answer, state, message, sent }) => {
    if (answer && 'ok' in answer) mockedCall.mockResolvedValueOnce(answer.ok);
    if (answer && 'err' in answer) mockedCall.mockRejectedValueOnce(answer.err);
    const { user } = await openStep3();
    await user.selectOptions(screen.getByRole('combobox', { name: 'Proxy type' }), 'https');
    if (address) await user.type(screen.getByLabelText('Proxy address'), address);
    await user.click(button('Test'));
    expect(await screen.findByText(message)).toHaveClass('proxy-test-status', `proxy-test-${state}`);
    if (sent) {
      const parsed = address.split(':');
      expect(mockedCall).toHaveBeenCalledWith('test_proxy', {
        proxy: { kind: 'https', host: 'host', port: 8080, username: parsed[2] ?? null, password: parsed[3] ?? null },
      });
    } else {
      expect(mockedCall).not.toHaveBeenCalled();
    }
  });

  it('while testing: "Testing…", button disabled; an edit clears the line, the late answer still shows', async () => {
    let finish!: (ms: number) => void;
    mockedCall.mockReturnValueOnce(
      new Promise((ok) => {
        finish = ok;
      }),
    );
    const { user } = await openStep3();
    const address = screen.getByLabelText('Proxy address');
    await user.type(address, 'h:1');
    await user.click(button('Test'));
    expect(button('Testing…')).toBeDisabled();
    expect(line()).toHaveTextContent('Testing…');
    expect(line()).toHaveClass('proxy-test-testing');

    await user.type(address, '0');
    expect(line()).toBeNull();
    expect(button('Test')).toBeEnabled();

    await act(async () => finish(42));
    expect(line()).toHaveTextContent('OK — 42 ms');
  });

  it('an address that does not parse saves nothing and says what the test says; a valid one then saves', async () => {
    mockedPick.mockResolvedValueOnce('/v/a.mp4');
    const { user, onSubmit } = renderWizard();
    await user.click(button('Local Video'));
    await next(user);
    await user.click(screen.getByRole('checkbox', { name: 'Facebook' }));
    await user.type(screen.getByPlaceholderText('YouTube Stream Key'), 'k');
    await next(user);
    await user.click(screen.getByRole('checkbox', { name: 'Use Proxy' }));
    await user.type(screen.getByLabelText('Proxy address'), '127.0.0.1');
    await user.click(button('Create Stream'));
    const alert = await screen.findByRole('dialog', { name: 'Invalid proxy address' });
    expect(alert).toHaveTextContent('Invalid format. Use host:port or host:port:user:pass.');
    expect(onSubmit).not.toHaveBeenCalled();
    await user.click(within(alert).getByRole('button', { name: 'OK' }));

    await user.type(screen.getByLabelText('Proxy address'), ':3128');
    await user.click(button('Create Stream'));
    expect(submittedArgs(onSubmit).streams[0].proxy).toEqual({
      kind: 'http',
      host: '127.0.0.1',
      port: 3128,
      username: null,
      password: null,
    });
  });
});

describe('custom destinations', () => {
  it('adds through the prompt, masks keys, and removes the last one', async () => {
    const { user, container } = renderWizard({}, { customDestinations: [{ url: 'rtmp://saved/app', key: '' }] });
    await next(user, 2);
    const rows = () => [...container.querySelectorAll('.destinations-box .dest-row')].map((r) => r.textContent);
    expect(rows()).toEqual(['rtmp://saved/app']);

    await user.click(button('Add Custom'));
    const prompt = await screen.findByRole('dialog', { name: 'Add custom destination' });
    expect(prompt).toHaveTextContent('Stream to any RTMP endpoint.');
    const key = within(prompt).getByPlaceholderText('stream-key');
    expect(key).toHaveAttribute('type', 'password');
    await user.type(within(prompt).getByPlaceholderText('rtmp://server/app'), '  rtmp://new/live  ');
    await user.type(key, ' secret ');
    await user.click(within(prompt).getByRole('button', { name: 'Add' }));
    // The prompt's answer arrives after the click: the wizard draws it on its next render.
    await waitFor(() => expect(rows()).toEqual(['rtmp://saved/app', 'rtmp://new/live••••••']));
    expect(container.textContent).not.toContain('secret');

    await user.click(button('Add Custom'));
    await user.click(
      within(await screen.findByRole('dialog', { name: 'Add custom destination' })).getByRole('button', {
        name: 'Cancel',
      }),
    );
    expect(rows()).toHaveLength(2);

    await user.click(button('Remove Last'));
    await user.click(button('Remove Last'));
    expect(rows()).toEqual([]);
    expect(screen.getByText('No custom destinations')).toHaveClass('empty-line');
    expect(button('Remove Last')).toBeDisabled();
  });

  it.each([
    [
      { url: ' rtmp://a/b ', key: ' k ' },
      { url: 'rtmp://a/b', key: 'k' },
    ],
    [
      { url: 'rtmp://a/b', key: '' },
      { url: 'rtmp://a/b', key: '' },
    ],
    [{ url: 'rtmp://a/b' }, { url: 'rtmp://a/b', key: '' }],
    [
      { url: 'rtmps://live.example:443/app', key: 'k' },
      { url: 'rtmps://live.example:443/app', key: 'k' },
    ],
    [
      { url: 'rtmp://127.0.0.1:1935/live?token=1', key: '' },
      { url: 'rtmp://127.0.0.1:1935/live?token=1', key: '' },
    ],
    [
      { url: 'rtmp://server', key: '' },
      { url: 'rtmp://server', key: '' },
    ],
    [{ url: 'not even a url', key: '' }, null],
    [{ url: 'http://server/app', key: 'k' }, null],
    [{ url: 'file:///tmp/out.flv', key: '' }, null],
    [{ url: 'server/app', key: '' }, null],
    [{ url: 'rtmp://', key: '' }, null],
    [{ url: 'rtmp:///app', key: '' }, null],
    [{ url: 'rtmp:server/app', key: '' }, null],
    [{ url: 'rtmp://server/my app', key: '' }, null],
    [{ url: 'rtmp://ser ver/app', key: '' }, null],
    [{ url: 'rtmp://server:99999/app', key: '' }, null],
    [{ url: 'RTMP://server/app', key: '' }, null],
    [{ url: '   ', key: 'k' }, null],
    [null, null],
  ])('prompt answer %j adds %j', (answer, expected) => {
    expect(customDestinationFromAnswer(answer)).toEqual(expected);
  });

  it('the prompt refuses an address that is not rtmp:// or rtmps:// with a host, and says so', async () => {
    const { user, container } = renderWizard();
    await next(user, 2);
    await user.click(button('Add Custom'));
    const prompt = await screen.findByRole('dialog', { name: 'Add custom destination' });
    const url = within(prompt).getByPlaceholderText('rtmp://server/app');
    await user.type(url, 'http://server/app');
    await user.type(within(prompt).getByPlaceholderText('stream-key'), 'k');
    await user.click(within(prompt).getByRole('button', { name: 'Add' }));
    expect(within(prompt).getByRole('alert')).toHaveTextContent(
      'Enter an address that starts with rtmp:// or rtmps://, names a server and holds no spaces, such as rtmp://server/app.',
    );
    expect(screen.getByText('No custom destinations')).toBeInTheDocument();

    await user.clear(url);
    expect(within(prompt).queryByRole('alert')).toBeNull();
    await user.type(url, 'rtmp://server/app');
    await user.click(within(prompt).getByRole('button', { name: 'Add' }));
    expect(prompt).not.toBeInTheDocument();
    await waitFor(() =>
      expect([...container.querySelectorAll('.dest-row')].map((r) => r.textContent)).toEqual([
        'rtmp://server/app••••••',
      ]),
    );
  });

  it('Duplicate asks again for the key of each custom destination that had one', async () => {
    mockedPick.mockResolvedValueOnce('/v/a.mp4');
    const draft = {
      name: 'Evening Loop (copy)',
      auto_reconnect: true,
      encoder: 'x264',
      stats: session().stats,
      video_source: { is_folder: false, loop_enabled: false, path: '/v/a.mp4' },
      streams: [
        {
          bitrate: 4500,
          orientation: 'auto',
          platform: 'custom',
          rtmp_url: 'rtmp://own/app',
          stream_key: '',
          proxy: null,
          key_removed: true,
        },
        {
          bitrate: 4500,
          orientation: 'auto',
          platform: 'custom',
          rtmp_url: 'rtmp://own/app/named',
          stream_key: '',
          proxy: null,
          key_removed: false,
        },
      ],
    };
    const { user, onSubmit } = renderWizard({ initial: draft, isDuplicate: true });
    await next(user, 2);
    await user.click(button('Create Stream'));
    const alert = await screen.findByRole('dialog', { name: 'Stream key required' });
    expect(alert).toHaveTextContent('Enter a stream key for rtmp://own/app, or leave it out.');
    await user.click(within(alert).getByRole('button', { name: 'OK' }));
    expect(onSubmit).not.toHaveBeenCalled();

    const key = screen.getByLabelText('rtmp://own/app Stream Key');
    expect(key).toHaveAttribute('type', 'password');
    expect(screen.queryByLabelText('rtmp://own/app/named Stream Key')).toBeNull();
    await user.type(key, ' own-copy ');
    await user.click(button('Create Stream'));
    expect(
      submittedArgs(onSubmit).streams.map((d: { rtmp_url: string; stream_key: string }) => [d.rtmp_url, d.stream_key]),
    ).toEqual([
      ['rtmp://own/app', 'own-copy'],
      ['rtmp://own/app/named', ''],
    ]);
  });
});
