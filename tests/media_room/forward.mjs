// Video forwarding for one subscription: the publisher's simulcast layers
// come in by rid; the subscriber gets one of them as a single stream whose
// sequence numbers, timestamps and VP8 picture ids run on across a switch.
// A switch waits for a key frame of the new layer (asked for with a PLI),
// so the subscriber's decoder never sees a frame that refers to another
// layer's pictures.

// The VP8 payload descriptor: where its fields sit in `buf`, or null.
export function vp8Descriptor(buf) {
  if (!buf || buf.length < 1) return null;
  const d = { start: (buf[0] & 0x10) !== 0, partition: buf[0] & 0x07, pictureId: null, pidAt: -1, pidLong: false, tl0: null, tl0At: -1, headerLength: 1 };
  let i = 1;
  if (buf[0] & 0x80) {
    if (buf.length < 2) return null;
    const x = buf[1];
    i = 2;
    if (x & 0x80) {
      if (buf.length < i + 1) return null;
      d.pidAt = i;
      if (buf[i] & 0x80) {
        if (buf.length < i + 2) return null;
        d.pidLong = true;
        d.pictureId = ((buf[i] & 0x7f) << 8) | buf[i + 1];
        i += 2;
      } else {
        d.pictureId = buf[i] & 0x7f;
        i += 1;
      }
    }
    if (x & 0x40) {
      if (buf.length < i + 1) return null;
      d.tl0At = i;
      d.tl0 = buf[i];
      i += 1;
    }
    if (x & 0x30) i += 1;
  }
  if (buf.length < i) return null;
  d.headerLength = i;
  return d;
}

// The first packet of a VP8 key frame: the start of partition 0 whose frame
// header's P bit is clear.
export function isKeyFrameStart(buf) {
  const d = vp8Descriptor(buf);
  if (!d || !d.start || d.partition !== 0 || buf.length <= d.headerLength) return false;
  return (buf[d.headerLength] & 0x01) === 0;
}

const u16 = (v) => ((v % 0x10000) + 0x10000) % 0x10000;
const u32 = (v) => ((v % 0x100000000) + 0x100000000) % 0x100000000;
const u15 = (v) => ((v % 0x8000) + 0x8000) % 0x8000;
const u8 = (v) => ((v % 0x100) + 0x100) % 0x100;

// 90 kHz: one frame at 30 fps between the last packet sent and a switch.
const SWITCH_GAP_TS = 3000;

export class LayerForwarder {
  // send(packet): hands a rewritten packet to the subscriber's sender;
  // keyFrame(layer): asks the publisher for a key frame on that layer.
  constructor({ send, keyFrame, clock = Date.now }) {
    this.send = send;
    this.keyFrame = keyFrame;
    this.clock = clock;
    this.current = -1; // layer being forwarded
    this.target = -1; // layer wanted; -1 while paused
    this.switches = [];
    this.plis = 0;
    this.forwarded = 0;
    this.last = null; // { seq, ts, pid, tl0 } of the last packet sent
    this.off = { seq: 0, ts: 0, pid: 0, tl0: 0 };
    this.askedAt = 0;
  }

  // Wants `layer` (or nothing with -1). A change asks for a key frame.
  want(layer) {
    if (layer === this.target) return;
    this.target = layer;
    if (layer < 0) {
      this.current = -1;
      return;
    }
    if (layer !== this.current) this.requestKeyFrame();
  }

  requestKeyFrame(layer = this.target) {
    if (layer < 0) return;
    this.plis += 1;
    this.askedAt = this.clock();
    this.keyFrame(layer);
  }

  // A packet of `layer` from the publisher.
  push(layer, packet) {
    if (this.target < 0) return;
    if (layer === this.target && layer !== this.current) {
      if (!isKeyFrameStart(packet.payload)) {
        // the key frame asked for may have been lost: ask again now and then
        if (this.clock() - this.askedAt > 1000) this.requestKeyFrame();
        return;
      }
      this.switchTo(layer, packet);
    }
    if (layer !== this.current) return;
    this.forward(packet);
  }

  switchTo(layer, packet) {
    const h = packet.header;
    const d = vp8Descriptor(packet.payload);
    if (this.last) {
      this.off.seq = u16(this.last.seq + 1 - h.sequenceNumber);
      this.off.ts = u32(this.last.ts + SWITCH_GAP_TS - h.timestamp);
      if (d?.pictureId !== null && d?.pictureId !== undefined && this.last.pid !== null) this.off.pid = u15(this.last.pid + 1 - d.pictureId);
      if (d?.tl0 !== null && d?.tl0 !== undefined && this.last.tl0 !== null) this.off.tl0 = u8(this.last.tl0 + 1 - d.tl0);
    }
    this.switches.push({ at: this.clock(), from: this.current, to: layer, keyFrame: true, plis: this.plis });
    this.current = layer;
  }

  forward(packet) {
    const out = packet.clone();
    const h = out.header;
    h.sequenceNumber = u16(h.sequenceNumber + this.off.seq);
    h.timestamp = u32(h.timestamp + this.off.ts);
    // the sender writes its own mid and transport extensions; the
    // publisher's (its mid, its rid) would misroute the packet
    h.extensions = [];
    const d = vp8Descriptor(out.payload);
    let pid = null;
    let tl0 = null;
    if (d && (d.pidAt >= 0 || d.tl0At >= 0)) {
      const buf = Buffer.from(out.payload);
      if (d.pidAt >= 0) {
        if (d.pidLong) {
          pid = u15(d.pictureId + this.off.pid);
          buf[d.pidAt] = 0x80 | (pid >> 8);
          buf[d.pidAt + 1] = pid & 0xff;
        } else {
          pid = (d.pictureId + this.off.pid) & 0x7f;
          buf[d.pidAt] = pid;
        }
      }
      if (d.tl0At >= 0) {
        tl0 = u8(d.tl0 + this.off.tl0);
        buf[d.tl0At] = tl0;
      }
      out.payload = buf;
    }
    const prev = this.last;
    this.last = { seq: h.sequenceNumber, ts: h.timestamp, pid: pid ?? prev?.pid ?? null, tl0: tl0 ?? prev?.tl0 ?? null };
    this.forwarded += 1;
    this.send(out);
  }
}

// The layer a subscriber's request selects among `layers` (ordered low to
// high, each { width, height }): a quality asks for its layer; a size asks
// for the smallest layer whose short side reaches the asked short side, as
// the media server does; disabled (or quality off) asks for none.
export function layerFor(layers, { disabled, quality, width, height }) {
  if (disabled || quality === 3) return -1;
  const n = layers.length;
  if (n <= 1) return n - 1;
  if (width > 0 && height > 0) {
    const want = Math.min(width, height);
    for (let i = 0; i < n; i++) {
      const l = layers[i];
      if (l.width > 0 && l.height > 0 && Math.min(l.width, l.height) >= want) return i;
    }
    return n - 1;
  }
  if (typeof quality === 'number' && quality >= 0 && quality <= 2) return Math.min(quality, n - 1);
  return n - 1;
}
