import { useEffect, useState } from 'react';
import { errorText } from '../protocol/errors';
import { service } from '../state/services/hub';
import { Button } from './components';
import { useT } from './i18n';

/** A fenced code block of a message, with the language the host would run it in. */
export interface CodeBlock {
  language: string | null;
  source: string;
}

interface ChatExecStatus {
  supported: boolean;
  languages: string[];
  sandbox: { kind: string; reason: string | null };
}

interface ChatExecResult {
  exitCode: number | null;
  stdout: string;
  stderr: string;
  truncated: boolean;
  timedOut: boolean;
  cancelled: boolean;
  sandbox: 'mxc' | 'none';
  workdir: string;
  durationMs: number;
  hint: string | null;
}

const LANGUAGE_OF_TAG: Record<string, string> = {
  sh: 'shell',
  bash: 'shell',
  shell: 'shell',
  zsh: 'shell',
  console: 'shell',
  py: 'python',
  python: 'python',
  python3: 'python',
  js: 'javascript',
  javascript: 'javascript',
  node: 'javascript',
  ts: 'typescript',
  typescript: 'typescript',
  ps1: 'powershell',
  powershell: 'powershell',
  pwsh: 'powershell',
  rb: 'ruby',
  ruby: 'ruby',
  pl: 'perl',
  perl: 'perl',
  php: 'php',
  lua: 'lua',
  r: 'r',
};

/** The fenced blocks of a text, in order; the info string's first word names the language. */
export function codeBlocks(text: string): CodeBlock[] {
  const blocks: CodeBlock[] = [];
  const fence = /^(`{3,}|~{3,})[ \t]*([^\n`]*)\n([\s\S]*?)\n?^\1[ \t]*$/gm;
  for (const m of text.matchAll(fence)) {
    const tag = (m[2] ?? '').trim().split(/\s+/)[0]?.toLowerCase() ?? '';
    blocks.push({ language: LANGUAGE_OF_TAG[tag] ?? null, source: m[3] ?? '' });
  }
  return blocks;
}

// One answer per page: the host computes it once per process too.
let statusPromise: Promise<ChatExecStatus> | null = null;
function chatExecStatus(): Promise<ChatExecStatus> {
  // service() throws before the hub is ready: that too ends as a rejection, not in the effect.
  statusPromise ??= Promise.resolve()
    .then(() => service('chatExec').status() as Promise<ChatExecStatus>)
    .catch((e: unknown) => {
      statusPromise = null;
      throw e;
    });
  return statusPromise;
}

type RunState =
  | { kind: 'idle' }
  | { kind: 'running'; callId: string }
  | { kind: 'done'; result: ChatExecResult }
  | { kind: 'failed'; error: string };

function CodeRun({ threadId, block }: { threadId: string; block: CodeBlock }) {
  const t = useT();
  const [state, setState] = useState<RunState>({ kind: 'idle' });
  const run = async () => {
    const callId = crypto.randomUUID();
    setState({ kind: 'running', callId });
    // Shell blocks run as commands; the others as a script of their language.
    const request =
      block.language === 'shell'
        ? { callId, threadId, kind: 'command', source: block.source }
        : { callId, threadId, kind: 'script', language: block.language, source: block.source };
    try {
      const result = (await service('chatExec').run(request)) as ChatExecResult;
      setState({ kind: 'done', result });
    } catch (e) {
      setState({ kind: 'failed', error: errorText(e) });
    }
  };
  const firstLine = block.source.split('\n')[0] ?? '';
  return (
    <div className="code-run" data-language={block.language ?? ''}>
      <div className="row">
        <code className="code-run-source">{firstLine}</code>
        {state.kind === 'running' ? (
          <Button
            variant="danger"
            onClick={() =>
              void service('chatExec')
                .cancel(state.callId)
                .catch(() => {})
            }
          >
            {t('chat:codeRun.cancel', { defaultValue: 'Cancel run' })}
          </Button>
        ) : (
          <Button onClick={() => void run()}>
            {t('chat:codeRun.run', { defaultValue: 'Run code' })}
          </Button>
        )}
      </div>
      {state.kind === 'running' && (
        <div className="muted" role="status">
          {t('chat:codeRun.running', { defaultValue: 'Running…' })}
        </div>
      )}
      {state.kind === 'failed' && <div className="field-error">{state.error}</div>}
      {state.kind === 'done' && <RunResult result={state.result} />}
    </div>
  );
}

function RunResult({ result }: { result: ChatExecResult }) {
  const t = useT();
  return (
    <div className="code-run-result" role="region" aria-label="Run result">
      <div className="row">
        <span className="code-run-exit">
          {result.exitCode === null
            ? t('chat:codeRun.noExitCode', { defaultValue: 'No exit code' })
            : t('chat:codeRun.exitCode', {
                defaultValue: 'Exit code {{code}}',
                code: result.exitCode,
              })}
        </span>
        {result.timedOut && (
          <span className="badge">{t('chat:codeRun.timedOut', { defaultValue: 'Timed out' })}</span>
        )}
        {result.cancelled && (
          <span className="badge">
            {t('chat:codeRun.cancelled', { defaultValue: 'Cancelled' })}
          </span>
        )}
        {result.sandbox === 'mxc' && (
          <span className="badge code-run-sandbox">
            {t('chat:codeRun.sandboxed', { defaultValue: 'Sandboxed' })}
          </span>
        )}
        {result.truncated && (
          <span className="badge">
            {t('chat:codeRun.truncated', { defaultValue: 'Output was shortened' })}
          </span>
        )}
      </div>
      {result.stdout && <pre className="code-run-stdout">{result.stdout}</pre>}
      {result.stderr && <pre className="code-run-stderr">{result.stderr}</pre>}
      {result.hint && <div className="muted code-run-hint">{result.hint}</div>}
    </div>
  );
}

/**
 * The run controls of a message's code blocks: each block whose language the host can run gets
 * one. Where nothing can run (outside the shell) the host's reason is shown once.
 */
export function CodeRuns({ threadId, text }: { threadId: string; text: string }) {
  const [status, setStatus] = useState<ChatExecStatus | null>(null);
  const [unavailable, setUnavailable] = useState<string | null>(null);
  const blocks = codeBlocks(text);
  const hasBlocks = blocks.length > 0;
  useEffect(() => {
    if (!hasBlocks) return;
    let live = true;
    chatExecStatus()
      .then((s) => live && setStatus(s))
      .catch((e: unknown) => live && setUnavailable(errorText(e)));
    return () => {
      live = false;
    };
  }, [hasBlocks]);
  if (!hasBlocks) return null;
  if (unavailable) return <div className="muted code-run-unavailable">{unavailable}</div>;
  if (!status?.supported) return null;
  const runnable = blocks.filter((b) => b.language && status.languages.includes(b.language));
  return (
    <div className="code-runs">
      {runnable.map((block, i) => (
        <CodeRun key={`${i}:${block.source}`} threadId={threadId} block={block} />
      ))}
    </div>
  );
}
