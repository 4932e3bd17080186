// The bare page: the client alone, joining with a token from the query,
// publishing the fake microphone, and (when asked) subscribing to every
// microphone and noting when each one's first audio played.
import { Room, RoomEvent, Track, createLocalAudioTrack } from './livekit-client.mjs';

const q = new URLSearchParams(location.search);
const bot = (window.bot = { state: 'joining', heard: {}, error: null, room: null });

async function run() {
  const room = new Room({ adaptiveStream: true, dynacast: true });
  bot.room = room;
  if (q.get('subscribe') === '1') {
    room.on(RoomEvent.TrackPublished, (pub) => {
      if (pub.kind === Track.Kind.Audio) pub.setSubscribed(true);
    });
    room.on(RoomEvent.ParticipantConnected, (p) => {
      for (const pub of p.audioTrackPublications.values()) pub.setSubscribed(true);
    });
    room.on(RoomEvent.TrackSubscribed, (track, _pub, p) => {
      const el = track.attach();
      document.body.append(el);
      watchLevel(track, p.identity);
    });
  }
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
  bot.state = 'ready';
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

bot.leave = async () => {
  await bot.room?.disconnect();
  bot.state = 'left';
};

run().catch((e) => {
  bot.state = 'failed';
  bot.error = String(e?.message ?? e);
  console.error('bot failed', bot.error);
});
