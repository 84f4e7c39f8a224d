// Real parts for the ONVIF tests: pelmora_camera on the board simulator in a
// run folder of its own, lighttpd in front of it (tools/web-server.sh, which
// routes /onvif/ to the camera's socket), the npm `onvif` client and a page's
// WebSocket. Free loopback ports, bounded waits; every process started here
// ends with the test program.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import {
  BINARY_DIR, PROGRAMS, SOURCE_DIR, freePort, portOpen, run, sleep, start, stopChild, tail, tempFolder, waitFor,
} from '../web/harness.mjs';

// The test files take the process helpers from here with the rig.
export { SOURCE_DIR, freePort, run, sleep, tail, waitFor };

const CAMERA = PROGRAMS.pelmora_camera;
const HITCOUNTER = PROGRAMS.hitcounter;
const MODEL_ZOOM = process.env.PELMORA_MODEL_ZOOM || path.join(BINARY_DIR, 'model_zoom');
const CLIP = process.env.PELMORA_ONVIF_CLIP || path.join(BINARY_DIR, 'tests/onvif/onvif_clip.h264');

// The test clients tools/install-deps.sh installs into tests/js.
const clients = createRequire(path.join(SOURCE_DIR, 'tests/js/package.json'));
export function onvifPackage() {
  try {
    return clients('onvif');
  } catch {
    throw new Error('the npm onvif package is missing: run tools/install-deps.sh');
  }
}
export function wsPackage() {
  return clients('ws');
}

// Configuration texts of the three solutions on the default board (one F37).
export function config(solution, { bitrate = 8192, alog = 0 } = {}) {
  return {
    solution_id: solution,
    disp_dev: 0,
    ipc_solution: {
      pipeline_num: 1,
      pipelines: [
        { sensor_name: 'F37', venc_bitrate: bitrate, alog_id: alog },
        { sensor_name: '', venc_bitrate: 0, alog_id: 0 },
      ],
    },
    usb_cam_solution: { pipeline: { sensor_name: 'F37', venc_bitrate: bitrate, alog_id: 0 } },
    box_solution: { box_chns: 1, venc_bitrate: bitrate, alog_id: alog },
  };
}

// One camera and one web server in a run folder laid out as the program expects.
export class Rig {
  static async create({ solution = 0, bitrate = 8192, users = null, env = {} } = {}) {
    const rig = new Rig();
    rig.root = tempFolder('pelmora_onvif_');
    for (const d of ['bin', 'test_data', 'model_zoom', 'www']) fs.mkdirSync(path.join(rig.root, d));
    fs.cpSync(path.join(SOURCE_DIR, 'tools/board/default'), path.join(rig.root, 'board'), { recursive: true });
    if (fs.existsSync(MODEL_ZOOM)) fs.cpSync(MODEL_ZOOM, path.join(rig.root, 'model_zoom'), { recursive: true });
    if (fs.existsSync(CLIP)) fs.copyFileSync(CLIP, path.join(rig.root, 'test_data/1080P_test.h264'));
    fs.writeFileSync(path.join(rig.root, 'test_data/zq_config.json'), JSON.stringify(config(solution, { bitrate })));
    if (users) {
      rig.authFile = path.join(rig.root, 'users.txt');
      fs.writeFileSync(rig.authFile, users.map(([u, p]) => `${u}:${p}\n`).join(''), { mode: 0o600 });
    }
    rig.wsPort = await freePort();
    rig.rtspPort = await freePort();
    rig.rtpPortBase = await freePort();
    rig.httpPort = await freePort();
    rig.env = env;
    return rig;
  }

  get cameraLog() {
    return path.join(this.root, 'camera.txt');
  }

  async startCamera() {
    if (!fs.existsSync(CAMERA)) throw new Error(`${CAMERA} is not built`);
    const env = { ...process.env };
    for (const k of Object.keys(env)) if (k.startsWith('PELMORA_') || k.startsWith('ZQ_SIM_')) delete env[k];
    Object.assign(env, {
      PELMORA_WS_PORT: String(this.wsPort),
      PELMORA_RTSP_PORT: String(this.rtspPort),
      PELMORA_RTP_PORT_BASE: String(this.rtpPortBase),
      PELMORA_HTTP_PORT: String(this.httpPort),
      ZQ_SIM_SYSROOT: path.join(this.root, 'board'),
      ZQ_SIM_BOARD: path.join(this.root, 'board/board.txt'),
      ZQ_SIM_UVC_SOCKET: path.join(this.root, 'uvc.sock'),
      ...(this.authFile ? { PELMORA_AUTH_FILE: this.authFile } : {}),
      ...this.env,
    });
    this.camera = start(CAMERA, [], { cwd: path.join(this.root, 'bin'), env }, this.cameraLog);
    await waitFor(`the camera's ONVIF socket`, async () => {
      if (this.camera.exitCode !== null) throw new Error(`the camera ended:\n${tail(this.cameraLog)}`);
      return fs.existsSync(path.join(this.root, 'onvif.sock')) && portOpen(this.wsPort);
    }, 30000);
  }

  async stopCamera() {
    const result = await stopChild(this.camera, 'SIGTERM', 15000);
    this.camera = null;
    return result;
  }

  async startWebServer() {
    const env = {
      ...process.env,
      PELMORA_HTTP_PORT: String(this.httpPort),
      PELMORA_HTTP_BIND: '127.0.0.1',
      PELMORA_HITCOUNTER: HITCOUNTER,
      // The same login as the camera's: the page asks for it, /onvif/ is left to the camera.
      ...(this.authFile ? { PELMORA_AUTH_FILE: this.authFile } : {}),
    };
    const log = path.join(this.root, 'www.txt');
    this.web = start(path.join(SOURCE_DIR, 'tools/web-server.sh'), [path.join(this.root, 'www')], { env }, log);
    await waitFor(`the web server on port ${this.httpPort}`, async () => {
      if (this.web.exitCode !== null) throw new Error(`the web server ended:\n${tail(log)}`);
      return portOpen(this.httpPort);
    }, 10000);
  }

  static async started(options) {
    const rig = await Rig.create(options);
    await rig.startCamera();
    await rig.startWebServer();
    return rig;
  }

  // The npm onvif client connected to the camera through the web server.
  async cam(options = {}) {
    const { Cam } = onvifPackage();
    return new Promise((resolve, reject) => {
      const cam = new Cam({ hostname: '127.0.0.1', port: this.httpPort, timeout: 15000, ...options }, (err) =>
        err ? reject(err) : resolve(cam));
    });
  }

  // One raw POST; resolves { status, headers, body }.
  post(pathName, body, headers = {}) {
    return new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port: this.httpPort, path: pathName, method: 'POST', timeout: 15000,
        headers: { 'Content-Type': 'application/soap+xml; charset=utf-8', ...headers },
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      });
      req.on('timeout', () => req.destroy(new Error('no answer within 15 s')));
      req.on('error', reject);
      req.end(body);
    });
  }

  get(pathName, headers = {}) {
    return new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port: this.httpPort, path: pathName, timeout: 15000, headers }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('timeout', () => req.destroy(new Error('no answer within 15 s')));
      req.on('error', reject);
    });
  }

  // Sends one page message on a fresh WebSocket and resolves the first reply
  // that contains `until` (bounded).
  async page(message, until, timeoutMs = 30000) {
    const WebSocket = wsPackage();
    const ws = new WebSocket(`ws://127.0.0.1:${this.wsPort}/`);
    try {
      return await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no "${until}" from the camera within ${timeoutMs} ms`)), timeoutMs);
        ws.on('error', (e) => { clearTimeout(timer); reject(e); });
        ws.on('open', () => ws.send(JSON.stringify(message)));
        ws.on('message', (data, binary) => {
          if (!binary && String(data).includes(until)) {
            clearTimeout(timer);
            resolve(String(data));
          }
        });
      });
    } finally {
      ws.terminate();
    }
  }

  async restart(solution, options) {
    return this.page({ kind: 1, param: JSON.stringify(config(solution, options)) }, '"kind":1', 60000);
  }

  async close() {
    await stopChild(this.web, 'SIGTERM', 5000);
    const camera = await stopChild(this.camera, 'SIGTERM', 15000);
    fs.rmSync(this.root, { recursive: true, force: true });
    return camera;
  }
}

// A SOAP 1.2 envelope around one operation, with an optional header.
export function envelope(operation, header = '') {
  return '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">' +
    (header ? `<s:Header>${header}</s:Header>` : '') + `<s:Body>${operation}</s:Body></s:Envelope>`;
}

// The first SOAP fault's subcodes ("ter:NotAuthorized") of a reply, '' when none.
export function faultCodes(xml) {
  if (!/<(\w+:)?Fault[\s>]/.test(xml)) return '';
  return [...xml.matchAll(/<(?:\w+:)?Value>([^<]*)<\/(?:\w+:)?Value>/g)].map((m) => m[1]).join(' ');
}

// "codec,width,height,frames" of a stream after reading `frames` frames.
export async function probeStream(uri, { transport = 'tcp', frames = 30 } = {}) {
  const r = await run('ffprobe', ['-v', 'error', '-rtsp_transport', transport, '-count_frames', '-read_intervals', `%+#${frames}`,
    '-select_streams', 'v:0', '-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'csv=p=0', uri],
  { timeoutMs: 40000 });
  return String(r.stdout).trim().split('\n')[0] + (r.code === 0 ? '' : ` (ffprobe: ${r.stderr.trim().slice(-300)})`);
}

// Bytes of `packets` video packets after the first `skip` of a stream.
export async function streamBytes(uri, { skip = 10, packets = 60 } = {}) {
  const r = await run('ffprobe', ['-v', 'error', '-rtsp_transport', 'tcp', '-read_intervals', `%+#${skip + packets + 10}`,
    '-select_streams', 'v:0', '-show_entries', 'packet=size', '-of', 'csv=p=0', uri], { timeoutMs: 40000 });
  const sizes = String(r.stdout).trim().split('\n').map((l) => parseInt(l, 10)).filter((n) => n > 0);
  if (sizes.length < skip + packets) {
    throw new Error(`${sizes.length} packets from ${uri} (ffprobe ${r.code}: ${r.stderr.trim().slice(-300)})`);
  }
  return sizes.slice(skip, skip + packets).reduce((a, b) => a + b, 0);
}

// Width and height of an image or stream file, by ffprobe.
export async function pictureSize(file) {
  const r = await run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width,height', '-of', 'csv=p=0', file]);
  return String(r.stdout).trim();
}
