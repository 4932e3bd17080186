// The bench page: a channel of n messages in the message view (virtualised),
// or the same rows drawn whole in a plain scrolling list.
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import '../../ui/src/styles.css';
import '../../ui/src/features/chat/chat.css';
import { EMPTY_GUILDS, guildStore, type GuildEntry } from '../../ui/src/features/guilds/store';
import { channelKey, guildKey, type GuildFull } from '../../ui/src/features/guilds/types';
import { MessageView } from '../../ui/src/features/chat/MessageView';
import { MessageRow } from '../../ui/src/features/chat/MessageRow';
import { layoutRows } from '../../ui/src/features/chat/grouping';
import { EMPTY_WINDOW } from '../../ui/src/features/chat/windows';
import type { Message } from '../../ui/src/features/chat/types';

const H = 'https://bench.test';
const ME = '01JME000000000000000000ME0';
const BEA = '01JBEA0000000000000000BEA0';
const G = '01JG0000000000000000000G10';
const C = '01JC0000000000000000000C01';
const mid = (n: number) => `01JM${String(n).padStart(22, '0')}`;
const WORDS = 'the quick brown fox jumps over a lazy dog while seven owls watch from the old oak tree'.split(' ');

const full: GuildFull = {
  guild: { id: G, name: 'Bench', icon_sha256: null, description: '', owner_id: BEA },
  channels: [{ id: C, guild_id: G, kind: 'text', name: 'general', position: 0 }],
  roles: [{ id: G, guild_id: G, name: 'everyone', color: 0, position: 0, perms: '16399' }],
  members: [ME, BEA].map((user_id, i) => ({ user_id, guild_id: G, handle: `u${i}@bench.test`, display_name: i ? 'Bea' : 'Me', description_md: '', avatar_sha256: null, roles: [], joined_at: 0 })),
  voice_states: [],
};
const entry: GuildEntry = { host: H, hostPinned: false, myUserId: ME, full };

// mixed: short and long texts, every 9th with an image, every 7th a reply
function messages(n: number): Message[] {
  const t0 = Date.now() - n * 90_000;
  return Array.from({ length: n }, (_, i) => {
    const len = [3, 12, 40, 90][i % 4]!;
    const content = Array.from({ length: len }, (_, k) => WORDS[(i + k) % WORDS.length]).join(' ');
    const m: Message = { id: mid(i + 1), channel_id: C, guild_id: G, author_id: i % 3 ? ME : BEA, content, attachments: [], created_at_ms: t0 + i * 90_000, edited_at_ms: null, nonce: null };
    if (i % 9 === 0) m.attachments = [{ sha256: 'a'.repeat(64), name: `p${i}.png`, mime: 'image/png', size: 2048, width: 640, height: 480 }];
    if (i % 7 === 0 && i > 0) m.reference = { message_id: mid(i), author_id: BEA, snippet: 'an earlier word', deleted: false };
    return m;
  });
}

let root: Root | null = null;

function mount(kind: 'virtual' | 'plain', n: number): void {
  unmount();
  const items = messages(n);
  const key = channelKey(H, C);
  guildStore.set({ ...EMPTY_GUILDS, guilds: { [guildKey(H, G)]: entry }, order: [guildKey(H, G)], messages: { [key]: { ...EMPTY_WINDOW, items, loaded: true, hasMore: false } } });
  root = createRoot(document.getElementById('root')!);
  const channel = full.channels[0]!;
  flushSync(() =>
    root!.render(
      kind === 'virtual' ? (
        <MessageView entry={entry} channel={channel} />
      ) : (
        <div className="plain-list">
          {layoutRows(items).map((row) => (
            <MessageRow key={row.message.id} row={row} entry={entry} channel={channel} now={Date.now()} newDivider={false} onKey={() => {}} />
          ))}
        </div>
      ),
    ),
  );
}

function unmount(): void {
  root?.unmount();
  root = null;
  guildStore.set(EMPTY_GUILDS);
}

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
const scroller = () => document.querySelector<HTMLElement>('.message-list, .plain-list')!;

// From the top to the end, `step` pixels a frame; the time of every frame.
// At most `limit` frames: the plain list takes a fifth of a second each.
async function scroll(step: number, limit = Infinity): Promise<{ frames: number[]; nodesMax: number }> {
  const el = scroller();
  // A view that opened at its newest line holds it while the list still
  // settles its measurements; the top is reached once it stays there.
  for (let tries = 0, still = 0; still < 10 && tries < 600; tries++) {
    if (el.scrollTop > 0) {
      el.scrollTop = 0;
      still = 0;
    } else still++;
    await frame();
  }
  const frames: number[] = [];
  let nodesMax = document.getElementById('root')!.querySelectorAll('*').length;
  let last = await frame();
  while (el.scrollTop + el.clientHeight < el.scrollHeight - 1 && frames.length < limit) {
    el.scrollTop += step;
    const now = await frame();
    frames.push(now - last);
    last = now;
    if (frames.length % 5 === 0) nodesMax = Math.max(nodesMax, document.getElementById('root')!.querySelectorAll('*').length);
  }
  return { frames, nodesMax };
}

const nodes = () => document.getElementById('root')!.querySelectorAll('*').length;

Object.assign(window, {
  bench: {
    mount: async (kind: 'virtual' | 'plain', n: number) => {
      mount(kind, n);
      for (let i = 0; i < 20; i++) await frame();
      return nodes();
    },
    scroll,
    nodes,
    unmount,
  },
});
document.body.dataset.ready = '1';
