import {
  answerApproval,
  answerFolderAccess,
  promptId,
  useConsent,
  type ApprovalPrompt,
  type FolderAccessPrompt,
} from '../../state/agent/consent';
import { Button, ErrorNotice } from '../components';
import { useT } from '../i18n';

function Approval({ prompt }: { prompt: ApprovalPrompt }) {
  const t = useT();
  return (
    <div className="card agent-approval" role="dialog" aria-label={t('tool-approval:title')}>
      <h3>{t('tool-approval:title')}</h3>
      <p>
        <span className="mono">{prompt.tool}</span> — {prompt.reason}
      </p>
      {prompt.affected_resources.length > 0 && (
        <ul className="agent-approval-resources">
          {prompt.affected_resources.map((r, i) => (
            <li key={i}>
              <span className="muted">{r.operation}</span> <span className="mono">{r.value}</span>
            </li>
          ))}
        </ul>
      )}
      <pre className="agent-approval-preview">{JSON.stringify(prompt.preview, null, 2)}</pre>
      <div className="row">
        <Button variant="danger" onClick={() => void answerApproval(prompt, 'deny')}>
          {t('tool-approval:deny')}
        </Button>
        <Button variant="primary" onClick={() => void answerApproval(prompt, 'allow_once')}>
          {t('tool-approval:allowOnce')}
        </Button>
        {prompt.can_remember && (
          <Button onClick={() => void answerApproval(prompt, 'always_allow')}>
            {t('tool-approval:alwaysAllow')}
          </Button>
        )}
      </div>
    </div>
  );
}

function FolderAccess({ prompt }: { prompt: FolderAccessPrompt }) {
  const t = useT();
  return (
    <div
      className="card agent-folder-access"
      role="dialog"
      aria-label={t('tool-approval:folderTitle')}
    >
      <h3>{t('tool-approval:folderTitle')}</h3>
      <p>
        <span className="mono">{prompt.tool}</span> — {prompt.reason}
      </p>
      <p className="mono" title={prompt.path}>
        {prompt.display_name || prompt.path}
      </p>
      <div className="row">
        <Button variant="danger" onClick={() => void answerFolderAccess(prompt, false)}>
          {t('tool-approval:deny')}
        </Button>
        <Button variant="primary" onClick={() => void answerFolderAccess(prompt, true)}>
          {t('tool-approval:allowFolder')}
        </Button>
      </div>
    </div>
  );
}

/** The agent's open questions of this window, oldest first, and the host's last refusal. */
export function AgentConsentPrompts() {
  const prompts = useConsent((s) => s.prompts);
  const notices = useConsent((s) => s.notices);
  if (prompts.length === 0 && notices.length === 0) return null;
  return (
    <div className="agent-consent">
      <ErrorNotice error={notices.at(-1)} />
      {prompts.map((p) =>
        p.type === 'approval_requested' ? (
          <Approval key={promptId(p)} prompt={p} />
        ) : (
          <FolderAccess key={promptId(p)} prompt={p} />
        ),
      )}
    </div>
  );
}
