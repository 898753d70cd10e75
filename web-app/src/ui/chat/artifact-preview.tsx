import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../protocol/errors';
import { artifactUrl, hostArtifacts, type ArtifactPort } from '../../state/chat/artifacts';
import { Button, ErrorNotice } from '../components';
import { useT } from '../i18n';

/**
 * A live preview of an HTML page or fragment: the document is handed to the host under a random
 * id and shown in a frame of the artifact scheme, which has no bridge; every change sets it again
 * and raises the frame's version, and the document is cleared when the preview goes away.
 */
export function ArtifactPreview({
  html,
  onClose,
  port = hostArtifacts,
}: {
  html: string;
  onClose: () => void;
  port?: ArtifactPort;
}) {
  const t = useT();
  const [id] = useState(() => `artifact-${crypto.randomUUID()}`);
  const [version, setVersion] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    const mine = ++latest.current;
    port.set(id, html).then(
      () => {
        if (mine === latest.current) {
          setVersion((v) => v + 1);
          setError(null);
        }
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [id, html, port]);

  useEffect(
    () => () => {
      port.clear(id).catch((e: unknown) => console.warn('[artifact] could not clear:', e));
    },
    [id, port],
  );

  return (
    <div className="artifact-preview" data-artifact={id}>
      <div className="row">
        <strong>{t('chat:artifact.title')}</strong>
        <Button onClick={onClose}>{t('chat:artifact.close')}</Button>
      </div>
      <ErrorNotice error={error} />
      {version > 0 && (
        <iframe
          title={t('chat:artifact.title')}
          className="artifact-frame"
          sandbox="allow-scripts"
          src={artifactUrl(id, version)}
        />
      )}
    </div>
  );
}
