import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../protocol/errors';
import {
  AGENTS,
  EDITORS,
  agentRoute,
  configureArgs,
  coreServes,
  connectedIds,
  parseContextLength,
  serverUrl,
  shortProxy,
  terminalAgent,
  terminalCommand,
  type AgentDetection,
  type AgentSpec,
  type ConnectChoice,
  type EditorSpec,
} from '../../state/launch/agents';
import {
  installAgent,
  launchHost,
  useInstallRuns,
  useLaunchPrefs,
} from '../../state/launch/launch-store';
import { useLocalApiServerSettings } from '../../state/stores/local-api-server-settings';
import { notify } from '../../state/stores/notices';
import { useProxySettings } from '../../state/stores/proxy-settings';
import { useServerState } from '../../state/stores/server-state';
import { Button, Field, PageHeader, Section } from '../../ui/components';
import { useT } from '../../ui/i18n';

type Server = ReturnType<typeof useServer>;

// The cards side by side, as many as the width allows.
const GRID = {
  display: 'grid',
  gridTemplateColumns: 'repeat(auto-fill, minmax(300px, 1fr))',
  gap: '0 12px',
} as const;
const LOG = { maxHeight: '12em', overflow: 'auto', whiteSpace: 'pre-wrap' } as const;

/** The server as agents reach it: the port it runs on, else the configured one. */
function useServer() {
  const s = useLocalApiServerSettings();
  const runningPort = useServerState((st) => st.port);
  return {
    serverHost: s.serverHost,
    serverPort: runningPort ?? s.serverPort,
    apiPrefix: s.apiPrefix,
    apiKey: s.apiKey,
  };
}

/** The served models the user picks from, the server's default first. */
function useModelChoices(): string[] {
  const def = useLocalApiServerSettings((s) => s.defaultModelLocalApiServer);
  const last = useLocalApiServerSettings((s) => s.lastServerModels);
  return [...new Set([def?.model, ...last.map((m) => m.model)].filter((m): m is string => !!m))];
}

/** Whether each card's executable is there; a detection that fails counts as unknown. */
function useDetections(items: readonly { id: string; bin: string }[]) {
  const customPaths = useLaunchPrefs((s) => s.customPaths);
  const [found, setFound] = useState<Record<string, AgentDetection | undefined>>({});
  const detect = useCallback((id: string, bin: string, path: string | undefined) => {
    setFound((f) => ({ ...f, [id]: undefined }));
    launchHost.detectInstalled(bin, path).then(
      (d) => setFound((f) => ({ ...f, [id]: d })),
      (e: unknown) => console.warn(`[launch] could not look for ${bin}:`, errorText(e)),
    );
  }, []);
  const key = JSON.stringify(customPaths);
  useEffect(() => {
    for (const { id, bin } of items) detect(id, bin, customPaths[id]);
    // The lookups run again when a custom path changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, detect]);
  return { found, detect: (id: string, bin: string) => detect(id, bin, customPaths[id]) };
}

function CustomPath({ id }: { id: string }) {
  const t = useT();
  const saved = useLaunchPrefs((s) => s.customPaths[id] ?? '');
  const setCustomPath = useLaunchPrefs((s) => s.setCustomPath);
  const [draft, setDraft] = useState(saved);
  useEffect(() => setDraft(saved), [saved]);
  return (
    <form
      className="row launch-path"
      onSubmit={(e) => {
        e.preventDefault();
        setCustomPath(id, draft);
      }}
    >
      <Field label={t('launch:customPath')} hint={t('launch:customPathHint')}>
        <input name="customPath" value={draft} onChange={(e) => setDraft(e.target.value)} />
      </Field>
      <Button type="submit" disabled={draft.trim() === saved}>
        {t('launch:usePath')}
      </Button>
    </form>
  );
}

function InstalledBadge({ detection }: { detection: AgentDetection | undefined }) {
  const t = useT();
  if (!detection) return <span className="muted launch-installed">{t('launch:checking')}</span>;
  return (
    <span className="launch-installed">
      {detection.installed
        ? detection.viaWsl
          ? t('launch:installedWsl')
          : t('launch:installed')
        : t('launch:notInstalled')}
      {detection.path && <span className="muted"> · {detection.path}</span>}
    </span>
  );
}

function AgentCard({
  spec,
  detection,
  connected,
  server,
  choice,
  onInstalled,
  onConnectionChanged,
}: {
  spec: AgentSpec;
  detection: AgentDetection | undefined;
  connected: boolean;
  server: Server;
  choice: ConnectChoice | null;
  onInstalled: () => void;
  onConnectionChanged: () => void;
}) {
  const t = useT();
  const log = useInstallRuns((s) => s.logs[spec.id]);
  const installing = useInstallRuns((s) => s.running[spec.id] === true);
  const customPath = useLaunchPrefs((s) => s.customPaths[spec.id]);
  const remember = useLaunchPrefs((s) => s.remember);
  const [busy, setBusy] = useState(false);
  const installed = detection?.installed === true;
  const name = spec.name;

  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    try {
      await step();
    } catch (e) {
      notify('error', errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const install = () =>
    run(async () => {
      await installAgent(spec.id, shortProxy(useProxySettings.getState()));
      notify('info', t('launch:installDone', { name }));
      onInstalled();
    });

  const connect = () =>
    run(async () => {
      if (!choice) return notify('error', t('launch:contextInvalid'));
      if (spec.needsModel && !choice.model.trim()) {
        return notify('error', t('launch:modelNeeded', { name }));
      }
      // An agent whose API the running core does not serve would only fail on its first request.
      const status = await launchHost.serverStatus();
      const route = agentRoute(spec.id);
      if (status !== null && !coreServes(status, route)) {
        return notify('error', t('launch:dialectUnserved', { name, route: `/v1/${route}` }));
      }
      await launchHost.configure(spec.configure, configureArgs(spec, server, choice));
      remember(spec.id, true);
      notify('info', t('launch:connectDone', { name }));
      onConnectionChanged();
    });

  const disconnect = () =>
    run(async () => {
      await launchHost.disconnect(spec.id);
      remember(spec.id, false);
      notify('info', t('launch:disconnectDone', { name }));
      onConnectionChanged();
    });

  const open = () =>
    run(async () => {
      const c = choice ?? { model: '' };
      if (spec.opens === 'zed') {
        await launchHost.launchZed(server.apiKey, customPath);
        return notify('info', t('launch:opened', { name }));
      }
      if (spec.opens === 'zcode') {
        const status = await launchHost.launchZcode(customPath);
        if (!status.installed) return notify('error', t('launch:notFound', { name }));
        if (!status.launched) return notify('error', t('launch:notStarted', { name }));
        return notify('info', t('launch:opened', { name }));
      }
      const gateway = spec.id === 'openclaw' ? await launchHost.openclawStatus() : false;
      const answer = await launchHost.openTerminal(
        terminalCommand(spec, server, c, customPath, gateway),
        shortProxy(useProxySettings.getState()),
        terminalAgent(spec, server, c),
      );
      notify(
        'info',
        t(answer === 'focused' ? 'launch:terminalFocused' : 'launch:terminalOpened', { name }),
      );
    });

  return (
    <article className="card launch-card" data-agent={spec.id} aria-label={name}>
      <h3>{name}</h3>
      <div className="row">
        <InstalledBadge detection={detection} />
        <span className="launch-connected">
          {connected ? t('launch:connected') : t('launch:notConnected')}
        </span>
      </div>
      <div className="row">
        {spec.installable && !installed && (
          <Button onClick={() => void install()} disabled={busy || installing}>
            {installing ? t('launch:installing') : t('launch:install')}
          </Button>
        )}
        <Button variant="primary" onClick={() => void connect()} disabled={busy}>
          {connected ? t('launch:reconnect') : t('launch:connect')}
        </Button>
        {connected && (
          <Button onClick={() => void disconnect()} disabled={busy}>
            {t('launch:disconnect')}
          </Button>
        )}
        <Button onClick={() => void open()} disabled={busy || !installed}>
          {spec.opens === 'terminal' ? t('launch:openTerminal') : t('launch:open')}
        </Button>
      </div>
      {log && log.length > 0 && (
        <pre className="launch-log" style={LOG} aria-label={t('launch:installLog', { name })}>
          {log.join('\n')}
        </pre>
      )}
      <details>
        <summary>{t('launch:customPath')}</summary>
        <CustomPath id={spec.id} />
      </details>
    </article>
  );
}

function EditorCard({
  spec,
  detection,
}: {
  spec: EditorSpec;
  detection: AgentDetection | undefined;
}) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const open = async () => {
    setBusy(true);
    try {
      await launchHost.launchEditor(spec.id);
      notify('info', t('launch:opened', { name: spec.name }));
    } catch (e) {
      notify('error', errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <article className="card launch-card" data-editor={spec.id} aria-label={spec.name}>
      <h3>{spec.name}</h3>
      <div className="row">
        <InstalledBadge detection={detection} />
        <Button onClick={() => void open()} disabled={busy}>
          {t('launch:open')}
        </Button>
      </div>
    </article>
  );
}

/** Coding agents and editors pointed at the local API server. */
export default function LaunchPage() {
  const t = useT();
  const server = useServer();
  const models = useModelChoices();
  const [model, setModel] = useState(models[0] ?? '');
  const [contextText, setContextText] = useState('');
  const context = parseContextLength(contextText);
  const choice: ConnectChoice | null = context.valid
    ? { model, contextLength: context.value }
    : null;

  const remembered = useLaunchPrefs((s) => s.connected);
  const [detected, setDetected] = useState<string[]>([]);
  // Detections run concurrently in the host: the one started at load can answer after the one
  // started by a connect, so only the latest one asked for is applied.
  const latestDetection = useRef(0);
  const refreshConnected = useCallback(() => {
    const asked = ++latestDetection.current;
    launchHost.detectConfigured(server.serverPort).then(
      (ids) => {
        if (asked === latestDetection.current) setDetected(ids);
      },
      (e: unknown) => console.warn('[launch] could not read the configured agents:', errorText(e)),
    );
  }, [server.serverPort]);
  useEffect(refreshConnected, [refreshConnected]);
  const connected = connectedIds(detected, remembered);

  const agents = useDetections(AGENTS);
  const editors = useDetections(EDITORS);

  return (
    <div className="page launch-page">
      <PageHeader title={t('launch:title')} />
      <p className="muted">{t('launch:intro')}</p>
      <Section title={t('launch:server')}>
        <p>
          {t('launch:serverAddress')}: <code>{serverUrl(server, 'codex')}</code>
        </p>
        <Field label={t('launch:model')} hint={t('launch:modelHint')}>
          <input
            name="model"
            list="launch-models"
            value={model}
            onChange={(e) => setModel(e.target.value)}
          />
        </Field>
        <datalist id="launch-models">
          {models.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
        <Field
          label={t('launch:contextLength')}
          hint={t('launch:contextLengthHint')}
          error={context.valid ? undefined : t('launch:contextInvalid')}
        >
          <input
            name="contextLength"
            inputMode="numeric"
            value={contextText}
            onChange={(e) => setContextText(e.target.value)}
          />
        </Field>
      </Section>
      <Section title={t('launch:agents')}>
        <div className="launch-grid" style={GRID}>
          {AGENTS.map((spec) => (
            <AgentCard
              key={spec.id}
              spec={spec}
              detection={agents.found[spec.id]}
              connected={connected.has(spec.id)}
              server={server}
              choice={choice}
              onInstalled={() => agents.detect(spec.id, spec.bin)}
              onConnectionChanged={refreshConnected}
            />
          ))}
        </div>
      </Section>
      <Section title={t('launch:editors')}>
        <div className="launch-grid" style={GRID}>
          {EDITORS.map((spec) => (
            <EditorCard key={spec.id} spec={spec} detection={editors.found[spec.id]} />
          ))}
        </div>
      </Section>
    </div>
  );
}
