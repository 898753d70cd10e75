import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  localStorage.clear();
  vi.resetModules();
});

describe('language', () => {
  it('starts from the saved language and writes a change into the general settings', async () => {
    localStorage.setItem(
      'setting-general',
      JSON.stringify({ state: { currentLanguage: 'fr' }, version: 5 }),
    );
    const { t, changeLanguage } = await import('./i18n');
    const { useGeneralSettings } = await import('../stores/general-settings');
    expect(t('save')).toBe('Enregistrer');
    expect(changeLanguage('de-DE')).toBe(true);
    expect(t('save')).toBe('Speichern');
    expect(useGeneralSettings.getState().currentLanguage).toBe('de-DE');
    expect(JSON.parse(localStorage.getItem('setting-general')!).state.currentLanguage).toBe(
      'de-DE',
    );
    expect(document.documentElement.lang).toBe('de-DE');
  });

  it('ignores a language without resources', async () => {
    const { t, changeLanguage } = await import('./i18n');
    const { useGeneralSettings } = await import('../stores/general-settings');
    expect(changeLanguage('tlh')).toBe(false);
    expect(useGeneralSettings.getState().currentLanguage).toBe('en');
    expect(t('save')).toBe('Save');
  });

  it('falls back to English when the saved language has no resources', async () => {
    localStorage.setItem(
      'setting-general',
      JSON.stringify({ state: { currentLanguage: 'xx' }, version: 5 }),
    );
    const { t } = await import('./i18n');
    expect(t('save')).toBe('Save');
  });
});
