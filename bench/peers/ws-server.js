'use strict';
// The auction protocol on the npm package "ws", written the way its README suggests.

const http = require('http');
const { WebSocketServer, WebSocket } = require('ws');
const { processBid, portFromArgs } = require('./auction');

const MAX_QUEUED_MESSAGES = 256;
const PING_PERIOD_MS = 54000;

const server = http.createServer((req, res) => {
  if (req.url === '/health') {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('Velmora Online');
    return;
  }
  res.writeHead(404);
  res.end();
});

const wss = new WebSocketServer({ server, path: '/ws', maxPayload: 512, perMessageDeflate: false });

wss.on('connection', (ws) => {
  ws.isAlive = true;
  ws.on('pong', () => {
    ws.isAlive = true;
  });
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    const outcome = processBid(isBinary ? data : data.toString());
    if (outcome.error !== undefined) {
      ws.send(outcome.error);
      return;
    }
    // A client with about 256 messages waiting behind the socket is dropped.
    const limit = MAX_QUEUED_MESSAGES * Buffer.byteLength(outcome.update);
    for (const client of wss.clients) {
      if (client.readyState !== WebSocket.OPEN) continue;
      if (client.bufferedAmount >= limit) {
        client.close();
        continue;
      }
      client.send(outcome.update);
    }
  });
});

// Heartbeat as in the ws README: ping everyone, cut off who did not answer the last one.
const heartbeat = setInterval(() => {
  for (const ws of wss.clients) {
    if (!ws.isAlive) {
      ws.terminate();
      continue;
    }
    ws.isAlive = false;
    ws.ping();
  }
}, PING_PERIOD_MS);
wss.on('close', () => clearInterval(heartbeat));

server.listen(portFromArgs(), '127.0.0.1', () => {
  console.error('ws peer listening on ' + server.address().port);
});
