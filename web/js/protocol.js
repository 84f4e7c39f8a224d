// Messages of the camera's WebSocket channel: what the page sends, how it
// reads what comes back, and the checks a configuration passes before it is
// sent. No DOM here, so the rules are the same wherever they are used.

export const DEFAULT_WS_PORT = 4567;

// The camera copies "param" into a 2048-byte buffer with its terminating zero.
export const MAX_PARAM_BYTES = 2047;
const MAX_COMMENT_BYTES = 127;
const MAX_SENSOR_NAME_BYTES = 31;
export const BITRATE_RANGE = { min: 64, max: 102400 }; // kbit/s, as the encoder takes it

// The sensors a configuration may name, with the bit by which the camera's
// sensor list reports that one answered (0: the camera does not probe for it).
const SENSORS = [
  { name: 'F37', bit: 1 },
  { name: 'IMX415', bit: 2 },
  { name: 'IMX415_BV', bit: 64 },
  { name: 'OS8A10', bit: 4 },
  { name: 'OS8A10_2K', bit: 0 },
  { name: 'GC4663', bit: 32 },
  { name: 'OV8856', bit: 8 },
  { name: 'SC031GS', bit: 0 },
];
export const SENSOR_NAMES = SENSORS.map((s) => s.name);

// Names of the sensors in a sensor list, by bit.
export function sensorNamesOf(mask) {
  return SENSORS.filter((s) => mask & s.bit).sort((a, b) => a.bit - b.bit).map((s) => s.name);
}

// Dump files the camera writes into /tmp, by their exact name patterns; the web
// server serves these names and nothing else of /tmp (see lighttpd.conf.in).
const DUMP_PATTERNS = [
  { re: /^\/tmp\/(pipe\d{1,2}_plane\d{1,2}_\d{1,5}x\d{1,5}_frame_\d{3,10}\.raw)$/, type: 'raw' },
  { re: /^\/tmp\/(pipe\d{1,2}_\d{1,5}x\d{1,5}_frame_\d{3,10}\.yuv)$/, type: 'raw' },
  { re: /^\/tmp\/(isp_pipeId\d{1,2}_yuv_-?\d{1,10}_index\d{1,3}\.yuv)$/, type: 'yuv' },
  { re: /^\/tmp\/(isp_pipeId\d{1,2}_\d{1,5}_\d{1,5}_index\d{1,3}\.jpg)$/, type: 'jpeg' },
];

export const msg = {
  start: (param) => ({ kind: 1, param }),
  snap: (type) => ({ kind: 2, snap_type: type }),
  liveStart: (chn) => ({ kind: 3, stream_chn: chn }),
  liveStop: (chn) => ({ kind: 4, stream_chn: chn }),
  clock: (seconds) => ({ kind: 5, time: seconds }),
  info: () => ({ kind: 6 }),
  bitrate: (kbps) => ({ kind: 7, bitrate: kbps }),
  save: (param) => ({ kind: 8, param }),
  restore: () => ({ kind: 9 }),
};

// The WebSocket address: by default the page's own origin, path /ws, which the
// web server forwards to the camera (wss: when the page came over https, so
// one port, one certificate and one login serve both). ?ws_port=N names the
// camera's own WebSocket port on the page's host, for direct use (plain ws:,
// as the camera speaks it); ?ws=ws://host:port/ names a whole address.
export function webSocketUrl(location) {
  const params = new URLSearchParams(location.search);
  const whole = params.get('ws');
  if (whole && /^wss?:\/\/[^\s/?#]+\/?[^\s]*$/.test(whole)) return whole;
  const host = location.hostname || 'localhost';
  const asked = params.get('ws_port');
  if (asked !== null && /^\d{1,5}$/.test(asked) && Number(asked) >= 1 && Number(asked) <= 65535) return `ws://${host}:${Number(asked)}/`;
  // A page opened from a file has no origin to ask: the camera's own port.
  if (!location.host || !/^https?:$/.test(location.protocol)) return `ws://${host}:${DEFAULT_WS_PORT}/`;
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

// Reads one text message. Returns null for anything that is not a JSON object
// with an integer kind, so that a malformed message is counted, not used.
export function parseMessage(text) {
  if (typeof text !== 'string') return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  if (!Number.isInteger(value.kind)) return null;
  return value;
}

// The camera's one start failure text asks (in Chinese) to check the sensor.
const APP_STATUS_TEXTS = {
  '请检查sensor是否连接正常': 'The camera could not start: check that the sensor is connected properly.',
};
export function translateAppStatus(text) {
  if (typeof text !== 'string') return 'The camera could not start.';
  return APP_STATUS_TEXTS[text] || 'The camera could not start.';
}

// "0: off 1: mobilenet_v2, 2: yolov5, 3:tarkel personMultitask, 4:fcos"
// -> [{value:0,label:"off"}, {value:1,label:"mobilenet_v2"}, ...]
export function parseCodeComment(text) {
  if (typeof text !== 'string') return [];
  const out = [];
  const re = /(\d+)\s*:\s*([^,0-9][^,]*?)\s*(?=,|\s\d+\s*:|$)/g;
  let m;
  while ((m = re.exec(text)) !== null) {
    const value = Number(m[1]);
    if (!out.some((o) => o.value === value)) out.push({ value, label: m[2].trim() });
  }
  return out;
}

export function dumpFile(filename) {
  if (typeof filename !== 'string') return null;
  for (const p of DUMP_PATTERNS) {
    const m = p.re.exec(filename);
    if (m) return { name: m[1], type: p.type, url: `dumps/${m[1]}` };
  }
  return null;
}

const utf8Length = (s) => new TextEncoder().encode(s).length;

function checkInt(path, v, min, max, errors) {
  if (v === undefined) return;
  if (!Number.isInteger(v)) errors.push(`${path} must be a whole number`);
  else if (v < min || v > max) errors.push(`${path} must be between ${min} and ${max}`);
}
function checkText(path, v, maxBytes, errors) {
  if (v === undefined) return;
  if (typeof v !== 'string') errors.push(`${path} must be text`);
  else if (utf8Length(v) > maxBytes) errors.push(`${path} is longer than ${maxBytes} bytes`);
}
function checkObject(path, v, errors) {
  if (v === undefined) return false;
  if (v === null || typeof v !== 'object' || Array.isArray(v)) {
    errors.push(`${path} must be an object`);
    return false;
  }
  return true;
}
function checkPipeline(path, p, errors) {
  if (!checkObject(path, p, errors)) return;
  checkText(`${path}.sensor_name`, p.sensor_name, MAX_SENSOR_NAME_BYTES, errors);
  checkInt(`${path}.venc_bitrate`, p.venc_bitrate, 0, BITRATE_RANGE.max, errors);
  checkInt(`${path}.alog_id`, p.alog_id, 0, 4, errors);
}

// Checks a configuration text before it goes to the camera. Members may be
// missing (the camera keeps their values); present ones must have the right
// type and range. Returns {ok, errors, value, text} with the compact text.
export function checkConfigText(text) {
  const errors = [];
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { ok: false, errors: [`not valid JSON: ${e.message}`] };
  }
  if (!checkObject('configuration', value, errors) || value === undefined) {
    return { ok: false, errors: errors.length ? errors : ['the configuration must be a JSON object'] };
  }
  checkInt('solution_id', value.solution_id, 0, 2, errors);
  checkText('solution_id_comment', value.solution_id_comment, MAX_COMMENT_BYTES, errors);
  checkText('alog_id_comment', value.alog_id_comment, MAX_COMMENT_BYTES, errors);
  checkInt('disp_dev', value.disp_dev, 0, 1, errors);
  if (checkObject('ipc_solution', value.ipc_solution, errors)) {
    const ipc = value.ipc_solution;
    checkInt('ipc_solution.pipeline_num', ipc.pipeline_num, 1, 2, errors);
    if (ipc.pipelines !== undefined) {
      if (!Array.isArray(ipc.pipelines) || ipc.pipelines.length > 2) errors.push('ipc_solution.pipelines must be a list of at most 2');
      else ipc.pipelines.forEach((p, i) => checkPipeline(`ipc_solution.pipelines[${i}]`, p, errors));
    }
  }
  if (checkObject('usb_cam_solution', value.usb_cam_solution, errors)) {
    checkPipeline('usb_cam_solution.pipeline', value.usb_cam_solution.pipeline, errors);
  }
  if (checkObject('box_solution', value.box_solution, errors)) {
    const box = value.box_solution;
    if (box.box_chns !== undefined && box.box_chns !== 1 && box.box_chns !== 4) errors.push('box_solution.box_chns must be 1 or 4');
    checkInt('box_solution.venc_bitrate', box.venc_bitrate, 0, BITRATE_RANGE.max, errors);
    checkInt('box_solution.alog_id', box.alog_id, 0, 4, errors);
  }
  const compact = JSON.stringify(value);
  if (errors.length === 0 && utf8Length(compact) > MAX_PARAM_BYTES) errors.push(`the configuration is longer than ${MAX_PARAM_BYTES} bytes`);
  return { ok: errors.length === 0, errors, value, text: compact };
}

export function checkBitrate(text) {
  const t = String(text).trim();
  if (!/^\d+$/.test(t)) return { ok: false, error: 'The bit rate must be a whole number of kbit/s.' };
  const n = Number(t);
  if (n < BITRATE_RANGE.min || n > BITRATE_RANGE.max) {
    return { ok: false, error: `The bit rate must be between ${BITRATE_RANGE.min} and ${BITRATE_RANGE.max} kbit/s.` };
  }
  return { ok: true, value: n };
}
