import { errorText } from '../protocol/errors';
import { service } from '../state/services/hub';
import { useAnalyticPrompt } from '../state/services/page/page-services';
import { Button } from '../ui/components';
import { useT } from '../ui/i18n';
import { showToast } from '../ui/toast';
import { Link } from './router';

/**
 * The question of the first start: may the application send usage data and error reports?
 * Until it is answered nothing is sent; the privacy settings change the answer later.
 */
export function ConsentPrompt() {
  const t = useT();
  const answered = useAnalyticPrompt((s) => s.answered);
  if (answered) return null;
  // The answer is kept even when the host cannot be told now: the next start tells it.
  const answer = (enabled: boolean) =>
    void service('analytic')
      .setConsent(enabled)
      .catch((e: unknown) => showToast('error', errorText(e)));
  return (
    <section className="consent-prompt" role="region" aria-label={t('settings:consentTitle')}>
      <div>
        <strong>{t('settings:consentTitle')}</strong>
        <p className="muted">
          {t('settings:consentText')}{' '}
          <Link to="/settings/privacy">{t('settings:consentLater')}</Link>
        </p>
      </div>
      <div className="row">
        <Button variant="primary" onClick={() => answer(true)}>
          {t('settings:consentAllow')}
        </Button>
        <Button onClick={() => answer(false)}>{t('settings:consentDeny')}</Button>
      </div>
    </section>
  );
}
