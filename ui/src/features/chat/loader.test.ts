import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fakeShell';
import { EMPTY_GUILDS, guildStore, reduceCoreEvent } from '../guilds/store';
import { guildFull, G, H, ME } from '../guilds/fixtures';
import { backToPresent, loadAround, loadFirst, loadOlder } from './loader';
import type { Message } from './types';

const C = '01HCHAN0000000000000000GEN';
const ref = { host: H, guildId: G, channelId: C };
const key = `${H}|${C}`;
const id = (n: number) => `01H${String(n).padStart(23, '0')}`;
const msg = (n: number, extra: Partial<Message> = {}): Message => ({ id: id(n), channel_id: C, guild_id: G, author_id: ME, content: `m${n}`, attachments: [], created_at_ms: n, edited_at_ms: null, nonce: null, ...extra });
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => msg(to - i));
const win = () => guildStore.get().messages[key]!;

describe('page requests', () => {
  let shell: FakeShell;
  let answers: ((v: unknown) => void)[];
  beforeEach(() => {
    guildStore.set(reduceCoreEvent(EMPTY_GUILDS, { type: 'guild.ready', host: H, user_id: ME, guilds: [guildFull()] }, 0));
    shell = installFakeShell();
    answers = [];
    shell.answerOp('message.list', () => new Promise((r) => answers.push(r)));
  });
  afterEach(() => shell.remove());
  const lists = () => shell.calls.filter((c) => (c.args.req as { op: string }).op === 'message.list').map((c) => c.args.req as Record<string, unknown>);

  it('sends one request per channel at a time', async () => {
    const a = loadFirst(ref);
    const b = loadFirst(ref);
    expect(lists()).toHaveLength(1);
    expect(lists()[0]).toMatchObject({ guild: { host: H, guild_id: G }, channel_id: C, before: null, limit: 50 });
    answers[0]!(range(51, 100));
    await Promise.all([a, b]);
    expect(win().items).toHaveLength(50);
    const older = loadOlder(ref);
    expect(await loadOlder(ref)).toBe('skipped');
    answers[1]!(range(1, 50));
    expect(await older).toBe('ok');
    expect(lists()[1]!.before).toBe(id(51));
  });

  it('drops a jump answer superseded by a newer jump', async () => {
    const first = loadAround(ref, id(10));
    const second = loadAround(ref, id(200));
    answers[1]!(range(175, 224));
    expect(await second).toBe('shown');
    answers[0]!(range(1, 50));
    expect(await first).toBe('superseded');
    expect(win().items[0]!.id).toBe(id(175));
    expect(lists()[0]).toMatchObject({ around: id(10), before: null });
  });

  it('a return to the present supersedes a jump still in flight and shares its request', async () => {
    const jump = loadAround(ref, id(90));
    answers[0]!(range(71, 120));
    await jump;
    expect(win().hasNewer).toBe(true);
    const late = loadAround(ref, id(5));
    const a = backToPresent(ref);
    const b = backToPresent(ref);
    expect(a).toBe(b);
    answers[2]!(range(451, 500));
    await a;
    answers[1]!(range(1, 50));
    expect(await late).toBe('superseded');
    expect(win().hasNewer).toBeUndefined();
    expect(win().items.at(-1)!.id).toBe(id(500));
  });

  it('marks a failed first page so that it can be tried again', async () => {
    shell.answerOp('message.list', () => Promise.reject({ code: 'network', server: null, detail: null }));
    await loadFirst(ref);
    expect(win()).toMatchObject({ loaded: false, loading: false, failed: true });
  });
});

describe('message events in the store', () => {
  const ev = (t: string, d: unknown) => ({ type: 'guild.event', host: H, event: { t, d } });
  it('a created message removes its pending send and its author’s typing entry', () => {
    let s = reduceCoreEvent(EMPTY_GUILDS, { type: 'guild.ready', host: H, user_id: ME, guilds: [guildFull()] }, 0);
    s = { ...s, pending: { [key]: [{ nonce: 'aa' }, { nonce: 'bb' }] } };
    s = reduceCoreEvent(s, ev('typing.start', { guild_id: G, channel_id: C, user_id: ME }), 0);
    s = reduceCoreEvent(s, ev('message.create', msg(1, { nonce: 'aa' })), 0);
    expect(s.pending[key]).toEqual([{ nonce: 'bb' }]);
    expect(s.typing[key]).toEqual({});
  });

  it('ignores a deletion without its channel', () => {
    const s = reduceCoreEvent(EMPTY_GUILDS, { type: 'guild.ready', host: H, user_id: ME, guilds: [guildFull()] }, 0);
    expect(reduceCoreEvent(s, ev('message.delete', { id: id(1), guild_id: G }), 0)).toBe(s);
  });
});
