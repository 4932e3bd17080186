// Starts the media room as a child process and talks to its control channel.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// `cpus`: the cores the room and its bots' browser run on (taskset's list),
// for a benchmark that keeps its own cores for what it measures.
export async function startRoom({ env = {}, cpus } = {}) {
  const room = [path.join(here, 'room.mjs')];
  const [cmd, args] = cpus ? ['taskset', ['-c', cpus, process.execPath, ...room]] : [process.execPath, room];
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)).port);
    });
    child.once('exit', (code) => reject(new Error(`media room exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const call = async (what, value) => {
    const res = await fetch(`${base}/control/${what}`, value === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) });
    const body = await res.json();
    if (!res.ok) throw new Error(`control ${what}: ${res.status} ${body.error ?? ''}`);
    return body;
  };
  return {
    port,
    url: `ws://127.0.0.1:${port}`,
    call,
    state: () => call('state'),
    token: (identity, room, grants = {}) => call('token', { identity, room, grants }).then((r) => r.token),
    participant: async (identity) => {
      const s = await call('state');
      for (const r of s.rooms) for (const p of r.participants) if (p.identity === identity) return p;
      return null;
    },
    close: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.stdin.end();
        setTimeout(() => child.kill('SIGKILL'), 5000).unref();
      }),
  };
}
