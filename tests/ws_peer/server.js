// Websocket peer for the network client's tests: TLS on a loopback port,
// behaviour chosen by the request path. Prints "ready <port>" when listening.
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [certFile, keyFile, portText] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

server.on('upgrade', (req, socket, head) => {
  if (req.url === '/refuse') {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (req.url === '/headers') {
      ws.send(JSON.stringify(req.rawHeaders));
    } else if (req.url === '/big') {
      ws.send('x'.repeat(2000));
    } else if (req.url === '/bye') {
      ws.close(4001, 'bye');
    } else {
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      ws.on('close', (code, reason) => {});
    }
  });
});
server.listen(Number(portText), '127.0.0.1', () => console.log('ready ' + server.address().port));
