import { errorText } from '../../protocol/errors';
import { service } from '../../state/services/hub';
import { useAnalyticConsent } from '../../state/services/page/page-services';
import { Section, Toggle } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { showToast } from '../../ui/toast';
import { SettingsLayout } from './layouts';

export default function PrivacySettingsPage() {
  const t = useT();
  const consent = useAnalyticConsent((s) => s.productAnalytic);
  return (
    <SettingsLayout title={t('settings:privacy')}>
      <Section title={t('settings:analytics')}>
        <p className="muted">{t('settings:analyticsHint')}</p>
        <Toggle
          label={t('settings:analyticsConsent')}
          checked={consent}
          onChange={(v) =>
            service('analytic')
              .setConsent(v)
              .catch((e: unknown) => showToast('error', errorText(e)))
          }
        />
      </Section>
    </SettingsLayout>
  );
}
