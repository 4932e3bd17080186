import { buildRegistry } from './registry';

// Every features/<id>/index module known when the pages are built.
const modules = import.meta.glob(['../features/*/index.ts', '../features/*/index.tsx'], { eager: true });

export const registry = buildRegistry(Object.fromEntries(Object.entries(modules).map(([p, m]) => [p.replace(/^\.\.\//, ''), m])));
