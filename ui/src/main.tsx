import { createRoot } from 'react-dom/client';
import './styles.css';
import { AppRoot } from './app/AppRoot';
import { defaultSettings, loadSettings } from './lib/settings';

// The preferences are read (and their sealed keys opened) before the first drawing.
void loadSettings()
  .catch(() => defaultSettings())
  .then((settings) => {
    createRoot(document.getElementById('root')!).render(<AppRoot initialSettings={settings} />);
  });
