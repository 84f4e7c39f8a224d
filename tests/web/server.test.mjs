// The web server as the camera's one door (tools/web-server.sh, real lighttpd):
// /ws forwarded to the camera's WebSocket with Host and Origin unchanged, the
// bounds on what a request may cost, the unprivileged server, https with a
// certificate made once and kept, and the login in front of the page, its
// channel, the dumps and the counter. Clients: the ws package, curl, raw
// sockets for what no client would send, and chromium.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Rig, SOURCE_DIR, childrenOf, processUid, tail, tempFolder, waitFor, waitReady } from './harness.mjs';

const require = createRequire(import.meta.url);
const { WebSocket, WebSocketServer } = require('ws');

// curl, bounded; resolves to { status, body } (status 0: no answer).
function curl(args) {
  return new Promise((resolve) => {
    execFile('curl', ['-s', '--max-time', '10', '-o', '-', '-w', '\n%{http_code}', ...args], { encoding: 'utf8', maxBuffer: 1 << 24 }, (error, stdout) => {
      const cut = stdout.lastIndexOf('\n');
      resolve({ status: Number(stdout.slice(cut + 1)) || 0, body: stdout.slice(0, cut), error });
    });
  });
}

// Sends raw bytes and collects what comes back until the server closes or
// waitMs passes. closed: whether the server ended the connection.
function rawExchange(port, bytes, waitMs = 10000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    let done = false;
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed });
    };
    const timer = setTimeout(() => finish(false), waitMs);
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => finish(true));
    socket.on('close', () => finish(true));
    socket.on('error', () => finish(true));
  });
}

const statusOf = (text) => Number(/^HTTP\/1\.[01] (\d{3})/.exec(text)?.[1] || 0);

// A WebSocket server standing in for the camera: it records the handshakes it
// gets and echoes messages.
async function recorder() {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  await new Promise((resolve) => server.once('listening', resolve));
  const handshakes = [];
  server.on('connection', (socket, request) => {
    handshakes.push({ url: request.url, host: request.headers.host, origin: request.headers.origin });
    socket.on('message', (data) => socket.send(`echo ${data}`));
  });
  return { port: server.address().port, handshakes, close: () => new Promise((r) => server.close(r)) };
}

// Opens a WebSocket and exchanges one message; resolves to the reply or the
// handshake's refusal status.
function wsExchange(url, options = {}, message = 'hello') {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, handshakeTimeout: 10000, ...options });
    const timer = setTimeout(() => {
      ws.terminate();
      resolve({ error: 'no answer' });
    }, 15000);
    const end = (result) => {
      clearTimeout(timer);
      ws.terminate();
      resolve(result);
    };
    ws.on('open', () => ws.send(message));
    ws.on('message', (data) => end({ reply: String(data) }));
    ws.on('unexpected-response', (req, res) => end({ status: res.statusCode }));
    ws.on('error', (e) => end({ error: e.message }));
  });
}

const asRoot = process.getuid() === 0;

// Whether the web server's own user can read the page where this checkout lies
// (a checkout in a private folder keeps the server as root, and says so).
function checkoutReachable() {
  try {
    execFileSync('runuser', ['-u', 'www-data', '--', 'test', '-r', path.join(SOURCE_DIR, 'web/index.html')]);
    return true;
  } catch {
    return false;
  }
}

describe('web server: forwarded channel, bounds, unprivileged', () => {
  let rig;
  let camera;

  before(async () => {
    rig = await Rig.create();
    camera = await recorder();
    rig.wsPort = camera.port;
    await rig.startWebServer();
  });

  after(async () => {
    await rig?.close();
    await camera?.close();
  });

  it('forwards /ws to the camera\'s WebSocket with Host and Origin as the browser sent them', async () => {
    const cases = [
      { origin: `http://camera.test:${rig.httpPort}`, host: `camera.test:${rig.httpPort}` },
      { origin: 'http://evil.example', host: `127.0.0.1:${rig.httpPort}` },
      { origin: undefined, host: `127.0.0.1:${rig.httpPort}` },
    ];
    for (const c of cases) {
      const headers = { Host: c.host };
      if (c.origin) headers.Origin = c.origin;
      const seen = camera.handshakes.length;
      const result = await wsExchange(`ws://127.0.0.1:${rig.httpPort}/ws`, { headers });
      assert.equal(result.reply, 'echo hello', `${c.origin}: ${JSON.stringify(result)}`);
      assert.deepEqual(camera.handshakes.slice(seen), [{ url: '/ws', host: c.host, origin: c.origin }]);
    }
    // Only /ws is forwarded.
    for (const urlPath of ['/ws/', '/wsx', '/ws/../ws2']) {
      const result = await wsExchange(`ws://127.0.0.1:${rig.httpPort}${urlPath}`);
      assert.ok(result.status >= 400, `${urlPath}: ${JSON.stringify(result)}`);
    }
  });

  it('keeps a quiet page\'s channel open while a quiet HTTP request is closed', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${rig.httpPort}/ws`, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    let closed = false;
    ws.on('close', () => (closed = true));
    // A request head left unfinished, and bodies left half sent (to /ws too,
    // whose upgrades alone may stay quiet).
    const [head, body, wsBody] = await Promise.all([
      rawExchange(rig.httpPort, 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n', 30000),
      rawExchange(rig.httpPort, 'POST /hitcounter HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nabc', 30000),
      rawExchange(rig.httpPort, 'POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 1000\r\n\r\nabc', 30000),
    ]);
    assert.equal(head.closed, true, 'an unfinished request head is kept open');
    assert.equal(body.closed, true, 'a half-sent body is kept open');
    assert.equal(wsBody.closed, true, 'a half-sent body to /ws is kept open');
    assert.equal(closed, false, 'the quiet channel was closed with them');
    const reply = new Promise((resolve) => ws.once('message', (d) => resolve(String(d))));
    ws.send('still here');
    assert.equal(await reply, 'echo still here');
    ws.terminate();
  });

  it('takes request bodies up to 64 KiB and refuses larger ones before reading them', async () => {
    const post = (length, sent = length) =>
      rawExchange(rig.httpPort, `POST /hitcounter HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: ${length}\r\n\r\n${'a'.repeat(sent)}`);
    const cases = [
      [100, 200],
      [65536, 200],
      [65537, 413],
      [200 * 1024 * 1024, 413, 3],
    ];
    for (const [length, status, sent] of cases) {
      const r = await post(length, sent);
      assert.equal(statusOf(r.text), status, `body of ${length} bytes: ${r.text.slice(0, 80)}`);
    }
    const files = fs.readdirSync(path.join(rig.root, 'www/server')).filter((f) => !/\.(sock-\d+|log)$|^credentials$/.test(f));
    assert.deepEqual(files, [], 'an upload was kept');
  });

  it('gives root up after binding, it and its FastCGI programs', { skip: !asRoot ? 'needs root' : !checkoutReachable() && 'www-data cannot read this checkout' }, async () => {
    assert.doesNotMatch(tail(rig.webLog), /keeps running as root/);
    await waitFor('the FastCGI programs', () => childrenOf(rig.web.pid).length >= 2, 10000);
    assert.notEqual(processUid(rig.web.pid), 0, 'lighttpd runs as root');
    for (const child of childrenOf(rig.web.pid)) assert.notEqual(processUid(child.pid), 0, `${child.name} runs as root`);
    assert.equal((await curl([`http://127.0.0.1:${rig.httpPort}/hitcounter`])).status, 200);
  });
});

describe('web server over https', () => {
  let rig;
  let camera;

  before(async () => {
    rig = await Rig.create();
    camera = await recorder();
    rig.wsPort = camera.port;
    await rig.startWebServer({ PELMORA_HTTPS: '1' });
    await rig.launchBrowser();
  });

  after(async () => {
    await rig?.close();
    await camera?.close();
  });

  it('makes a certificate on first use, keeps its key private and keeps it across restarts', async () => {
    const cert = path.join(rig.root, 'www/tls-cert.pem');
    const key = path.join(rig.root, 'www/tls-key.pem');
    assert.equal(fs.statSync(key).mode & 0o077, 0, 'the key may be read by others');
    const first = fs.readFileSync(cert, 'utf8');
    const page = await curl(['--cacert', cert, `https://localhost:${rig.httpPort}/`]);
    assert.equal(page.status, 200, 'the certificate does not name localhost');
    assert.match(page.body, /<html/i);
    assert.equal((await curl(['--cacert', cert, `https://127.0.0.1:${rig.httpPort}/hitcounter`])).status, 200);
    // Plain http on the https port gets no page.
    assert.notEqual((await curl([`http://127.0.0.1:${rig.httpPort}/`])).status, 200);

    await rig.stopWebServer();
    await rig.startWebServer({ PELMORA_HTTPS: '1' });
    assert.equal(fs.readFileSync(cert, 'utf8'), first, 'the certificate was made again');
    assert.equal((await curl(['--cacert', cert, `https://localhost:${rig.httpPort}/`])).status, 200);
  });

  it('serves the page and its wss channel on one origin to chromium', async () => {
    const context = await rig.browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    const response = await page.goto(`https://127.0.0.1:${rig.httpPort}/`, { timeout: 15000 });
    assert.equal(response.status(), 200);
    const seen = camera.handshakes.length;
    const reply = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const ws = new WebSocket(`wss://${location.host}/ws`);
          window.__channel = { ws, closed: false };
          ws.onopen = () => ws.send('from the page');
          ws.onmessage = (e) => resolve(e.data);
          ws.onerror = () => resolve('error');
          ws.onclose = () => (window.__channel.closed = true);
          setTimeout(() => resolve('timeout'), 10000);
        }),
    );
    assert.equal(reply, 'echo from the page');
    // A quiet request is closed by the server (over HTTP/2 the channel is a
    // CONNECT stream, not an upgrade); the quiet channel stays.
    const quiet = await new Promise((resolve) => {
      const socket = tls.connect({ host: '127.0.0.1', port: rig.httpPort, rejectUnauthorized: false }, () => socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n'));
      const timer = setTimeout(() => {
        socket.destroy();
        resolve(false);
      }, 30000);
      socket.on('close', () => {
        clearTimeout(timer);
        resolve(true);
      });
      socket.on('error', () => {});
    });
    assert.equal(quiet, true, 'a quiet request over https is kept open');
    const again = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const { ws, closed } = window.__channel;
          if (closed) return resolve('closed');
          ws.onmessage = (e) => resolve(e.data);
          ws.send('still here');
          setTimeout(() => resolve('timeout'), 10000);
        }),
    );
    assert.equal(again, 'echo still here', 'the quiet wss channel was closed');
    assert.equal(camera.handshakes[seen].origin, `https://127.0.0.1:${rig.httpPort}`);
    await context.close();
  });

  it('asks for a basic login over https', async () => {
    const folder = tempFolder('pelmora_tls_auth_');
    const users = path.join(folder, 'users');
    fs.writeFileSync(users, 'admin:over tls\n', { mode: 0o600 });
    await rig.stopWebServer();
    await rig.startWebServer({ PELMORA_HTTPS: '1', PELMORA_AUTH_FILE: users });
    const cert = path.join(rig.root, 'www/tls-cert.pem');
    const url = `https://localhost:${rig.httpPort}/hitcounter`;
    const none = await curl(['--cacert', cert, '-D', '-', url]);
    assert.equal(none.status, 401);
    assert.match(none.body, /WWW-Authenticate: Basic realm="pelmora camera"/i);
    assert.equal((await curl(['--cacert', cert, '--basic', '-u', 'admin:wrong', url])).status, 401);
    assert.equal((await curl(['--cacert', cert, '--basic', '-u', 'admin:over tls', url])).status, 200);
    await rig.stopWebServer();
    await rig.startWebServer({ PELMORA_HTTPS: '1' });
    assert.equal((await curl(['--cacert', cert, url])).status, 200, 'the login outlived its setting');
    fs.rmSync(folder, { recursive: true, force: true });
  });

  it('uses the certificate and key it is given', async () => {
    const folder = tempFolder('pelmora_tls_');
    const cert = path.join(folder, 'given-cert.pem');
    const key = path.join(folder, 'given-key.pem');
    await new Promise((resolve, reject) =>
      execFile('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=given',
        '-addext', 'subjectAltName=DNS:localhost', '-keyout', key, '-out', cert], (e) => (e ? reject(e) : resolve())),
    );
    fs.chmodSync(key, 0o600);
    await rig.stopWebServer();
    await rig.startWebServer({ PELMORA_HTTPS: '1', PELMORA_TLS_CERT: cert, PELMORA_TLS_KEY: key });
    assert.equal((await curl(['--cacert', cert, `https://localhost:${rig.httpPort}/`])).status, 200, 'the given certificate is not the one served');
    const generated = path.join(rig.root, 'www/tls-cert.pem');
    const r = await curl(['--cacert', generated, `https://localhost:${rig.httpPort}/`]);
    assert.equal(r.status, 0, 'the generated certificate is still served');
    fs.rmSync(folder, { recursive: true, force: true });
  });
});

describe('web server with a login', () => {
  let rig;
  let authFile;
  const user = 'admin';
  const password = 's3cret pass';

  before(async () => {
    rig = await Rig.create();
    const folder = tempFolder('pelmora_auth_');
    authFile = path.join(folder, 'users');
    fs.writeFileSync(authFile, `${user}:${password}\nviewer:other\n`, { mode: 0o600 });
    await rig.startCamera({ PELMORA_AUTH_FILE: authFile });
    await rig.startWebServer({ PELMORA_AUTH_FILE: authFile });
    await rig.launchBrowser();
  });

  after(async () => {
    await rig?.close();
  });

  const base = () => `http://127.0.0.1:${rig.httpPort}`;

  it('asks for a digest login for the page, the channel, the dumps and the counter', async () => {
    const dump = '/dumps/isp_pipeId0_1920_1080_index0.jpg';
    for (const urlPath of ['/', '/index.html', '/js/main.js', '/hitcounter', dump, '/ws', '/nothing-here']) {
      const none = await curl(['-D', '-', `${base()}${urlPath}`]);
      assert.equal(none.status, 401, `${urlPath} without a login`);
      assert.match(none.body, /WWW-Authenticate: Digest realm="pelmora camera"/i, urlPath);
      // Basic would send the password in clear over http: refused even when right.
      assert.equal((await curl(['--basic', '-u', `${user}:${password}`, `${base()}${urlPath}`])).status, 401, `${urlPath} with basic`);
      // lighttpd waits a second before each refusal of a wrong answer: two addresses show it.
      if (!['/', '/hitcounter'].includes(urlPath)) continue;
      for (const [who, secret] of [[user, 'wrong'], ['nobody', password], [user, '']]) {
        assert.equal((await curl(['--digest', '-u', `${who}:${secret}`, `${base()}${urlPath}`])).status, 401, `${urlPath} as ${who}:${secret}`);
      }
    }
    assert.equal((await curl(['--digest', '-u', `${user}:${password}`, `${base()}/`])).status, 200);
    assert.match((await curl(['--digest', '-u', `viewer:other`, `${base()}/hitcounter`])).body, /^count:\d+ <br>/);
    // Past the login the dump is served or missing: other tests' cameras may have left one in /tmp.
    assert.ok([200, 404].includes((await curl(['--digest', '-u', `${user}:${password}`, `${base()}${dump}`])).status),
      'the login lets the dumps through');
    // The channel refuses a handshake without the login.
    assert.equal((await wsExchange(`ws://127.0.0.1:${rig.httpPort}/ws`)).status, 401);
    assert.doesNotMatch(fs.readFileSync(path.join(rig.root, 'www/server/error.log'), 'utf8'), /s3cret/, 'a password was logged');
  });

  it('refuses the page in chromium without the login and works with it, channel included', async () => {
    // Headless chromium has no login dialog: a refusal ends the navigation.
    const refusedStatus = async (options) => {
      const context = await rig.browser.newContext(options);
      const page = await context.newPage();
      try {
        return (await page.goto(`${base()}/`, { timeout: 15000 })).status();
      } catch (e) {
        return /ERR_INVALID_AUTH_CREDENTIALS/.test(String(e)) ? 401 : String(e);
      } finally {
        await context.close();
      }
    };
    assert.equal(await refusedStatus({}), 401, 'without a login');
    assert.equal(await refusedStatus({ httpCredentials: { username: user, password: 'wrong' } }), 401, 'with a wrong password');

    const context = await rig.browser.newContext({ httpCredentials: { username: user, password } });
    const good = await context.newPage();
    const errors = [];
    good.on('pageerror', (e) => errors.push(String(e)));
    assert.equal((await good.goto(`${base()}/?ws=ws://127.0.0.1:${rig.httpPort}/ws`, { timeout: 15000 })).status(), 200);
    await waitReady(good);
    await good.waitForFunction(() => document.getElementById('info-sensors').textContent === 'F37');
    await good.waitForFunction(() => /^visits: \d+$/.test(document.getElementById('visits').textContent));
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('answers malformed and huge Authorization headers with 400 or 401 and keeps serving', async () => {
    // A page with the login watches the whole time: it must notice nothing.
    const context = await rig.browser.newContext({ httpCredentials: { username: user, password } });
    const watcher = await context.newPage();
    await watcher.goto(`${base()}/?ws=ws://127.0.0.1:${rig.httpPort}/ws`, { timeout: 15000 });
    await waitReady(watcher);
    await watcher.evaluate(() => {
      window.__states = [];
      const status = document.getElementById('status');
      new MutationObserver(() => window.__states.push(status.dataset.state)).observe(status, { attributes: true });
    });
    const digest = (fields) => `Digest ${fields}`;
    const cases = [
      ['empty', ''],
      ['scheme only', 'Digest'],
      ['unknown scheme', 'Bearer abc.def'],
      ['basic, not base64', 'Basic !!!!'],
      ['basic, no colon', `Basic ${Buffer.from('admin').toString('base64')}`],
      ['commas and quotes', digest(',,,,=====""""')],
      ['unterminated quote', digest('username="admin, realm="pelmora camera')],
      ['control byte', digest('username="ad\x01min"')],
      ['not ASCII', digest('username="\u00e4dmin"')],
      ['forged nonce', digest('username="admin", realm="pelmora camera", nonce="00000000", uri="/", response="0123456789abcdef0123456789abcdef", qop=auth, nc=00000001, cnonce="a"')],
      ['another uri', digest('username="admin", realm="pelmora camera", nonce="1234", uri="/other", response="0123456789abcdef0123456789abcdef"')],
      ['long but within the head limit', digest(`username="${'a'.repeat(7000)}", realm="pelmora camera", nonce="x", uri="/", response="00"`)],
      ['beyond the head limit', digest(`username="${'a'.repeat(20000)}"`)],
      ['many of them', Array.from({ length: 50 }, () => 'Digest username="admin"').join(', ')],
    ];
    for (const [what, value] of cases) {
      const r = await rawExchange(rig.httpPort, Buffer.from(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${value}\r\nConnection: close\r\n\r\n`, 'utf8'));
      const status = statusOf(r.text);
      // 431: the head is larger than the server takes at all.
      assert.ok([400, 401, 431].includes(status), `${what}: ${r.text.slice(0, 80)}`);
    }
    // A digest answer seen on the wire for one address opens no other.
    const verbose = await new Promise((resolve) =>
      execFile('curl', ['-sv', '--max-time', '10', '-o', '/dev/null', '--digest', '-u', `${user}:${password}`, `${base()}/hitcounter`], { encoding: 'utf8' }, (e, out, err) => resolve(err)),
    );
    const captured = /^> Authorization: (Digest .*?)\r?$/m.exec(verbose)?.[1];
    assert.ok(captured, `curl sent no digest answer:\n${verbose}`);
    for (const urlPath of ['/', '/dumps/isp_pipeId0_1920_1080_index0.jpg']) {
      const r = await rawExchange(rig.httpPort, `GET ${urlPath} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${captured}\r\nConnection: close\r\n\r\n`);
      assert.ok([400, 401].includes(statusOf(r.text)), `replayed on ${urlPath}: ${r.text.slice(0, 80)}`);
    }
    assert.equal(rig.web.exitCode, null, 'the web server ended');
    assert.equal((await curl(['--digest', '-u', `${user}:${password}`, `${base()}/`])).status, 200, 'the web server stopped serving');
    assert.deepEqual(await watcher.evaluate(() => window.__states.filter((s) => s !== 'connected')), [], 'the watching page lost its channel');
    await watcher.click('#config-restore');
    await watcher.waitForFunction(() => /defaults are restored/.test(document.getElementById('config-message').textContent));
    await context.close();
  });
});
