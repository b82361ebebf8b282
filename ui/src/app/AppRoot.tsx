import type { LocalSettings } from '../types/page';

export function AppRoot({ initialSettings }: { initialSettings: LocalSettings }) {
  return <div className="app-shell" data-settings={Object.keys(initialSettings).length} />;
}
