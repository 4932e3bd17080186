// The media room's video with the real client on the bare page: a camera
// in three layers, each subscriber getting the layer it asked for (switched
// at a key frame), the requests the room kept, and a screen share with its
// sound.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const roomDir = path.resolve(here, '../../tests/media_room');

function missing() {
  const out = [];
  if (!existsSync(CHROMIUM)) out.push(CHROMIUM);
  if (!existsSync(path.join(roomDir, 'node_modules/werift'))) out.push('tests/media_room/node_modules (scripts/setup)');
  if (out.length && process.env.CI) throw new Error(`media room video tests need ${out.join(', ')}`);
  return out.length ? out.join(', ') : false;
}

// `state()` tells what was there when the wait ran out.
async function until(what, fn, { timeout = 45_000, state } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}${state ? `: ${JSON.stringify(await state())}` : ''}`);
}

const ROOM = 'stage';

describe('video through the media room, bare page on both sides', { skip: missing() }, () => {
  let room;
  const call = async (identity, method, ...args) => (await room.call('bots/call', { identity, method, args })).value;
  const participant = (identity) => room.participant(identity);
  const cameraOf = (p) => p?.tracks.find((t) => t.source === 'camera');
  const subTo = (p, from, source = 'camera') => p?.subscriptions.find((s) => s.from === from && s.source === source);
  const decoded = async (identity, key) => (await call(identity, 'videoStats'))[key];

  before(async () => {
    const { startRoom } = await import('../../tests/media_room/start.mjs');
    room = await startRoom();
    const cam = await room.call('bots/add', { identity: 'cam', room: ROOM, publish: false, camera: true });
    assert.equal(cam.state, 'ready', JSON.stringify(cam));
    // every layer sending frames (the browser's estimate climbs to the top
    // layer's rate first) before anyone asks for one
    await until('all three layers at the room', async () => cameraOf(await participant('cam'))?.layers.every((l) => l.keyFrames > 0 && l.rate > 50_000), { timeout: 90_000, state: async () => cameraOf(await participant('cam')) });
  });
  after(async () => {
    await room?.close();
  });

  it('a camera arrives in three layers at the sizes and rates it announced, as its sender holds them', async () => {
    const t = cameraOf(await participant('cam'));
    assert.deepEqual(
      t.layers.map((l) => [l.rid, l.width, l.height, l.bitrate]),
      [
        ['q', 320, 180, 160_000],
        ['h', 640, 360, 450_000],
        ['f', 1280, 720, 1_700_000],
      ],
    );
    for (const l of t.layers) assert.ok(l.keyFrames >= 1 && l.rate > 0, `${l.rid} is sending: ${JSON.stringify(l)}`);
    const { camera } = await call('cam', 'senders');
    assert.deepEqual(
      camera.map((e) => [e.rid, e.maxBitrate, e.maxFramerate]),
      [
        ['q', 160_000, 20],
        ['h', 450_000, 20],
        ['f', 1_700_000, 30],
      ],
    );
  });

  it('each subscriber gets the layer it asked for, switched at a key frame after a PLI', async () => {
    await room.call('bots/add', { identity: 'low', room: ROOM, publish: false, adaptive: false });
    await room.call('bots/add', { identity: 'high', room: ROOM, publish: false, adaptive: false });
    await call('low', 'watch', 'cam', 'camera', { quality: 'low' });
    await call('high', 'watch', 'cam', 'camera', { quality: 'high' });
    const why = (who) => async () => ({ stats: await decoded(who, 'cam:camera'), room: subTo(await participant(who), 'cam') });
    await until('the low subscriber decoding 320 × 180', async () => (await decoded('low', 'cam:camera'))?.frameWidth === 320, { state: why('low') });
    await until('the high subscriber decoding 1280 × 720', async () => (await decoded('high', 'cam:camera'))?.frameWidth === 1280, { state: why('high') });
    const highFirst = subTo(await participant('high'), 'cam');
    assert.equal(highFirst.layer, 2);
    // On a busy machine the top layer can start late, and the high
    // subscriber is first given the best layer there is: what counts is that
    // the other subscriber's requests never move it from now on.
    const highSwitches = highFirst.switches.length;

    const steps = [
      { quality: 'medium', layer: 1, width: 640 },
      { quality: 'high', layer: 2, width: 1280 },
      { quality: 'low', layer: 0, width: 320 },
    ];
    for (const step of steps) {
      const before = subTo(await participant('low'), 'cam');
      const stats = await decoded('low', 'cam:camera');
      await call('low', 'watch', 'cam', 'camera', { quality: step.quality });
      await until(`the low subscriber decoding ${step.width} wide`, async () => (await decoded('low', 'cam:camera'))?.frameWidth === step.width, { state: why('low') });
      const now = subTo(await participant('low'), 'cam');
      assert.equal(now.layer, step.layer);
      assert.equal(now.asked.at(-1).quality, ['low', 'medium', 'high'].indexOf(step.quality));
      const sw = now.switches.at(-1);
      assert.deepEqual([sw.to, sw.keyFrame], [step.layer, true], JSON.stringify(now.switches));
      assert.ok(now.plis > before.plis, 'the new layer’s key frame was asked for');
      const after = await until('frames decoded after the switch', async () => {
        const s = await decoded('low', 'cam:camera');
        return s.framesDecoded > stats.framesDecoded + 10 ? s : null;
      });
      assert.ok(after.keyFramesDecoded > stats.keyFramesDecoded, 'the decoder restarted on a key frame');
    }
    // the other subscriber was never moved
    const high = subTo(await participant('high'), 'cam');
    assert.deepEqual(high.switches.slice(highSwitches).map((s) => s.to), []);
    assert.equal(high.layer, 2);
    await room.call('bots/remove', { identity: 'high' });
  });

  it('a size request picks the smallest layer covering it, and every request is kept', async () => {
    await room.call('bots/add', { identity: 'adaptive', room: ROOM, publish: false, adaptive: true });
    await call('adaptive', 'watch', 'cam', 'camera', { width: 240, height: 135 });
    await until('a small size asked and the lowest layer sent', async () => {
      const s = subTo(await participant('adaptive'), 'cam');
      return s?.layer === 0 && s.asked.some((a) => a.width > 0 && a.width <= 320) ? s : null;
    });
    await call('adaptive', 'watch', 'cam', 'camera', { width: 1280, height: 720 });
    const s = await until(
      'a large size asked and the top layer sent',
      async () => {
        const sub = subTo(await participant('adaptive'), 'cam');
        return sub?.layer === 2 ? sub : null;
      },
      { state: async () => ({ sub: subTo(await participant('adaptive'), 'cam'), layers: cameraOf(await participant('cam')).layers }) },
    );
    const sizes = s.asked.filter((a) => a.width > 0);
    assert.ok(sizes.length >= 2, JSON.stringify(s.asked));
    assert.deepEqual(sizes.at(-1).layer, 2);
    await until('the top layer decoded', async () => (await decoded('adaptive', 'cam:camera'))?.frameWidth === 1280, { state: async () => ({ stats: await decoded('adaptive', 'cam:camera'), room: subTo(await participant('adaptive'), 'cam') }) });
  });

  // A browser that publishes on the same connection names its own stream as
  // the request's sender; the request must still reach the camera.
  it('a subscriber that lost packets asks for a key frame, and its picture comes back', async () => {
    await room.call('bots/add', { identity: 'lossy', room: ROOM, publish: true, adaptive: false });
    await call('lossy', 'watch', 'cam', 'camera', { quality: 'low' });
    await until('the lossy subscriber decoding', async () => (await decoded('lossy', 'cam:camera'))?.framesDecoded > 10);
    const state = async () => ({ stats: await decoded('lossy', 'cam:camera'), room: subTo(await participant('lossy'), 'cam') });
    const stats = await decoded('lossy', 'cam:camera');
    const sub = subTo(await participant('lossy'), 'cam');
    // Seconds of the lowest layer's frames, so the loss breaks the chain of
    // its base temporal layer too (losing only frames of the upper ones, the
    // receiver goes on decoding and needs no key frame).
    await room.call('drop-video', { identity: 'lossy', from: 'cam', packets: 120 });
    const mended = await until(
      'a key frame after the loss',
      async () => {
        const s = await decoded('lossy', 'cam:camera');
        return s.pliCount > stats.pliCount && s.keyFramesDecoded > stats.keyFramesDecoded ? s : null;
      },
      { timeout: 20_000, state },
    );
    const now = subTo(await participant('lossy'), 'cam');
    assert.ok(now.plisFromSubscriber > sub.plisFromSubscriber, `the room heard the request: ${JSON.stringify(now)}`);
    assert.ok(now.plis > sub.plis, 'and asked the camera for a key frame');
    await until('frames decoded again', async () => (await decoded('lossy', 'cam:camera')).framesDecoded > mended.framesDecoded + 10, { state });
    await room.call('bots/remove', { identity: 'lossy' });
  });

  it('an unsubscribed camera is no longer forwarded', async () => {
    await call('low', 'unwatch', 'cam', 'camera');
    const gone = await until('the subscription dropped', async () => {
      const s = subTo(await participant('low'), 'cam');
      return s && !s.subscribed ? s : null;
    });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(subTo(await participant('low'), 'cam').forwarded, gone.forwarded);
  });

  it('a screen share and its sound reach a subscriber', async () => {
    const share = await room.call('bots/add', { identity: 'sharer', room: ROOM, publish: false, screen: '1280x720@15+audio' });
    assert.equal(share.state, 'ready', JSON.stringify(share));
    await room.call('bots/add', { identity: 'viewer', room: ROOM, publish: false, subscribe: true, adaptive: false });
    await call('viewer', 'watch', 'sharer', 'screen_share', { quality: 'high' });
    await until('the share decoded at its size', async () => (await decoded('viewer', 'sharer:screen_share'))?.frameWidth === 1280);
    const sharer = await participant('sharer');
    assert.deepEqual(sharer.tracks.map((t) => t.source).sort(), ['screen_share', 'screen_share_audio']);
    assert.equal(sharer.tracks.find((t) => t.source === 'screen_share').layers.length, 1);
    await until('the share’s sound heard', async () => (await room.call('bots')).find((b) => b.identity === 'viewer')?.heard?.sharer);
    const sound = subTo(await participant('viewer'), 'sharer', 'screen_share_audio');
    assert.ok(sound?.forwarded > 0, JSON.stringify(sound));
    // stopped by the publisher (its sections no longer send): gone for the others too
    await call('sharer', 'screen', false);
    await until('the share gone from the room', async () => (await participant('sharer')).tracks.length === 0);
    const viewer = await participant('viewer');
    assert.deepEqual(viewer.subscriptions.filter((s) => s.from === 'sharer' && s.subscribed), []);
  });
});
