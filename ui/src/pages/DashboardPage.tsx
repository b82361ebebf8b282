import { ActiveIcon, BarsIcon, ClockIcon, DisksIcon, LineChartIcon } from '../components/icons';
import { countLive } from '../lib/status';
import type { StreamSession } from '../types/records';
import './DashboardPage.css';

function sumOf(sessions: StreamSession[], key: 'watch_seconds' | 'storage_mb'): number {
  return sessions.reduce((sum, s) => sum + (typeof s[key] === 'number' ? (s[key] as number) : 0), 0);
}

export function watchHours(sessions: StreamSession[]): number {
  // Halves round upward.
  return Math.floor(sumOf(sessions, 'watch_seconds') / 3600 + 0.5);
}

export function DashboardPage({
  sessions,
  onNewStream,
  onNavigate,
}: {
  sessions: StreamSession[];
  onNewStream: () => void;
  onNavigate: (page: string) => void;
}) {
  const active = countLive(sessions);
  const tiles = [
    { label: 'Active Streams', value: String(active), icon: <ActiveIcon /> },
    { label: 'Total Streams', value: String(sessions.length), icon: <BarsIcon /> },
    { label: 'Watch Time', value: `${watchHours(sessions)}h`, icon: <ClockIcon /> },
    { label: 'Storage Used', value: `${sumOf(sessions, 'storage_mb')}MB`, icon: <DisksIcon /> },
  ];
  return (
    <div className="page">
      <section className="hero-card">
        <div className="hero-content">
          <h1 className="hero-title">Dashboard</h1>
          <p className="hero-subtitle">{`${active} live right now.`}</p>
          <div className="hero-actions">
            <button type="button" className="btn btn-primary" onClick={onNewStream}>
              + New Stream
            </button>
            <button type="button" className="btn btn-ghost" onClick={() => onNavigate('analytics')}>
              <LineChartIcon />
              View Analytics
            </button>
          </div>
        </div>
        <div className="hero-decoration" aria-hidden="true">
          <div className="glow-orb" />
          <div className="glow-orb secondary" />
        </div>
      </section>

      <div className="stat-grid">
        {tiles.map((tile) => (
          <div className="card stat-card" key={tile.label}>
            <div className="stat-icon">{tile.icon}</div>
            <div className="stat-value">{tile.value}</div>
            <div className="stat-label">{tile.label}</div>
          </div>
        ))}
      </div>

      <section className="card panel">
        <div className="page-header">
          <h2 className="panel-title">Recent Streams</h2>
          <button type="button" className="btn btn-ghost" onClick={() => onNavigate('streams')}>
            View All
          </button>
        </div>
        {sessions.length === 0 ? (
          <p className="empty-line">No recent streams.</p>
        ) : (
          <div className="recent-streams-list">
            {sessions.slice(0, 3).map((session) => (
              <div className="recent-stream-row" key={session.id}>
                <div className="recent-stream-info">
                  <span className={session.status === 'Streaming' ? 'status-dot live' : 'status-dot'} />
                  <span className="recent-stream-name" title={session.name || 'Untitled Stream'}>
                    {session.name || 'Untitled Stream'}
                  </span>
                </div>
                <span className="recent-stream-meta">{`${session.streams?.length ?? 0} destinations`}</span>
              </div>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}
