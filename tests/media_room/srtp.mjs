// The SRTP packet index as RFC 3711 (3.3.1) estimates it. The connection
// library counts a sequence-number wrap only when the packets either side
// of it lie within 100 of it: a stream that loses more than that across a
// wrap (a starved publisher, a lossy subscriber) is then sealed, or opened,
// under the wrong rollover count from there on, and the browser drops every
// later packet as failing authentication. The room mends the library's
// context class with this estimate.
import { SrtpSession } from 'werift';

const HALF = 0x8000;

// The rollover count `seq` belongs to, given the stream's state `s`
// ({ rolloverCounter, lastSequenceNumber, rolloverHasProcessed }, the
// library's names), and the state moved on as the RFC says: a newer packet
// raises the highest sequence number (and the count past a wrap); a late one
// from before the wrap leaves both.
export function rolloverFor(s, seq) {
  if (!s.rolloverHasProcessed) {
    s.rolloverHasProcessed = true;
    s.lastSequenceNumber = seq;
    return s.rolloverCounter;
  }
  const last = s.lastSequenceNumber;
  let v = s.rolloverCounter;
  if (last < HALF) {
    if (seq - last > HALF) v -= 1;
  } else if (last - HALF > seq) {
    v += 1;
  }
  // a packet from before the first one sent or seen: nothing to go back to
  if (v < 0) return 0;
  if (v > s.rolloverCounter) {
    s.rolloverCounter = v;
    s.lastSequenceNumber = seq;
  } else if (v === s.rolloverCounter && seq > last) {
    s.lastSequenceNumber = seq;
  }
  return v;
}

// The library's SRTP context class (not exported; every session holds it).
export function srtpContextClass() {
  const key = Buffer.alloc(16);
  const salt = Buffer.alloc(14);
  return new SrtpSession({ keys: { localMasterKey: key, localMasterSalt: salt, remoteMasterKey: key, remoteMasterSalt: salt }, profile: 1 }).ContextCls;
}

let mended = false;

export function mendRollover() {
  if (mended) return;
  mended = true;
  const proto = srtpContextClass().prototype;
  proto.encryptRtp = function (payload, header) {
    const s = this.getSrtpSsrcState(header.ssrc);
    return this.cipher.encryptRtp(header, payload, rolloverFor(s, header.sequenceNumber));
  };
  proto.decryptRtp = function (cipherText) {
    // the header's fields are clear; only the count needs estimating
    const seq = cipherText.readUInt16BE(2);
    const s = this.getSrtpSsrcState(cipherText.readUInt32BE(8));
    const probe = { ...s };
    const v = rolloverFor(probe, seq);
    const out = this.cipher.decryptRtp(cipherText, v);
    Object.assign(s, probe);
    return out;
  };
}
