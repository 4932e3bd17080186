import { describe, expect, it } from 'vitest';
import type { Message } from './types';
import { applyAroundPage, applyFirstPage, applyLatestReset, applyNewerPage, applyOlderPage, applyReconnectPage, EMPTY_WINDOW, liveCreate, liveUpdate, MAX_ARRIVED, pinsAdd, pinsUpdate, type MessageWindow } from './windows';

// ids sort as their numbers do
const id = (n: number) => `01H${String(n).padStart(23, '0')}`;
const msg = (n: number, extra: Partial<Message> = {}): Message => ({ id: id(n), channel_id: 'C', guild_id: 'G', author_id: 'U', content: `m${n}`, attachments: [], created_at_ms: n, edited_at_ms: null, nonce: null, ...extra });
// newest first, as the host answers
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => msg(to - i));
const nums = (w: MessageWindow | null) => w?.items.map((m) => Number(m.id.slice(3))) ?? null;
const loaded = (from: number, to: number, over: Partial<MessageWindow> = {}): MessageWindow => ({ ...applyFirstPage(EMPTY_WINDOW, range(from, to)), ...over });

describe('first and older pages', () => {
  it.each([
    [50, true],
    [49, false],
    [0, false],
  ])('a first page of %i messages: hasMore %s', (n, more) => {
    const w = applyFirstPage(EMPTY_WINDOW, n ? range(1, n) : []);
    expect(w.loaded).toBe(true);
    expect(w.hasMore).toBe(more);
    expect(nums(w)).toEqual(Array.from({ length: n }, (_, i) => i + 1));
  });

  it('merges an older page before the items and replaces equal ids', () => {
    const w = applyOlderPage(loaded(101, 150), [...range(51, 100), msg(101, { content: 'new copy' })], 0);
    expect(nums(w)![0]).toBe(51);
    expect(w.items).toHaveLength(100);
    expect(w.items.find((m) => m.id === id(101))!.content).toBe('new copy');
    expect(w.hasMore).toBe(true);
  });

  it('drops an older page that belongs to an earlier epoch', () => {
    const w = loaded(101, 150, { loading: true, windowEpoch: 3 });
    const after = applyOlderPage(w, range(51, 100), 2);
    expect(after.items).toBe(w.items);
    expect(after.loading).toBe(false);
  });
});

describe('jumps', () => {
  it('detaches with 30 newer messages in the page, holding the page alone', () => {
    const w = applyAroundPage(loaded(500, 549), range(71, 120), id(90))!;
    expect(w.hasNewer).toBe(true);
    expect(nums(w)).toEqual(Array.from({ length: 50 }, (_, i) => 71 + i));
    // 20 older than the target in the page: the start is near
    expect(w.hasMore).toBe(false);
    expect(w.windowEpoch).toBe(1);
  });

  it('stays attached with 10 newer and keeps the newer messages it held', () => {
    const w = applyAroundPage(loaded(121, 170), range(71, 120), id(110))!;
    expect(w.hasNewer).toBeUndefined();
    expect(nums(w)).toEqual(Array.from({ length: 100 }, (_, i) => 71 + i));
    expect(w.hasMore).toBe(true);
  });

  it('takes the newer messages from arrived when the window was detached', () => {
    const detached = applyAroundPage(loaded(500, 549), range(71, 120), id(90))!;
    const live = liveCreate(liveCreate(detached, msg(600)), msg(601))!;
    expect(live.newerArrived).toBe(2);
    const w = applyAroundPage(live, range(551, 600), id(595))!;
    expect(nums(w)!.slice(-3)).toEqual([599, 600, 601]);
    expect(w.hasNewer).toBeUndefined();
  });

  it('reports a page without the target as missing', () => {
    expect(applyAroundPage(loaded(1, 50), range(1, 50), id(999))).toBeNull();
  });
});

describe('newer pages of a detached window', () => {
  const detached = () => liveCreate(applyAroundPage(EMPTY_WINDOW, range(71, 120), id(90))!, msg(300))!;

  it('keeps a full page detached', () => {
    const w = applyNewerPage(detached(), range(121, 170), id(120));
    expect(w.hasNewer).toBe(true);
    expect(nums(w)!.at(-1)).toBe(170);
  });

  it('reattaches with a short page and merges what arrived', () => {
    const w = applyNewerPage(detached(), range(121, 130), id(120));
    expect(w.hasNewer).toBeUndefined();
    expect(nums(w)!.slice(-2)).toEqual([130, 300]);
    expect(w.arrived).toEqual([]);
  });

  it('resets to the latest page when the host ignored `after`', () => {
    const before = detached();
    // the latest page reaches back past `after`
    const w = applyNewerPage(before, range(91, 140), id(120));
    expect(w.hasNewer).toBeUndefined();
    expect(nums(w)).toEqual([...Array.from({ length: 50 }, (_, i) => 91 + i), 300]);
    expect(new Set(w.items.map((m) => m.id)).size).toBe(w.items.length);
    expect(w.windowEpoch).toBe(before.windowEpoch + 1);
  });
});

describe('latest page after a reconnect', () => {
  const held = (w: MessageWindow) => new Set(w.items.map((m) => m.id));

  it('with a gap takes the page alone and more history stays', () => {
    const w = loaded(1, 30);
    const after = applyReconnectPage(w, range(101, 150), held(w));
    expect(nums(after)).toEqual(Array.from({ length: 50 }, (_, i) => 101 + i));
    expect(after.hasMore).toBe(true);
  });

  it('with an overlap keeps the older items', () => {
    const w = loaded(1, 60, { hasMore: false });
    const after = applyReconnectPage(w, range(41, 90), held(w));
    expect(nums(after)).toEqual(Array.from({ length: 90 }, (_, i) => 1 + i));
    expect(after.hasMore).toBe(false);
  });

  it('with a short page takes it as the whole history', () => {
    const w = loaded(1, 50);
    const after = applyReconnectPage(w, range(10, 20), held(w));
    expect(nums(after)).toEqual(Array.from({ length: 11 }, (_, i) => 10 + i));
    expect(after.hasMore).toBe(false);
  });

  it('keeps the messages that arrived while the page was fetched', () => {
    const w = loaded(1, 20);
    const before = held(w);
    const live = liveCreate(w, msg(200))!;
    const after = applyReconnectPage(live, range(1, 30), before);
    expect(nums(after)!.at(-1)).toBe(200);
    expect(after.windowEpoch).toBe(w.windowEpoch);
  });

  it('resets a detached window to the latest page', () => {
    const w = applyAroundPage(EMPTY_WINDOW, range(71, 120), id(90))!;
    const after = applyReconnectPage(w, range(201, 250), held(w));
    expect(after.hasNewer).toBeUndefined();
    expect(nums(after)![0]).toBe(201);
  });
});

describe('live events', () => {
  it('keep the last 200 arrivals of a detached window and count each once', () => {
    let w: MessageWindow | undefined = applyAroundPage(EMPTY_WINDOW, range(71, 120), id(90))!;
    for (let i = 0; i < MAX_ARRIVED + 10; i++) w = liveCreate(w, msg(1000 + i));
    w = liveCreate(w, msg(1000 + MAX_ARRIVED + 9));
    expect(w!.arrived).toHaveLength(MAX_ARRIVED);
    expect(w!.arrived[0]!.id).toBe(id(1010));
    expect(w!.newerArrived).toBe(MAX_ARRIVED + 10);
    expect(w!.items).toHaveLength(50);
  });

  it('ignore a window not loaded and an update of a message not held', () => {
    expect(liveCreate(EMPTY_WINDOW, msg(1))).toBe(EMPTY_WINDOW);
    const w = loaded(1, 5);
    expect(liveUpdate(w, msg(99))).toBe(w);
  });

  it('a pinned copy keeps its pin time when the message is edited', () => {
    const pins = pinsAdd([], msg(5, { pinned_at_ms: 777, pinned_by: 'P' }))!;
    const edited = pinsUpdate(pins, msg(5, { content: 'edited', pinned_at_ms: null }))!;
    expect(edited[0]).toMatchObject({ content: 'edited', pinned_at_ms: 777, pinned_by: 'P' });
  });

  it('sort the pinned list by pin time, then id, newest first', () => {
    const list = pinsAdd(pinsAdd(pinsAdd([], msg(1, { pinned_at_ms: 10 })), msg(2, { pinned_at_ms: 30 })), msg(3, { pinned_at_ms: 10 }))!;
    expect(list.map((m) => m.id)).toEqual([id(2), id(3), id(1)]);
  });

  it('a reset with nothing detached is the page', () => {
    expect(nums(applyLatestReset(loaded(1, 10), range(5, 12)))).toEqual([5, 6, 7, 8, 9, 10, 11, 12]);
  });
});
