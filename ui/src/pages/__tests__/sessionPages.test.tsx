import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, test, vi } from 'vitest';
import { AnalyticsPage } from '../AnalyticsPage';
import { DashboardPage } from '../DashboardPage';
import { HelpPage } from '../HelpPage';
import { StreamsPage, type StreamsPageProps } from '../StreamsPage';
import { destination, session } from '../../test/fixtures';
import type { StreamSession } from '../../types/records';

const texts = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);

function streamsProps(sessions: StreamSession[]): StreamsPageProps {
  return {
    sessions,
    onNew: vi.fn(),
    onEdit: vi.fn(),
    onStart: vi.fn(),
    onStop: vi.fn(),
    onDelete: vi.fn(),
    onDuplicate: vi.fn(),
    onRename: vi.fn(),
    onStartAll: vi.fn(),
    onStopAll: vi.fn(),
    onGetLogs: vi.fn().mockResolvedValue([]),
  };
}

const idle = session({ id: 'a', name: 'Alpha' });
const live = session({
  id: 'b',
  name: '',
  status: 'Streaming',
  streams: [destination('instagram'), destination('kick'), destination('youtube')],
});
const starting = session({ id: 'c', name: 'Gamma', status: 'Starting', streams: [destination('youtube')] });
const broken = session({ id: 'd', name: 'Delta', status: { Error: 'ffmpeg exited' }, streams: [] });

describe('DashboardPage', () => {
  test('with no session: zeros and the empty line', () => {
    render(<DashboardPage sessions={[]} onNewStream={vi.fn()} onNavigate={vi.fn()} />);
    expect(screen.getByText('0 live right now.')).toBeInTheDocument();
    expect(texts('.stat-value')).toEqual(['0', '0', '0h', '0MB']);
    expect(texts('.stat-label')).toEqual(['Active Streams', 'Total Streams', 'Watch Time', 'Storage Used']);
    expect(screen.getByText('No recent streams.')).toHaveClass('empty-line');
  });

  test('tiles and the first three sessions in list order', () => {
    const fed = [{ ...idle, watch_seconds: 5400, storage_mb: 12 }, { ...live, watch_seconds: 1800 }, starting, broken];
    render(<DashboardPage sessions={fed} onNewStream={vi.fn()} onNavigate={vi.fn()} />);
    // A stream that is still connecting is not live, as its card says.
    expect(screen.getByText('1 live right now.')).toBeInTheDocument();
    // 7200 s is exactly 2 h; 5400 + 1800 + nothing
    expect(texts('.stat-value')).toEqual(['1', '4', '2h', '12MB']);
    expect(texts('.recent-stream-name')).toEqual(['Alpha', 'Untitled Stream', 'Gamma']);
    expect(texts('.recent-stream-meta')).toEqual(['2 destinations', '3 destinations', '1 destinations']);
    const lit = [...document.querySelectorAll('.recent-stream-row .status-dot')].map((d) =>
      d.classList.contains('live'),
    );
    expect(lit).toEqual([false, true, false]);
  });

  test.each([
    [1799, '0h'],
    [1800, '1h'],
    [5399, '1h'],
    [5400, '2h'],
  ])('%i watched seconds read %s', (seconds, text) => {
    render(
      <DashboardPage sessions={[{ ...idle, watch_seconds: seconds }]} onNewStream={vi.fn()} onNavigate={vi.fn()} />,
    );
    expect(texts('.stat-value')[2]).toBe(text);
  });

  test('its buttons', async () => {
    const onNewStream = vi.fn();
    const onNavigate = vi.fn();
    render(<DashboardPage sessions={[idle]} onNewStream={onNewStream} onNavigate={onNavigate} />);
    await userEvent.click(screen.getByRole('button', { name: '+ New Stream' }));
    await userEvent.click(screen.getByRole('button', { name: 'View Analytics' }));
    await userEvent.click(screen.getByRole('button', { name: 'View All' }));
    expect(onNewStream).toHaveBeenCalledTimes(1);
    expect(onNavigate.mock.calls).toEqual([['analytics'], ['streams']]);
  });
});

describe('StreamsPage', () => {
  test('with no session: only "+ New Stream" and the empty state', async () => {
    const props = streamsProps([]);
    render(<StreamsPage {...props} />);
    expect(screen.queryByRole('button', { name: 'Start All' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Stop All' })).toBeNull();
    expect(screen.getByRole('heading', { name: 'No streams yet' })).toBeInTheDocument();
    expect(
      screen.getByText('Create your first stream to start broadcasting to multiple platforms at once.'),
    ).toBeInTheDocument();
    const buttons = screen.getAllByRole('button', { name: '+ New Stream' });
    expect(buttons).toHaveLength(2);
    for (const b of buttons) await userEvent.click(b);
    expect(props.onNew).toHaveBeenCalledTimes(2);
  });

  test.each([
    { name: 'none active', sessions: [idle, broken], startAll: true, stopAll: false },
    { name: 'some active', sessions: [idle, live], startAll: true, stopAll: true },
    { name: 'all active, Starting included', sessions: [live, starting], startAll: false, stopAll: true },
  ])('$name: Start All enabled $startAll, Stop All enabled $stopAll', ({ sessions, startAll, stopAll }) => {
    render(<StreamsPage {...streamsProps(sessions)} />);
    expect(screen.getByRole('button', { name: 'Start All' })).toHaveProperty('disabled', !startAll);
    expect(screen.getByRole('button', { name: 'Stop All' })).toHaveProperty('disabled', !stopAll);
    expect(screen.getByRole('button', { name: 'Start All' })).toHaveAttribute('title', 'Start every stream');
    expect(screen.getByRole('button', { name: 'Stop All' })).toHaveAttribute('title', 'Stop every running stream');
  });

  test('one card per session in list order, bound to its session', async () => {
    const props = streamsProps([idle, live]);
    render(<StreamsPage {...props} />);
    expect(texts('.stream-card h3')).toEqual(['Alpha', 'Stream 2']);
    await userEvent.click(screen.getAllByRole('button', { name: 'Duplicate' })[1]);
    await userEvent.click(screen.getAllByRole('button', { name: 'Edit' })[0]);
    expect(props.onDuplicate).toHaveBeenCalledWith('b');
    expect(props.onEdit).toHaveBeenCalledWith(idle);
  });

  test('cards follow their session id when the order changes', async () => {
    const props = streamsProps([idle, starting]);
    const { rerender } = render(<StreamsPage {...props} />);
    await userEvent.click(screen.getAllByRole('button', { name: 'Logs' })[1]);
    rerender(<StreamsPage {...props} sessions={[starting, idle]} />);
    const cards = [...document.querySelectorAll('.stream-card')];
    expect(cards.map((c) => [c.querySelector('h3')!.textContent, c.querySelector('.log-box') !== null])).toEqual([
      ['Gamma', true],
      ['Alpha', false],
    ]);
  });
});

describe('AnalyticsPage', () => {
  test('with no session: zeros and the empty line', () => {
    render(<AnalyticsPage sessions={[]} />);
    expect(texts('.stat-value')).toEqual(['0', '0', '0', '0']);
    expect(texts('.stat-label')).toEqual(['Total Streams', 'Currently Live', 'Platforms Used', 'Total Destinations']);
    expect(screen.getByText('No stream data yet — create a stream to see analytics.')).toBeInTheDocument();
  });

  test('bars count destinations per platform against the largest count', () => {
    render(<AnalyticsPage sessions={[idle, live, starting, broken]} />);
    expect(texts('.stat-value')).toEqual(['4', '1', '4', '6']);
    const rows = [...document.querySelectorAll('.bar-row')].map((r) => [
      r.querySelector('.bar-label')!.textContent,
      (r.querySelector('.bar-fill') as HTMLElement).style.width,
      r.querySelector('.bar-count')!.textContent,
    ]);
    expect(rows).toEqual([
      ['YouTube', '100%', '3'],
      ['Twitch', '33.33333333333333%', '1'],
      ['instagram', '33.33333333333333%', '1'],
      ['kick', '33.33333333333333%', '1'],
    ]);
  });
});

test('the Help page names the support contact', () => {
  render(<HelpPage />);
  expect(texts('.panel-title')).toEqual(['Getting Started', 'Stream Keys', 'Proxy', 'Support']);
  expect(screen.getByText('support@orvanto.invalid').tagName).toBe('STRONG');
  expect(texts('.help-list li')).toHaveLength(5);
  // The wizard takes a file or a folder; there is no field for an address.
  expect(texts('.help-list li')[1]).toBe('Pick a local video file, or a folder of videos, as the source.');
});
