import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { StreamCard, type StreamCardProps } from '../StreamCard';
import { destination, session, stats } from '../../test/fixtures';
import type { StreamSession } from '../../types/records';

function props(over: Partial<StreamCardProps> = {}): StreamCardProps {
  return {
    session: session(),
    index: 1,
    onEdit: vi.fn(),
    onStart: vi.fn(),
    onStop: vi.fn(),
    onDelete: vi.fn(),
    onDuplicate: vi.fn(),
    onRename: vi.fn(),
    onGetLogs: vi.fn().mockResolvedValue([]),
    ...over,
  };
}

afterEach(() => {
  vi.useRealTimers();
});

function metaLines() {
  return [...document.querySelectorAll('.stream-meta > div')].map((d) => d.textContent);
}

describe('head and meta lines', () => {
  test.each([
    {
      name: 'a path of 46 characters shows whole',
      over: { video_source: { path: '/'.padEnd(46, 'a'), is_folder: false, loop_enabled: false } },
      lines: [`Source: /${'a'.repeat(45)}`, 'Platforms: YouTube, Twitch', 'Bitrate: 4500 kbps'],
    },
    {
      name: 'a path of 47 characters is cut',
      over: { video_source: { path: '/'.padEnd(47, 'b'), is_folder: false, loop_enabled: false } },
      lines: [`Source: /${'b'.repeat(45)}...`, 'Platforms: YouTube, Twitch', 'Bitrate: 4500 kbps'],
    },
    {
      name: 'nothing set',
      over: { video_source: { path: '', is_folder: false, loop_enabled: false }, streams: [] },
      lines: ['Source: —', 'Platforms: —', 'Bitrate: 2500 kbps'],
    },
    {
      name: 'labels of every kind of destination; a first bitrate of 0',
      over: {
        streams: ['instagram', 'kick', 'peertube'].map((p, i) => destination(p, { bitrate: i === 0 ? 0 : 6000 })),
      },
      lines: ['Source: /videos/loop.mp4', 'Platforms: Instagram, Kick, peertube', 'Bitrate: 2500 kbps'],
    },
    {
      name: 'custom destinations by their address, without credentials or key',
      over: {
        streams: [
          destination('custom', { id: 'c1', rtmp_url: 'rtmp://user:secret@relay.example:1935/live', stream_key: 'k1' }),
          destination('custom', { id: 'c2', rtmp_url: 'rtmps://edge.example/app/key-two', stream_key: 'key-two' }),
          destination('custom', { id: 'c3', rtmp_url: '' }),
        ],
      },
      lines: [
        'Source: /videos/loop.mp4',
        'Platforms: rtmp://relay.example:1935/live, rtmps://edge.example/app, Custom',
        'Bitrate: 4500 kbps',
      ],
    },
    {
      name: 'no bitrate on the first destination',
      over: { streams: [destination('youtube', { bitrate: null })] },
      lines: ['Source: /videos/loop.mp4', 'Platforms: YouTube', 'Bitrate: 2500 kbps'],
    },
  ])('$name', ({ over, lines }) => {
    render(<StreamCard {...props({ session: session(over as Partial<StreamSession>) })} />);
    expect(metaLines()).toEqual(lines);
  });

  test('an empty name shows the position', () => {
    render(<StreamCard {...props({ session: session({ name: '' }), index: 3 })} />);
    expect(screen.getByRole('heading', { level: 3 })).toHaveTextContent('Stream 3');
  });
});

describe('status and buttons', () => {
  test.each([
    { status: 'Streaming', pill: 'Live', look: 'live', active: true },
    { status: 'Starting', pill: 'Connecting…', look: 'connecting', active: true },
    { status: 'Stopping', pill: 'Stopping…', look: 'offline', active: false },
    { status: 'Idle', pill: 'Offline', look: 'offline', active: false },
    { status: { Error: 'Video file does not exist' }, pill: 'Error', look: 'error', active: false },
  ])('$pill', ({ status, pill, look, active }) => {
    const p = props({ session: session({ status: status as StreamSession['status'] }) });
    render(<StreamCard {...p} />);
    const pillEl = document.querySelector('.status-pill')!;
    expect(pillEl).toHaveTextContent(pill);
    expect([...pillEl.classList].filter((c) => c !== 'status-pill')).toEqual([look]);
    expect(pillEl.getAttribute('title')).toBe(typeof status === 'object' ? status.Error : null);
    expect(screen.getByRole('button', { name: 'Delete' })).toHaveProperty('disabled', active);
    expect(screen.getByRole('button', { name: 'Edit' })).toHaveProperty('disabled', active);
    expect(screen.queryByRole('button', { name: 'Stop' }) !== null).toBe(active);
    expect(screen.queryByRole('button', { name: 'Start' }) !== null).toBe(!active);
    expect(screen.getByRole('button', { name: 'Duplicate' })).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Logs' })).toBeEnabled();
  });

  test('an error is told on the card itself, not only in the tooltip', () => {
    render(
      <StreamCard
        {...props({ session: session({ status: { Error: 'ffmpeg exited with code 1 after 5 retries' } }) })}
      />,
    );
    expect(document.querySelector('.stream-problem')).toHaveTextContent('ffmpeg exited with code 1 after 5 retries');
  });

  test.each(['Idle', 'Streaming', 'Starting'] as const)('%s tells no error', (status) => {
    render(<StreamCard {...props({ session: session({ status }) })} />);
    expect(document.querySelector('.stream-problem')).toBeNull();
  });

  const failing = (status: StreamSession['status']) =>
    session({
      status,
      streams: [
        destination('youtube', { id: 'd-yt' }),
        destination('custom', { id: 'd-relay', rtmp_url: 'rtmp://relay.example/live', stream_key: 'relay-key' }),
        destination('twitch', { id: 'd-tw' }),
      ],
      stats: stats({
        failed_destinations: [
          { id: 'd-relay', error: 'Connection refused' },
          { id: 'd-yt', error: 'Server refused the key' },
        ],
      }),
    });

  test.each(['Streaming', 'Starting'] as const)(
    'while %s, each failed destination is named with its reason',
    (status) => {
      render(<StreamCard {...props({ session: failing(status) })} />);
      const list = screen.getByRole('list', { name: 'Destinations not reached' });
      // Beside a green Live, a bare red box would read as an error of the whole stream.
      expect(list.parentElement!.querySelector('.stream-failures-title')).toHaveTextContent('Not reached');
      expect([...list.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
        'rtmp://relay.example/live: Connection refused',
        'YouTube: Server refused the key',
      ]);
    },
  );

  test('a stopped stream lists no failed destination', () => {
    render(<StreamCard {...props({ session: failing('Idle') })} />);
    expect(screen.queryByRole('list', { name: 'Destinations not reached' })).toBeNull();
  });

  test('the buttons call their handlers', async () => {
    const p = props();
    render(<StreamCard {...p} />);
    for (const name of ['Start', 'Edit', 'Delete', 'Duplicate'])
      await userEvent.click(screen.getByRole('button', { name }));
    expect(
      [p.onStart, p.onEdit, p.onDelete, p.onDuplicate].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length),
    ).toEqual([1, 1, 1, 1]);
  });
});

describe('statistics', () => {
  function chips() {
    return [...document.querySelectorAll('.stat-chip')].map((c) => [
      c.querySelector('.stat-chip-label')!.textContent,
      c.querySelector('.stat-chip-value')!.textContent,
    ]);
  }

  test.each([
    {
      name: 'running figures',
      figures: { fps: 29.97, bitrate_kbps: 4512.6, time_s: 3725.5, speed: 1.004, dropped: 3 },
      expected: [
        ['fps', '30.0'],
        ['kbps', '4513'],
        ['time', '1:02:05'],
        ['speed', '1.00x'],
        ['drop', '3'],
      ],
    },
    {
      name: 'missing figures',
      figures: { fps: null, bitrate_kbps: null, time_s: null, speed: null, dropped: 0 },
      expected: [
        ['fps', '—'],
        ['kbps', '—'],
        ['time', '0:00'],
        ['speed', '—'],
        ['drop', '0'],
      ],
    },
    {
      name: 'a speed of 0',
      figures: { fps: 0, bitrate_kbps: 0, time_s: 59.9, speed: 0 },
      expected: [
        ['fps', '0.0'],
        ['kbps', '0'],
        ['time', '0:59'],
        ['speed', '—'],
        ['drop', '0'],
      ],
    },
  ])('$name', ({ figures, expected }) => {
    render(<StreamCard {...props({ session: session({ status: 'Streaming', stats: stats(figures) }) })} />);
    expect(chips()).toEqual(expected);
  });

  test("while Starting the last run's figures are not shown as now", () => {
    const figures = { fps: 29.6, bitrate_kbps: 4400, time_s: 32, speed: 0.99, dropped: 2 };
    render(<StreamCard {...props({ session: session({ status: 'Starting', stats: stats(figures) }) })} />);
    expect(chips()).toEqual(['fps', 'kbps', 'time', 'speed', 'drop'].map((label) => [label, '—']));
  });

  test('no chips while the session is not active', () => {
    render(<StreamCard {...props({ session: session({ status: 'Idle', stats: stats({ fps: 30 }) }) })} />);
    expect(chips()).toEqual([]);
  });
});

describe('samples and charts', () => {
  const running = (fps: number, kbps: number, frames: number, status: StreamSession['status'] = 'Streaming') =>
    session({ status, stats: stats({ fps, bitrate_kbps: kbps, frames }) });

  function points(index: number) {
    const line = document.querySelectorAll('.sparkline polyline')[index];
    return line ? line.getAttribute('points')!.split(' ') : [];
  }

  test('one sample draws no chart; the charts grow as the figures change and hold 30 samples', () => {
    const p = props({ session: running(30, 1000, 1) });
    const { rerender } = render(<StreamCard {...p} />);
    expect(document.querySelector('.stream-charts')).toBeNull();

    rerender(<StreamCard {...p} session={running(30, 1000, 1)} />);
    expect(document.querySelector('.stream-charts')).toBeNull();

    for (let i = 2; i <= 31; i++) rerender(<StreamCard {...p} session={running(30, 1000 + i, i)} />);
    expect(points(0)).toHaveLength(30);
    expect(points(1)).toHaveLength(30);
    const labels = [...document.querySelectorAll('.sparkline-label')].map((l) => l.textContent);
    expect(labels).toEqual(['bitrate kbps', 'fps']);
    const values = [...document.querySelectorAll('.sparkline-value')].map((l) => l.textContent);
    expect(values).toEqual(['1031', '30.0']);
    const colours = [...document.querySelectorAll('.sparkline polyline')].map((l) => l.getAttribute('stroke'));
    expect(colours).toEqual(['#5cdcff', '#7cf38a']);
  });

  test('while Starting the charts hold still, and move again once it streams', () => {
    const p = props({ session: running(30, 1000, 1) });
    const { rerender } = render(<StreamCard {...p} />);
    rerender(<StreamCard {...p} session={running(29, 990, 2)} />);
    const held = [points(0), points(1)];
    for (let i = 3; i < 6; i++) rerender(<StreamCard {...p} session={running(29, 990 + i, i, 'Starting')} />);
    expect([points(0), points(1)]).toEqual(held);
    rerender(<StreamCard {...p} session={running(30, 1200, 7)} />);
    expect(points(0)).toHaveLength(3);
  });

  test('leaving the active states drops the samples; Streaming to Starting keeps them', () => {
    const p = props({ session: running(30, 1000, 1) });
    const { rerender } = render(<StreamCard {...p} />);
    rerender(<StreamCard {...p} session={running(25, 900, 2)} />);
    rerender(<StreamCard {...p} session={running(25, 900, 2, 'Starting')} />);
    expect(points(0)).toHaveLength(2);
    rerender(<StreamCard {...p} session={running(25, 900, 2, 'Idle')} />);
    rerender(<StreamCard {...p} session={running(25, 900, 2)} />);
    expect(document.querySelector('.stream-charts')).toBeNull();
    rerender(<StreamCard {...p} session={running(26, 950, 3)} />);
    expect(points(0)).toHaveLength(2);
  });
});

describe('renaming', () => {
  test.each([
    { name: 'Enter sends the trimmed text', typed: '  Night show  {Enter}', sent: ['Night show'] },
    { name: 'leaving the field commits', typed: 'Night show', blur: true, sent: ['Night show'] },
    { name: 'the same name sends nothing', typed: 'Morning loop{Enter}', sent: [] },
    { name: 'blanks send nothing', typed: '   {Enter}', sent: [] },
    { name: 'Escape sends nothing', typed: 'Other{Escape}', sent: [] },
  ])('$name', async ({ typed, blur, sent }) => {
    const p = props();
    render(<StreamCard {...p} />);
    await userEvent.click(screen.getByRole('button', { name: 'Rename stream' }));
    const input = screen.getByRole('textbox', { name: 'Stream name' });
    expect(input).toHaveFocus();
    expect(input).toHaveValue('Morning loop');
    await userEvent.clear(input);
    await userEvent.type(input, typed);
    if (blur) fireEvent.blur(input);
    expect(screen.queryByRole('textbox', { name: 'Stream name' })).toBeNull();
    expect((p.onRename as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0])).toEqual(sent);
  });

  test('typing stops at 60 characters', async () => {
    render(<StreamCard {...props()} />);
    await userEvent.click(screen.getByRole('button', { name: 'Rename stream' }));
    const input = screen.getByRole('textbox', { name: 'Stream name' });
    await userEvent.clear(input);
    await userEvent.type(input, 'x'.repeat(70));
    expect(input).toHaveValue('x'.repeat(60));
  });

  // An emoji is one character but two UTF-16 units.
  test.each([
    { pasted: 45, kept: 45 },
    { pasted: 70, kept: 60 },
  ])('$pasted emoji pasted keep $kept, and Enter sends them', async ({ pasted, kept }) => {
    const p = props();
    render(<StreamCard {...p} />);
    await userEvent.click(screen.getByRole('button', { name: 'Rename stream' }));
    const input = screen.getByRole('textbox', { name: 'Stream name' });
    await userEvent.clear(input);
    await userEvent.paste('🎬'.repeat(pasted));
    expect(input).toHaveValue('🎬'.repeat(kept));
    await userEvent.type(input, '{Enter}');
    expect((p.onRename as ReturnType<typeof vi.fn>).mock.calls).toEqual([['🎬'.repeat(kept)]]);
  });
});

describe('log panel', () => {
  test('polls every 2000 ms while open and stops when closed', async () => {
    vi.useFakeTimers();
    const onGetLogs = vi.fn().mockResolvedValueOnce([]).mockResolvedValue(['line one', 'line two']);
    render(<StreamCard {...props({ onGetLogs })} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Logs' })));
    expect(onGetLogs).toHaveBeenCalledTimes(1);
    expect(onGetLogs).toHaveBeenCalledWith('session-1');
    expect(screen.getByText('No log lines yet.')).toBeInTheDocument();

    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(onGetLogs).toHaveBeenCalledTimes(2);
    expect([...document.querySelectorAll('.log-line')].map((l) => l.textContent)).toEqual(['line one', 'line two']);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Hide Logs' })));
    expect(document.querySelector('.log-box')).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(6000));
    expect(onGetLogs).toHaveBeenCalledTimes(2);
  });

  test('an answer that arrives after closing is not shown', async () => {
    let answer!: (lines: string[]) => void;
    const onGetLogs = vi.fn(() => new Promise<string[]>((resolve) => (answer = resolve)));
    render(<StreamCard {...props({ onGetLogs })} />);
    await userEvent.click(screen.getByRole('button', { name: 'Logs' }));
    await userEvent.click(screen.getByRole('button', { name: 'Hide Logs' }));
    await act(async () => answer(['late']));
    await userEvent.click(screen.getByRole('button', { name: 'Logs' }));
    expect(screen.queryByText('late')).toBeNull();
  });

  test('the polling survives the new callbacks of every refresh', async () => {
    vi.useFakeTimers();
    const onGetLogs = vi.fn().mockResolvedValue(['x']);
    const p = props({ onGetLogs });
    const { rerender } = render(<StreamCard {...p} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Logs' })));
    for (let i = 0; i < 3; i++) rerender(<StreamCard {...p} onGetLogs={(id) => onGetLogs(id)} />);
    await act(async () => vi.advanceTimersByTimeAsync(1999));
    expect(onGetLogs).toHaveBeenCalledTimes(1);
  });
});
