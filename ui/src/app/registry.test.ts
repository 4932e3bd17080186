// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { buildRegistry, logRegistry, settingsEntries, type FeatureModule } from './registry';

const C = () => null;
const f = (id: string, order: number, extra: Partial<FeatureModule> = {}): { feature: unknown } => ({ feature: { id, order, slots: {}, i18nNamespace: id, ...extra } });

describe('feature registry', () => {
  const refusals: [string, unknown][] = [
    ['no export', {}],
    ['upper-case id', f('Chat', 1)],
    ['id with a dot', f('a.b', 1)],
    ['infinite order', f('x', Infinity)],
    ['order as text', { feature: { id: 'x', order: '1', slots: {}, i18nNamespace: 'x' } }],
    ['empty namespace', f('x', 1, { i18nNamespace: '' })],
    ['unknown slot', f('x', 1, { slots: { footer: C } as never })],
    ['slot value null', f('x', 1, { slots: { main: null } as never })],
    ['slot value text', f('x', 1, { slots: { main: 'Main' } as never })],
    ['slots missing', { feature: { id: 'x', order: 1, i18nNamespace: 'x' } }],
    ['bad settings group', f('x', 1, { settingsGroup: 'admin' as never })],
    ['bad section id', f('x', 1, { settingsSections: [{ id: '9a', titleKey: 'k', group: 'app', order: 1, Component: C }] })],
    ['section without component', f('x', 1, { settingsSections: [{ id: 'a', titleKey: 'k', group: 'app', order: 1 } as never] })],
    ['sections not a list', f('x', 1, { settingsSections: {} as never })],
  ];
  for (const [name, mod] of refusals) {
    it(`refuses ${name}`, () => {
      const reg = buildRegistry({ 'features/x/index.tsx': mod });
      expect(reg.features).toEqual([]);
      expect(reg.problems).toEqual([{ folder: 'x', reason: 'index.tsx does not export a valid `feature: FeatureModule`' }]);
    });
  }

  it('accepts absent slot values and object components', () => {
    const reg = buildRegistry({ 'features/x/index.ts': f('x', 1, { slots: { main: undefined, rail: { $$typeof: Symbol.for('react.memo') } as never } }) });
    expect(reg.features.map((x) => x.id)).toEqual(['x']);
  });

  it('sorts by order then id, folders in path order, later duplicates refused', () => {
    const reg = buildRegistry({
      'features/zeta/index.ts': f('video', 5),
      'features/b/index.tsx': f('connection', 5),
      'features/a/index.ts': f('accounts', 0),
      'features/c/index.ts': f('connection', 1),
      'features/d/index.ts': f('guilds', -1.5),
    });
    expect(reg.features.map((x) => x.id)).toEqual(['guilds', 'accounts', 'connection', 'video']);
    expect(reg.features.find((x) => x.id === 'connection')!.order).toBe(5);
    expect(reg.problems).toEqual([{ folder: 'c', reason: 'duplicate feature id connection' }]);
  });

  it('logs refusals and the accepted ids', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    logRegistry(buildRegistry({ 'features/a/index.ts': f('a', 1), 'features/b/index.ts': {}, 'features/c/index.ts': f('c', 0) }));
    expect(warn).toHaveBeenCalledWith('feature folder b refused: index.ts does not export a valid `feature: FeatureModule`');
    expect(info).toHaveBeenCalledWith('features: c, a');
    logRegistry(buildRegistry({}));
    expect(info).toHaveBeenLastCalledWith('features: (none)');
  });
});

describe('settings entries', () => {
  it('orders panels and sections by group, order and id, skipping a taken id', () => {
    const mods = {
      'features/accounts/index.tsx': f('accounts', 0, {
        slots: { settingsPanels: C },
        settingsTitleKey: 'accounts.settings.title',
        settingsSections: [
          { id: 'profile', titleKey: 'accounts.profile.title', group: 'user', order: 10, Component: C },
          { id: 'language', titleKey: 'accounts.settings.language', group: 'app', order: 80, Component: C },
        ],
      }),
      'features/video/index.tsx': f('video', 5, { slots: { settingsPanels: C }, settingsOrder: 31 }),
      'features/updates/index.tsx': f('updates', 6, { settingsSections: [{ id: 'updates', titleKey: 'updates.settings.title', group: 'about', order: 5, Component: C }] }),
      'features/voice/index.tsx': f('voice', 30, { slots: { settingsPanels: C }, settingsOrder: 30 }),
      'features/appearance/index.tsx': f('appearance', 50, { settingsSections: [{ id: 'appearance', titleKey: 'appearance.title', group: 'app', order: 10, Component: C }] }),
      'features/about/index.tsx': f('about', 90, { slots: { settingsPanels: C } }),
      'features/dup/index.tsx': f('dup', 99, { settingsSections: [{ id: 'voice', titleKey: 'x.y', group: 'user', order: 0, Component: C }] }),
    };
    const entries = settingsEntries(buildRegistry(mods).features);
    expect(entries.map((e) => [e.id, e.group, e.order, e.titleKey])).toEqual([
      ['accounts', 'user', 0, 'accounts.settings.title'],
      ['profile', 'user', 10, 'accounts.profile.title'],
      ['appearance', 'app', 10, 'appearance.title'],
      ['voice', 'app', 30, 'voice.settings.title'],
      ['video', 'app', 31, 'video.settings.title'],
      ['language', 'app', 80, 'accounts.settings.language'],
      ['updates', 'about', 5, 'updates.settings.title'],
      ['about', 'about', 90, 'about.settings.title'],
    ]);
  });
});
