import { Suspense, useEffect } from 'react';
import { Loading, NotAvailable } from '../ui/components';
import { useT } from '../ui/i18n';
import { Toaster } from '../ui/toast';
import { Frame } from './frame';
import { PAGES } from './pages';
import { FRAMELESS_PAGES } from './route-table';
import { RouterProvider, useRouter } from './router';

function Routed() {
  const { match } = useRouter();
  const t = useT();
  if (!match) {
    return (
      <Frame>
        <div className="page">
          <p className="muted">{t('pageNotFound')}</p>
        </div>
      </Frame>
    );
  }
  const Page = PAGES[match.route.page] ?? NotAvailable;
  const content = (
    <Suspense fallback={<Loading />}>
      <Page key={`${match.route.path}:${JSON.stringify(match.params)}`} />
    </Suspense>
  );
  return FRAMELESS_PAGES.has(match.route.page) ? (
    <div className="frameless">{content}</div>
  ) : (
    <Frame>{content}</Frame>
  );
}

export function App({ onMounted }: { onMounted?: () => void }) {
  useEffect(() => {
    onMounted?.();
  }, [onMounted]);
  return (
    <RouterProvider>
      <Routed />
      <Toaster />
    </RouterProvider>
  );
}
