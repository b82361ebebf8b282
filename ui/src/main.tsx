import { createRoot } from 'react-dom/client';
import './styles.css';
import { AppRoot } from './app/AppRoot';
import { loadSettings } from './lib/settings';

// The preferences are read (and their protected keys unsealed) before the first drawing.
void loadSettings().then((settings) => {
  createRoot(document.getElementById('root')!).render(<AppRoot initialSettings={settings} />);
});
