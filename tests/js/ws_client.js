// A real WebSocket peer for the C++ tests and benchmarks, driven line by line.
// stdin:  one JSON command per line, e.g. {"op":"open","id":0,"url":"ws://127.0.0.1:4567/"}
// stdout: one JSON event per line, e.g. {"ev":"text","id":0,"data":"..."}
// Every event names the connection ("id"); binary events carry the length,
// the first bytes, an FNV-1a hash of the payload and the receipt time on the
// monotonic clock (ns), which the C++ side reads with CLOCK_MONOTONIC.
'use strict';
const readline = require('readline');
const WebSocket = require('ws');

const sockets = new Map();
const counters = new Map();

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function fnv1a(buf) {
  let h = 0x811c9dc5;
  for (let i = 0; i < buf.length; i++) {
    h ^= buf[i];
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

function open(cmd) {
  const ws = new WebSocket(cmd.url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
  const id = cmd.id;
  sockets.set(id, ws);
  // quiet: binary events carry only the length and the time (benchmarks).
  const quiet = !!cmd.quiet;
  const counter = { count: 0, bytes: 0 };
  counters.set(id, counter);
  ws.on('open', () => emit({ ev: 'open', id }));
  ws.on('message', (data, isBinary) => {
    const t = process.hrtime.bigint().toString();
    if (!isBinary) {
      emit({ ev: 'text', id, data: data.toString('utf8'), t });
      return;
    }
    counter.count++;
    counter.bytes += data.length;
    if (quiet) {
      emit({ ev: 'binary', id, len: data.length, t });
      return;
    }
    emit({
      ev: 'binary', id, len: data.length, head: data.subarray(0, 5).toString('hex'),
      type: data.length > 4 ? (data[4] & 0x1f) : -1, hash: fnv1a(data), t,
    });
  });
  ws.on('pong', (data) => emit({ ev: 'pong', id, data: data.toString('utf8') }));
  ws.on('close', (code, reason) => emit({ ev: 'close', id, code, reason: reason.toString('utf8') }));
  ws.on('error', (err) => emit({ ev: 'error', id, message: String(err && err.message) }));
  ws.on('unexpected-response', (req, res) => emit({ ev: 'http', id, status: res.statusCode }));
}

function withSocket(cmd, fn) {
  const ws = sockets.get(cmd.id);
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    emit({ ev: 'error', id: cmd.id, message: 'not open' });
    return;
  }
  fn(ws);
}

const ops = {
  open,
  send: (cmd) => withSocket(cmd, (ws) => ws.send(cmd.text)),
  sendbin: (cmd) => withSocket(cmd, (ws) => ws.send(Buffer.from(cmd.hex, 'hex'))),
  // One text message in several frames (first TEXT, then CONTINUATION frames).
  frag: (cmd) => withSocket(cmd, (ws) => {
    cmd.parts.forEach((part, i) => ws.send(part, { fin: i === cmd.parts.length - 1 }));
  }),
  ping: (cmd) => withSocket(cmd, (ws) => ws.ping(cmd.data || '')),
  big: (cmd) => withSocket(cmd, (ws) => ws.send('a'.repeat(cmd.size))),
  close: (cmd) => withSocket(cmd, (ws) => ws.close(cmd.code || 1000, cmd.reason || '')),
  terminate: (cmd) => withSocket(cmd, (ws) => ws.terminate()),
  // Binary frames received so far on a connection.
  stats: (cmd) => {
    const c = counters.get(cmd.id) || { count: 0, bytes: 0 };
    emit({ ev: 'stats', id: cmd.id, count: c.count, bytes: c.bytes });
  },
  exit: () => {
    for (const ws of sockets.values()) ws.terminate();
    process.exit(0);
  },
};

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (!line.trim()) return;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    emit({ ev: 'error', message: 'bad command' });
    return;
  }
  const op = ops[cmd.op];
  if (!op) {
    emit({ ev: 'error', message: 'unknown op ' + cmd.op });
    return;
  }
  op(cmd);
});
// The test program may die; never outlive it.
rl.on('close', () => process.exit(0));
