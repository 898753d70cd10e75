import { screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import {
  LOCAL_API_SERVER_DEFAULTS,
  useLocalApiServerSettings,
} from '../../state/stores/local-api-server-settings';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  useLocalApiServerSettings.setState({ ...LOCAL_API_SERVER_DEFAULTS });
  bridge.on('list_threads', () => []);
  bridge.on('get_server_status', () => false);
  bridge.on('set_api_inspector_enabled', () => null);
});

afterEach(tearDownApp);

describe('the API pages', () => {
  it('list each request under column headers with its endpoint, model, status and time', async () => {
    // Records as get_api_request_log answers them (a few of their 32 members).
    bridge.on('get_api_request_log', () => ({
      enabled: true,
      in_flight: 1,
      next_seq: 2,
      dropped_events: 0,
      records: [
        {
          id: 'r1',
          seq: 0,
          endpoint: 'messages',
          method: 'POST',
          model_id: 'tiny',
          done: true,
          status: 200,
          duration_ms: 41,
          error_kind: null,
        },
        {
          id: 'r2',
          seq: 1,
          endpoint: 'responses',
          method: 'POST',
          model_id: 'qwen',
          done: false,
          status: null,
        },
      ],
    }));
    await renderAppAt('/api/activity');
    const table = await screen.findByRole('table', { name: 'Activity' });
    const headers = within(table)
      .getAllByRole('columnheader')
      .map((h) => h.textContent);
    expect(headers).toEqual(['Method', 'Endpoint', 'Model', 'Status', 'Time', 'Error']);
    const rows = within(table).getAllByRole('row').slice(1);
    // Newest first.
    expect(
      within(rows[0]!)
        .getAllByRole('cell')
        .map((c) => c.textContent),
    ).toEqual(['POST', 'responses', 'qwen', '…', '', '']);
    expect(
      within(rows[1]!)
        .getAllByRole('cell')
        .map((c) => c.textContent),
    ).toEqual(['POST', 'messages', 'tiny', '200', '41 ms', '']);
  });

  it.each([
    ['127.0.0.1', 'No key: programs on this machine may use it'],
    ['0.0.0.0', 'No key: every client on the network may use it'],
  ])('says who may use a server without a key that listens on %s', async (host, text) => {
    useLocalApiServerSettings.setState({ serverHost: host, apiKey: '' });
    await renderAppAt('/api/');
    await waitFor(() => expect(screen.getByText(text)).toBeInTheDocument());
  });
});
