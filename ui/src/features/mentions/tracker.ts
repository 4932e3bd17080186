// Unread state and mentions of every text channel of every joined guild,
// kept in the page: the host keeps no read markers, only `lastRead` in the
// per-account store remembers what was read.
import { accountDoc, setEntry, type AccountDoc } from '../guilds/accountStore';
import { channelKey, guildKey, isGuildFull, isObject, type Channel, type GuildFull, type GuildListItem } from '../guilds/types';
import { isMessage, type Message } from '../chat/types';

// The page a count reads: the latest messages of the channel.
export const COUNT_PAGE = 50;
// Counts in flight per host: a start-up or a lag must not fire one request per channel at once.
export const COUNTS_PER_HOST = 4;

export interface TrackerEntry {
  host: string;
  guildId: string;
  channelId: string;
  newest: string | null;
  newestOther: string | null;
  // sorted ids of unread messages mentioning this user
  mentions: readonly string[];
  counted: string | null;
  provisional: boolean;
  baseline: boolean;
}

export interface ChannelView {
  unread: boolean;
  mentions: number;
}

// The channel records of one view. The views of a tracker share one table
// of slots (a key keeps its slot; slots are only added) and each holds its
// own array of records: a change copies an array of references instead of
// rebuilding a table of every unread channel's key, and an older view still
// reads what it held.
export class ChannelViews {
  constructor(
    private readonly slots: ReadonlyMap<string, number>,
    private readonly records: readonly (ChannelView | undefined)[],
  ) {}

  // the channel's record when it is unread or mentioned
  get(ck: string): ChannelView | undefined {
    const i = this.slots.get(ck);
    return i === undefined ? undefined : this.records[i];
  }

  // the channels that are unread or mentioned
  keys(): string[] {
    const out: string[] = [];
    for (const [ck, i] of this.slots) if (this.records[i] !== undefined) out.push(ck);
    return out;
  }
}

export interface UnreadView {
  channels: ChannelViews;
  guilds: Readonly<Record<string, ChannelView>>;
  total: number;
}

export const EMPTY_VIEW: UnreadView = Object.freeze({ channels: new ChannelViews(new Map(), []), guilds: {}, total: 0 });

export interface ListRequest {
  guild: { host: string; guild_id: string };
  channel_id: string;
  before: null;
  limit: number;
}

export interface TrackerDeps {
  list(req: ListRequest): Promise<unknown>;
  // a mention that may ping and flash (the channel and its guild are not muted)
  notify(entry: TrackerEntry): void;
  // this user's id on a host when neither guild.ready nor the guild list said it
  fallbackMe(host: string, guildId: string): string | null;
}

const newer = (id: string | null | undefined, than: string | null | undefined) => !!id && (!than || id > than);
const maxId = (a: string | null, b: string | null | undefined): string | null => (newer(b, a) ? b! : a);

// The sorted list with one more id (new messages mostly sort last).
function withId(sorted: readonly string[], id: string): string[] {
  let at = sorted.length;
  while (at > 0 && sorted[at - 1]! > id) at--;
  const out = sorted.slice(0, at);
  out.push(id);
  for (let i = at; i < sorted.length; i++) out.push(sorted[i]!);
  return out;
}

function sameEntry(a: TrackerEntry, b: TrackerEntry): boolean {
  return (
    a.newest === b.newest &&
    a.newestOther === b.newestOther &&
    a.counted === b.counted &&
    a.provisional === b.provisional &&
    a.baseline === b.baseline &&
    a.mentions.length === b.mentions.length &&
    a.mentions.every((m, i) => m === b.mentions[i])
  );
}

// What a message event needs of its channel, found without building a key.
interface ChannelRecord {
  readonly host: string;
  readonly channelId: string;
  readonly key: string;
  entry: TrackerEntry;
  // the view shows the channel unread
  shown: boolean;
  // the guild's key, built once (the view's sums are kept by it)
  guild: string;
  // this user's id on the host as known at `meAt` (the tracker's count of changes to it)
  me: string | null;
  meAt: number;
}

// Channels by id. Every message event brings its ids as fresh texts, and
// hashing a whole fresh id costs more than the rest of the event's work
// here: the index buckets by the id's last three characters (the random end
// of an id) and then compares whole ids and hosts.
const BUCKETS = 0x1000;

class ChannelIndex {
  // an array, not a map: finding a bucket is the hot path's first step
  private buckets: (ChannelRecord[] | undefined)[] = new Array(BUCKETS).fill(undefined);
  private byKey = new Map<string, ChannelRecord>();

  // (an id shorter than three characters lands in bucket 0)
  private static code(id: string): number {
    const n = id.length;
    return ((id.charCodeAt(n - 1) * 31 + id.charCodeAt(n - 2)) * 31 + id.charCodeAt(n - 3)) & (BUCKETS - 1);
  }

  find(host: string, channelId: string): ChannelRecord | undefined {
    const b = this.buckets[ChannelIndex.code(channelId)];
    if (b === undefined) return undefined;
    for (let i = 0; i < b.length; i++) {
      const r = b[i]!;
      if (r.channelId === channelId && r.host === host) return r;
    }
    return undefined;
  }

  get(key: string): ChannelRecord | undefined {
    return this.byKey.get(key);
  }

  put(key: string, entry: TrackerEntry): void {
    const r = this.byKey.get(key);
    if (r) {
      if (entry.guildId !== r.entry.guildId) r.guild = guildKey(entry.host, entry.guildId);
      r.entry = entry;
      return;
    }
    const rec: ChannelRecord = { host: entry.host, channelId: entry.channelId, key, entry, shown: false, guild: guildKey(entry.host, entry.guildId), me: null, meAt: -1 };
    this.byKey.set(key, rec);
    const c = ChannelIndex.code(entry.channelId);
    const b = this.buckets[c];
    if (b === undefined) this.buckets[c] = [rec];
    else b.push(rec);
  }

  delete(key: string): void {
    const r = this.byKey.get(key);
    if (!r) return;
    this.byKey.delete(key);
    const c = ChannelIndex.code(r.channelId);
    const b = this.buckets[c]!.filter((x) => x !== r);
    this.buckets[c] = b.length ? b : undefined;
  }

  clear(): void {
    this.buckets.fill(undefined);
    this.byKey.clear();
  }
}

interface CountSlot {
  running: boolean;
  again: boolean;
  // ids taken out of the set while the count was in flight: its answer must not put them back
  removed: Set<string>;
}

export class UnreadTracker {
  private entries = new Map<string, TrackerEntry>();
  // the entries again, by channel id, for message events
  private byChannel = new ChannelIndex();
  private me = new Map<string, string>();
  // changes to `me`: a channel record's copy of an older count is read again
  private meChanges = 0;
  private slots = new Map<string, CountSlot>();
  private queues = new Map<string, string[]>();
  private inFlight = new Map<string, number>();
  private epoch = 0;
  // channels whose entry changed since the view was last brought up to date
  private dirty = new Set<string>();
  private spare = new Set<string>();
  private lastReadSeen: AccountDoc['lastRead'] | null = null;
  // per guild: how many of its channels are unread, and their mentions
  private sums = new Map<string, { unread: number; mentions: number }>();
  private guildOf = new Map<string, string>();
  private listeners = new Set<() => void>();
  private view: UnreadView = EMPTY_VIEW;
  // the current view's channel records by slot, and the slots of this generation
  private records: readonly (ChannelView | undefined)[] = [];
  private viewSlots = new Map<string, number>();

  constructor(private readonly deps: TrackerDeps) {}

  // ---- reading ----

  entry(ck: string): TrackerEntry | undefined {
    return this.entries.get(ck);
  }

  getView(): UnreadView {
    return this.view;
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => {
      this.listeners.delete(l);
    };
  }

  // Counts in flight for a host (for the queue's bound).
  running(host: string): number {
    return this.inFlight.get(host) ?? 0;
  }

  // ---- view ----

  private static mentionsAfter(e: TrackerEntry, lastRead: string | undefined): number {
    if (!lastRead) return e.mentions.length;
    let n = 0;
    for (const id of e.mentions) if (id > lastRead) n++;
    return n;
  }

  // Brings the view up to date with the entries that changed (all of them
  // when the read marks changed); unchanged channel and guild records stay
  // the same objects.
  refresh(doc?: AccountDoc): void {
    // most events change nothing shown: this much stays small enough to inline
    if (this.dirty.size === 0 && (doc ?? accountDoc.get()).lastRead === this.lastReadSeen) return;
    this.update(doc ?? accountDoc.get());
  }

  private update(doc: AccountDoc): void {
    const all = doc.lastRead !== this.lastReadSeen;
    this.lastReadSeen = doc.lastRead;
    const keys = all ? new Set([...this.entries.keys(), ...this.view.channels.keys()]) : this.dirty;
    if (!all) this.dirty = this.spare;
    const prev = this.view;
    let records: (ChannelView | undefined)[] | null = null;
    let guilds: Record<string, ChannelView> | null = null;
    let total = prev.total;
    for (const ck of keys) {
      // (the records hold the same entries as `entries`)
      const rec = this.byChannel.get(ck);
      const e = rec?.entry;
      const lastRead = doc.lastRead[ck];
      const mentions = e ? UnreadTracker.mentionsAfter(e, lastRead) : 0;
      const unread = e !== undefined && (mentions > 0 || newer(e.newestOther, lastRead) || (e.provisional && newer(e.newest, lastRead)));
      if (rec) rec.shown = unread;
      let slot = this.viewSlots.get(ck);
      const old = slot === undefined ? undefined : this.records[slot];
      if (old ? old.unread === unread && old.mentions === mentions : !unread && mentions === 0) continue;
      const v = unread || mentions > 0 ? { unread, mentions } : null;
      records ??= this.records.slice();
      if (slot === undefined) this.viewSlots.set(ck, (slot = this.viewSlots.size));
      records[slot] = v ?? undefined;
      total += (v?.mentions ?? 0) - (old?.mentions ?? 0);
      const gk = rec ? rec.guild : this.guildOf.get(ck);
      if (!gk) continue;
      if (rec) {
        if (this.guildOf.get(ck) !== gk) this.guildOf.set(ck, gk);
      } else this.guildOf.delete(ck);
      const sum = this.sums.get(gk) ?? { unread: 0, mentions: 0 };
      sum.unread += (v?.unread ? 1 : 0) - (old?.unread ? 1 : 0);
      sum.mentions += (v?.mentions ?? 0) - (old?.mentions ?? 0);
      this.sums.set(gk, sum);
      guilds ??= { ...prev.guilds };
      if (sum.unread > 0 || sum.mentions > 0) {
        const g = guilds[gk];
        if (!g || g.unread !== sum.unread > 0 || g.mentions !== sum.mentions) guilds[gk] = { unread: sum.unread > 0, mentions: sum.mentions };
      } else {
        delete guilds[gk];
        this.sums.delete(gk);
      }
    }
    keys.clear();
    if (!all) this.spare = keys;
    if (!records) return;
    this.records = records;
    this.view = { channels: new ChannelViews(this.viewSlots, records), guilds: guilds ?? prev.guilds, total };
    for (const l of [...this.listeners]) l();
  }

  // ---- changes ----

  private put(e: TrackerEntry): void {
    const ck = channelKey(e.host, e.channelId);
    const old = this.entries.get(ck);
    if (old && sameEntry(old, e)) return;
    this.entries.set(ck, e);
    this.byChannel.put(ck, e);
    this.dirty.add(ck);
  }

  private change(ck: string, fn: (e: TrackerEntry) => TrackerEntry): void {
    const e = this.entries.get(ck);
    if (e) this.put(fn(e));
  }

  private meOn(host: string, guildId: string): string | null {
    return this.me.get(host) ?? this.deps.fallbackMe(host, guildId);
  }

  private setMe(host: string, userId: string): void {
    this.me.set(host, userId);
    this.meChanges++;
  }

  // meOn for a message event: the host's id from the record while `me` is
  // unchanged (the fallback is asked each time, as it may change)
  private meOf(rec: ChannelRecord): string | null {
    if (rec.meAt === this.meChanges) return rec.me;
    const me = this.me.get(rec.host);
    if (me === undefined) return this.deps.fallbackMe(rec.host, rec.entry.guildId);
    rec.me = me;
    rec.meAt = this.meChanges;
    return me;
  }

  reset(): void {
    this.epoch++;
    this.entries.clear();
    this.byChannel.clear();
    this.sums.clear();
    this.guildOf.clear();
    this.dirty.clear();
    this.lastReadSeen = null;
    this.view = EMPTY_VIEW;
    this.records = [];
    this.viewSlots = new Map();
    for (const l of [...this.listeners]) l();
    this.me.clear();
    this.meChanges++;
    this.slots.clear();
    this.queues.clear();
    this.inFlight.clear();
    this.refresh();
  }

  // Marks a channel read up to `id` (or its newest known message).
  markRead(ck: string, id?: string | null): void {
    const e = this.entries.get(ck);
    const upTo = id ?? e?.newest ?? null;
    if (!upTo) return;
    const lastRead = accountDoc.get().lastRead[ck];
    if (newer(upTo, lastRead)) setEntry('lastRead', ck, upTo, { lazy: true });
    const mark = accountDoc.get().lastRead[ck] ?? upTo;
    if (e) {
      this.put({ ...e, mentions: e.mentions.filter((m) => m > mark), provisional: e.provisional && newer(e.newest, mark) });
    }
    this.refresh();
  }

  // Marks every channel of a guild read; answers how many were unread.
  markGuildRead(host: string, guildId: string): number {
    let unread = 0;
    const view = this.view.channels;
    for (const [ck, e] of [...this.entries]) {
      if (e.host !== host || e.guildId !== guildId) continue;
      if (view.get(ck)?.unread) unread++;
      if (e.baseline) this.put({ ...e, baseline: false });
      this.markRead(ck);
    }
    return unread;
  }

  // Marks the given text channels read (a category's unread or mentioned ones).
  markChannelsRead(keys: readonly string[]): void {
    for (const ck of keys) if (this.view.channels.get(ck)) this.markRead(ck);
  }

  // ---- taking in guilds ----

  private takeIn(host: string, full: GuildFull, fromReady: boolean, doc: AccountDoc): void {
    const gk = guildKey(host, full.guild.id);
    const texts = full.channels.filter((c) => c.kind === 'text');
    const firstVisit = doc.guildsSeen[gk] !== true && !texts.some((c) => doc.lastRead[channelKey(host, c.id)]);
    if (doc.guildsSeen[gk] !== true) setEntry('guildsSeen', gk, true);
    for (const c of texts) this.takeInChannel(host, full.guild.id, c, fromReady, firstVisit);
  }

  private takeInChannel(host: string, guildId: string, c: Channel, fromReady: boolean, firstVisit: boolean): void {
    const ck = channelKey(host, c.id);
    const last = typeof c.last_message_id === 'string' && c.last_message_id !== '' ? c.last_message_id : null;
    const prev = this.entries.get(ck);
    const e: TrackerEntry = prev
      ? { ...prev, baseline: prev.baseline || firstVisit }
      : { host, guildId, channelId: c.id, newest: null, newestOther: null, mentions: [], counted: null, provisional: false, baseline: firstVisit };
    if (fromReady) {
      e.newest = last;
      if (newer(e.newestOther, last)) e.newestOther = null;
    } else e.newest = maxId(e.newest, last);
    this.put(e);
    this.countIfNews(ck);
  }

  // A channel whose newest message is unread and not yet counted is counted;
  // until then it shows unread, except on a guild's first visit.
  private countIfNews(ck: string): void {
    const e = this.entries.get(ck)!;
    const lastRead = accountDoc.get().lastRead[ck];
    if (!newer(e.newest, lastRead) || e.newest === e.counted) return;
    if (!e.baseline && !e.provisional) this.put({ ...e, provisional: true });
    this.requestCount(ck);
  }

  guildReady(host: string, userId: string, guilds: readonly GuildFull[]): void {
    if (userId) this.setMe(host, userId);
    const doc = accountDoc.get();
    const present = new Set<string>();
    for (const g of guilds) {
      for (const c of g.channels) if (c.kind === 'text') present.add(channelKey(host, c.id));
      this.takeIn(host, g, true, doc);
    }
    for (const [ck, e] of [...this.entries]) if (e.host === host && !present.has(ck)) this.drop(ck);
    this.refresh();
  }

  guildList(items: unknown): void {
    if (!Array.isArray(items)) return;
    const doc = accountDoc.get();
    for (const item of items as GuildListItem[]) {
      if (!isObject(item) || typeof item.host !== 'string' || !isGuildFull(item.full)) continue;
      if (typeof item.my_user_id === 'string' && item.my_user_id !== '' && !this.me.has(item.host)) this.setMe(item.host, item.my_user_id);
      this.takeIn(item.host, item.full, false, doc);
    }
    this.refresh();
  }

  private drop(ck: string): void {
    const e = this.entries.get(ck);
    if (e) {
      this.entries.delete(ck);
      this.byChannel.delete(ck);
      this.dirty.add(ck);
    }
    this.slots.delete(ck);
  }

  // ---- guild events ----

  // (small enough for the engine to inline: the busiest event is taken
  // here, every other in a function of its own)
  event(host: string, t: string, d: unknown): void {
    if (t === 'message.create') {
      if (isMessage(d)) this.messageCreate(host, d);
      this.refresh();
    } else this.otherEvent(host, t, d);
  }

  private otherEvent(host: string, t: string, d: unknown): void {
    if (!isObject(d)) return;
    switch (t) {
      case 'message.update':
        if (isMessage(d)) this.messageUpdate(host, d);
        break;
      case 'message.delete':
        if (typeof d.id === 'string' && typeof d.channel_id === 'string') this.unmention(channelKey(host, d.channel_id), d.id);
        break;
      case 'channel.create':
      case 'channel.update':
        if (typeof d.id === 'string' && typeof d.guild_id === 'string') this.channelChange(host, d as unknown as Channel);
        break;
      case 'channel.delete':
        if (typeof d.id === 'string') this.drop(channelKey(host, d.id));
        break;
      case 'guild.create':
        if (isGuildFull(d.guild)) this.takeIn(host, d.guild, false, accountDoc.get());
        break;
      case 'member.remove':
        if (typeof d.guild_id === 'string' && typeof d.user_id === 'string' && d.user_id === this.meOn(host, d.guild_id)) {
          for (const [ck, e] of [...this.entries]) if (e.host === host && e.guildId === d.guild_id) this.drop(ck);
        }
        break;
      default:
        return;
    }
    this.refresh();
  }

  private messageCreate(host: string, m: Message): void {
    const rec = this.byChannel.find(host, m.channel_id);
    if (rec === undefined) return;
    const e = rec.entry;
    const ck = rec.key;
    const id = m.id;
    // the busiest path: the entry is the tracker's own and changes in place.
    // A new message is mostly the newest: a mark that was the newest is then
    // passed without comparing the ids again.
    const was = e.newest;
    const newest = newer(id, was);
    if (newest) e.newest = id;
    e.counted = newest && e.counted === was ? id : maxId(e.counted, id);
    const me = this.meOf(rec);
    if (me !== null && m.author_id === me) {
      this.dirty.add(ck);
      this.markRead(ck, m.id);
      return;
    }
    e.newestOther = newest && e.newestOther === was ? id : maxId(e.newestOther, id);
    const mentionsMe = me !== null && m.mentions !== undefined && m.mentions.length > 0 && m.mentions.includes(me);
    // A channel the view already shows unread stays so: nothing to redraw.
    // (A read mark moved since the last refresh makes the refresh look at
    // every channel anyway.)
    if (!mentionsMe && rec.shown) return;
    this.dirty.add(ck);
    if (!mentionsMe || !newer(m.id, accountDoc.get().lastRead[ck]) || e.mentions.includes(m.id)) return;
    e.mentions = withId(e.mentions, m.id);
    this.deps.notify(e);
  }

  private messageUpdate(host: string, m: Message): void {
    const ck = channelKey(host, m.channel_id);
    const e = this.entries.get(ck);
    if (!e || !e.mentions.includes(m.id)) return;
    const me = this.meOn(host, e.guildId);
    if (me !== null && (m.mentions ?? []).includes(me)) return;
    this.unmention(ck, m.id);
  }

  private unmention(ck: string, id: string): void {
    this.slots.get(ck)?.removed.add(id);
    this.change(ck, (e) => (e.mentions.includes(id) ? { ...e, mentions: e.mentions.filter((x) => x !== id) } : e));
  }

  private channelChange(host: string, c: Channel): void {
    const ck = channelKey(host, c.id);
    if (c.kind !== 'text') {
      this.drop(ck);
      return;
    }
    const e = this.entries.get(ck);
    if (!e) {
      this.put({ host, guildId: c.guild_id, channelId: c.id, newest: null, newestOther: null, mentions: [], counted: null, provisional: false, baseline: false });
    }
    const last = typeof c.last_message_id === 'string' && c.last_message_id !== '' ? c.last_message_id : null;
    const cur = this.entries.get(ck)!;
    if (!newer(last, cur.newest)) return;
    this.put({ ...cur, newest: last });
    this.countIfNews(ck);
  }

  // ---- counting ----

  requestCount(ck: string): void {
    const slot = this.slots.get(ck);
    if (slot) {
      // a queued count has not read the channel yet and will see the news
      if (slot.running) slot.again = true;
      return;
    }
    const e = this.entries.get(ck);
    if (!e) return;
    this.slots.set(ck, { running: false, again: false, removed: new Set() });
    const q = this.queues.get(e.host) ?? [];
    q.push(ck);
    this.queues.set(e.host, q);
    this.pump(e.host);
  }

  private pump(host: string): void {
    const q = this.queues.get(host);
    while (q && q.length && this.running(host) < COUNTS_PER_HOST) {
      const ck = q.shift()!;
      const slot = this.slots.get(ck);
      if (!slot || !this.entries.has(ck)) continue;
      slot.running = true;
      this.inFlight.set(host, this.running(host) + 1);
      void this.runCount(host, ck, slot, this.epoch);
    }
  }

  private async runCount(host: string, ck: string, slot: CountSlot, epoch: number): Promise<void> {
    const e = this.entries.get(ck)!;
    let page: Message[] | null = null;
    try {
      const answer = await this.deps.list({ guild: { host, guild_id: e.guildId }, channel_id: e.channelId, before: null, limit: COUNT_PAGE });
      if (Array.isArray(answer)) page = answer.filter(isMessage);
    } catch {
      // the channel stays provisional until a later event or count
    }
    if (epoch !== this.epoch) return;
    this.inFlight.set(host, Math.max(0, this.running(host) - 1));
    if (page !== null && this.slots.get(ck) === slot && this.entries.has(ck)) this.applyCount(ck, page, slot.removed);
    const again = slot.again && this.slots.get(ck) === slot && this.entries.has(ck);
    if (this.slots.get(ck) === slot) this.slots.delete(ck);
    if (again) this.requestCount(ck);
    this.pump(host);
    this.refresh();
  }

  private applyCount(ck: string, page: readonly Message[], removed: ReadonlySet<string>): void {
    const e = this.entries.get(ck)!;
    const me = this.meOn(e.host, e.guildId);
    const lastRead = accountDoc.get().lastRead[ck];
    const full = page.length >= COUNT_PAGE;
    // newest first, but the host's order is not trusted
    let pageNewest: string | null = null;
    let pageOldest: string | null = null;
    let newestOther: string | null = null;
    for (const m of page) {
      pageNewest = maxId(pageNewest, m.id);
      if (pageOldest === null || m.id < pageOldest) pageOldest = m.id;
      if (m.author_id !== me) newestOther = maxId(newestOther, m.id);
    }
    // What arrived during the request lies above the page and is kept; with a
    // full page, what lies below it is kept too.
    const kept = e.mentions.filter((id) => newer(id, pageNewest) || (full && pageOldest !== null && id < pageOldest));
    const set = new Set(kept);
    if (me !== null) {
      for (const m of page) {
        if (m.author_id !== me && newer(m.id, lastRead) && (m.mentions ?? []).includes(me) && !removed.has(m.id)) set.add(m.id);
      }
    }
    let other = e.newestOther;
    if (other !== null) {
      const inPage = page.some((m) => m.id === other);
      const covered = full ? pageOldest !== null && other >= pageOldest && !newer(other, pageNewest) : page.length === 0 || !newer(other, pageNewest);
      if (!inPage && covered) other = null;
    }
    other = maxId(other, newestOther);
    const newest = maxId(e.newest, pageNewest);
    const next: TrackerEntry = { ...e, mentions: [...set].sort(), newestOther: other, newest, counted: newest, provisional: false, baseline: false };
    this.put(next);
    if (e.baseline && !lastRead && set.size === 0 && pageNewest !== null) this.markRead(ck, pageNewest);
  }
}
