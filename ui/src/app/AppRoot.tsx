import { DialogProvider } from '../components/DialogProvider';
import type { LocalSettings } from '../types/page';
import { App } from './App';

export function AppRoot({ initialSettings }: { initialSettings: LocalSettings }) {
  return (
    <DialogProvider>
      <App initialSettings={initialSettings} />
    </DialogProvider>
  );
}
