import { buildRegistry, type Registry } from './registry';

// Every features/<id>/index module known when the pages are built. Those
// the first screen needs come with the entry; the signed-in ones load as
// chunks of their own, asked for as the pages start (loadFeatures).
const first = import.meta.glob(['../features/*/index.ts', '../features/*/index.tsx', '!../features/{chat,guilds,markdown,mentions,voice,video}/index.*'], { eager: true });
const later = import.meta.glob(['../features/{chat,guilds,markdown,mentions,voice,video}/index.*']);

const keyed = (mods: Record<string, unknown>) => Object.fromEntries(Object.entries(mods).map(([p, m]) => [p.replace(/^\.\.\//, ''), m]));

export const registry: Registry = buildRegistry(keyed(first));

let loading: Promise<Registry> | null = null;

// Loads the other features and puts the whole set in the registry, as one
// build over every module, so order and refusals are those of all of them.
export function loadFeatures(): Promise<Registry> {
  loading ??= Promise.all(Object.entries(later).map(async ([p, load]) => [p, await load()] as const)).then((loaded) => {
    const all = buildRegistry(keyed({ ...first, ...Object.fromEntries(loaded) }));
    registry.features = all.features;
    registry.problems = all.problems;
    return registry;
  });
  return loading;
}
