// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { chooseShareCodec, probeVerdict, type EncodingVerdict, type ProbeSample } from './codec';
import {
  classifyVideoError,
  DEFAULT_VIDEO_PREFS,
  heavyMbps,
  layerForChoice,
  layerOnReapply,
  orderTiles,
  readVideoPrefs,
  reportedFloor,
  restoresAcrossReconnect,
  retryWithDefault,
  SCREEN_PRESETS,
  screenPlan,
  splitterKey,
  stageHeight,
  stageLayout,
  tileKey,
  viewFloor,
  wantSubscribed,
  watchRequestStands,
  type ReceiveQuality,
  type ScreenPresetName,
  type TileView,
  type VideoErrorCode,
} from './model';

describe('video prefs', () => {
  const cases: [string, string | null, Partial<typeof DEFAULT_VIDEO_PREFS>][] = [
    ['nothing stored', null, {}],
    ['not JSON', '{oops', {}],
    ['a list', '[1,2]', {}],
    ['all valid', '{"cameraDevice":"cam-2","cameraPreset":"1080p30","screenPreset":"source","shareSound":false}', { cameraDevice: 'cam-2', cameraPreset: '1080p30', screenPreset: 'source', shareSound: false }],
    ['unknown presets', '{"cameraPreset":"4k","screenPreset":"1080p120"}', {}],
    ['wrong types', '{"cameraDevice":7,"shareSound":"yes","cameraPreset":720}', {}],
    ['one bad value keeps the good ones', '{"screenPreset":"720p30","shareSound":0}', { screenPreset: '720p30' }],
  ];
  it.each(cases)('%s', (_n, raw, want) => {
    expect(readVideoPrefs(raw)).toEqual({ ...DEFAULT_VIDEO_PREFS, ...want });
  });
});

describe('screen presets and the publish plan', () => {
  it('a preset box is 32/9 of its height wide, even', () => {
    expect(SCREEN_PRESETS['720p30'].box).toEqual({ width: 2560, height: 720 });
    expect(SCREEN_PRESETS['1440p60'].box).toEqual({ width: 5120, height: 1440 });
    expect(SCREEN_PRESETS.source.box).toEqual({ width: 7680, height: 4320 });
  });

  const cases: { name: string; captured: { width: number; height: number; fps?: number }; preset: ScreenPresetName; want: { width: number; height: number; fps: number; maxBitrate: number; startBitrate: number; heavy: boolean } }[] = [
    { name: '2560 × 1440 at 1080p60', captured: { width: 2560, height: 1440, fps: 60 }, preset: '1080p60', want: { width: 1920, height: 1080, fps: 60, maxBitrate: 6_727_000, startBitrate: 2_500_000, heavy: false } },
    { name: '3840 × 2160 at source, 60 fps: the cap and the heavy notice', captured: { width: 3840, height: 2160, fps: 60 }, preset: 'source', want: { width: 3840, height: 2160, fps: 60, maxBitrate: 16_000_000, startBitrate: 2_500_000, heavy: true } },
    { name: 'a 160 × 90 window at 15 fps: the floor', captured: { width: 160, height: 90, fps: 15 }, preset: '1080p60', want: { width: 160, height: 90, fps: 15, maxBitrate: 150_000, startBitrate: 150_000, heavy: false } },
    { name: 'odd sizes made even', captured: { width: 1001, height: 667, fps: 30 }, preset: '1080p30', want: { width: 1000, height: 666, fps: 30, maxBitrate: 1_707_000, startBitrate: 1_707_000, heavy: false } },
    { name: 'a small capture is never enlarged', captured: { width: 800, height: 600, fps: 30 }, preset: '1440p60', want: { width: 800, height: 600, fps: 30, maxBitrate: 1_335_000, startBitrate: 1_335_000, heavy: false } },
    { name: 'a capture faster than the preset is held to it', captured: { width: 1920, height: 1080, fps: 60 }, preset: '1080p30', want: { width: 1920, height: 1080, fps: 30, maxBitrate: 4_000_000, startBitrate: 2_500_000, heavy: false } },
    { name: 'a tall window fits the height', captured: { width: 1080, height: 1920, fps: 30 }, preset: '720p30', want: { width: 404, height: 720, fps: 30, maxBitrate: 917_000, startBitrate: 917_000, heavy: false } },
    { name: 'no frame rate known: the preset’s', captured: { width: 1280, height: 720 }, preset: '720p30', want: { width: 1280, height: 720, fps: 30, maxBitrate: 2_177_000, startBitrate: 2_177_000, heavy: false } },
  ];
  it.each(cases)('$name', ({ captured, preset, want }) => {
    expect(screenPlan(captured, preset)).toEqual({ ...want, degradation: 'maintain-resolution' });
  });

  it('the heavy notice reads in Mbit/s with one decimal', () => {
    expect(heavyMbps(16_000_000)).toBe('16.0');
    expect(heavyMbps(12_345_000)).toBe('12.3');
  });
});

describe('video error classification', () => {
  const err = (name: string, message = 'x') => Object.assign(new Error(message), { name });
  const cases: [string, unknown, VideoErrorCode, VideoErrorCode][] = [
    ['NotAllowedError', err('NotAllowedError'), 'camera_denied', 'screen_cancelled'],
    ['SecurityError', err('SecurityError'), 'camera_denied', 'screen_cancelled'],
    ['PermissionDeniedError', err('PermissionDeniedError'), 'camera_denied', 'screen_cancelled'],
    ['NotFoundError', err('NotFoundError'), 'camera_missing', 'screen_failed'],
    ['OverconstrainedError', err('OverconstrainedError'), 'camera_missing', 'screen_failed'],
    ['DevicesNotFoundError', err('DevicesNotFoundError'), 'camera_missing', 'screen_failed'],
    ['NotReadableError', err('NotReadableError'), 'camera_busy', 'screen_failed'],
    ['TrackStartError', err('TrackStartError'), 'camera_busy', 'screen_failed'],
    ['AbortError', err('AbortError'), 'camera_busy', 'screen_failed'],
    ['InvalidStateError', err('InvalidStateError'), 'gesture_needed', 'gesture_needed'],
    ['DeviceUnsupportedError', err('DeviceUnsupportedError'), 'unsupported', 'unsupported'],
    ['NotSupportedError', err('NotSupportedError'), 'unsupported', 'unsupported'],
    ['a DOMException', new DOMException('no', 'NotAllowedError'), 'camera_denied', 'screen_cancelled'],
    ['insufficient permission', err('Error', 'insufficient permissions to publish'), 'not_allowed', 'not_allowed'],
    ['not allowed to publish, whatever the name', err('NotAllowedError', 'participant is not allowed to publish camera'), 'not_allowed', 'not_allowed'],
    ['permission denied to publish', err('Error', 'Permission denied to publish'), 'not_allowed', 'not_allowed'],
    ['anything else', err('TypeError', 'boom'), 'publish_failed', 'publish_failed'],
    ['not even an error', 42, 'publish_failed', 'publish_failed'],
  ];
  it.each(cases)('%s', (_n, e, camera, screen) => {
    expect(classifyVideoError(e, 'camera')).toBe(camera);
    expect(classifyVideoError(e, 'screen')).toBe(screen);
  });

  it('the default camera is tried again only for a device that is gone or cannot fit', () => {
    expect(['OverconstrainedError', 'NotFoundError', 'NotAllowedError', 'NotReadableError'].map((n) => retryWithDefault(err(n)))).toEqual([true, true, false, false]);
  });
});

describe('the screen share codec', () => {
  const probeCases: [string, ProbeSample, 'hardware' | 'software' | null][] = [
    ['VA-API after 4 frames', { framesEncoded: 4, encoderImplementation: 'VaapiVideoEncodeAccelerator' }, 'hardware'],
    ['an external encoder', { framesEncoded: 5, encoderImplementation: 'ExternalEncoder' }, 'hardware'],
    ['OpenH264', { framesEncoded: 4, encoderImplementation: 'OpenH264' }, 'software'],
    ['libvpx', { framesEncoded: 6, encoderImplementation: 'libvpx' }, 'software'],
    ['a name with hardware and software in it', { framesEncoded: 4, encoderImplementation: 'SimulcastEncoderAdapter (ExternalEncoder, OpenH264)' }, 'software'],
    ['a name before 4 frames: not yet', { framesEncoded: 3, encoderImplementation: 'VaapiVideoEncodeAccelerator' }, null],
    ['no name after 9 frames: not yet', { framesEncoded: 9 }, null],
    ['no name after 10 frames', { framesEncoded: 10 }, 'software'],
    ['power-efficient by its own word', { framesEncoded: 10, encoderImplementation: 'unknown', powerEfficientEncoder: true }, 'hardware'],
  ];
  it.each(probeCases)('probe: %s', (_n, s, want) => {
    expect(probeVerdict(s)).toBe(want);
  });

  const probe = (answer: boolean) => {
    const calls: number[] = [];
    return { calls, fn: () => (calls.push(1), Promise.resolve(answer)) };
  };
  const decisions: [string, boolean, EncodingVerdict | null, boolean, 'h264' | 'vp8', number][] = [
    ['power-efficient: H.264, no probe', true, { supported: true, powerEfficient: true }, false, 'h264', 0],
    ['supported only, the probe finds hardware', true, { supported: true, powerEfficient: false }, true, 'h264', 1],
    ['supported only, the probe finds software', true, { supported: true, powerEfficient: false }, false, 'vp8', 1],
    ['not supported: VP8, no probe', true, { supported: false, powerEfficient: false }, true, 'vp8', 0],
    ['no capabilities to ask: the probe decides', true, null, true, 'h264', 1],
    ['H.264 not offered: VP8', false, { supported: true, powerEfficient: true }, true, 'vp8', 0],
  ];
  it.each(decisions)('%s', async (_n, offered, capability, hw, want, probes) => {
    const p = probe(hw);
    expect(await chooseShareCodec({ h264Offered: offered, capability, probe: p.fn })).toBe(want);
    expect(p.calls.length).toBe(probes);
  });

  it('a probe that fails counts as software', async () => {
    expect(await chooseShareCodec({ h264Offered: true, capability: null, probe: () => Promise.reject(new Error('no peer connection')) })).toBe('vp8');
  });
});

describe('tiles and subscriptions', () => {
  it('remote shares, then remote cameras, by identity, then this user’s; muted ones are left out', () => {
    const tiles = [
      { identity: 'me', source: 'camera' as const, local: true },
      { identity: 'zoe', source: 'camera' as const, local: false },
      { identity: 'amy', source: 'camera' as const, local: false },
      { identity: 'me', source: 'screen_share' as const, local: true },
      { identity: 'bob', source: 'screen_share' as const, local: false },
      { identity: 'amy', source: 'screen_share' as const, local: false, muted: true },
    ];
    expect(orderTiles(tiles).map((t) => tileKey(t.identity, t.source))).toEqual(['bob:screen_share', 'amy:camera', 'zoe:camera', 'me:screen_share', 'me:camera']);
  });

  const subs: [string, 'camera' | 'screen_share', 'on' | 'off' | undefined, boolean, boolean, boolean][] = [
    ['a camera', 'camera', undefined, false, true, true],
    ['a camera while deafened', 'camera', undefined, true, false, false],
    ['a share with auto-watch off', 'screen_share', undefined, false, true, false],
    ['a share with auto-watch on', 'screen_share', undefined, true, true, true],
    ['a watched share', 'screen_share', 'on', false, true, true],
    ['a share stopped watching, auto-watch on', 'screen_share', 'off', true, true, false],
    ['a watched share while deafened', 'screen_share', 'on', true, false, false],
  ];
  it.each(subs)('%s', (_n, source, watch, auto, can, want) => {
    expect(wantSubscribed(source, watch, auto, can)).toBe(want);
  });

  it('a watch request stands for 60 s', () => {
    expect(watchRequestStands(1_000, 1_000 + 59_000)).toBe(true);
    expect(watchRequestStands(1_000, 1_000 + 60_000)).toBe(true);
    expect(watchRequestStands(1_000, 1_000 + 61_000)).toBe(false);
  });

  const restore: [string, number, number, boolean][] = [
    ['gone 1,999 ms before the reconnection, back at once', -1_999, 10, true],
    ['gone 2,001 ms before', -2_001, 10, false],
    ['gone during it, back 15,000 ms after', 100, 1_000 + 15_000, true],
    ['back 15,001 ms after', 100, 1_000 + 15_001, false],
  ];
  it.each(restore)('restore: %s', (_n, goneAt, backAt, want) => {
    // the reconnection starts at 0 and completes at 1,000
    expect(restoresAcrossReconnect(goneAt, backAt, 0, 1_000)).toBe(want);
  });
});

describe('receive layers and view floors', () => {
  it('each choice asks its layer; auto asks the top one', () => {
    expect((['auto', 'high', 'medium', 'low'] as ReceiveQuality[]).map(layerForChoice)).toEqual([2, 2, 1, 0]);
  });

  const reapply: [ReceiveQuality, number | undefined, number | null][] = [
    ['auto', undefined, null],
    ['auto', 2, null],
    ['auto', 0, 2],
    ['high', undefined, 2],
    ['high', 2, null],
    ['medium', 2, 1],
    ['low', 0, null],
    ['low', 1, 0],
  ];
  it.each(reapply)('on re-apply, %s after %s sends %s', (q, last, want) => {
    expect(layerOnReapply(q, last)).toBe(want);
  });

  const v = (over: Partial<TileView>): TileView => ({ source: 'screen_share', fullscreen: false, quality: 'auto', thumbnail: false, focused: false, width: 640, height: 360, dpr: 1, zoom: 1, ...over });
  const floors: [string, TileView, { width: number; height: number } | null][] = [
    ['a focused share: the most', v({ focused: true }), { width: 7680, height: 4320 }],
    ['full screen', v({ source: 'camera', fullscreen: true }), { width: 7680, height: 4320 }],
    ['quality high', v({ source: 'camera', quality: 'high' }), { width: 7680, height: 4320 }],
    ['a thumbnail: nothing', v({ thumbnail: true }), null],
    ['a share in the grid: its size over 0.9', v({}), { width: 712, height: 400 }],
    ['a share on a DPR 3 screen', v({ dpr: 3 }), { width: 2134, height: 1200 }],
    ['a share zoomed 2', v({ zoom: 2 }), { width: 1423, height: 800 }],
    ['a zoom under 1 counts as 1', v({ zoom: 0.5 }), { width: 712, height: 400 }],
    ['a 16K report is capped', v({ width: 15360, height: 8640 }), { width: 7680, height: 4320 }],
    ['a camera, not zoomed: nothing', v({ source: 'camera' }), null],
    ['a camera zoomed 2 at DPR 2', v({ source: 'camera', zoom: 2, dpr: 2 }), { width: 2560, height: 1440 }],
  ];
  it.each(floors)('%s', (_n, view, want) => {
    expect(viewFloor(view)).toEqual(want);
  });

  it('the floor told to the client is halved above DPR 2', () => {
    expect(reportedFloor({ width: 2134, height: 1200 }, 3)).toEqual({ width: 1067, height: 600 });
    expect(reportedFloor({ width: 1280, height: 720 }, 2)).toEqual({ width: 1280, height: 720 });
    expect(reportedFloor(null, 3)).toBeNull();
  });
});

describe('the stage', () => {
  const heights: [string, Parameters<typeof stageHeight>[0], { mode: string; height: number }][] = [
    ['hidden: a bar', { hidden: true, chatHidden: false, mainHeight: 900, splitPct: 45 }, { mode: 'bar', height: 40 }],
    ['the chat hidden: everything', { hidden: false, chatHidden: true, mainHeight: 900, splitPct: 45 }, { mode: 'full', height: 900 }],
    ['599 px: a strip', { hidden: false, chatHidden: false, mainHeight: 599, splitPct: 45 }, { mode: 'strip', height: 88 }],
    ['600 px with 160 px to spare: split', { hidden: false, chatHidden: false, mainHeight: 622, splitPct: 45 }, { mode: 'split', height: 160 }],
    ['600 px leaving 138 px: a strip', { hidden: false, chatHidden: false, mainHeight: 600, splitPct: 45 }, { mode: 'strip', height: 88 }],
    ['a measured chat leaving 40 px: the smallest strip', { hidden: false, chatHidden: false, mainHeight: 700, chatSpace: 348, splitPct: 45 }, { mode: 'strip', height: 48 }],
    ['45 % of 900', { hidden: false, chatHidden: false, mainHeight: 900, splitPct: 45 }, { mode: 'split', height: 405 }],
    ['80 % held to what the chat leaves', { hidden: false, chatHidden: false, mainHeight: 900, splitPct: 80 }, { mode: 'split', height: 438 }],
    ['a stored 5 % counts as 20 %, at least 160 px', { hidden: false, chatHidden: false, mainHeight: 700, splitPct: 5 }, { mode: 'split', height: 160 }],
  ];
  it.each(heights)('%s', (_n, input, want) => {
    expect(stageHeight(input)).toEqual(want);
  });

  const keys: [number, string, number | null][] = [
    [45, 'ArrowDown', 50],
    [45, 'ArrowUp', 40],
    [78, 'ArrowDown', 80],
    [22, 'ArrowUp', 20],
    [45, 'Home', 20],
    [45, 'End', 80],
    [45, 'Enter', null],
  ];
  it.each(keys)('splitter at %s%%, %s', (pct, key, want) => {
    expect(splitterKey(pct, key)).toBe(want);
  });

  it('layout: full screen, then the strip, then focus, else the grid', () => {
    expect(stageLayout('a:camera', true, 'b:camera')).toBe('fullscreen');
    expect(stageLayout(null, true, 'b:camera')).toBe('strip');
    expect(stageLayout(null, false, 'b:camera')).toBe('focus');
    expect(stageLayout(null, false, null)).toBe('grid');
  });
});
