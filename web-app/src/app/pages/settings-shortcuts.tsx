import { ACTIONS, shortcutLabel } from '../../ui/actions';
import { Section } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { SettingsLayout } from './layouts';

export default function ShortcutsSettingsPage() {
  const t = useT();
  return (
    <SettingsLayout title={t('settings:shortcuts')}>
      <Section title={t('settings:keyboard')}>
        <table className="table">
          <tbody>
            {ACTIONS.filter((a) => a.shortcut).map((a) => (
              <tr key={a.name}>
                <td>{t(a.label)}</td>
                <td className="mono">{shortcutLabel(a.shortcut!)}</td>
              </tr>
            ))}
            <tr>
              <td>{t('settings:sendMessage')}</td>
              <td className="mono">Enter</td>
            </tr>
            <tr>
              <td>{t('settings:newLine')}</td>
              <td className="mono">Shift + Enter</td>
            </tr>
          </tbody>
        </table>
      </Section>
    </SettingsLayout>
  );
}
