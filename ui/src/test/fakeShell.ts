// A stand-in for the shell's injected invoke entry.
import { IPC_GLOBAL } from '../bridge/ipc';

export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: { cmd: string; args: Record<string, unknown> }[];
  answer(cmd: string, fn: Answer): void;
  answerOp(op: string, fn: Answer): void;
  remove(): void;
}

export function installFakeShell(): FakeShell {
  const commands = new Map<string, Answer>();
  const ops = new Map<string, Answer>();
  const calls: FakeShell['calls'] = [];
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === 'core_call') {
      const req = args.req as { op: string };
      const fn = ops.get(req.op);
      if (!fn) throw { code: 'not_implemented', server: null, detail: req.op };
      return fn(req as Record<string, unknown>);
    }
    const fn = commands.get(cmd);
    if (!fn) throw `Command ${cmd} not found`;
    return fn(args);
  };
  (globalThis as Record<string, unknown>)[IPC_GLOBAL] = Object.freeze({ invoke });
  return {
    calls,
    answer: (cmd, fn) => commands.set(cmd, fn),
    answerOp: (op, fn) => ops.set(op, fn),
    remove: () => {
      delete (globalThis as Record<string, unknown>)[IPC_GLOBAL];
    },
  };
}

// A rejection the way the shell sends it.
export function reject(value: unknown): never {
  throw value;
}
