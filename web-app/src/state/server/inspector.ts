import { HostEvents } from '../../protocol/events';
import type { ApiRequestRecord } from '../../protocol/records';
import type { CoreService, EventsService } from '../services/types';

export interface InspectorView {
  records: ApiRequestRecord[];
  inFlight: number;
  droppedEvents: number;
}

function keyOf(r: ApiRequestRecord): string {
  return String(r.id ?? r.seq ?? '');
}

/**
 * The request inspector: listens before it switches the host's inspector on, shows the newest
 * request first, and switches it off when closed.
 */
export class RequestInspector {
  private readonly events: EventsService;
  private readonly core: CoreService;
  private readonly onChange: (view: InspectorView) => void;
  private view: InspectorView = { records: [], inFlight: 0, droppedEvents: 0 };
  private disposers: (() => void)[] = [];
  private open = false;

  constructor(events: EventsService, core: CoreService, onChange: (view: InspectorView) => void) {
    this.events = events;
    this.core = core;
    this.onChange = onChange;
  }

  private set(view: InspectorView) {
    this.view = view;
    this.onChange(view);
  }

  private upsert(patch: ApiRequestRecord) {
    const key = keyOf(patch);
    const index = this.view.records.findIndex((r) => keyOf(r) === key);
    const records = [...this.view.records];
    if (index >= 0) records[index] = { ...records[index], ...patch };
    else records.unshift(patch);
    this.set({ ...this.view, records });
  }

  async start(): Promise<void> {
    this.open = true;
    for (const event of [
      HostEvents.inspectorRequestStarted,
      HostEvents.inspectorRequestProgress,
      HostEvents.inspectorRequestFinished,
    ]) {
      const dispose = await this.events.listen<ApiRequestRecord>(event, (record) =>
        this.upsert(record),
      );
      if (!this.open) {
        dispose();
        return;
      }
      this.disposers.push(dispose);
    }
    await this.core.setApiInspectorEnabled(true);
    const log = await this.core.getApiRequestLog();
    // The log lists the oldest first; the view shows the newest first.
    const records = [...(log.records ?? [])].reverse();
    this.set({ records, inFlight: log.in_flight ?? 0, droppedEvents: log.dropped_events ?? 0 });
  }

  async clear(): Promise<void> {
    this.set({ ...this.view, records: [] });
    await this.core.clearApiRequestLog();
  }

  async stop(): Promise<void> {
    const wasOpen = this.open;
    this.open = false;
    for (const dispose of this.disposers) dispose();
    this.disposers = [];
    if (wasOpen) await this.core.setApiInspectorEnabled(false);
  }
}
