// Baseline for the push benchmark: the `ws` package's own server relaying
// every binary message of the connection at /source to every other page.
// Prints {"ev":"listening","port":N} once it listens on a free loopback port.
'use strict';
const readline = require('readline');
const { WebSocketServer } = require('ws');

const pages = new Set();
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => {
  process.stdout.write(JSON.stringify({ ev: 'listening', port: server.address().port }) + '\n');
});
server.on('connection', (ws, req) => {
  if (req.url === '/source') {
    ws.on('message', (data, isBinary) => {
      for (const page of pages) page.send(data, { binary: isBinary });
    });
    return;
  }
  pages.add(ws);
  ws.on('close', () => pages.delete(ws));
});
// Ends with the program that started it.
readline.createInterface({ input: process.stdin }).on('close', () => process.exit(0));
