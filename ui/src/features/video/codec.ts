// The screen share's codec: H.264 (constrained baseline) only when the
// browser offers it and a hardware encoder does the work, VP8 otherwise.
// Hardware is known from the media capabilities when they say the encoding
// is power-efficient; when they say only "supported", a short probe between
// two local peer connections asks the encoder itself, once per page.

export type ShareCodec = 'h264' | 'vp8';

export const H264_FMTP = 'profile-level-id=42e01f;packetization-mode=1';

export interface EncodingVerdict {
  supported: boolean;
  powerEfficient: boolean;
}

const HARDWARE = /media ?foundation|videotoolbox|vaapi|va-api|v4l2|d3d1[12]|nvenc|nvidia|\bamf\b|quick ?sync|\bmfx\b|external|hardware/i;
const SOFTWARE = /openh264|libvpx|libaom|x264|svt|software/i;

export interface ProbeSample {
  framesEncoded: number;
  encoderImplementation?: string | null;
  powerEfficientEncoder?: boolean | null;
}

// The probe's reading of one statistics sample: 'hardware', 'software', or
// null while it cannot tell yet (a name needs 4 frames; 10 frames decide
// without one).
export function probeVerdict(s: ProbeSample): 'hardware' | 'software' | null {
  const name = s.encoderImplementation ?? '';
  if (!((name && s.framesEncoded >= 4) || s.framesEncoded >= 10)) return null;
  if (s.powerEfficientEncoder === true) return 'hardware';
  return name && HARDWARE.test(name) && !SOFTWARE.test(name) ? 'hardware' : 'software';
}

export interface CodecInputs {
  h264Offered: boolean;
  // the media capabilities' answer, or null where they cannot be asked
  capability: EncodingVerdict | null;
  probe: () => Promise<boolean>;
}

export async function chooseShareCodec(i: CodecInputs): Promise<ShareCodec> {
  if (!i.h264Offered) return 'vp8';
  if (i.capability) {
    if (i.capability.powerEfficient) return 'h264';
    if (!i.capability.supported) return 'vp8';
  }
  return (await i.probe().catch(() => false)) ? 'h264' : 'vp8';
}

// The media capabilities for a WebRTC H.264 encoding of this size, asked
// with and without the L1T1 mode; power-efficient if either says so.
export async function encodingCapability(width: number, height: number, fps: number, bitrate: number): Promise<EncodingVerdict | null> {
  const mc = (globalThis.navigator as Navigator | undefined)?.mediaCapabilities;
  if (!mc || typeof mc.encodingInfo !== 'function') return null;
  const base = { contentType: `video/H264;${H264_FMTP}`, width, height, framerate: fps, bitrate };
  const ask = (video: Record<string, unknown>) => mc.encodingInfo({ type: 'webrtc', video } as unknown as MediaEncodingConfiguration).catch(() => null);
  const answers = (await Promise.all([ask(base), ask({ ...base, scalabilityMode: 'L1T1' })])).filter((a): a is MediaCapabilitiesEncodingInfo => a !== null);
  if (!answers.length) return null;
  return { supported: answers.some((a) => a.supported), powerEfficient: answers.some((a) => a.supported && a.powerEfficient) };
}

const PROBE_POLL_MS = 150;
const PROBE_MAX_MS = 2500;

let probed: Promise<boolean> | null = null;
let lastSample: ProbeSample | null = null;

// What the probe's last statistics sample said, for the diagnostics of a test run.
export const probeSample = (): ProbeSample | null => lastSample;

// Encodes a synthetic 1920 × 1080 canvas at 15 fps with H.264 from one
// local peer connection to another and reads the encoder's statistics.
export function probeHardwareH264(): Promise<boolean> {
  probed ??= runProbe().catch(() => false);
  return probed;
}

async function runProbe(): Promise<boolean> {
  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  const g = canvas.getContext('2d');
  const stream = canvas.captureStream(15);
  let n = 0;
  const draw = setInterval(() => {
    if (!g) return;
    g.fillStyle = `hsl(${(n += 7) % 360} 60% 50%)`;
    g.fillRect(0, 0, 1920, 1080);
    g.fillStyle = '#fff';
    g.fillRect((n * 13) % 1800, (n * 7) % 1000, 120, 80);
  }, 1000 / 15);
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  try {
    a.onicecandidate = (e) => void (e.candidate && b.addIceCandidate(e.candidate).catch(() => {}));
    b.onicecandidate = (e) => void (e.candidate && a.addIceCandidate(e.candidate).catch(() => {}));
    const track = stream.getVideoTracks()[0];
    if (!track) return false;
    const tr = a.addTransceiver(track, { direction: 'sendonly' });
    const h264 = RTCRtpSender.getCapabilities('video')?.codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264' && (c.sdpFmtpLine ?? '').includes('42e01f')) ?? [];
    if (!h264.length) return false;
    tr.setCodecPreferences(h264);
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription!);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription!);
    const end = performance.now() + PROBE_MAX_MS;
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, PROBE_POLL_MS));
      const report = await tr.sender.getStats();
      let sample: ProbeSample | null = null;
      report.forEach((s: Record<string, unknown>) => {
        if (s.type === 'outbound-rtp') sample = { framesEncoded: Number(s.framesEncoded ?? 0), encoderImplementation: (s.encoderImplementation as string | undefined) ?? null, powerEfficientEncoder: (s.powerEfficientEncoder as boolean | undefined) ?? null };
      });
      if (sample) lastSample = sample;
      const v = sample ? probeVerdict(sample) : null;
      if (v) return v === 'hardware';
    }
    return false;
  } finally {
    clearInterval(draw);
    for (const t of stream.getTracks()) t.stop();
    a.close();
    b.close();
  }
}

// Whether the browser can send H.264 constrained baseline in packetization mode 1.
export function h264Offered(): boolean {
  const codecs = globalThis.RTCRtpSender?.getCapabilities?.('video')?.codecs ?? [];
  return codecs.some((c) => c.mimeType.toLowerCase() === 'video/h264' && (c.sdpFmtpLine ?? '').includes('42e01f') && (c.sdpFmtpLine ?? '').includes('packetization-mode=1'));
}

// The share's codec for its plan: the media capabilities first, the probe
// when they cannot tell.
export async function shareCodecFor(plan: { width: number; height: number; fps: number; maxBitrate: number }): Promise<ShareCodec> {
  const offered = h264Offered();
  return chooseShareCodec({ h264Offered: offered, capability: offered ? await encodingCapability(plan.width, plan.height, plan.fps, plan.maxBitrate) : null, probe: probeHardwareH264 });
}

// Starts the probe ahead of a share when the media capabilities will not
// decide for the preset's nominal size (16:9 at its height, its rate, the
// reference 4 Mbit/s); the share's own decision then finds it done or under
// way.
export async function warmShareCodec(height: number, fps: number): Promise<void> {
  if (!h264Offered()) return;
  const width = 2 * Math.round((height * 16) / 9 / 2);
  const c = await encodingCapability(width, height, fps, 4_000_000);
  if (c && (c.powerEfficient || !c.supported)) return;
  void probeHardwareH264();
}
