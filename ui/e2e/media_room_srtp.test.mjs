// The media room's SRTP packet index: the rollover count each packet is
// sealed and opened under, across wraps, losses and late packets.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const roomDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../tests/media_room');
const missing = existsSync(path.join(roomDir, 'node_modules/werift')) ? false : 'tests/media_room/node_modules (scripts/setup)';
if (missing && process.env.CI) throw new Error(`media room SRTP tests need ${missing}`);

describe('SRTP rollover count', { skip: missing }, async () => {
  const { mendRollover, rolloverFor, srtpContextClass } = missing ? {} : await import('../../tests/media_room/srtp.mjs');
  const { RtpHeader } = missing ? {} : await import(path.join(roomDir, 'node_modules/werift/lib/index.mjs'));

  // [packets in order, the count each one gets, the state after]
  const cases = [
    { name: 'in order, no wrap', seqs: [10, 11, 12], rocs: [0, 0, 0], after: [0, 12] },
    { name: 'a wrap without loss', seqs: [65534, 65535, 0, 1], rocs: [0, 0, 1, 1], after: [1, 1] },
    // the library counted this one only when both sides lay within 100 of the wrap
    { name: 'a wrap inside a loss of 185 packets', seqs: [65500, 150, 151], rocs: [0, 1, 1], after: [1, 151] },
    { name: 'a wrap inside a loss of 20,000 packets', seqs: [50000, 4464], rocs: [0, 1], after: [1, 4464] },
    { name: 'a late packet from before the wrap', seqs: [65530, 5, 65533, 6], rocs: [0, 1, 0, 1], after: [1, 6] },
    { name: 'a late packet within the same count', seqs: [300, 298, 301], rocs: [0, 0, 0], after: [0, 301] },
    { name: 'a stream starting just after zero, then a late one from before it', seqs: [3, 65534, 4], rocs: [0, 0, 0], after: [0, 4] },
    { name: 'a second wrap', seqs: [65535, 0, 32768, 65535, 0], rocs: [0, 1, 1, 1, 2], after: [2, 0] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = { rolloverCounter: 0, lastSequenceNumber: 0 };
      assert.deepEqual(
        c.seqs.map((q) => rolloverFor(s, q)),
        c.rocs,
      );
      assert.deepEqual([s.rolloverCounter, s.lastSequenceNumber], c.after);
    });
  }

  it('the connection library seals and opens packets under that count', () => {
    mendRollover();
    const Context = srtpContextClass();
    const key = Buffer.alloc(16, 7);
    const salt = Buffer.alloc(14, 3);
    const sender = new Context(key, salt, 1);
    const receiver = new Context(key, salt, 1);
    const reference = new Context(key, salt, 1);
    const header = (seq) => new RtpHeader({ payloadType: 96, sequenceNumber: seq, timestamp: seq * 3000, ssrc: 0x1234 });
    const payload = Buffer.from('picture');
    for (const [seq, roc] of [
      [65500, 0],
      [150, 1],
    ]) {
      const sealed = sender.encryptRtp(payload, header(seq));
      assert.deepEqual(sealed, reference.cipher.encryptRtp(header(seq), payload, roc), `packet ${seq} sealed under count ${roc}`);
      const [opened] = receiver.decryptRtp(sealed);
      assert.deepEqual(Buffer.from(opened).subarray(-payload.length), payload, `packet ${seq} opened`);
    }
  });
});
