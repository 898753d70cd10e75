import { screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';

beforeEach(() => {
  const bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => [
    { model_id: 'tiny', provider: 'llamacpp', port: 4100, is_embedding: false, model_path: '/m' },
  ]);
});

afterEach(tearDownApp);

const section = (title: string) =>
  within(screen.getByRole('heading', { name: title }).closest('section')!);
const rowText = (name: string) =>
  document.querySelector(`[data-engine-row="${name}"]`)?.textContent ?? '';

describe('the local engines page on Linux', () => {
  it('lists the engines this installation runs, and marks the others', async () => {
    await renderAppAt('/settings/providers/');
    await screen.findByText('1 model running');
    const here = section('Local engines')
      .getAllByRole('link')
      .map((l) => l.textContent);
    expect(here).toEqual(['llamacpp', 'llamacpp-upstream']);
    const elsewhere = section('Engines this installation cannot run')
      .getAllByRole('link')
      .map((l) => l.textContent);
    expect(elsewhere.sort()).toEqual(
      ['foundation-models', 'geniex', 'litert-lm', 'mlx', 'quorix-prism', 'vodurid-local'].sort(),
    );
    expect(rowText('mlx')).toContain('Needs macOS');
    expect(rowText('foundation-models')).toContain('Needs macOS');
    expect(rowText('litert-lm')).toContain('Not offered by this installation');
    expect(rowText('llamacpp')).toContain('1 model running');
  });
});
