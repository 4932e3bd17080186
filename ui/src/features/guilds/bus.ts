// The page command bus: screens register handlers by name and invoke them
// by name; a name with no handler does nothing.
type Handler = (args: Record<string, unknown>) => void;

const handlers = new Map<string, Handler>();

export function registerCommand(name: string, h: Handler): () => void {
  handlers.set(name, h);
  return () => {
    if (handlers.get(name) === h) handlers.delete(name);
  };
}

export const hasCommand = (name: string): boolean => handlers.has(name);

export function invokeCommand(name: string, args: Record<string, unknown> = {}): void {
  const h = handlers.get(name);
  if (!h) return;
  try {
    h(args);
  } catch (e) {
    console.error(`page command ${name} failed`, e);
  }
}
