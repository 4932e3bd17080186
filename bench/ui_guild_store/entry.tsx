// The bench page: the rail, the channel list and the members list of the
// program over 50 guilds, and bursts of core events reaching them the way
// the shell sends them ('core-event' on the window, parsed from JSON).
import { rowRenders } from './hook';
import { createRoot } from 'react-dom/client';
import '../../ui/src/styles.css';
import '../../ui/src/features/guilds/guilds.css';
import { appStore, initialAppState, select } from '../../ui/src/app/store';
import { ChannelList } from '../../ui/src/features/guilds/ChannelList';
import { MembersList } from '../../ui/src/features/guilds/Members';
import { Rail } from '../../ui/src/features/guilds/Rail';
import { EMPTY_GUILDS, guildStore, reduceCoreEvent, type GuildState } from '../../ui/src/features/guilds/store';
import type { GuildFull } from '../../ui/src/features/guilds/types';

const H = 'https://bench.test';
const ME = '01JME000000000000000000ME0';
const id = (kind: string, g: number, i: number) => `01J${kind}${String(g).padStart(3, '0')}${String(i).padStart(26 - 6 - kind.length, '0')}`;
const GUILDS = 50;
const TEXT = 20;
const VOICE = 5;
const CATEGORIES = 3;
const MEMBERS = 200;

function guild(g: number): GuildFull {
  const gid = id('G', g, 0);
  const cats = Array.from({ length: CATEGORIES }, (_, i) => ({ id: id('K', g, i), guild_id: gid, kind: 'category' as const, name: `group ${i}`, position: i }));
  const text = Array.from({ length: TEXT }, (_, i) => ({ id: id('T', g, i), guild_id: gid, kind: 'text' as const, name: `text-${i}`, position: i, parent_id: i % 4 ? cats[i % CATEGORIES]!.id : null, last_message_id: null }));
  const voice = Array.from({ length: VOICE }, (_, i) => ({ id: id('V', g, i), guild_id: gid, kind: 'voice' as const, name: `voice-${i}`, position: i }));
  const members = Array.from({ length: MEMBERS }, (_, i) => ({ user_id: i === 0 ? ME : id('U', g, i), guild_id: gid, handle: `u${i}@bench.test`, display_name: `Member ${i}`, description_md: '', avatar_sha256: null, roles: [], joined_at: 0 }));
  return {
    guild: { id: gid, name: `Guild ${g}`, icon_sha256: null, description: '', owner_id: members[1]!.user_id },
    channels: [...cats, ...text, ...voice],
    roles: [{ id: gid, guild_id: gid, name: 'everyone', color: 0, position: 0, perms: '3' }],
    members,
    voice_states: [],
  };
}

// 1,000 events over the 50 guilds: messages, typing, member and voice
// changes, and now and then a channel renamed. Returns the events and the
// channels of the shown guild (guild 0) that they change.
function burst(round: number, guilds: number): { events: unknown[]; touched: Set<string> } {
  const events: unknown[] = [];
  const touched = new Set<string>();
  let msg = round * 1000;
  for (let i = 0; i < 1000; i++) {
    const g = (i * 7 + round) % guilds;
    const gid = id('G', g, 0);
    const ch = id('T', g, (i * 3 + round) % TEXT);
    const user = id('U', g, 1 + ((i * 11) % (MEMBERS - 1)));
    const kind = i % 10;
    let ev: { t: string; d: Record<string, unknown> };
    if (kind < 6) ev = { t: 'message.create', d: { id: `01JM${String(++msg).padStart(22, '0')}`, channel_id: ch, guild_id: gid, author_id: user, content: 'hello there', attachments: [], created_at_ms: msg, edited_at_ms: null, nonce: null, mentions: [] } };
    else if (kind === 6) ev = { t: 'typing.start', d: { guild_id: gid, channel_id: ch, user_id: user } };
    else if (kind === 7) ev = { t: 'member.update', d: { user_id: user, guild_id: gid, handle: `x${i}@bench.test`, display_name: `Renamed ${i}`, description_md: '', avatar_sha256: null, roles: [], joined_at: 0 } };
    else if (kind === 8) {
      const vc = id('V', g, i % VOICE);
      ev = { t: 'voice.state', d: { guild_id: gid, channel_id: (i / 10) % 2 ? vc : null, user_id: user, self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: null } };
      if (g === 0) touched.add(vc);
    } else {
      ev = { t: 'channel.update', d: { ...guild(g).channels.find((c) => c.id === ch), name: `renamed-${round}-${i}` } };
      if (g === 0) touched.add(ch);
    }
    events.push({ type: 'guild.event', host: H, event: ev });
  }
  return { events: JSON.parse(JSON.stringify(events)), touched };
}

const emit = (detail: unknown) => window.dispatchEvent(new CustomEvent('core-event', { detail }));
const task = () => new Promise<void>((r) => setTimeout(r, 0));
let root: ReturnType<typeof createRoot> | null = null;

async function mount(guilds: number): Promise<number> {
  appStore.set({ ...initialAppState, boot: 'ready', profile: { state: 'logged_in' } as never, session: { handle: 'me@bench.test', origin: H, account_id: 'ACC' } });
  root = createRoot(document.getElementById('root')!);
  root.render(
    <div style={{ display: 'flex', height: '100vh' }}>
      <Rail />
      <ChannelList />
      <MembersList />
    </div>,
  );
  // the guild screens subscribe once they are drawn
  while (!document.querySelector('[data-testid="guild-rail"]')) await task();
  for (let i = 0; i < 3; i++) await task();
  const all = Array.from({ length: guilds }, (_, g) => guild(g));
  emit(JSON.parse(JSON.stringify({ type: 'guild.ready', host: H, user_id: ME, guilds: all })));
  select({ host: H, guild_id: id('G', 0, 0) }, id('T', 0, 0));
  for (let i = 0; i < 5; i++) await task();
  return document.getElementById('root')!.querySelectorAll('.channel-row').length;
}

// One burst in one task, then the task React draws it in.
async function run(round: number, guilds: number): Promise<{ ms: number; rows: number; touched: number; untouchedRendered: number }> {
  const { events, touched } = burst(round, guilds);
  rowRenders.byChannel.clear();
  const before = rowRenders.n;
  const t0 = performance.now();
  for (const ev of events) emit(ev);
  await task();
  const ms = performance.now() - t0;
  let untouched = 0;
  for (const [ch, n] of rowRenders.byChannel) if (!touched.has(ch)) untouched += n;
  return { ms, rows: rowRenders.n - before, touched: touched.size, untouchedRendered: untouched };
}

// The same events through the reducer alone, for scale.
function reducerAlone(round: number, guilds: number): number {
  const { events } = burst(round, guilds);
  let s: GuildState = reduceCoreEvent(EMPTY_GUILDS, JSON.parse(JSON.stringify({ type: 'guild.ready', host: H, user_id: ME, guilds: Array.from({ length: guilds }, (_, g) => guild(g)) })), 0);
  const t0 = performance.now();
  for (const ev of events) s = reduceCoreEvent(s, ev as never, 0);
  return performance.now() - t0;
}

Object.assign(window, { bench: { mount, run, reducerAlone } });
document.body.dataset.ready = '1';
