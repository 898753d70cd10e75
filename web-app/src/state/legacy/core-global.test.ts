import { describe, expect, it, vi } from 'vitest';
import { ExtensionManager, PageEventBus, installCoreGlobal } from './core-global';
import { createLegacyRouteTable } from './routes';

describe('window.core', () => {
  it('is installed with the route table and its managers', () => {
    const core = installCoreGlobal(createLegacyRouteTable());
    expect(window.core).toBe(core);
    expect(Object.keys(core).sort()).toEqual([
      'api',
      'engineManager',
      'events',
      'extensionManager',
      'modelManager',
    ]);
    expect(Object.keys(core.api)).toHaveLength(76);
  });

  it('has an event bus with on, off and emit', () => {
    const bus = new PageEventBus();
    const seen: unknown[] = [];
    const handler = (p: unknown) => seen.push(p);
    bus.on('x', handler);
    bus.emit('x', 1);
    bus.off('x', handler);
    bus.emit('x', 2);
    expect(seen).toEqual([1]);
  });
});

describe('extension loading', () => {
  it('imports every listed extension through the asset protocol and loads it; one failure spares the others', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onLoad = vi.fn();
    class Download {
      name = '@velmohq/download-extension';
      onLoad = onLoad;
    }
    const manager = new ExtensionManager();
    const imported: string[] = [];
    await manager.registerActive(
      [
        {
          active: null,
          description: 'd',
          name: '@velmohq/download-extension',
          productName: 'Downloads',
          url: '/data/extensions/dl/index.js',
          version: '1.0.0',
        },
        {
          active: null,
          description: null,
          name: 'broken',
          productName: null,
          url: '/data/extensions/broken.js',
          version: null,
        },
        {
          active: null,
          description: null,
          name: null,
          productName: null,
          url: null,
          version: null,
        },
      ],
      async (url) => {
        imported.push(url);
        if (url.includes('broken')) throw new Error('syntax error');
        return { default: Download };
      },
    );
    expect(imported).toEqual([
      'asset://localhost/%2Fdata%2Fextensions%2Fdl%2Findex.js',
      'asset://localhost/%2Fdata%2Fextensions%2Fbroken.js',
    ]);
    expect(onLoad).toHaveBeenCalledTimes(1);
    expect(manager.getByName('@velmohq/download-extension')).toBeInstanceOf(Download);
    expect(manager.getByName('broken')).toBeUndefined();
    expect(error).toHaveBeenCalledWith('[extensions] could not load broken:', expect.any(Error));
  });
});
