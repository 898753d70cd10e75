import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { navigate } from './app/router';
import { dismissInitialLoader, setPageOpener, startPage } from './state/startup';
import { handleShortcut, registerAction } from './ui/actions';
import './styles.css';

registerAction({
  name: 'newChat',
  label: 'newChat',
  shortcut: { key: 'n', mod: true },
  perform: () => navigate('/'),
});
registerAction({
  name: 'openSettings',
  label: 'settings',
  shortcut: { key: ',', mod: true },
  perform: () => navigate('/settings/general'),
});

async function main() {
  setPageOpener((path) => navigate(path));
  await startPage();
  window.addEventListener('keydown', handleShortcut);
  const root = document.getElementById('root');
  if (!root) throw new Error('The page has no #root element.');
  createRoot(root).render(
    <StrictMode>
      <App onMounted={() => dismissInitialLoader()} />
    </StrictMode>,
  );
}

void main();
