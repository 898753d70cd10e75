import {
  answerToolApproval,
  useToolApproval,
  type ToolApprovalRequest,
} from '../../state/mcp/tool-approval';
import type { ToolCallRecord } from '../../state/mcp/tool-calls';
import { Button } from '../components';
import { useT } from '../i18n';

/** Arguments shown indented when they are JSON, as written otherwise. */
function shownArguments(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/** A reply's tool calls: what ran where, with which arguments, and what came back. */
export function ToolCallList({ calls }: { calls: ToolCallRecord[] }) {
  const t = useT();
  if (calls.length === 0) return null;
  return (
    <ul className="tool-calls" aria-label={t('tool-approval:toolCalls')}>
      {calls.map((call) => (
        <li
          key={call.id}
          className={`tool-call tool-call-${call.state}`}
          data-tool-call={call.name}
          data-state={call.state}
        >
          <div className="row">
            <span className="mono">{call.name}</span>
            {call.server && <span className="muted">{call.server}</span>}
            <span className="tool-call-state">{t(`tool-approval:state.${call.state}`)}</span>
          </div>
          {call.arguments.trim() && (
            <details>
              <summary>{t('tool-approval:arguments')}</summary>
              <pre>{shownArguments(call.arguments)}</pre>
            </details>
          )}
          {call.result !== undefined && <pre className="tool-call-result">{call.result}</pre>}
        </li>
      ))}
    </ul>
  );
}

function Prompt({ request }: { request: ToolApprovalRequest }) {
  const t = useT();
  return (
    <div
      className="card agent-approval tool-approval"
      role="dialog"
      aria-label={t('tool-approval:title')}
      data-tool={request.tool}
    >
      <h3>{t('tool-approval:title')}</h3>
      <p>
        {t('tool-approval:question', {
          tool: request.tool,
          server: request.server ?? t('tool-approval:unknownServer'),
        })}
      </p>
      {request.arguments.trim() && (
        <pre className="agent-approval-preview">{shownArguments(request.arguments)}</pre>
      )}
      <div className="row">
        <Button variant="danger" onClick={() => answerToolApproval(request, 'deny')}>
          {t('tool-approval:deny')}
        </Button>
        <Button variant="primary" onClick={() => answerToolApproval(request, 'allow_once')}>
          {t('tool-approval:allowOnce')}
        </Button>
        <Button onClick={() => answerToolApproval(request, 'always_allow')}>
          {t('tool-approval:alwaysAllow')}
        </Button>
      </div>
    </div>
  );
}

/** The open tool-call questions of one thread, oldest first. */
export function ToolApprovalPrompts({ threadId }: { threadId: string }) {
  const pending = useToolApproval((s) => s.pending);
  const mine = pending.filter((p) => p.threadId === threadId);
  if (mine.length === 0) return null;
  return (
    <div className="agent-consent tool-approvals">
      {mine.map((request) => (
        <Prompt key={`${request.threadId}:${request.id}`} request={request} />
      ))}
    </div>
  );
}
