// A small media room for the page tests: the part of the media server's
// signalling the pages' client speaks (websocket at <base>/rtc/v1 with a
// protobuf join request carrying the first offer, one peer connection per
// participant), audio forwarded from publishers to subscribers, video
// forwarded by simulcast layer (each subscriber gets the layer it asked
// for, switched at a key frame), and a control channel under /control/ to
// script faults and read what happened.
//
// Started as `node room.mjs`; prints one line, `{"port":N}`, once listening
// on 127.0.0.1. The signing secret comes from MEDIA_ROOM_SECRET (random when
// unset; tokens are minted through /control/token).
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';
import { WebSocketServer } from 'ws';
import { setTimeout as sleep } from 'node:timers/promises';
import { PictureLossIndication, RTCPeerConnection, RTCRtpReceiver, RTCRtpSender, RtcpPayloadSpecificFeedback, RtcpReceiverInfo, RtcpRrPacket, timestampSeconds, useAbsSendTime, useNACK, useOPUS, usePLI, useREMB, useRepairedRtpStreamId, useSdesMid, useSdesRTPStreamId, useTransportWideCC, useVP8 } from 'werift';
import {
  JoinRequest,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  DisconnectReason,
  MediaSectionsRequirement,
  MuteTrackRequest,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  ParticipantUpdate,
  Pong,
  ReconnectResponse,
  RequestResponse,
  RequestResponse_Reason,
  Room as RoomInfo,
  ServerInfo,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  TrackInfo,
  TrackPublishedResponse,
  TrackSource,
  TrackSubscribed,
  TrackType,
  TrackUnpublishedResponse,
  WrappedJoinRequest,
  WrappedJoinRequest_Compression,
} from '@livekit/protocol';
import { mintToken, TokenError, verifyToken } from './token.mjs';
import { Bots } from './bots.mjs';
import { LayerForwarder, isKeyFrameStart, layerFor } from './forward.mjs';
import { mendRollover } from './srtp.mjs';

mendRollover();

const here = path.dirname(fileURLToPath(import.meta.url));
const SECRET = process.env.MEDIA_ROOM_SECRET || randomBytes(32).toString('hex');
const KEY = process.env.MEDIA_ROOM_KEY || 'brindle-test';
const SERVER_VERSION = '1.9.0';

const rid = (prefix) => `${prefix}_${randomBytes(6).toString('hex')}`;
const now = () => Date.now();

const SOURCES = { camera: TrackSource.CAMERA, microphone: TrackSource.MICROPHONE, screen_share: TrackSource.SCREEN_SHARE, screen_share_audio: TrackSource.SCREEN_SHARE_AUDIO };
const sourceName = (s) => ({ [TrackSource.CAMERA]: 'camera', [TrackSource.MICROPHONE]: 'microphone', [TrackSource.SCREEN_SHARE]: 'screen_share', [TrackSource.SCREEN_SHARE_AUDIO]: 'screen_share_audio' })[s] ?? 'unknown';

// What the next joins meet: refused with a status, or left unanswered.
// `refusePublish`: sources whose next publication is refused.
const faults = { refuse: null, stall: false, refusePublish: [] };
// Tokens of sessions whose peer connection the room dropped: neither a
// resume nor a fresh join with them is let in, so only a new token comes back.
const spent = new Set();

const rooms = new Map(); // name -> { sid, name, participants: Map<sid, Participant> }
const bySid = new Map();

function roomNamed(name) {
  let r = rooms.get(name);
  if (!r) {
    r = { sid: rid('RM'), name, createdAt: now(), participants: new Map() };
    rooms.set(name, r);
  }
  return r;
}

function peerConnection() {
  const pc = new RTCPeerConnection({
    iceServers: [],
    codecs: {
      audio: [useOPUS()],
      video: [useVP8({ rtcpFeedback: [useNACK(), usePLI(), useREMB()] })],
    },
    headerExtensions: {
      audio: [useSdesMid(), useAbsSendTime()],
      video: [useSdesMid(), useSdesRTPStreamId(), useRepairedRtpStreamId(), useAbsSendTime(), useTransportWideCC()],
    },
    iceUseIpv6: false,
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceInterfaceAddresses: { udp4: '127.0.0.1' },
  });
  // The library routes a picture-loss request by its sender's SSRC first. A
  // browser that publishes on this connection names its own stream there (a
  // receiver here), so every request a subscriber sent went to that receiver
  // and none reached the sender it was about; its media SSRC names that one.
  const route = pc.router.routeRtcp;
  pc.router.routeRtcp = (packet) => {
    if (packet.type === RtcpPayloadSpecificFeedback.type && packet.feedback?.count === PictureLossIndication.count) {
      const to = pc.router.ssrcTable[packet.feedback.mediaSsrc];
      if (to instanceof RTCRtpSender) return to.handleRtcpPacket(packet);
    }
    return route(packet);
  };
  // The ICE layer falls back to a public STUN server when given none; no
  // packet leaves this machine, so there is no server at all.
  const sm = pc.secureManager;
  const create = sm.createTransport.bind(sm);
  sm.createTransport = (...a) => {
    const dtls = create(...a);
    dtls.iceTransport.connection.stunServer = undefined;
    return dtls;
  };
  return pc;
}

// Receiver reports say nothing was lost. On receiver reports alone (see
// forClient) a publisher's estimate falls with every loss it is told of,
// and on a loaded machine the room itself drops packets now and then (NACKs
// bring them back): its top layers would stop for want of a faster room,
// not of a slower page. The rest of each report is the library's own.
RTCRtpReceiver.prototype.runRtcp = async function runRtcp() {
  if (this.rtcpRunning || this.stopped) return;
  this.rtcpRunning = true;
  try {
    while (this.rtcpRunning) {
      await sleep(500 + Math.random() * 1000, undefined, { signal: this.rtcpCancel.signal });
      const reports = Object.entries(this.remoteStreams).map(([ssrc, stream]) => {
        let lsr = 0;
        let dlsr = 0;
        if (this.lastSRtimestamp[ssrc]) {
          lsr = this.lastSRtimestamp[ssrc];
          const delay = timestampSeconds() - this.receiveLastSRTimestamp[ssrc];
          if (delay > 0 && delay < 65536) dlsr = Math.floor(delay * 65536);
        }
        return new RtcpReceiverInfo({ ssrc: Number(ssrc), fractionLost: 0, packetsLost: 0, highestSequence: stream.max_seq, jitter: stream.jitter, lsr, dlsr });
      });
      await this.dtlsTransport.sendRtcp([new RtcpRrPacket({ ssrc: this.rtcpSsrc, reports })]).catch(() => {});
    }
  } catch {
    // cancelled with the receiver
  }
};

class Participant {
  constructor(room, claims) {
    this.sid = rid('PA');
    this.identity = claims.sub;
    this.name = claims.name ?? claims.sub;
    this.room = room;
    const v = claims.video ?? {};
    this.perm = {
      canPublish: v.canPublish !== false,
      canSubscribe: v.canSubscribe !== false,
      canPublishData: v.canPublishData !== false,
      canPublishSources: Array.isArray(v.canPublishSources) ? v.canPublishSources.map((s) => SOURCES[s]).filter((s) => s !== undefined) : [],
    };
    this.joinedAt = now();
    this.version = 1;
    this.tracks = new Map(); // sid -> track
    this.subs = new Map(); // track sid -> subscription
    this.settings = new Map(); // track sid -> the last track setting asked
    this.requests = [];
    this.ws = null;
    this.pc = null;
    this.chain = Promise.resolve();
    this.left = false;
  }

  note(kind, detail = {}) {
    this.requests.push({ at: now(), kind, ...detail });
  }

  info() {
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      state: this.left ? ParticipantInfo_State.DISCONNECTED : ParticipantInfo_State.ACTIVE,
      tracks: [...this.tracks.values()].filter((t) => t.published).map((t) => t.info),
      joinedAt: BigInt(Math.floor(this.joinedAt / 1000)),
      joinedAtMs: BigInt(this.joinedAt),
      version: this.version,
      permission: new ParticipantPermission(this.perm),
      isPublisher: this.tracks.size > 0,
    });
  }

  send(message) {
    if (!this.ws || this.ws.readyState !== 1) return;
    this.ws.send(new SignalResponse({ message }).toBinary());
  }

  changed() {
    this.version += 1;
    broadcast(this.room, this);
  }
}

// Every other participant (and this one, for its own permissions) learns
// the participant's new state.
function broadcast(room, who, { self = false } = {}) {
  const update = new ParticipantUpdate({ participants: [who.info()] });
  for (const p of room.participants.values()) if (p !== who || self) p.send({ case: 'update', value: update });
}

function parseJoin(url) {
  const raw = url.searchParams.get('join_request');
  if (!raw) return new JoinRequest();
  const wrapped = WrappedJoinRequest.fromBinary(Buffer.from(raw, 'base64url'));
  const bytes = wrapped.compression === WrappedJoinRequest_Compression.GZIP ? gunzipSync(wrapped.joinRequest) : wrapped.joinRequest;
  return JoinRequest.fromBinary(bytes);
}

function joinResponse(p) {
  const others = [...p.room.participants.values()].filter((o) => o !== p && !o.left).map((o) => o.info());
  return new JoinResponse({
    room: new RoomInfo({ sid: p.room.sid, name: p.room.name, emptyTimeout: 300, creationTime: BigInt(Math.floor(p.room.createdAt / 1000)), numParticipants: p.room.participants.size }),
    participant: p.info(),
    otherParticipants: others,
    serverVersion: SERVER_VERSION,
    serverInfo: new ServerInfo({ version: SERVER_VERSION, protocol: 16, nodeId: 'media-room' }),
    subscriberPrimary: false,
    pingTimeout: 15,
    pingInterval: 5,
  });
}

// --- negotiation (the client always offers; the room answers) -------------

function queue(p, job) {
  p.chain = p.chain.then(job).catch((e) => p.note('error', { message: String(e?.message ?? e) }));
  return p.chain;
}

function watchPc(p) {
  const pc = p.pc;
  pc.ontrack = ({ track, transceiver }) => {
    const mid = transceiver.mid;
    const remoteTrackId = transceiver.receiver.remoteTrackId;
    const t = [...p.tracks.values()].find((x) => x.cid === remoteTrackId || x.mid === mid);
    if (!t) return;
    t.mid = mid;
    t.transceiver = transceiver;
    if (t.kind === 'video') hookLayers(t, transceiver);
    else if (t.receiverTrack !== track) {
      t.receiverTrack = track;
      track.onReceiveRtp.subscribe(() => {
        t.packets += 1;
        if (t.firstRtpAt === null) t.firstRtpAt = now();
      });
    }
    for (const o of p.room.participants.values()) {
      const s = o.subs.get(t.sid);
      if (s?.transceiver) forward(o, s);
    }
  };
  pc.connectionStateChange.subscribe((state) => p.note('pc', { state }));
}

const RIDS = ['q', 'h', 'f'];

// Bytes seen over the last two whole seconds, as bit/s.
class Meter {
  constructor() {
    this.buckets = new Map();
  }
  add(bytes, at = now()) {
    const k = Math.floor(at / 1000);
    this.buckets.set(k, (this.buckets.get(k) ?? 0) + bytes);
    for (const key of this.buckets.keys()) if (key < k - 3) this.buckets.delete(key);
  }
  rate(at = now()) {
    const k = Math.floor(at / 1000);
    return (((this.buckets.get(k - 1) ?? 0) + (this.buckets.get(k - 2) ?? 0)) * 8) / 2;
  }
}

// One entry per layer the publisher sends (its rid's place in q, h, f; a
// single unnamed stream is layer 0), each packet handed to every forwarder
// of the track.
function hookLayers(t, transceiver) {
  for (const track of transceiver.receiver.tracks) {
    if (t.hooked.has(track)) continue;
    t.hooked.add(track);
    const index = track.rid ? RIDS.indexOf(track.rid) : 0;
    if (index < 0) continue;
    const layer = (t.rtp[index] ??= { rid: track.rid ?? null, ssrc: null, packets: 0, bytes: 0, keyFrames: 0, meter: new Meter() });
    track.onReceiveRtp.subscribe((packet) => {
      layer.ssrc = packet.header.ssrc;
      layer.lastAt = now();
      layer.packets += 1;
      layer.bytes += packet.payload.length;
      layer.meter.add(packet.payload.length);
      if (isKeyFrameStart(packet.payload)) layer.keyFrames += 1;
      t.packets += 1;
      if (t.firstRtpAt === null) t.firstRtpAt = now();
      for (const s of t.forwarders) s.fwd.push(index, packet);
    });
  }
}

// The layer a subscription gets: the one it asked for while the publisher
// sends it, else the nearest one below that arrives, else the nearest above
// (a publisher short of bandwidth stops its top layers).
function liveLayer(t, asked, at = now()) {
  if (asked < 0) return -1;
  const live = (i) => t.rtp[i] && at - (t.rtp[i].lastAt ?? 0) < 1000;
  if (live(asked)) return asked;
  for (let i = asked - 1; i >= 0; i--) if (live(i)) return i;
  for (let i = asked + 1; i < t.layers.length; i++) if (live(i)) return i;
  return asked;
}

const retarget = () => {
  for (const r of rooms.values()) for (const o of r.participants.values()) for (const t of o.tracks.values()) for (const s of t.forwarders) s.fwd.want(liveLayer(t, s.layer));
};
setInterval(retarget, 250).unref();

function requestKeyFrame(t, index) {
  const ssrc = t.rtp[index]?.ssrc;
  if (ssrc === null || ssrc === undefined || !t.transceiver) return;
  t.transceiver.receiver.sendRtcpPLI(ssrc).catch?.(() => {});
}

function forward(p, s) {
  if (s.track.kind === 'video') return forwardVideo(p, s);
  const src = s.track.receiverTrack;
  if (!src || !s.transceiver) return;
  if (s.forwarding === src) return;
  s.forwarding = src;
  s.transceiver.sender.replaceTrack(src).catch(() => {});
  const { unSubscribe } = src.onReceiveRtp.subscribe(() => {
    if (!s.wanted || s.transceiver === null) return;
    s.forwarded += 1;
    if (s.firstForwardAt === null) s.firstForwardAt = now();
  });
  s.unwatch = unSubscribe;
}

function forwardVideo(p, s) {
  if (!s.transceiver || !s.wanted) return;
  const sender = s.transceiver.sender;
  if (s.sender !== sender) {
    s.unwatch?.();
    s.sender = sender;
    s.unwatch = sender.onPictureLossIndication.subscribe(() => {
      s.pliFromSubscriber += 1;
      if (s.fwd.current >= 0) s.fwd.requestKeyFrame(s.fwd.current);
    }).unSubscribe;
  }
  s.track.forwarders.add(s);
  s.fwd.want(liveLayer(s.track, s.layer));
}

function release(s) {
  if (s.track.kind === 'video') {
    s.track.forwarders.delete(s);
    s.fwd.want(-1);
    s.unwatch?.();
    s.unwatch = null;
    s.sender = null;
    return;
  }
  s.unwatch?.();
  s.unwatch = null;
  if (s.transceiver) {
    s.transceiver.sender.disposeTrack?.();
    s.transceiver.sender.track = undefined;
  }
  s.forwarding = null;
}

async function answerOffer(p, sd) {
  if (!p.pc) {
    p.pc = peerConnection();
    watchPc(p);
  }
  const pc = p.pc;
  await pc.setRemoteDescription({ type: 'offer', sdp: sd.sdp });
  // a client unpublishes by no longer sending on the track's section: the
  // others are told it is gone
  for (const t of [...p.tracks.values()]) {
    const tr = t.mid === null ? null : pc.getTransceivers().find((x) => x.mid === t.mid);
    if (tr && tr.offerDirection !== 'recvonly' && tr.offerDirection !== 'sendrecv') {
      p.note('unpublished', { trackSid: t.sid, source: sourceName(t.info.source) });
      unpublish(p, t, { tell: false });
    }
  }
  // sections the client receives on: free ones take the wanted subscriptions
  const used = new Set([...p.subs.values()].filter((s) => s.transceiver && s.wanted).map((s) => s.transceiver));
  for (const s of p.subs.values()) {
    if (!s.wanted && s.transceiver) {
      release(s);
      s.transceiver.setDirection('inactive');
      s.transceiver = null;
      s.mid = null;
    }
  }
  const free = pc.getTransceivers().filter((tr) => tr.offerDirection === 'sendonly' && !used.has(tr) && !tr.receiver.track?.ssrc && !isPublishing(p, tr));
  const missing = { audio: 0, video: 0 };
  for (const s of p.subs.values()) {
    if (!s.wanted || s.transceiver) continue;
    const at = free.findIndex((tr) => tr.kind === s.track.kind);
    if (at < 0) {
      missing[s.track.kind] += 1;
      continue;
    }
    const [tr] = free.splice(at, 1);
    s.transceiver = tr;
    s.mid = tr.mid;
  }
  const midToTrackId = {};
  for (const s of p.subs.values()) {
    if (!s.transceiver) continue;
    s.transceiver.setDirection('sendonly');
    s.transceiver.sender.streamId = `${s.track.owner.sid}|${s.track.sid}`;
    s.transceiver.sender.trackId = s.track.sid;
    midToTrackId[s.mid] = s.track.sid;
    forward(p, s);
  }
  for (const tr of pc.getTransceivers()) {
    if (tr.offerDirection === 'sendonly' && !isPublishing(p, tr) && ![...p.subs.values()].some((s) => s.transceiver === tr)) tr.setDirection('inactive');
  }
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  // an inactive section stays the client's: never recycled for a new one
  for (const tr of pc.getTransceivers()) if (tr.currentDirection === 'inactive') tr.setCurrentDirection(undefined);
  const local = await answerSdp(p);
  p.send({ case: 'answer', value: new SessionDescription({ type: 'answer', sdp: forClient(local), id: sd.id, midToTrackId }) });
  for (const s of p.subs.values()) {
    if (s.transceiver && !s.told) {
      s.told = true;
      s.track.owner.send({ case: 'trackSubscribed', value: new TrackSubscribed({ trackSid: s.track.sid }) });
    }
  }
  if (missing.audio > 0 || missing.video > 0) p.send({ case: 'mediaSectionsRequirement', value: new MediaSectionsRequirement({ numAudios: missing.audio, numVideos: missing.video }) });
}

// Candidates are not trickled to the client: the answer carries them. An
// ICE restart keeps the same sockets but the peer connection does not list
// them again, so the last ones are given with the new credentials.
async function answerSdp(p, timeoutMs = p.candidates ? 250 : 2000) {
  const pc = p.pc;
  const end = now() + timeoutMs;
  for (;;) {
    const sdp = pc.localDescription?.sdp ?? '';
    const ufrag = /a=ice-ufrag:(\S+)/.exec(sdp)?.[1];
    const lines = sdp.split('\r\n');
    const mine = lines.filter((l) => l.startsWith('a=candidate:') && onLoopback(l) && l.includes(` ufrag ${ufrag}`));
    if (mine.length) {
      p.candidates = mine.map((l) => l.replace(/ ufrag \S+/, ''));
      return sdp;
    }
    if (now() > end) {
      if (!p.candidates) throw new Error('no local candidate gathered');
      return lines.flatMap((l) => (l.startsWith('a=ice-ufrag:') ? [l, ...p.candidates.map((c) => `${c} ufrag ${ufrag}`)] : l.startsWith('a=candidate:') || l === 'a=end-of-candidates' ? [] : [l])).join('\r\n');
    }
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The peer connection rejects (port 0) a section it neither sends nor
// receives on, and the browser would then stop that transceiver for good:
// the client is told the section is merely inactive, still in the bundle.
//
// Transport-wide congestion feedback is not offered back: with it the
// browser's estimate fell to its floor against this room (the peer
// connection library's reports do not hold it up) and a camera's top layers
// were never sent; on receiver reports alone it climbs about 8 % a second
// and every layer flows within some 15 s.
export function forClient(sdp) {
  const lines = sdp.split('\r\n');
  const mids = [];
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (/^a=rtcp-fb:\d+ transport-cc/.test(l) || l.includes('transport-wide-cc')) lines[i] = null;
    else if (l.startsWith('m=')) lines[i] = l.replace(/^(m=\w+) 0 /, '$1 9 ');
    else if (l.startsWith('a=candidate:') && !onLoopback(l)) lines[i] = null;
    else if (l.startsWith('a=mid:')) mids.push(l.slice(6));
  }
  return lines
    .filter((l) => l !== null)
    .map((l) => (l.startsWith('a=group:BUNDLE') ? `a=group:BUNDLE ${mids.join(' ')}` : l))
    .join('\r\n');
}

// Host candidates on the loopback only: nothing here talks to another address.
const onLoopback = (candidate) => / 127\.0\.0\.1 \d+ typ /.test(candidate);

function isPublishing(p, tr) {
  return [...p.tracks.values()].some((t) => t.mid === tr.mid);
}

// Asks the client for a new offer, adding sections when none is free.
function renegotiate(p) {
  if (p.left) return;
  const need = (kind) => {
    const free = p.pc ? p.pc.getTransceivers().filter((tr) => tr.kind === kind && tr.offerDirection === 'sendonly' && !isPublishing(p, tr) && ![...p.subs.values()].some((s) => s.transceiver === tr && s.wanted)).length : 0;
    const pending = [...p.subs.values()].filter((s) => s.wanted && !s.transceiver && s.track.kind === kind).length;
    return Math.max(0, pending - free);
  };
  p.send({ case: 'mediaSectionsRequirement', value: new MediaSectionsRequirement({ numAudios: need('audio'), numVideos: need('video') }) });
}

// --- subscriptions and rights --------------------------------------------

function setSubscribed(p, trackSid, on) {
  const t = findTrack(p.room, trackSid);
  let s = p.subs.get(trackSid);
  if (on) {
    if (!t || !p.perm.canSubscribe) return false;
    if (!s) {
      s = { track: t, transceiver: null, mid: null, wanted: true, forwarded: 0, firstForwardAt: null, forwarding: null, unwatch: null, told: false, since: now() };
      if (t.kind === 'video') startVideoSubscription(p, s);
      p.subs.set(trackSid, s);
    } else if (!s.wanted) {
      s.wanted = true;
      s.since = now();
    } else return true;
  } else {
    if (!s || !s.wanted) return true;
    s.wanted = false;
    release(s);
  }
  renegotiate(p);
  return true;
}

// What a video subscription starts with: the top layer, as the media server
// gives before any setting; a setting sent before the subscription applies.
function startVideoSubscription(p, s) {
  const t = s.track;
  s.asked = [];
  s.layer = t.layers.length - 1;
  s.sender = null;
  s.pliFromSubscriber = 0;
  s.dropNext = 0;
  s.fwd = new LayerForwarder({
    send: (packet) => {
      if (!s.wanted || !s.transceiver) return;
      // lost on the way: never sent, so no retransmission can mend it
      if (s.dropNext > 0) {
        s.dropNext -= 1;
        return;
      }
      s.forwarded += 1;
      if (s.firstForwardAt === null) s.firstForwardAt = now();
      s.transceiver.sender.sendRtp(packet).catch(() => {});
    },
    keyFrame: (layer) => requestKeyFrame(t, layer),
  });
  const early = p.settings.get(t.sid);
  if (early) applySetting(p, s, early);
}

// A subscriber's quality or size request: kept, and the layer it selects
// forwarded from the next key frame.
function applySetting(p, s, setting) {
  const layer = layerFor(s.track.layers, setting);
  s.asked.push({ ...setting, layer, at: now() });
  s.layer = layer;
  if (s.transceiver && s.wanted) s.fwd.want(liveLayer(s.track, layer));
}

function findTrack(room, trackSid) {
  for (const o of room.participants.values()) {
    const t = o.tracks.get(trackSid);
    if (t && t.published) return t;
  }
  return null;
}

function dropSubscriptionsTo(room, t) {
  for (const o of room.participants.values()) {
    const s = o.subs.get(t.sid);
    if (!s) continue;
    release(s);
    s.wanted = false;
    if (s.transceiver) renegotiate(o);
  }
}

function unpublish(p, t, { tell }) {
  t.published = false;
  dropSubscriptionsTo(p.room, t);
  p.tracks.delete(t.sid);
  if (tell) p.send({ case: 'trackUnpublished', value: new TrackUnpublishedResponse({ trackSid: t.sid }) });
  p.changed();
}

function setRights(p, change) {
  for (const k of ['canPublish', 'canSubscribe', 'canPublishData']) if (typeof change[k] === 'boolean') p.perm[k] = change[k];
  p.note('rights', { ...p.perm, canPublishSources: undefined });
  // the participant learns its rights first, then loses what they no longer
  // allow: a client can tell a withdrawn right from its own unpublishing
  p.version += 1;
  broadcast(p.room, p, { self: true });
  if (!p.perm.canPublish) for (const t of [...p.tracks.values()]) unpublish(p, t, { tell: true });
  if (!p.perm.canSubscribe) {
    let any = false;
    for (const s of p.subs.values()) {
      if (s.wanted) {
        s.wanted = false;
        release(s);
        any = true;
      }
    }
    if (any) renegotiate(p);
  }
}

function mayPublish(p, source) {
  if (!p.perm.canPublish) return false;
  return p.perm.canPublishSources.length === 0 || p.perm.canPublishSources.includes(source);
}

// --- signalling -----------------------------------------------------------

function onRequest(p, req) {
  const m = req.message;
  switch (m.case) {
    case 'offer':
      p.note('offer');
      queue(p, () => answerOffer(p, m.value));
      break;
    case 'answer':
      p.note('answer');
      break;
    case 'trickle': {
      const c = JSON.parse(m.value.candidateInit || '{}');
      if (c.candidate && onLoopback(c.candidate) && p.pc) queue(p, () => p.pc.addIceCandidate(c));
      break;
    }
    case 'addTrack': {
      const a = m.value;
      p.note('addTrack', { cid: a.cid, source: sourceName(a.source), muted: a.muted });
      const refusedOnce = faults.refusePublish.indexOf(sourceName(a.source));
      if (refusedOnce >= 0) faults.refusePublish.splice(refusedOnce, 1);
      if (refusedOnce >= 0 || !mayPublish(p, a.source)) {
        p.send({ case: 'requestResponse', value: new RequestResponse({ requestId: req.requestId ?? 0, reason: RequestResponse_Reason.NOT_ALLOWED, message: 'does not have permission to publish', request: { case: 'addTrack', value: a } }) });
        break;
      }
      const kind = a.type === TrackType.VIDEO ? 'video' : 'audio';
      const layers = [...(a.layers ?? [])].sort((x, y) => x.quality - y.quality);
      const info = new TrackInfo({ sid: rid('TR'), type: a.type, name: a.name, muted: a.muted, source: a.source, disableDtx: a.disableDtx, stereo: a.stereo, mimeType: kind === 'audio' ? 'audio/opus' : 'video/VP8', width: a.width, height: a.height, simulcast: layers.length > 1, layers });
      const t = { sid: info.sid, cid: a.cid, kind, info, owner: p, published: true, mid: null, receiverTrack: null, transceiver: null, packets: 0, firstRtpAt: null, at: now(), layers: layers.length ? layers.map((l) => ({ quality: l.quality, width: l.width, height: l.height, bitrate: l.bitrate })) : [{ quality: 2, width: a.width, height: a.height, bitrate: 0 }], rtp: [], hooked: new Set(), forwarders: new Set() };
      p.tracks.set(t.sid, t);
      p.send({ case: 'trackPublished', value: new TrackPublishedResponse({ cid: a.cid, track: info }) });
      p.changed();
      break;
    }
    case 'mute': {
      const t = p.tracks.get(m.value.sid);
      p.note('mute', { sid: m.value.sid, muted: m.value.muted });
      if (t) {
        t.info.muted = m.value.muted;
        p.changed();
      }
      break;
    }
    case 'subscription': {
      const u = m.value;
      p.note('subscription', { trackSids: u.trackSids, subscribe: u.subscribe });
      for (const sid of u.trackSids) setSubscribed(p, sid, u.subscribe);
      break;
    }
    case 'trackSetting': {
      const v = m.value;
      const setting = { disabled: v.disabled, quality: v.quality, width: v.width, height: v.height, fps: v.fps };
      p.note('trackSetting', { trackSids: v.trackSids, ...setting });
      for (const sid of v.trackSids) {
        p.settings.set(sid, setting);
        const s = p.subs.get(sid);
        if (s?.fwd) applySetting(p, s, setting);
      }
      break;
    }
    case 'updateLayers':
      p.note('updateLayers', { trackSid: m.value.trackSid });
      break;
    case 'leave':
      p.note('leave');
      leave(p);
      break;
    case 'ping':
      p.send({ case: 'pong', value: BigInt(now()) });
      break;
    case 'pingReq':
      p.send({ case: 'pongResp', value: new Pong({ lastPingTimestamp: m.value.timestamp, timestamp: BigInt(now()) }) });
      break;
    case 'syncState':
      p.note('syncState');
      break;
    default:
      if (m.case) p.note(m.case);
  }
}

function leave(p) {
  if (p.left) return;
  p.left = true;
  for (const t of [...p.tracks.values()]) {
    t.published = false;
    dropSubscriptionsTo(p.room, t);
  }
  for (const s of p.subs.values()) release(s);
  p.version += 1;
  broadcast(p.room, p);
  p.room.participants.delete(p.sid);
  bySid.delete(p.sid);
  p.pc?.close().catch(() => {});
  p.pc = null;
  try {
    p.ws?.close(1000);
  } catch {}
}

function attach(p, ws) {
  p.ws = ws;
  ws.on('message', (data) => {
    if (p.ws !== ws) return;
    let req;
    try {
      req = SignalRequest.fromBinary(new Uint8Array(data));
    } catch (e) {
      p.note('bad_request', { message: String(e?.message ?? e) });
      return;
    }
    onRequest(p, req);
  });
  ws.on('close', () => {
    if (p.ws === ws) {
      p.ws = null;
      p.note('signal_closed');
    }
  });
}

function onSignal(ws, url, claims, token) {
  let join;
  try {
    join = parseJoin(url);
  } catch (e) {
    ws.close(1008, 'bad join request');
    return;
  }
  const room = roomNamed(claims.video.room);
  if (join.reconnect && join.participantSid) {
    const p = bySid.get(join.participantSid);
    if (p && p.pc && p.pc.connectionState !== 'closed' && p.identity === claims.sub) {
      p.note('resume');
      try {
        p.ws?.terminate();
      } catch {}
      attach(p, ws);
      p.send({ case: 'reconnect', value: new ReconnectResponse({ iceServers: [] }) });
      return;
    }
    ws.send(new SignalResponse({ message: { case: 'leave', value: new LeaveRequest({ canReconnect: false, reason: DisconnectReason.STATE_MISMATCH, action: LeaveRequest_Action.DISCONNECT }) } }).toBinary());
    ws.close(1000);
    return;
  }
  // an identity joins once: an older session of it leaves
  for (const o of [...room.participants.values()]) {
    if (o.identity === claims.sub) {
      o.send({ case: 'leave', value: new LeaveRequest({ reason: DisconnectReason.DUPLICATE_IDENTITY, action: LeaveRequest_Action.DISCONNECT }) });
      leave(o);
    }
  }
  const p = new Participant(room, claims);
  p.token = token;
  room.participants.set(p.sid, p);
  bySid.set(p.sid, p);
  p.note('join', { autoSubscribe: join.connectionSettings?.autoSubscribe ?? null, withOffer: !!join.publisherOffer });
  attach(p, ws);
  p.send({ case: 'join', value: joinResponse(p) });
  broadcast(room, p);
  if (join.publisherOffer?.sdp) queue(p, () => answerOffer(p, join.publisherOffer));
}

// --- http: validate, the bot page, control ----------------------------------

function tokenOf(url) {
  return url.searchParams.get('access_token');
}

function check(url) {
  if (faults.refuse) return { status: faults.refuse.status, message: faults.refuse.message };
  if (spent.has(tokenOf(url))) return { status: 401, message: 'session ended' };
  try {
    return { status: 200, claims: verifyToken(SECRET, tokenOf(url)) };
  } catch (e) {
    if (e instanceof TokenError) return { status: e.status, message: e.message };
    throw e;
  }
}

const signalPath = (pathname) => /\/rtc\/v1$/.test(pathname);
const validatePath = (pathname) => /\/rtc\/v1\/validate$/.test(pathname);

function body(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        resolve(chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {});
      } catch (e) {
        reject(e);
      }
    });
    req.on('error', reject);
  });
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(value));
}

function report() {
  return {
    faults,
    bots: bots.list(),
    rooms: [...rooms.values()].map((r) => ({
      name: r.name,
      participants: [...r.participants.values()].map((p) => ({
        identity: p.identity,
        sid: p.sid,
        joinedAt: p.joinedAt,
        signal: p.ws ? 'open' : 'closed',
        pc: p.pc?.connectionState ?? 'none',
        permission: { canPublish: p.perm.canPublish, canSubscribe: p.perm.canSubscribe, canPublishData: p.perm.canPublishData },
        tracks: [...p.tracks.values()].map(trackReport),
        subscriptions: [...p.subs.values()].map(subscriptionReport),
        requests: p.requests,
      })),
    })),
  };
}

function trackReport(t) {
  const out = { sid: t.sid, kind: t.kind, source: sourceName(t.info.source), muted: t.info.muted, packets: t.packets, firstAudioAt: t.kind === 'audio' ? t.firstRtpAt : null, firstMediaAt: t.firstRtpAt };
  if (t.kind === 'video') {
    out.width = t.info.width;
    out.height = t.info.height;
    // as announced (size, bit rate) beside what arrived on each rid
    out.layers = t.layers.map((l, i) => {
      const r = t.rtp[i];
      return { ...l, rid: r?.rid ?? null, packets: r?.packets ?? 0, bytes: r?.bytes ?? 0, keyFrames: r?.keyFrames ?? 0, rate: r ? r.meter.rate() : 0 };
    });
  }
  return out;
}

function subscriptionReport(s) {
  const out = { trackSid: s.track.sid, from: s.track.owner.identity, kind: s.track.kind, source: sourceName(s.track.info.source), subscribed: s.wanted, mid: s.mid, forwarded: s.forwarded, firstAudioAt: s.track.kind === 'audio' ? s.firstForwardAt : null, firstMediaAt: s.firstForwardAt };
  if (s.fwd) {
    // every quality and size the subscriber asked, the layer it selected,
    // the layer being sent and each switch (made at a key frame)
    out.asked = s.asked;
    out.askedLayer = s.layer;
    out.layer = s.fwd.current;
    out.wantedLayer = s.fwd.target;
    out.switches = s.fwd.switches;
    out.plis = s.fwd.plis;
    out.plisFromSubscriber = s.pliFromSubscriber;
  }
  return out;
}

function participantsNamed(identity) {
  const out = [];
  for (const r of rooms.values()) for (const p of r.participants.values()) if (identity === undefined || p.identity === identity) out.push(p);
  return out;
}

const BOT_FILES = {
  '/bot/': { file: path.join(here, 'bot.html'), type: 'text/html; charset=utf-8' },
  '/bot/bot.mjs': { file: path.join(here, 'bot.mjs'), type: 'text/javascript' },
  '/bot/livekit-client.mjs': { file: path.join(here, 'node_modules/livekit-client/dist/livekit-client.esm.mjs'), type: 'text/javascript' },
};

let port = 0;
const bots = new Bots(() => port, (identity, room, grants) => mintToken(SECRET, { key: KEY, identity, room, grants }));

async function control(req, res, url) {
  const what = url.pathname.slice('/control/'.length);
  const b = req.method === 'POST' ? await body(req) : {};
  switch (what) {
    case 'state':
      return json(res, 200, report());
    case 'token':
      if (typeof b.identity !== 'string' || typeof b.room !== 'string') return json(res, 400, { error: 'identity and room are needed' });
      return json(res, 200, { token: mintToken(SECRET, { key: KEY, identity: b.identity, name: b.name, room: b.room, ttlS: b.ttlS ?? 600, grants: b.grants ?? {} }) });
    case 'refuse':
      faults.refuse = b.status ? { status: b.status, message: b.message ?? 'join refused' } : null;
      return json(res, 200, { faults });
    case 'refuse-publish':
      if (typeof b.source !== 'string' || !(b.source in SOURCES)) return json(res, 400, { error: 'a source is needed' });
      faults.refusePublish.push(b.source);
      return json(res, 200, { faults });
    case 'ghosts/add': {
      // participants with published tracks and no media behind them: many
      // publishers at no cost, for what a page asks of them
      if (typeof b.identity !== 'string' || typeof b.room !== 'string') return json(res, 400, { error: 'identity and room are needed' });
      const g = new Participant(roomNamed(b.room), { sub: b.identity, name: b.name ?? b.identity, video: {} });
      g.room.participants.set(g.sid, g);
      bySid.set(g.sid, g);
      for (const tr of b.tracks ?? []) {
        const kind = tr.source === 'microphone' || tr.source === 'screen_share_audio' ? 'audio' : 'video';
        const info = new TrackInfo({ sid: rid('TR'), type: kind === 'audio' ? TrackType.AUDIO : TrackType.VIDEO, name: tr.source, source: SOURCES[tr.source], mimeType: kind === 'audio' ? 'audio/opus' : 'video/VP8', width: tr.width ?? 0, height: tr.height ?? 0 });
        g.tracks.set(info.sid, { sid: info.sid, cid: info.sid, kind, info, owner: g, published: true, mid: null, receiverTrack: null, transceiver: null, packets: 0, firstRtpAt: null, at: now(), layers: [{ quality: 2, width: tr.width ?? 0, height: tr.height ?? 0, bitrate: 0 }], rtp: [], hooked: new Set(), forwarders: new Set() });
      }
      broadcast(g.room, g);
      return json(res, 200, { identity: g.identity, tracks: [...g.tracks.keys()] });
    }
    case 'stall':
      faults.stall = b.on !== false;
      return json(res, 200, { faults });
    case 'drop-signal':
      for (const p of participantsNamed(b.identity)) {
        p.note('signal_dropped');
        p.ws?.terminate();
      }
      return json(res, 200, {});
    case 'reconnect':
      // the server asks for a full reconnection: the client joins again with
      // the same token as a new session, the others see it leave and return
      for (const p of participantsNamed(b.identity)) {
        p.note('reconnect_asked');
        p.send({ case: 'leave', value: new LeaveRequest({ canReconnect: true, reason: DisconnectReason.SIGNAL_CLOSE, action: LeaveRequest_Action.RECONNECT }) });
        leave(p);
      }
      return json(res, 200, {});
    case 'drop-pc':
      for (const p of participantsNamed(b.identity)) {
        p.note('pc_dropped');
        spent.add(p.token);
        const pc = p.pc;
        p.pc = null;
        await pc?.close().catch(() => {});
      }
      return json(res, 200, {});
    case 'drop-video': {
      // the next `packets` forwarded to `identity` of `from`'s video lost
      const subs = participantsNamed(b.identity).flatMap((p) => [...p.subs.values()]).filter((s) => s.fwd && s.track.owner.identity === b.from);
      if (!subs.length) return json(res, 404, { error: 'no such video subscription' });
      for (const s of subs) s.dropNext = Math.max(0, Number(b.packets) || 0);
      return json(res, 200, {});
    }
    case 'rights': {
      const ps = participantsNamed(b.identity);
      if (!ps.length) return json(res, 404, { error: 'no such participant' });
      for (const p of ps) setRights(p, b);
      return json(res, 200, {});
    }
    case 'bots/add':
      if (typeof b.identity !== 'string' || typeof b.room !== 'string') return json(res, 400, { error: 'identity and room are needed' });
      return json(res, 200, await bots.add(b));
    case 'bots':
      return json(res, 200, await bots.details());
    case 'bots/mic':
      await bots.setMic(b.identity, b.on !== false);
      return json(res, 200, {});
    case 'bots/call':
      if (typeof b.identity !== 'string' || typeof b.method !== 'string') return json(res, 400, { error: 'identity and method are needed' });
      return json(res, 200, { value: (await bots.call(b.identity, b.method, Array.isArray(b.args) ? b.args : [])) ?? null });
    case 'bots/remove':
      await bots.remove(b.identity);
      return json(res, 200, {});
    case 'reset':
      faults.refuse = null;
      faults.stall = false;
      faults.refusePublish = [];
      spent.clear();
      await bots.removeAll();
      for (const p of participantsNamed()) leave(p);
      rooms.clear();
      return json(res, 200, {});
    default:
      return json(res, 404, { error: 'unknown control' });
  }
}

const server = createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  (async () => {
    if (url.pathname.startsWith('/control/')) return control(req, res, url);
    if (validatePath(url.pathname)) {
      const c = check(url);
      res.writeHead(c.status, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
      return res.end(c.status === 200 ? 'success' : c.message);
    }
    const f = BOT_FILES[url.pathname];
    if (f) {
      res.writeHead(200, { 'Content-Type': f.type, 'Cache-Control': 'no-store' });
      return res.end(readFileSync(f.file));
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  })().catch((e) => {
    if (!res.headersSent) json(res, 500, { error: String(e?.message ?? e) });
    else res.end();
  });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  if (!signalPath(url.pathname)) {
    socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
    return;
  }
  if (faults.stall) return; // left hanging: the client's own timeout decides
  const c = check(url);
  if (c.status !== 200) {
    socket.end(`HTTP/1.1 ${c.status} Refused\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => onSignal(ws, url, c.claims, tokenOf(url)));
});

server.listen(Number(process.env.MEDIA_ROOM_PORT ?? 0), '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(JSON.stringify({ port }) + '\n');
});

const stop = async () => {
  await bots.removeAll().catch(() => {});
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// the test that started the room is gone: so is the room
process.stdin.on('end', stop);
process.stdin.resume();
