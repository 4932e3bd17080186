// Websocket peer over plain TCP for the tests of the upgraded websocket, in
// either role:
//   node plain.js server <port> <log>   listens; prints "ready" when it does
//   node plain.js client <url> <log>    connects once and exits after the close
// Every connection starts with "hello" and echoes what it gets, except the
// commands "cmd:fragments", "cmd:ping:<payload>" and "cmd:close:<code>:<reason>".
// The close each connection saw is appended to <log> as "closed <code> <reason>".
'use strict';
const fs = require('fs');
const { WebSocket, WebSocketServer } = require('ws');

const [mode, target, log] = process.argv.slice(2);
const maxPayload = 64 * 1024 * 1024;

function serve(ws) {
  ws.send('hello');
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text !== null && text.startsWith('cmd:')) {
      const [, what, a, b] = text.split(':');
      if (what === 'fragments') {
        ws.send('frag', { fin: false });
        ws.send('men', { fin: false });
        ws.send('ted');
        ws.send(Buffer.from([1, 2]), { binary: true, fin: false });
        ws.send(Buffer.from([3]), { binary: true });
      } else if (what === 'ping') {
        ws.once('pong', (d) => ws.send('pong:' + d.toString()));
        ws.ping(a);
      } else if (what === 'close') {
        ws.close(Number(a), b);
      }
      return;
    }
    ws.send(data, { binary: isBinary });
  });
  ws.on('close', (code, reason) => fs.appendFileSync(log, `closed ${code} ${reason}\n`));
}

if (mode === 'server') {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(target), maxPayload });
  wss.on('connection', serve);
  wss.on('listening', () => console.log('ready'));
} else {
  const ws = new WebSocket(target, { maxPayload, perMessageDeflate: false });
  ws.on('open', () => serve(ws));
  ws.on('close', () => setImmediate(() => process.exit(0)));
  ws.on('error', (e) => {
    console.error('peer: ' + e.message);
    process.exit(1);
  });
}
