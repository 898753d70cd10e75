import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { registerAppActions } from './app/app-actions';
import { anyModelInstalled, firstStartRedirect, useSetupCompleted } from './app/first-start';
import { navigate } from './app/router';
import { dismissInitialLoader, isMainWindow, setPageOpener, startPage } from './state/startup';
import { handleShortcut } from './ui/actions';
import './styles.css';

registerAppActions();

async function main() {
  setPageOpener((path) => navigate(path));
  await startPage();
  if (isMainWindow()) {
    const to = await firstStartRedirect({
      pathname: window.location.pathname,
      setupDone: useSetupCompleted.getState().done,
      hasModel: anyModelInstalled,
    });
    if (to) window.history.replaceState(null, '', to);
  }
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
