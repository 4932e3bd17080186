import { describe, expect, it } from 'vitest';
import { attachmentKind, displaySize, sizeText } from './attachments';
import { capDrafts, MAX_DRAFTS } from './compose';
import { clampPan, clampZoom } from './ImageViewer';

describe('attachment kinds', () => {
  it.each([
    ['image/png', 'a.bin', 'image'],
    ['IMAGE/WEBP', 'a', 'image'],
    ['image/svg+xml', 'a.svg', 'file'],
    ['video/x-matroska', 'a.bin', 'video'],
    ['application/octet-stream', 'Report.PDF', 'pdf'],
    ['application/octet-stream', 'x.tar.gz', 'archive'],
    ['text/plain', 'main.rs', 'text'],
    ['application/octet-stream', 'song.opus', 'audio'],
    ['application/octet-stream', 'clip.mov', 'video'],
    ['application/octet-stream', 'noext', 'file'],
  ])('%s %s is %s', (mime, name, want) => {
    expect(attachmentKind(mime, name)).toBe(want);
  });
});

describe('sizes', () => {
  it.each([
    [0, 'en', '0 B'],
    [1023, 'en', '1,023 B'],
    [1024, 'en', '1.0 KB'],
    [1536, 'en', '1.5 KB'],
    [100 * 1024, 'en', '100 KB'],
    [5 * 1024 * 1024 + 300_000, 'en', '5.3 MB'],
    [3 * 1024 ** 3, 'en', '3.0 GB'],
    [1536, 'fr', '1,5 Ko'],
    [512, 'fr', '512 o'],
  ] as const)('%i bytes in %s', (n, lang, want) => {
    expect(sizeText(n, lang).replace(/\u202f|\u00a0/g, ' ')).toBe(want);
  });
});

describe('image box', () => {
  it.each([
    [{ w: 800, h: 600 }, { width: 400, height: 300 }],
    [{ w: 200, h: 100 }, { width: 200, height: 100 }],
    [{ w: 4000, h: 100 }, { width: 400, height: 10 }],
    [{ w: 100000, h: 1 }, { width: 400, height: 1 }],
    [{ w: 300, h: 900 }, { width: 100, height: 300 }],
  ])('%o fits %o', ({ w, h }, want) => {
    expect(displaySize(w, h)).toEqual(want);
  });
});

describe('viewer', () => {
  it('zooms between 1 and 3', () => {
    expect([0.5, 1, 2.25, 3, 4].map(clampZoom)).toEqual([1, 1, 2.25, 3, 3]);
  });

  it.each([
    { name: 'a smaller image does not move', image: { width: 400, height: 300 }, zoom: 1, pan: { x: 50, y: -50 }, want: { x: 0, y: 0 } },
    { name: 'a zoomed image pans up to its edges', image: { width: 400, height: 300 }, zoom: 2, pan: { x: 500, y: -500 }, want: { x: 100, y: -75 } },
    { name: 'inside the edges the pan stays', image: { width: 800, height: 600 }, zoom: 1, pan: { x: 10, y: 20 }, want: { x: 10, y: 20 } },
  ])('$name', ({ image, zoom, pan, want }) => {
    expect(clampPan(pan, image, { width: 600, height: 450 }, zoom)).toEqual(want);
  });
});

describe('draft caps', () => {
  const d = (at: number, len = 1) => ({ text: 'x'.repeat(len), at, replyTo: null, replyMention: true });

  it('keep the newest 200', () => {
    const drafts = Object.fromEntries(Array.from({ length: 205 }, (_, i) => [`k${i}`, d(i)]));
    const kept = capDrafts(drafts, 'k0');
    expect(Object.keys(kept)).toHaveLength(MAX_DRAFTS);
    // the one being written stays even when it is the oldest
    expect(kept.k0).toBeDefined();
    expect(kept.k1).toBeUndefined();
    expect(kept.k204).toBeDefined();
  });

  it('drop the oldest others past 1,000,000 characters', () => {
    const kept = capDrafts({ old: d(1, 400_000), mid: d(2, 400_000), now: d(3, 300_000) }, 'now');
    expect(Object.keys(kept).sort()).toEqual(['mid', 'now']);
  });
});
