import { service } from '../../state/services/hub';
import { useTheme, type ThemeSetting } from '../../state/stores/theme';
import { Field, Section } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { SettingsLayout } from './layouts';

export default function InterfaceSettingsPage() {
  const t = useT();
  const theme = useTheme();
  async function choose(value: ThemeSetting) {
    const system = await service('theme')
      .systemTheme()
      .catch(() => 'light' as const);
    theme.setTheme(value, system === 'dark');
    await service('theme')
      .setWindowTheme(value === 'auto' ? null : value)
      .catch(() => {});
  }
  return (
    <SettingsLayout title={t('settings:interface')}>
      <Section title={t('settings:appearance')}>
        <Field label={t('settings:theme')}>
          <select
            value={theme.activeTheme}
            onChange={(e) => void choose(e.target.value as ThemeSetting)}
          >
            <option value="auto">{t('settings:themeAuto')}</option>
            <option value="light">{t('settings:themeLight')}</option>
            <option value="dark">{t('settings:themeDark')}</option>
          </select>
        </Field>
      </Section>
    </SettingsLayout>
  );
}
