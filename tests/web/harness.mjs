// Real parts for the page tests: pelmora_camera on the board simulator in a
// run folder of its own, lighttpd with hitcounter in front of the page, and
// headless chromium. Free loopback ports, bounded waits, and every process
// started here is ended when the test ends (or the test program exits).
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../..');
export const BINARY_DIR = process.env.PELMORA_BINARY_DIR || path.join(SOURCE_DIR, 'build');
const CAMERA = process.env.PELMORA_CAMERA_BIN || path.join(BINARY_DIR, 'main/src/pelmora_camera');
const HITCOUNTER = process.env.PELMORA_HITCOUNTER_BIN || path.join(BINARY_DIR, 'hitcounter/hitcounter');
const DUMP_FILES = process.env.PELMORA_DUMP_FILES_BIN || path.join(BINARY_DIR, 'tools/dump_files/dump_files');
const MODEL_ZOOM = process.env.PELMORA_MODEL_ZOOM || path.join(BINARY_DIR, 'model_zoom');
const CLIP = process.env.PELMORA_WEB_CLIP || path.join(BINARY_DIR, 'tests/web/marker_clip.h264');
// The run folder is laid out by the same code as the C++ tests' (tests/common/test_run_folder.h).
const MAKE_RUN_FOLDER = process.env.PELMORA_MAKE_RUN_FOLDER_BIN || path.join(BINARY_DIR, 'tests/common/make_run_folder');
export const PROGRAMS = { pelmora_camera: CAMERA, hitcounter: HITCOUNTER, dump_files: DUMP_FILES };

const children = new Set();
const folders = new Set();
function killChildren() {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {}
  }
  if (!process.env.PELMORA_KEEP_TEST_DIR) for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
}
process.on('exit', killChildren);
// A test run stopped by a signal takes its servers with it.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    killChildren();
    process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGTERM' ? 15 : 1));
  });
}

// A temporary folder removed with the test program, whatever ends it.
export function tempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.add(folder);
  return folder;
}

export function playwright() {
  try {
    return require('playwright-core');
  } catch {
    throw new Error('playwright-core is missing: run tools/install-deps.sh');
  }
}

// Debian's /usr/bin/chromium is a wrapper script; the browser itself lies behind it.
export function chromiumPath() {
  if (process.env.PELMORA_CHROMIUM) return process.env.PELMORA_CHROMIUM;
  if (fs.existsSync('/usr/lib/chromium/chromium')) return '/usr/lib/chromium/chromium';
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

export const NETWORK_NAME = 'camera.test';

// Ports are kept by tests/common/hold_ports for as long as this program runs
// (bound, never listened on), so that tests running beside it cannot take
// one between our choice and the camera's bind, nor while a restart has it
// closed. Without the helper: a port bound and released at once.
const HOLD_PORTS = process.env.PELMORA_HOLD_PORTS_BIN || path.join(BINARY_DIR, 'tests/common/hold_ports');
let holder = null;

function portHolder() {
  if (holder || !fs.existsSync(HOLD_PORTS)) return holder;
  const child = spawn(HOLD_PORTS, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  holder = { child, waiting: [], text: '' };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    holder.text += chunk;
    let end;
    while ((end = holder.text.indexOf('\n')) >= 0) {
      const line = holder.text.slice(0, end);
      holder.text = holder.text.slice(end + 1);
      holder.waiting.shift()?.resolve(Number(line));
    }
    if (holder.waiting.length === 0) idle();
  });
  child.once('exit', () => {
    for (const w of holder.waiting) w.reject(new Error(`${HOLD_PORTS} ended`));
    holder = null;
  });
  // It ends with this program (its stdin closes); it must not keep it running.
  const idle = () => {
    child.unref();
    child.stdin.unref();
    child.stdout.unref();
  };
  idle();
  return holder;
}

export async function freePort() {
  const h = portHolder();
  if (h) {
    const port = await new Promise((resolve, reject) => {
      h.waiting.push({ resolve, reject });
      h.child.ref();
      h.child.stdin.ref();
      h.child.stdout.ref();
      h.child.stdin.write('1\n');
    });
    if (port > 0) return port;
    throw new Error(`${HOLD_PORTS} found no free port`);
  }
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; throws with `what` after timeoutMs.
export async function waitFor(what, fn, timeoutMs = 10000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last})`);
    await sleep(stepMs);
  }
}

export async function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export function start(command, args, options, logFile) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(command, args, { ...options, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.exited.then(() => children.delete(child));
  return child;
}

// Ends a child: the signal, then SIGKILL when it has not ended within graceMs.
export async function stopChild(child, signal = 'SIGTERM', graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return child?.exited;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  const result = await child.exited;
  clearTimeout(timer);
  return result;
}

// Runs a program to its end (bounded); resolves { code, stdout, stderr }.
export function run(command, args, { timeoutMs = 60000, input, env } = {}) {
  return new Promise((resolve) => {
    const child = execFile(command, args, { timeout: timeoutMs, maxBuffer: 64 << 20, encoding: 'buffer', env },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? -1) : 0, stdout, stderr: String(stderr) }));
    children.add(child);
    child.once('exit', () => children.delete(child));
    if (input !== undefined) child.stdin.end(input);
  });
}

// The processes whose parent is pid: [{ pid, name }].
export function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid && fields[0] !== 'Z') {
        found.push({ pid: Number(entry), name: fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim() });
      }
    } catch {}
  }
  return found;
}

// The real user id of a running process.
export function processUid(pid) {
  return Number(/^Uid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// Whether pid is still a live process (not ended, not a zombie).
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export function tail(file, bytes = 4000) {
  try {
    const text = fs.readFileSync(file, 'utf8');
    return text.slice(-bytes);
  } catch {
    return '';
  }
}

// One camera and one web server in a run folder laid out as the program expects.
export class Rig {
  otherBrowsers = [];

  static async create({ dumpDir } = {}) {
    const rig = new Rig();
    rig.root = tempFolder('pelmora_web_');
    // The web server gives root up: its own user must reach its state folder.
    fs.chmodSync(rig.root, 0o711);
    const layout = [rig.root];
    layout.push(...(fs.existsSync(MODEL_ZOOM) ? ['--models', MODEL_ZOOM] : ['--no-models']));
    if (fs.existsSync(CLIP)) layout.push('--clip', CLIP);
    if (!fs.existsSync(MAKE_RUN_FOLDER)) throw new Error(`${MAKE_RUN_FOLDER} is not built`);
    execFileSync(MAKE_RUN_FOLDER, layout, { stdio: ['ignore', 'ignore', 'inherit'] });
    rig.dumpDir = dumpDir || '/tmp';
    rig.wsPort = await freePort();
    rig.rtspPort = await freePort();
    rig.rtpPortBase = await freePort();
    rig.httpPort = await freePort();
    return rig;
  }

  get configFile() {
    return path.join(this.root, 'test_data/zq_config.json');
  }
  get cameraLog() {
    return path.join(this.root, 'camera.txt');
  }
  // The page as the run command serves it: its channel on its own /ws.
  get pageUrl() {
    return `http://127.0.0.1:${this.httpPort}/`;
  }

  // The environment of a program run here: the caller's without its own
  // PELMORA_ and ZQ_SIM_ settings, this rig's ports and board, then `settings`.
  environment(settings = {}) {
    const env = { ...process.env };
    for (const k of Object.keys(env)) if (k.startsWith('PELMORA_') || k.startsWith('ZQ_SIM_')) delete env[k];
    return Object.assign(env, {
      PELMORA_WS_PORT: String(this.wsPort),
      PELMORA_RTSP_PORT: String(this.rtspPort),
      PELMORA_RTP_PORT_BASE: String(this.rtpPortBase),
      ZQ_SIM_SYSROOT: path.join(this.root, 'board'),
      ZQ_SIM_BOARD: path.join(this.root, 'board/board.txt'),
      ZQ_SIM_UVC_SOCKET: path.join(this.root, 'uvc.sock'),
    }, settings);
  }

  // settings: more of the camera's PELMORA_ settings for this run (PELMORA_AUTH_FILE, ...).
  async startCamera(settings = {}) {
    if (!fs.existsSync(CAMERA)) throw new Error(`${CAMERA} is not built`);
    const env = this.environment(settings);
    this.camera = start(CAMERA, [], { cwd: path.join(this.root, 'bin'), env }, this.cameraLog);
    await waitFor(`the camera's WebSocket on port ${this.wsPort}`, async () => {
      if (this.camera.exitCode !== null) throw new Error(`the camera ended:\n${tail(this.cameraLog)}`);
      return portOpen(this.wsPort);
    }, 20000);
  }

  async stopCamera() {
    const result = await stopChild(this.camera, 'SIGTERM', 10000);
    this.camera = null;
    return result;
  }

  // extraEnv: more settings of the web server (PELMORA_HTTPS, PELMORA_AUTH_FILE, ...).
  async startWebServer(extraEnv = {}) {
    this.webLog = path.join(this.root, 'www.txt');
    this.web = await this.launchWebServer(extraEnv, this.httpPort, 'www', this.webLog);
  }

  // tools/web-server.sh on port with its state in the folder of the run folder.
  async launchWebServer(extraEnv, port, folder, log) {
    const env = { ...process.env };
    for (const k of Object.keys(env)) if (k.startsWith('PELMORA_')) delete env[k];
    Object.assign(env, extraEnv, {
      PELMORA_HTTP_PORT: String(port),
      PELMORA_HTTP_BIND: '127.0.0.1',
      PELMORA_WS_PORT: String(this.wsPort),
      PELMORA_HITCOUNTER: HITCOUNTER,
      PELMORA_DUMP_FILES: DUMP_FILES,
      PELMORA_DUMP_DIR: this.dumpDir,
    });
    const web = start(path.join(SOURCE_DIR, 'tools/web-server.sh'), [path.join(this.root, folder)], { env }, log);
    await waitFor(`the web server on port ${port}`, async () => {
      if (web.exitCode !== null) throw new Error(`the web server ended:\n${tail(log)}`);
      return portOpen(port);
    }, 10000);
    return web;
  }

  // Where a browser of networkNameBrowser() finds the page as the run command
  // serves it, its channel on the same origin (/ws): over http the rig's web
  // server, over https a second one beside it with its generated certificate.
  async networkOrigin(scheme) {
    if (scheme === 'http') return `http://${NETWORK_NAME}:${this.httpPort}`;
    if (!this.secureWeb) {
      this.secureWebPort = await freePort();
      this.secureWeb = await this.launchWebServer({ PELMORA_HTTPS: '1' }, this.secureWebPort, 'www-https', path.join(this.root, 'www-https.txt'));
    }
    return `https://${NETWORK_NAME}:${this.secureWebPort}`;
  }

  // A browser that reaches the rig by the name camera.test: a network name,
  // so not a secure origin as localhost and 127.0.0.1 are.
  async networkNameBrowser() {
    this.namedBrowser ??= await this.launchBrowser([`--host-resolver-rules=MAP ${NETWORK_NAME} 127.0.0.1`]);
    return this.namedBrowser;
  }

  // extraArgs: more chromium switches (a second browser of the rig if given).
  async launchBrowser(extraArgs = []) {
    const { chromium } = playwright();
    const browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      // Root needs --no-sandbox; the rest keeps a shared machine's browser quiet.
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--mute-audio', '--no-first-run', ...extraArgs],
      timeout: 30000,
    });
    if (extraArgs.length === 0) this.browser = browser;
    else this.otherBrowsers.push(browser);
    return browser;
  }

  // A new page on the camera's page, with what it fetched and sent recorded.
  // browser: another browser of the rig; contextOptions: Playwright's;
  // initScript: runs in the page before its own scripts.
  async openPage(url = this.pageUrl, { browser = this.browser, contextOptions = {}, initScript = null } = {}) {
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 }, ...contextOptions });
    if (initScript) await context.addInitScript(initScript);
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const record = { requests: [], sent: [], errors: [], console: [] };
    page.on('request', (r) => record.requests.push(r.url()));
    page.on('pageerror', (e) => record.errors.push(String(e)));
    page.on('console', (m) => record.console.push(`${m.type()}: ${m.text()}`));
    page.on('websocket', (ws) => {
      record.requests.push(ws.url());
      ws.on('framesent', (f) => record.sent.push(typeof f.payload === 'string' ? f.payload : '<binary>'));
    });
    await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    return { page, context, record };
  }

  async stopWebServer() {
    const result = await stopChild(this.web, 'SIGTERM', 5000);
    this.web = null;
    return result;
  }

  async close() {
    for (const b of [this.browser, ...this.otherBrowsers]) {
      try {
        await b?.close();
      } catch {}
    }
    await stopChild(this.camera, 'SIGTERM', 10000);
    await stopChild(this.web, 'SIGTERM', 5000);
    await stopChild(this.secureWeb, 'SIGTERM', 5000);
    if (!process.env.PELMORA_KEEP_TEST_DIR) fs.rmSync(this.root, { recursive: true, force: true });
    folders.delete(this.root);
  }
}

export async function waitConnected(page, timeoutMs = 15000) {
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'connected', null, { timeout: timeoutMs });
}

// Connected, and the configuration form built from the camera's reply.
export async function waitReady(page, timeoutMs = 15000) {
  await waitConnected(page, timeoutMs);
  await page.waitForSelector('#config-fields select', { timeout: 10000 });
}

// Sends a configuration to the camera as a user would: through the JSON field.
export async function typeConfig(page, text) {
  await page.evaluate(() => {
    document.querySelector('#config details').open = true;
  });
  await page.locator('#config-json').fill(text);
}

// The live picture on screen: the WebCodecs canvas or the MSE path's video.
export const LIVE_PICTURE = '#video:not([hidden]), #mse-video:not([hidden])';

// Statistics of the live picture: mean and spread of the luma of a 64x36 copy,
// and a checksum to tell one picture from the next.
export async function canvasSample(page, selector = LIVE_PICTURE) {
  return page.evaluate((sel) => {
    const source = document.querySelector(sel);
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 36;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(source, 0, 0, 64, 36);
    const d = ctx.getImageData(0, 0, 64, 36).data;
    let sum = 0;
    let sq = 0;
    let hash = 2166136261;
    for (let i = 0; i < d.length; i += 4) {
      const y = 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
      sum += y;
      sq += y * y;
      hash = Math.imul(hash ^ (d[i] ^ (d[i + 1] << 8) ^ (d[i + 2] << 16)), 16777619) >>> 0;
    }
    const n = d.length / 4;
    return { mean: sum / n, spread: Math.sqrt(Math.max(0, sq / n - (sum / n) ** 2)), hash };
  }, selector);
}
