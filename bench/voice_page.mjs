// What the voice benchmarks give the pages: a shell plan logged in to one
// guild host whose voice.join answers with the media room's session, and the
// pages opened on it with the guild ready.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { openPage, shellPlan } = await import(path.join(root, 'ui/e2e/harness.mjs'));
const { loggedInAs } = await import(path.join(root, 'ui/e2e/fixtures/guild.mjs'));

export const H = 'https://guilds.test';
export const ME = '01HUSER000000000000000000M';
export const G1 = '01HGUILD00000000000000000A';
export const V1 = '01HCHAN00000000000000000V1';

export function inCallPlan({ url, token, storage, commands = {} }) {
  return shellPlan({
    ...(storage ? { storage } : {}),
    commands: { set_call_active: { value: null }, ...commands },
    ops: {
      'app.status': { value: loggedInAs('me@guilds.test', H) },
      'guild.list': { value: [] },
      'voice.join': { value: { relay_url: url, lk_token: token, session_id: 's1', guild: { host: H, guild_id: G1 }, channel_id: V1 } },
      'voice.leave': { value: null },
      'voice.set_state': { value: null },
      'voice.speaking': { value: null },
      'voice.rtt': { value: null },
      'host.rtt': { value: 30 },
    },
  });
}

// The pages with the microphone (and whatever else `permissions` names)
// allowed and the page script given, once the guild (its voice channel among
// it) is ready.
export async function openInGuild(env, plan, initScript, guild, { permissions = [], viewport = { width: 1280, height: 800 } } = {}) {
  const context = await env.browser.newContext({ viewport });
  await context.grantPermissions(['microphone', ...permissions]);
  await context.addInitScript(initScript);
  const { page } = await openPage({ browser: { newContext: async () => context }, server: env.server }, plan);
  await page.waitForFunction(() => window.__calls?.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
  await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild] });
  return { page, context };
}

// CPU seconds of a browser's renderers (and of all its processes).
export async function cpu(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  let renderer = 0;
  let all = 0;
  for (const p of processInfo) {
    all += p.cpuTime;
    if (p.type === 'renderer') renderer += p.cpuTime;
  }
  return { renderer, all };
}
