import { describe, expect, it } from 'vitest';
import { Buffer } from 'node:buffer';
import { TEXT_PARTS } from '../../bridge/partedText';
import { base64url, checkBatch, counter, ENCODE_PIECE, encodeFile, fileLimits, makeNonce, MAX_FILES, READ_SLICE } from './compose';

const MB = 1024 * 1024;
const bytes = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + 7) & 255);

describe('base64url', () => {
  it.each([0, 1, 2, 3, 4, 5, ENCODE_PIECE - 1, ENCODE_PIECE, ENCODE_PIECE + 1, ENCODE_PIECE + 2, 3 * ENCODE_PIECE + 2])('%i bytes match Node’s Buffer', (n) => {
    const b = bytes(n);
    expect(base64url(b).join('')).toBe(Buffer.from(b).toString('base64url'));
  });

  // A file read through its byte stream, in reads of `step` bytes (a read
  // may give less than the buffer it was handed), or sliced and read whole.
  const streamed = (b: Uint8Array<ArrayBuffer>, step: number) =>
    ({
      size: b.length,
      stream: () => {
        let at = 0;
        return new ReadableStream({
          type: 'bytes',
          pull(c) {
            if (at >= b.length) {
              c.close();
              // a read waiting on its buffer is answered by the close
              c.byobRequest?.respond(0);
              return;
            }
            c.enqueue(b.slice(at, (at += step)));
          },
        });
      },
    }) as unknown as Blob;
  const sliced = (b: Uint8Array<ArrayBuffer>) => {
    const blob = new Blob([b]);
    return { size: blob.size, slice: (s: number, e: number) => blob.slice(s, e), arrayBuffer: () => blob.arrayBuffer() } as unknown as Blob;
  };
  const spent = () => {
    let t = 0;
    return () => (t += 100);
  };

  it.each([
    ['sliced, a budget never spent', READ_SLICE + 5, sliced, () => 0],
    ['sliced, every piece past the budget', READ_SLICE + 5, sliced, spent()],
    ['streamed in reads of 1,001 bytes', 2 * READ_SLICE + 1, (b: Uint8Array<ArrayBuffer>) => streamed(b, 1001), spent()],
    ['streamed in reads larger than a slice', 2 * READ_SLICE + 2, (b: Uint8Array<ArrayBuffer>) => streamed(b, READ_SLICE + 7), () => 0],
    ['streamed, exactly one slice', READ_SLICE, (b: Uint8Array<ArrayBuffer>) => streamed(b, 65_536), () => 0],
    ['streamed, empty', 0, (b: Uint8Array<ArrayBuffer>) => streamed(b, 1001), () => 0],
  ])('encodes a file %s like Node’s Buffer', async (_, size, file, clock) => {
    const b = bytes(size);
    const text = await encodeFile(file(b), clock);
    expect(text.length).toBe(Buffer.from(b).toString('base64url').length);
    // what the bridge writes, and what anything else stringifying the call gets
    expect(text[TEXT_PARTS].join('')).toBe(Buffer.from(b).toString('base64url'));
    expect(JSON.stringify({ b: text })).toBe(JSON.stringify({ b: Buffer.from(b).toString('base64url') }));
  }, 30_000);
});

describe('file limits', () => {
  const f = (name: string, mb: number) => ({ name, size: mb * MB });
  const host100 = fileLimits(100, null);

  it('accepts two files of 60 MB and refuses a third that passes the 200 MB total', () => {
    const r = checkBatch([f('a', 60), f('b', 60), f('c', 90), f('d', 10)], { count: 0, bytes: 0 }, host100);
    expect(r.accepted.map((x) => x.name)).toEqual(['a', 'b', 'd']);
    expect(r.refusal).toEqual({ key: 'chat.attach.refused_total', max: 200 });
  });

  it('counts what is already held or being read', () => {
    const r = checkBatch([f('late', 30)], { count: 3, bytes: 180 * MB }, host100);
    expect(r.accepted).toEqual([]);
    expect(r.refusal?.key).toBe('chat.attach.refused_total');
  });

  it('refuses an 11th file', () => {
    const r = checkBatch([f('x', 1), f('y', 1)], { count: MAX_FILES - 1, bytes: 0 }, host100);
    expect(r.accepted.map((x) => x.name)).toEqual(['x']);
    expect(r.refusal).toEqual({ key: 'chat.attach.refused_count', max: 10 });
  });

  it.each([
    { name: 'over the host limit', hostMb: 100, guildMb: null, size: 100 * MB + 1, want: { key: 'chat.attach.refused_size', name: 'big', max: 100 } },
    { name: 'at the host limit', hostMb: 100, guildMb: null, size: 100 * MB, want: null },
    { name: 'over a lower guild limit', hostMb: 100, guildMb: 8, size: 9 * MB, want: { key: 'chat.attach.refused_size_guild', name: 'big', max: 8 } },
    { name: 'a guild limit above the host’s does not apply', hostMb: 50, guildMb: 80, size: 60 * MB, want: { key: 'chat.attach.refused_size', name: 'big', max: 50 } },
  ])('$name', ({ hostMb, guildMb, size, want }) => {
    expect(checkBatch([{ name: 'big', size }], { count: 0, bytes: 0 }, fileLimits(hostMb, guildMb)).refusal).toEqual(want);
  });

  it('keeps only the first refusal', () => {
    const r = checkBatch([f('huge', 500), f('a', 150), f('b', 150)], { count: 0, bytes: 0 }, host100);
    expect(r.refusal).toEqual({ key: 'chat.attach.refused_size', name: 'huge', max: 100 });
  });
});

describe('character counter', () => {
  it.each([
    { text: 'x'.repeat(3599), limit: 4000, want: { show: false, over: false, count: 3599 } },
    { text: 'x'.repeat(3600), limit: 4000, want: { show: true, over: false, count: 3600 } },
    { text: 'x'.repeat(4000), limit: 4000, want: { show: true, over: false, count: 4000 } },
    { text: 'x'.repeat(4001), limit: 4000, want: { show: true, over: true, count: 4001 } },
    // code points, not UTF-16 units
    { text: '😀'.repeat(10), limit: 10, want: { show: true, over: false, count: 10 } },
    { text: '😀'.repeat(11), limit: 10, want: { show: true, over: true, count: 11 } },
    { text: 'x'.repeat(8), limit: 9, want: { show: true, over: false, count: 8 } },
  ])('$text.length units against $limit', ({ text, limit, want }) => {
    expect(counter(text, text, limit)).toEqual(want);
  });
});

describe('nonce', () => {
  it('is 24 lower-case hex digits from 12 random bytes', () => {
    expect(makeNonce()).toMatch(/^[0-9a-f]{24}$/);
    expect(makeNonce((b) => b.fill(0xab))).toBe('ab'.repeat(12));
    expect(makeNonce((b) => b.fill(0x01))).toBe('01'.repeat(12));
  });
});
