// The media room's layer forwarder on made-up VP8 packets: what a
// subscriber's decoder needs to see across a layer switch.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { LayerForwarder, isKeyFrameStart, layerFor, vp8Descriptor } from '../../tests/media_room/forward.mjs';

// A VP8 payload: descriptor with a 15-bit picture id and TL0PICIDX, then a
// frame header byte whose low bit is clear on key frames.
function vp8({ start = true, pid = 0, tl0 = 0, key = false }) {
  return Buffer.from([0x80 | (start ? 0x10 : 0), 0xc0, 0x80 | (pid >> 8), pid & 0xff, tl0, key ? 0x10 : 0x11, 0xaa]);
}

const packet = (seq, ts, payload) => ({
  header: { sequenceNumber: seq, timestamp: ts, extensions: [{ id: 4, payload: Buffer.from('1') }] },
  payload,
  clone() {
    return { header: { ...this.header }, payload: this.payload, clone: this.clone };
  },
});

function rig() {
  const sent = [];
  const asked = [];
  const fwd = new LayerForwarder({ send: (p) => sent.push(p), keyFrame: (l) => asked.push(l), clock: () => 0 });
  return { fwd, sent, asked };
}

describe('VP8 descriptors', () => {
  const cases = [
    { name: 'key frame start', buf: vp8({ key: true, pid: 300 }), key: true, pid: 300 },
    { name: 'delta frame start', buf: vp8({ pid: 7 }), key: false, pid: 7 },
    { name: 'continuation of a key frame', buf: vp8({ start: false, key: true }), key: false, pid: 0 },
    { name: 'short picture id', buf: Buffer.from([0x90, 0x80, 0x05, 0x10]), key: true, pid: 5 },
    { name: 'no extension', buf: Buffer.from([0x10, 0x10]), key: true, pid: null },
    { name: 'cut short', buf: Buffer.from([0x90, 0x80]), key: false, pid: undefined },
    { name: 'empty (padding)', buf: Buffer.alloc(0), key: false, pid: undefined },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.equal(isKeyFrameStart(c.buf), c.key);
      assert.equal(vp8Descriptor(c.buf)?.pictureId, c.pid);
    });
  }
});

describe('layer forwarding', () => {
  it('waits for a key frame, then sends one layer only', () => {
    const { fwd, sent, asked } = rig();
    fwd.want(0);
    assert.deepEqual(asked, [0], 'a key frame is asked for at once');
    fwd.push(0, packet(100, 9000, vp8({ pid: 10 })));
    assert.equal(sent.length, 0, 'a delta frame before any key frame is useless to the decoder');
    fwd.push(0, packet(101, 12000, vp8({ pid: 11, key: true })));
    fwd.push(1, packet(500, 50000, vp8({ pid: 900, key: true })));
    fwd.push(0, packet(102, 12000, vp8({ start: false, pid: 11 })));
    assert.deepEqual(sent.map((p) => p.header.sequenceNumber), [101, 102]);
    assert.deepEqual(sent[0].header.extensions, [], "the publisher's mid and rid are not passed on");
  });

  it('a switch happens at the new layer’s key frame and keeps every counter running on', () => {
    const { fwd, sent, asked } = rig();
    fwd.want(0);
    fwd.push(0, packet(65534, 4294967000, vp8({ pid: 32766, tl0: 255, key: true })));
    fwd.push(0, packet(65535, 4294967000, vp8({ start: false, pid: 32766, tl0: 255 })));
    fwd.want(2);
    assert.deepEqual(asked, [0, 2]);
    // the old layer goes on until the new one has a key frame
    fwd.push(2, packet(7000, 100, vp8({ pid: 40, tl0: 3 })));
    fwd.push(0, packet(0, 3000, vp8({ pid: 32767, tl0: 0 })));
    fwd.push(2, packet(7001, 3100, vp8({ pid: 41, tl0: 4, key: true })));
    fwd.push(0, packet(1, 6000, vp8({ pid: 0, tl0: 1 })));
    fwd.push(2, packet(7002, 3100, vp8({ start: false, pid: 41, tl0: 4 })));
    fwd.push(2, packet(7003, 6100, vp8({ pid: 42, tl0: 4 })));
    const seqs = sent.map((p) => p.header.sequenceNumber);
    assert.deepEqual(seqs, [65534, 65535, 0, 1, 2, 3]);
    const ts = sent.map((p) => p.header.timestamp);
    assert.equal(ts[3], (3000 + 3000) % 2 ** 32, 'one frame time after the last one sent');
    assert.equal(ts[5] - ts[3], 3000, 'the new layer keeps its own spacing');
    const pids = sent.map((p) => vp8Descriptor(p.payload).pictureId);
    assert.deepEqual([pids[2], pids[3], pids[5]], [32767, 0, 1], 'picture ids run on across the switch and wrap at 15 bits');
    assert.deepEqual(sent.map((p) => vp8Descriptor(p.payload).tl0), [255, 255, 0, 1, 1, 1], 'and so do the base layer indexes');
    assert.deepEqual(fwd.switches.map((s) => [s.from, s.to, s.keyFrame]), [[-1, 0, true], [0, 2, true]]);
  });

  it('paused sends nothing and a resume waits for a key frame again', () => {
    const { fwd, sent } = rig();
    fwd.want(1);
    fwd.push(1, packet(1, 0, vp8({ key: true })));
    fwd.want(-1);
    fwd.push(1, packet(2, 3000, vp8({ key: true })));
    fwd.want(1);
    fwd.push(1, packet(3, 6000, vp8({})));
    fwd.push(1, packet(4, 9000, vp8({ key: true })));
    assert.deepEqual(sent.map((p) => p.header.sequenceNumber), [1, 2]);
  });
});

describe('the layer a request selects', () => {
  const layers = [
    { width: 320, height: 180 },
    { width: 640, height: 360 },
    { width: 1280, height: 720 },
  ];
  const cases = [
    { ask: { quality: 0 }, layer: 0 },
    { ask: { quality: 1 }, layer: 1 },
    { ask: { quality: 2 }, layer: 2 },
    { ask: { quality: 3 }, layer: -1 },
    { ask: { disabled: true, quality: 2 }, layer: -1 },
    { ask: { width: 160, height: 90 }, layer: 0 },
    { ask: { width: 320, height: 180 }, layer: 0 },
    { ask: { width: 321, height: 181 }, layer: 1 },
    { ask: { width: 180, height: 320 }, layer: 0, why: 'portrait: the short side decides' },
    { ask: { width: 7680, height: 4320 }, layer: 2 },
    { ask: { width: 400, height: 0, quality: 0 }, layer: 0, why: 'half a size is no size' },
  ];
  for (const c of cases) {
    it(`${JSON.stringify(c.ask)} → ${c.layer}${c.why ? ` (${c.why})` : ''}`, () => assert.equal(layerFor(layers, c.ask), c.layer));
  }
  it('a single-layer stream is always its one layer', () => assert.equal(layerFor([{ width: 1920, height: 1080 }], { quality: 0 }), 0));
});
