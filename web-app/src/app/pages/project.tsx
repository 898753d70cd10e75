import { useState } from 'react';
import type { SecureEnvironment } from '../../state/projects/secure-environment';
import { PageHeader } from '../../ui/components';
import { useT } from '../../ui/i18n';
import { SecureEnvironmentForm } from '../../ui/secure-environment/secure-environment-form';
import { WorkspaceFiles } from '../../ui/workspace-files/workspace-files';
import { useParams } from '../router';

/** A project: its secure environment and the files of its workspace folders. */
export default function ProjectPage() {
  const t = useT();
  const { projectId = '' } = useParams();
  const [stored, setStored] = useState<SecureEnvironment | null>(null);
  return (
    <div className="page project">
      <PageHeader title={t('tools:secureEnvironment.projectTitle', { id: projectId })} />
      <SecureEnvironmentForm projectId={projectId} onStored={setStored} />
      <WorkspaceFiles folders={(stored?.folders ?? []).map((f) => f.path)} />
    </div>
  );
}
