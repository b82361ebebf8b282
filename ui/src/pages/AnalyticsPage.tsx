import { chartPlatformLabel, countByPlatform, countDestinations } from '../lib/platformLabels';
import { countLive } from '../lib/status';
import type { StreamSession } from '../types/records';
import './AnalyticsPage.css';

export function AnalyticsPage({ sessions }: { sessions: StreamSession[] }) {
  const byPlatform = countByPlatform(sessions);
  const largest = Math.max(0, ...byPlatform.values());
  const tiles = [
    { label: 'Total Streams', value: sessions.length },
    { label: 'Currently Live', value: countLive(sessions) },
    { label: 'Platforms Used', value: byPlatform.size },
    { label: 'Total Destinations', value: countDestinations(sessions) },
  ];
  return (
    <div className="page">
      <h1 className="page-title">Analytics</h1>
      <div className="stat-grid">
        {tiles.map((tile) => (
          <div className="card stat-card" key={tile.label}>
            <div className="stat-value">{tile.value}</div>
            <div className="stat-label">{tile.label}</div>
          </div>
        ))}
      </div>
      <section className="card panel">
        <h2 className="panel-title">Streams by Platform</h2>
        {byPlatform.size === 0 ? (
          <p className="empty-line">No stream data yet — create a stream to see analytics.</p>
        ) : (
          <div className="bar-chart">
            {[...byPlatform].map(([key, count]) => (
              <div className="bar-row" key={key}>
                <span className="bar-label">{chartPlatformLabel(key)}</span>
                <div className="bar-track">
                  <div className="bar-fill" style={{ width: `${(count / largest) * 100}%` }} />
                </div>
                <span className="bar-count">{count}</span>
              </div>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}
