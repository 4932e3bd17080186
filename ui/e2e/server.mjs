// Serves ui/dist the way the shell does: every unknown path is the document,
// and the document carries the composed content security policy.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = path.resolve(here, '../dist');

export const BASE_POLICY = [
  "default-src 'self'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "img-src 'self' https://vmedia.brindle.invalid blob: data:",
  "media-src 'self' blob: mediastream:",
  "connect-src 'self'",
  "object-src 'none'",
  "frame-src 'none'",
  "base-uri 'none'",
];

function walk(dir, base = dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    return statSync(p).isDirectory() ? walk(p, base) : ['/' + path.relative(base, p).split(path.sep).join('/')];
  });
}

// The script hashes: from the host's manifest when it is given, else
// computed from the files by the same rule.
export function scriptHashes(dir = distDir) {
  const manifest = process.env.BRINDLE_DIST_MANIFEST;
  if (manifest && existsSync(manifest)) {
    const m = JSON.parse(readFileSync(manifest, 'utf8'));
    const list = m.script_hashes ?? m.csp_hashes ?? m.hashes;
    if (Array.isArray(list)) return [...list].sort();
  }
  return walk(dir)
    .filter((k) => k.endsWith('.js'))
    .map((k) => `'sha256-${createHash('sha256').update(readFileSync(path.join(dir, k))).digest('base64')}'`)
    .sort();
}

// `connect`: more sources for connect-src, as the shell adds its relay's.
export function composePolicy(hashes, connect = []) {
  return BASE_POLICY.map((d) => (d.startsWith('script-src ') ? [d, ...hashes].join(' ') : d.startsWith('connect-src ') ? [d, ...connect].join(' ') : d)).join('; ');
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.wasm': 'application/wasm', '.json': 'application/json', '.png': 'image/png' };

export function startServer(dir = distDir, { connect = [] } = {}) {
  const policy = composePolicy(scriptHashes(dir), connect);
  const files = new Set(walk(dir));
  const server = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    if (p.endsWith('/') && files.has(p.slice(0, -1))) p = p.slice(0, -1);
    if (!files.has(p)) p = '/index.html';
    const ext = path.extname(p);
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' };
    if (ext === '.html') headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : readFileSync(path.join(dir, p)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, policy, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const s = await startServer();
  console.log(s.url);
}
