// HS256 access tokens carrying the media server's grant claims.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

export function mintToken(secret, { key = 'brindle-test', identity, name = identity, room, ttlS = 600, grants = {}, nowS = Math.floor(Date.now() / 1000) }) {
  const header = { alg: 'HS256', typ: 'JWT' };
  const claims = {
    iss: key,
    sub: identity,
    jti: randomBytes(8).toString('hex'),
    name,
    nbf: nowS - 5,
    exp: nowS + ttlS,
    video: { room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true, ...grants },
  };
  const body = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
  return `${body}.${b64url(createHmac('sha256', secret).update(body).digest())}`;
}

export class TokenError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// The claims of a token signed with `secret`: 401 when it is not ours or
// out of date, 403 when it grants no join.
export function verifyToken(secret, token, nowS = Math.floor(Date.now() / 1000)) {
  const parts = typeof token === 'string' ? token.split('.') : [];
  if (parts.length !== 3) throw new TokenError('malformed token', 401);
  let header;
  let claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    throw new TokenError('malformed token', 401);
  }
  if (header?.alg !== 'HS256') throw new TokenError('unsupported token algorithm', 401);
  const want = createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  const got = Buffer.from(parts[2], 'base64url');
  if (got.length !== want.length || !timingSafeEqual(got, want)) throw new TokenError('invalid token signature', 401);
  if (typeof claims.exp === 'number' && claims.exp < nowS) throw new TokenError('token expired', 401);
  if (typeof claims.nbf === 'number' && claims.nbf > nowS + 5) throw new TokenError('token not yet valid', 401);
  if (typeof claims.sub !== 'string' || claims.sub === '') throw new TokenError('token names no identity', 401);
  const video = claims.video ?? {};
  if (video.roomJoin !== true || typeof video.room !== 'string' || video.room === '') throw new TokenError('permissions denied', 403);
  return claims;
}
