// The bench page: the guild store's reducer alone beside the reducer with the
// unread tracker and its view, and the start-up of 300 channels with news.
import { useSyncExternalStore } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { createStore } from '../../ui/src/app/observable';
import { accountDoc, emptyDoc, setEntry } from '../../ui/src/features/guilds/accountStore';
import { EMPTY_GUILDS, reduceCoreEvent, type GuildState } from '../../ui/src/features/guilds/store';
import { channelKey, guildKey, type GuildFull } from '../../ui/src/features/guilds/types';
import { applyFirstPage, EMPTY_WINDOW } from '../../ui/src/features/chat/windows';
import { EMPTY_VIEW, UnreadTracker, type UnreadView } from '../../ui/src/features/mentions/tracker';

const H = 'https://bench.test';
const ME = '01JME000000000000000000ME0';
const BEA = '01JBEA0000000000000000BEA0';
const G = '01JG0000000000000000000G10';
const chan = (i: number) => `01JC0000000000000000000${String(i).padStart(3, '0')}`;
const mid = (n: number) => `01JM${String(n).padStart(22, '0')}`;

function guild(channels: number, last: (i: number) => string | null): GuildFull {
  return {
    guild: { id: G, name: 'Bench', icon_sha256: null, description: '', owner_id: BEA },
    channels: Array.from({ length: channels }, (_, i) => ({ id: chan(i), guild_id: G, kind: 'text' as const, name: `c${i}`, position: i, last_message_id: last(i) })),
    roles: [],
    members: [],
    voice_states: [],
  };
}

// Parsed from JSON, as the page gets them from the shell (strings built in
// place would be slower to hash on both sides).
function events(n: number, channels: number) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const mentions = i % 100 === 50 ? [ME] : [];
    out.push({ type: 'guild.event', host: H, event: { t: 'message.create', d: { id: mid(1000 + i), channel_id: chan(i % channels), guild_id: G, author_id: BEA, content: 'x', attachments: [], created_at_ms: i, edited_at_ms: null, nonce: null, mentions } } });
  }
  return JSON.parse(JSON.stringify(out)) as typeof out;
}

const quietTracker = () => new UnreadTracker({ list: async () => [], notify: () => {}, fallbackMe: () => ME });

// Channel badges of the list, each reading its own record of the view.
function Badges({ view, keys, renders }: { view: ReturnType<typeof createStore<UnreadView>>; keys: string[]; renders: { n: number } }) {
  return (
    <>
      {keys.map((k) => (
        <Badge key={k} view={view} k={k} renders={renders} />
      ))}
    </>
  );
}
function Badge({ view, k, renders }: { view: ReturnType<typeof createStore<UnreadView>>; k: string; renders: { n: number } }) {
  const v = useSyncExternalStore(view.subscribe, () => view.get().channels.get(k));
  renders.n++;
  return <span>{v ? v.mentions : ''}</span>;
}

// 'alone': the reducer; 'tracker': the reducer, the tracker and its view;
// 'badges': those and one badge component per channel, drawn at each change.
// Everything but the events' loop is made beforehand; `run` times the loop.
type Mode = 'alone' | 'tracker' | 'badges' | 'trackerOnly';
// events between two readings of the clock
const SEGMENT = 1000;
function prepare(n: number, channels: number, mode: Mode) {
  const withTracker = mode !== 'alone';
  const withReducer = mode !== 'trackerOnly';
  const drawn = mode === 'badges';
  accountDoc.set(emptyDoc());
  setEntry('guildsSeen', guildKey(H, G), true);
  const ready = { type: 'guild.ready', host: H, user_id: ME, guilds: [guild(channels, () => null)] };
  let s: GuildState = reduceCoreEvent(EMPTY_GUILDS, ready, 0);
  // the open channel's window holds its latest page, as in the message view
  const open = channelKey(H, chan(0));
  const page = Array.from({ length: 50 }, (_, i) => ({ id: mid(100 + i), channel_id: chan(0), guild_id: G, author_id: BEA, content: 'x', attachments: [], created_at_ms: i, edited_at_ms: null, nonce: null, mentions: [] })).reverse();
  s = { ...s, messages: { ...s.messages, [open]: applyFirstPage(EMPTY_WINDOW, page) } };
  const t = quietTracker();
  const view = createStore<UnreadView>(EMPTY_VIEW);
  const renders = { n: 0 };
  let root: ReturnType<typeof createRoot> | null = null;
  let el: HTMLElement | null = null;
  if (withTracker) t.guildReady(H, ME, ready.guilds as GuildFull[]);
  if (drawn) {
    el = document.createElement('div');
    document.body.append(el);
    root = createRoot(el);
    const keys = Array.from({ length: channels }, (_, i) => channelKey(H, chan(i)));
    flushSync(() => root!.render(<Badges view={view} keys={keys} renders={renders} />));
    renders.n = 0;
  }
  const evs = events(n, channels);
  // the views in turn, compared once the clock has stopped
  const views: UnreadView[] = [view.get()];
  let prev = view.get();
  // events [at, end) through the sides' steps
  const step = (at: number, end: number) => {
    for (let i = at; i < end; i++) {
      const ev = evs[i]!;
      if (withReducer) s = reduceCoreEvent(s, ev, 0);
      if (withTracker) {
        t.event(H, ev.event.t, ev.event.d);
        const next = t.getView();
        if (next === prev) continue;
        if (drawn) flushSync(() => view.set(next));
        else view.set(next);
        views.push(next);
        prev = next;
      }
    }
  };
  const finish = () => {
    let changes = 0;
    for (let i = 1; i < views.length; i++) {
      const [a, b] = [views[i - 1]!, views[i]!];
      for (const k of b.channels.keys()) if (b.channels.get(k) !== a.channels.get(k)) changes++;
      for (const k of a.channels.keys()) if (b.channels.get(k) === undefined) changes++;
    }
    root?.unmount();
    el?.remove();
    return { renders: renders.n, changes, total: t.getView().total, size: Object.keys(s.guilds).length };
  };
  const run = () => {
    // the clock read after every SEGMENT events: a preemption spoils one
    // segment of a run, not the whole run
    const marks = new Float64Array(Math.ceil(evs.length / SEGMENT) + 1);
    let m = 0;
    marks[m++] = performance.now();
    for (let at = 0; at < evs.length; at += SEGMENT) {
      step(at, Math.min(evs.length, at + SEGMENT));
      marks[m++] = performance.now();
    }
    const ms = marks[m - 1]! - marks[0]!;
    const segments = Array.from({ length: m - 1 }, (_, i) => marks[i + 1]! - marks[i]!);
    return { ms, segments, ...finish() };
  };
  return { run, step, finish, length: evs.length };
}

const collect = (globalThis as { gc?: () => void }).gc;

// One run of the events on fresh state made beforehand, after a collection
// (when the page may ask for one).
function eventSample(n: number, channels: number, mode: Mode) {
  const { run } = prepare(n, channels, mode);
  collect?.();
  return run();
}

// events between two readings of the clock when the sides take turns
const TURN = 500;

// The reducer alone and the reducer with the tracker and its view, each on
// its own state and its own copy of the events, taking turns every TURN
// events (the side that goes first turns too): both sides' times of the same
// events are read within a millisecond of each other, under the same load.
function pairSample(n: number, channels: number, aloneFirst: boolean) {
  const alone = prepare(n, channels, 'alone');
  const tracker = prepare(n, channels, 'tracker');
  const turns = Math.ceil(n / TURN);
  const a = new Float64Array(turns);
  const b = new Float64Array(turns);
  collect?.();
  for (let k = 0; k < turns; k++) {
    const [at, end] = [k * TURN, Math.min(n, (k + 1) * TURN)];
    const t0 = performance.now();
    if ((k % 2 === 0) === aloneFirst) {
      alone.step(at, end);
      const t1 = performance.now();
      tracker.step(at, end);
      const t2 = performance.now();
      a[k] = t1 - t0;
      b[k] = t2 - t1;
    } else {
      tracker.step(at, end);
      const t1 = performance.now();
      alone.step(at, end);
      const t2 = performance.now();
      b[k] = t1 - t0;
      a[k] = t2 - t1;
    }
  }
  alone.finish();
  const done = tracker.finish();
  return { alone: [...a], tracker: [...b], total: done.total };
}

// 300 channels with news at start-up, the host answering each count after `delay` ms.
function startup(channels: number, delay: number): Promise<{ ms: number; maxInFlight: number; requests: number }> {
  accountDoc.set(emptyDoc());
  setEntry('guildsSeen', guildKey(H, G), true);
  let inFlight = 0;
  let maxInFlight = 0;
  let requests = 0;
  let done: () => void;
  const finished = new Promise<void>((r) => (done = r));
  let settled = 0;
  const t = new UnreadTracker({
    list: (req) => {
      requests++;
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      return new Promise((resolve) =>
        setTimeout(() => {
          inFlight--;
          resolve([{ id: mid(5), channel_id: req.channel_id, guild_id: G, author_id: BEA, content: 'x', attachments: [], created_at_ms: 0, edited_at_ms: null, nonce: null, mentions: [ME] }]);
          queueMicrotask(() => {
            if (++settled === channels) done();
          });
        }, delay),
      );
    },
    notify: () => {},
    fallbackMe: () => ME,
  });
  const t0 = performance.now();
  t.guildReady(H, ME, [guild(channels, () => mid(5))]);
  return finished.then(() => ({ ms: performance.now() - t0, maxInFlight, requests, total: t.getView().total }));
}

Object.assign(window, { bench: { eventSample, pairSample, startup } });
document.body.dataset.ready = '1';
