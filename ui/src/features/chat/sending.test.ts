import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fakeShell';
import { EMPTY_GUILDS, guildStore, reduceCoreEvent } from '../guilds/store';
import { G, guildFull, H, ME } from '../guilds/fixtures';
import { pendingOf, putBackStore, remove, retry, send } from './sending';

const C = '01HCHAN0000000000000000GEN';
const channel = { host: H, guildId: G, channelId: C };
const key = `${H}|${C}`;
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('pending sends', () => {
  let shell: FakeShell;
  let answers: { resolve: (v: unknown) => void; reject: (e: unknown) => void; req: Record<string, unknown> }[];
  beforeEach(() => {
    guildStore.set(reduceCoreEvent(EMPTY_GUILDS, { type: 'guild.ready', host: H, user_id: ME, guilds: [guildFull()] }, 0));
    shell = installFakeShell();
    answers = [];
    shell.answerOp('message.send', (req) => new Promise((resolve, reject) => answers.push({ resolve, reject, req })));
    putBackStore.set(null);
  });
  afterEach(() => shell.remove());
  const req = { channel, content: 'hello', files: [{ name: 'a.png', bytes_b64: 'AA' }], replyTo: '01HMSG0000000000000000000R', replyMention: false };

  it('sends under a fresh nonce and clears the pending send with the answer', async () => {
    const done = send(req);
    const sent = answers[0]!.req;
    expect(sent).toMatchObject({ op: 'message.send', guild: { host: H, guild_id: G }, channel_id: C, content: 'hello', attachments: req.files, reply_to: req.replyTo, reply_mention: false });
    expect(sent.nonce).toMatch(/^[0-9a-f]{24}$/);
    expect(pendingOf(key).map((p) => p.state)).toEqual(['sending']);
    guildStore.set((s) => reduceCoreEvent(s, { type: 'upload.progress', nonce: sent.nonce, sent: 900, total: 600 }, 0));
    expect(pendingOf(key)[0]!.progress).toEqual({ sent: 600, total: 600 });
    answers[0]!.resolve({ id: '01HMSG00000000000000000001', channel_id: C, guild_id: G, author_id: ME, content: 'hello', attachments: [], created_at_ms: 1, edited_at_ms: null, nonce: sent.nonce });
    await done;
    expect(pendingOf(key)).toEqual([]);
  });

  it('leaves out the reply fields when not replying', async () => {
    void send({ ...req, replyTo: null });
    expect(answers[0]!.req).not.toHaveProperty('reply_to');
    expect(answers[0]!.req).not.toHaveProperty('reply_mention');
  });

  it('puts a cancelled send back into the composer', async () => {
    const done = send(req);
    answers[0]!.reject({ code: 'cancelled', server: null, detail: null });
    await done;
    expect(pendingOf(key)).toEqual([]);
    expect(putBackStore.get()).toMatchObject({ content: 'hello', files: req.files, replyTo: req.replyTo });
  });

  it('keeps a failed send with its error key, and retries it under a new nonce', async () => {
    const done = send(req);
    answers[0]!.reject({ code: 'server', server: 'rate_limited', detail: null });
    await done;
    const [failed] = pendingOf(key);
    expect(failed).toMatchObject({ state: 'failed', errorKey: 'chat.error.rate_limited' });
    retry(key, failed!.nonce);
    await settle();
    expect(answers).toHaveLength(2);
    expect(answers[1]!.req.nonce).not.toBe(answers[0]!.req.nonce);
    expect(answers[1]!.req.content).toBe('hello');
    expect(pendingOf(key).map((p) => p.state)).toEqual(['sending']);
  });

  it('removes a failed send, putting it back when asked', async () => {
    const done = send(req);
    answers[0]!.reject({ code: 'network', server: null, detail: null });
    await done;
    remove(key, pendingOf(key)[0]!.nonce, true);
    expect(pendingOf(key)).toEqual([]);
    expect(putBackStore.get()?.content).toBe('hello');
  });
});
