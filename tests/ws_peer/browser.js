// chromium's WebSocket as a client of the upgraded websocket's server role:
//   node browser.js <url>
// The page sends the messages below, reads what comes back and closes, then
// this prints one JSON line with what the page saw.
'use strict';
const { chromium } = require('playwright-core');

(async () => {
  const url = process.argv[2];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    const seen = await page.evaluate(async (url) => {
      const open = () =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(url);
          ws.binaryType = 'arraybuffer';
          const queue = [];
          let waiting = null;
          const push = (item) => (waiting ? (waiting(item), (waiting = null)) : queue.push(item));
          ws.onmessage = (e) =>
            push(typeof e.data === 'string' ? { text: e.data } : { binary: Array.from(new Uint8Array(e.data)) });
          ws.onclose = (e) => push({ close: e.code, reason: e.reason, clean: e.wasClean });
          ws.onopen = () => resolve({ ws, next: () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => (waiting = r))) });
          ws.onerror = () => {};
          setTimeout(() => reject(new Error('no open')), 20000);
        });
      const out = {};
      // Echoes, then a close by the server with its code and reason.
      let c = await open();
      out.hello = await c.next();
      const big = 'x'.repeat(70000);
      c.ws.send('text é');
      out.text = await c.next();
      c.ws.send(new Uint8Array([0, 1, 255]));
      out.binary = await c.next();
      c.ws.send('');
      out.empty = await c.next();
      c.ws.send(big);
      out.big = (await c.next()).text === big;
      c.ws.send('close-me');
      out.serverClose = await c.next();
      // A close by the page, echoed by the server.
      c = await open();
      await c.next();
      c.ws.close(4004, 'page done');
      out.pageClose = await c.next();
      // A message over the server's limit.
      c = await open();
      await c.next();
      c.ws.send('y'.repeat(300000));
      out.tooBig = await c.next();
      return out;
    }, url);
    console.log(JSON.stringify(seen));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error('browser peer: ' + e.message);
  process.exit(1);
});
