import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../../tests/helpers/fake-bridge';
import { renderAppAt, tearDownApp } from '../../../tests/helpers/render-app';
import { useServerState } from '../../state/stores/server-state';

const PENDING = /still runs on port 1337: stop and start it to use port 1400/;

beforeEach(() => {
  const bridge = installFakeBridge();
  bridge.on('list_threads', () => []);
  bridge.on('list_local_sessions', () => []);
});

afterEach(tearDownApp);

describe('the local API server settings', () => {
  it('say that a port saved while the server runs needs a restart, until it runs there', async () => {
    useServerState.setState({ running: true, port: 1337, starting: false, error: null });
    await renderAppAt('/settings/local-api-server');
    const port = await screen.findByLabelText('Port');
    expect(screen.queryByText(PENDING)).not.toBeInTheDocument();

    await act(async () => fireEvent.change(port, { target: { value: '1400' } }));
    expect(screen.queryByText(PENDING)).not.toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: 'Save' })[0]!));
    expect(await screen.findByText(PENDING)).toBeInTheDocument();

    await act(async () => useServerState.setState({ running: true, port: 1400 }));
    expect(screen.queryByText(PENDING)).not.toBeInTheDocument();
  });
});
