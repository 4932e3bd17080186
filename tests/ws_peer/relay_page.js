// chromium as the page behind the loopback relay:
//   node relay_page.js <page origin> <relay base http://127.0.0.1:PORT/TOKEN/KEY> <access token> <hello: 0|1>
// The page lives at the page origin (served by the browser itself), asks the
// relay's validate and root routes with fetch and opens the signalling
// websocket through it, then prints one JSON line with what it saw.
'use strict';
const { chromium } = require('playwright-core');

(async () => {
  const [origin, base, token, hello] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    // The program's shell grants its pages this for the relay, as chromium asks for it.
    const context = await browser.newContext();
    await context.grantPermissions(['local-network-access'], { origin });
    const page = await context.newPage();
    await page.route(origin + '/**', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>page</title>' }));
    await page.goto(origin + '/');
    const seen = await page.evaluate(async ([base, token, hello]) => {
      const out = {};
      const q = '?access_token=' + encodeURIComponent(token);
      try {
        const r = await fetch(base + '/rtc/validate' + q);
        out.validate = { status: r.status, body: await r.text() };
      } catch (e) {
        out.validate = { failed: String(e) };
      }
      try {
        const r = await fetch(base + '/', { method: 'HEAD' });
        out.head = { status: r.status };
      } catch (e) {
        out.head = { failed: String(e) };
      }
      const ws = new WebSocket('ws' + base.slice(4) + '/rtc/v1' + q);
      ws.binaryType = 'arraybuffer';
      const queue = [];
      let waiting = null;
      const push = (item) => (waiting ? (waiting(item), (waiting = null)) : queue.push(item));
      const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => (waiting = r)));
      ws.onmessage = (e) =>
        push(typeof e.data === 'string' ? { text: e.data } : { binary: Array.from(new Uint8Array(e.data)) });
      ws.onclose = (e) => push({ close: e.code, clean: e.wasClean });
      ws.onerror = () => {};
      const opened = await new Promise((resolve) => {
        ws.onopen = () => resolve(true);
        setTimeout(() => resolve(false), 20000);
      });
      out.open = opened;
      if (!opened) return out;
      if (hello === '1') out.hello = await next();
      ws.send('text é');
      out.text = await next();
      ws.send('second');
      out.second = await next();
      ws.close(4004, 'page done');
      out.close = await next();
      return out;
    }, [base, token, hello]);
    console.log(JSON.stringify(seen));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error('relay page: ' + e.message);
  process.exit(1);
});
