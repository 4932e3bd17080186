// The bare page: the client alone, joining with a token from the query,
// publishing the fake microphone, and (when asked) subscribing to every
// microphone and noting when each one's first audio played. It can also
// publish the fake camera in three layers and a drawn screen share (with a
// tone as its sound), and watch others' video on plain elements.
import { Room, RoomEvent, Track, VideoPreset, VideoQuality, createLocalAudioTrack, createLocalVideoTrack, LocalAudioTrack, LocalVideoTrack } from './livekit-client.mjs';

const q = new URLSearchParams(location.search);
const bot = (window.bot = { state: 'joining', heard: {}, error: null, room: null });

// The camera preset the pages publish at 720p30: the top layer and two below.
export const CAMERA = {
  capture: { width: 1280, height: 720, frameRate: 30 },
  top: { maxBitrate: 1_700_000, maxFramerate: 30 },
  layers: [new VideoPreset(320, 180, 160_000, 20), new VideoPreset(640, 360, 450_000, 20)],
};

async function run() {
  const room = new Room({ adaptiveStream: q.get('adaptive') !== '0', dynacast: true });
  bot.room = room;
  if (q.get('subscribe') === '1') {
    room.on(RoomEvent.TrackPublished, (pub) => {
      if (pub.kind === Track.Kind.Audio) pub.setSubscribed(true);
    });
    room.on(RoomEvent.ParticipantConnected, (p) => {
      for (const pub of p.audioTrackPublications.values()) pub.setSubscribed(true);
    });
  }
  room.on(RoomEvent.TrackSubscribed, (track, _pub, p) => {
    if (track.kind !== Track.Kind.Audio) return;
    const el = track.attach();
    document.body.append(el);
    watchLevel(track, p.identity);
  });
  bot.startedAt = performance.now();
  await room.connect(q.get('url'), q.get('token'), { autoSubscribe: false, rtcConfig: { iceServers: [] } });
  bot.connectedAt = performance.now();
  if (q.get('subscribe') === '1') {
    for (const p of room.remoteParticipants.values()) for (const pub of p.audioTrackPublications.values()) pub.setSubscribed(true);
  }
  if (q.get('publish') !== '0') {
    const mic = await createLocalAudioTrack({ echoCancellation: false, noiseSuppression: false, autoGainControl: false });
    await room.localParticipant.publishTrack(mic, { source: Track.Source.Microphone });
    bot.mic = mic;
  }
  if (q.get('camera') === '1') await bot.camera(true);
  if (q.get('screen')) await bot.screen(true, parseScreen(q.get('screen')));
  bot.state = 'ready';
}

// "1920x1080@30" (with "+audio" for the share's sound)
function parseScreen(text) {
  const m = /^(\d+)x(\d+)@(\d+)(\+audio)?$/.exec(text);
  if (!m) throw new Error(`bad screen ${text}`);
  return { width: Number(m[1]), height: Number(m[2]), fps: Number(m[3]), audio: !!m[4] };
}

// The first moment the received level of `identity` rises above silence.
function watchLevel(track, identity) {
  const tick = async () => {
    if (bot.heard[identity]) return;
    const report = await track.getRTCStatsReport();
    let level = 0;
    report?.forEach((s) => {
      if (s.type === 'inbound-rtp' && typeof s.audioLevel === 'number') level = Math.max(level, s.audioLevel);
    });
    if (level > 0.001) bot.heard[identity] = performance.now();
    else setTimeout(tick, 20);
  };
  tick();
}

// Speaking in turn: the microphone muted or unmuted.
bot.setMic = async (on) => {
  if (!bot.mic) return;
  if (on) await bot.mic.unmute();
  else await bot.mic.mute();
};

// The fake camera published in the layers of the pages' 720p30 preset. It
// keeps its sizes on a loaded machine (the frame rate gives instead), so a
// layer is known by its size. A benchmark asks the pages' own degradation
// preference (`maintain-framerate`) to publish exactly what they do.
bot.camera = async (on, { degradationPreference = 'maintain-resolution' } = {}) => {
  const lp = bot.room.localParticipant;
  if (!on) {
    if (bot.cam) await lp.unpublishTrack(bot.cam, true);
    bot.cam = null;
    return;
  }
  if (bot.cam) return;
  const track = await createLocalVideoTrack({ resolution: CAMERA.capture });
  await lp.publishTrack(track, { source: Track.Source.Camera, simulcast: true, videoCodec: 'vp8', videoEncoding: CAMERA.top, videoSimulcastLayers: CAMERA.layers, degradationPreference });
  bot.cam = track;
};

// A screen share drawn on a canvas (moving bars and a counter, so every
// frame differs), one layer, with a 440 Hz tone as its sound when asked.
bot.screen = async (on, { width = 1920, height = 1080, fps = 30, audio = false, maxBitrate = 2_500_000 } = {}) => {
  const lp = bot.room.localParticipant;
  if (!on) {
    for (const t of bot.share ?? []) await lp.unpublishTrack(t, true);
    clearInterval(bot.drawing);
    bot.share = null;
    return;
  }
  if (bot.share) return;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  let n = 0;
  const draw = () => {
    n += 1;
    g.fillStyle = `hsl(${(n * 3) % 360} 60% 40%)`;
    g.fillRect(0, 0, width, height);
    g.fillStyle = '#fff';
    for (let i = 0; i < 12; i++) g.fillRect(((n * 7 + i * 97) % width), (i * height) / 12, width / 24, height / 14);
    g.font = `${Math.max(12, Math.floor(height / 10))}px sans-serif`;
    g.fillText(String(n), width / 3, height / 2);
  };
  draw();
  bot.drawing = setInterval(draw, 1000 / fps);
  const [videoTrack] = canvas.captureStream(fps).getVideoTracks();
  videoTrack.contentHint = 'detail';
  const video = new LocalVideoTrack(videoTrack, undefined, true);
  await lp.publishTrack(video, { source: Track.Source.ScreenShare, simulcast: false, videoCodec: 'vp8', screenShareEncoding: { maxBitrate, maxFramerate: fps }, degradationPreference: 'maintain-resolution' });
  bot.share = [video];
  if (audio) {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.frequency.value = 440;
    const dest = ctx.createMediaStreamDestination();
    osc.connect(dest);
    osc.start();
    await ctx.resume();
    const sound = new LocalAudioTrack(dest.stream.getAudioTracks()[0], undefined, true);
    await lp.publishTrack(sound, { source: Track.Source.ScreenShareAudio });
    bot.share.push(sound);
  }
};

// A button that, clicked (capture wants a user's gesture), shares the
// screen as the browser captures it, with the given encoding, one layer.
bot.shareButton = ({ width = 1920, height = 1080, fps = 60, maxBitrate, audio = false } = {}) => {
  const b = document.createElement('button');
  b.id = 'share';
  b.textContent = 'share';
  b.onclick = async () => {
    try {
      bot.shareClickedAt = performance.now();
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width: { max: width }, height: { max: height }, frameRate: { ideal: fps, max: fps } }, audio });
      const [v] = stream.getVideoTracks();
      v.contentHint = 'detail';
      const lp = bot.room.localParticipant;
      const video = new LocalVideoTrack(v, undefined, true);
      await lp.publishTrack(video, { source: Track.Source.ScreenShare, simulcast: false, videoCodec: 'vp8', screenShareEncoding: { maxBitrate, maxFramerate: fps }, degradationPreference: 'maintain-resolution' });
      bot.share = [video];
      const [a] = stream.getAudioTracks();
      if (a) {
        const sound = new LocalAudioTrack(a, undefined, true);
        await lp.publishTrack(sound, { source: Track.Source.ScreenShareAudio });
        bot.share.push(sound);
      }
      bot.sharedAt = performance.now();
    } catch (e) {
      bot.error = String(e?.message ?? e);
    }
  };
  document.body.append(b);
};

const videoPub = (identity, source) => {
  const p = [...bot.room.remoteParticipants.values()].find((x) => x.identity === identity);
  return p && [...p.videoTrackPublications.values()].find((x) => x.source === source);
};

// Watches `identity`'s `source` on a plain video element of the given size
// (adaptive streams size the request from it); `quality` asks for a layer.
bot.watch = async (identity, source = Track.Source.Camera, { quality, width = 640, height = 360, timeout = 15_000 } = {}) => {
  const end = performance.now() + timeout;
  let pub = videoPub(identity, source);
  while (!pub && performance.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    pub = videoPub(identity, source);
  }
  if (!pub) throw new Error(`no ${source} from ${identity}`);
  pub.setSubscribed(true);
  while (!pub.track && performance.now() < end) await new Promise((r) => setTimeout(r, 50));
  if (!pub.track) throw new Error(`${source} from ${identity} not subscribed`);
  let el = document.querySelector(`video[data-key="${identity}:${source}"]`);
  if (!el) {
    el = document.createElement('video');
    el.dataset.key = `${identity}:${source}`;
    el.muted = true;
    el.autoplay = true;
    el.playsInline = true;
    document.body.append(el);
    pub.track.attach(el);
  }
  el.style.width = `${width}px`;
  el.style.height = `${height}px`;
  if (quality !== undefined) pub.setVideoQuality(VideoQuality[quality.toUpperCase()]);
  return true;
};

bot.unwatch = async (identity, source = Track.Source.Camera) => {
  const pub = videoPub(identity, source);
  document.querySelector(`video[data-key="${identity}:${source}"]`)?.remove();
  pub?.setSubscribed(false);
};

// What each watched video delivered: the decoder's counts and the size of
// the last frame.
bot.videoStats = async () => {
  const out = {};
  for (const p of bot.room?.remoteParticipants.values() ?? []) {
    for (const pub of p.videoTrackPublications.values()) {
      if (!pub.track) continue;
      const report = await pub.track.getRTCStatsReport();
      report?.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        out[`${p.identity}:${pub.source}`] = {
          frameWidth: s.frameWidth ?? 0,
          frameHeight: s.frameHeight ?? 0,
          framesDecoded: s.framesDecoded ?? 0,
          keyFramesDecoded: s.keyFramesDecoded ?? 0,
          framesDropped: s.framesDropped ?? 0,
          freezeCount: s.freezeCount ?? 0,
          pliCount: s.pliCount ?? 0,
          bytesReceived: s.bytesReceived ?? 0,
          packetsLost: s.packetsLost ?? 0,
        };
      });
    }
  }
  return out;
};

// The encodings of this bot's own video senders as the browser holds them.
bot.senders = () => {
  const out = {};
  for (const pub of bot.room.localParticipant.videoTrackPublications.values()) {
    const sender = pub.track?.sender;
    if (sender) out[pub.source] = sender.getParameters().encodings.map((e) => ({ rid: e.rid ?? null, active: e.active, maxBitrate: e.maxBitrate, maxFramerate: e.maxFramerate, scaleResolutionDownBy: e.scaleResolutionDownBy }));
  }
  return out;
};

// What this bot's video senders put out, per layer, and the bandwidth the
// browser estimates it has.
bot.sendStats = async () => {
  const out = { availableOutgoingBitrate: null };
  for (const pub of bot.room.localParticipant.videoTrackPublications.values()) {
    const report = await pub.track?.sender?.getStats();
    const layers = (out[pub.source] = {});
    report?.forEach((s) => {
      if (s.type === 'outbound-rtp') layers[s.rid ?? '-'] = { frameWidth: s.frameWidth ?? 0, frameHeight: s.frameHeight ?? 0, framesPerSecond: s.framesPerSecond ?? 0, bytesSent: s.bytesSent, targetBitrate: s.targetBitrate ?? null, qualityLimitationReason: s.qualityLimitationReason, active: s.active };
      if (s.type === 'candidate-pair' && s.nominated && typeof s.availableOutgoingBitrate === 'number') out.availableOutgoingBitrate = s.availableOutgoingBitrate;
      if (s.type === 'remote-inbound-rtp') (out.remote ??= []).push({ fractionLost: s.fractionLost, packetsLost: s.packetsLost, rtt: s.roundTripTime });
    });
  }
  return out;
};

// What each subscribed microphone has delivered so far.
bot.received = async () => {
  const out = {};
  for (const p of bot.room?.remoteParticipants.values() ?? []) {
    for (const pub of p.audioTrackPublications.values()) {
      if (!pub.track) continue;
      const report = await pub.track.getRTCStatsReport();
      report?.forEach((s) => {
        if (s.type === 'inbound-rtp') out[p.identity] = { packets: s.packetsReceived, level: s.audioLevel ?? 0 };
      });
    }
  }
  return out;
};

// The sound received from `identity`, as it plays: the RMS level (dBFS,
// null for digital silence) of every 20 ms of decoded samples, stamped
// with the wall clock so a test can line it up with what it did.
const STEP = 960;
bot.trace = {};
bot.listen = async (identity, timeout = 15_000) => {
  if (bot.trace[identity]) return true;
  const end = performance.now() + timeout;
  let track = null;
  while (!track && performance.now() < end) {
    const p = [...bot.room.remoteParticipants.values()].find((x) => x.identity === identity);
    track = p && [...p.audioTrackPublications.values()].find((x) => x.source === Track.Source.Microphone && x.track)?.track;
    if (!track) await new Promise((r) => setTimeout(r, 50));
  }
  if (!track) throw new Error(`no microphone from ${identity}`);
  const steps = (bot.trace[identity] = []);
  const ctx = new AudioContext({ sampleRate: 48_000 });
  await ctx.resume();
  const tap = ctx.createScriptProcessor(1024, 1, 1);
  let sum = 0;
  let n = 0;
  tap.onaudioprocess = (e) => {
    const x = e.inputBuffer.getChannelData(0);
    for (let i = 0; i < x.length; i++) {
      sum += x[i] * x[i];
      if (++n === STEP) {
        const rms = Math.sqrt(sum / STEP);
        steps.push({ at: Date.now(), db: rms > 0 ? 20 * Math.log10(rms) : null });
        sum = 0;
        n = 0;
      }
    }
  };
  ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack])).connect(tap);
  tap.connect(ctx.destination);
  bot.listening = { ctx, tap };
  return true;
};
bot.levels = (identity, since = 0) => (bot.trace[identity] ?? []).filter((s) => s.at >= since);

bot.leave = async () => {
  await bot.room?.disconnect();
  bot.state = 'left';
};

run().catch((e) => {
  bot.state = 'failed';
  bot.error = String(e?.message ?? e);
  console.error('bot failed', bot.error);
});
