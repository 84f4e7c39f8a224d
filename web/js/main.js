// The camera page: connection status, camera information, configuration,
// live view with the network's results, snapshots, clock, bit rate and the
// visit counter. Everything the camera sends is shown as text.

import { Connection } from './connection.js';
import { ConfigForm } from './config-form.js';
import { LiveView } from './video.js';
import { resultShapes, drawShapes } from './overlay.js';
import { msg, webSocketUrl, parseMessage, translateAppStatus, checkConfigText, checkBitrate, dumpFile, sensorNamesOf } from './protocol.js';

// Encoder channel n carries the picture of pipeline n (the video box has one
// pipeline, whose picture is the whole mosaic).
const LIVE_CHANNEL = 0;
// A result older than this no longer describes the picture on screen.
const RESULT_LIFETIME_MS = 1500;

const $ = (id) => document.getElementById(id);

function say(id, text, level = '') {
  const node = $(id);
  node.textContent = text;
  node.dataset.level = level;
}

// The live view is on from the start: it shows pictures as soon as the camera
// has a running stream.
const state = {
  liveWanted: true,
  restorePending: false,
  malformed: 0,
  result: null, // {shapes, at} of the pipeline on screen
  config: null,
};
// The push costs the camera and the network: only asked for when it can be shown.
const pushWanted = () => state.liveWanted && live.supported;

// ---- connection ---------------------------------------------------------

const url = webSocketUrl(window.location);
const cameraButtons = () => document.querySelectorAll('main button');

function setConnected(connected, text) {
  const status = $('status');
  status.dataset.state = connected ? 'connected' : 'disconnected';
  status.textContent = text;
  for (const b of cameraButtons()) b.disabled = !connected;
}

const connection = new Connection(url, {
  onOpen() {
    setConnected(true, `Connected to the camera (${url})`);
    live.reset();
    connection.send(msg.info());
    if (pushWanted()) connection.send(msg.liveStart(LIVE_CHANNEL));
  },
  onClose(retryMs) {
    setConnected(false, `The camera cannot be reached at ${url}. Trying again in ${Math.round(retryMs / 100) / 10} s…`);
    live.reset();
    state.result = null;
    drawOverlay();
  },
  onText: handleText,
  onBinary(data) {
    if (state.liveWanted) live.push(data);
  },
});

function send(object, messageId) {
  if (connection.send(object)) return true;
  say(messageId, 'Not connected to the camera.', 'error');
  return false;
}

// ---- messages from the camera --------------------------------------------

function handleText(text) {
  const m = parseMessage(text);
  if (m === null) {
    noteMalformed();
    return;
  }
  switch (m.kind) {
    case 1:
      return onStartReply(m);
    case 2:
      return onSnapshot(m);
    case 3:
      // The camera's answer to a live view it cannot give, or a result.
      return 'live_status' in m ? onLiveRefused(m) : onResult(m);
    case 6:
      return onInfo(m);
    default:
      noteMalformed();
  }
}

function onLiveRefused(m) {
  if (typeof m.live_status !== 'string') return noteMalformed();
  say('live-message', `Live view: ${m.live_status}.`, 'error');
}

function noteMalformed() {
  state.malformed++;
  console.warn(`ignored message ${state.malformed} from the camera`);
}

function onStartReply(m) {
  if (m.Status === '200') {
    say('config-message', 'The camera started with this configuration.', 'ok');
    // The chip type and sensors are known once a solution runs.
    connection.send(msg.info());
    if (pushWanted()) connection.send(msg.liveStart(LIVE_CHANNEL));
  } else if ('app_status' in m) {
    say('config-message', translateAppStatus(m.app_status), 'error');
  } else noteMalformed();
}

function onInfo(m) {
  if ('sensor_list' in m) {
    const mask = m.sensor_list;
    if (!Number.isInteger(mask) || mask < 0) return noteMalformed();
    const names = sensorNamesOf(mask);
    $('info-sensors').textContent = names.length ? names.join(', ') : 'none found';
  } else if ('solution_configs' in m) {
    const cfg = m.solution_configs;
    if (cfg === null || typeof cfg !== 'object' || Array.isArray(cfg)) return noteMalformed();
    showConfig(cfg);
    if (state.restorePending) {
      state.restorePending = false;
      say('config-message', 'The defaults are restored and saved.', 'ok');
    }
  } else if ('app_version' in m) {
    if (typeof m.app_version !== 'string') return noteMalformed();
    $('info-version').textContent = m.app_version;
  } else if ('chip_type' in m) {
    if (typeof m.chip_type !== 'string') return noteMalformed();
    $('info-chip').textContent = m.chip_type;
  } else noteMalformed();
}

// ---- configuration ---------------------------------------------------------

const form = new ConfigForm($('config-fields'), (model) => {
  $('config-json').value = JSON.stringify(model, null, 2);
  checkConfig();
});

function showConfig(cfg) {
  state.config = cfg;
  form.show(cfg);
  $('config-json').value = JSON.stringify(cfg, null, 2);
  $('config-json').removeAttribute('aria-invalid');
  const bitrate = cfg.box_solution?.venc_bitrate;
  if (cfg.solution_id === 2 && Number.isInteger(bitrate) && bitrate > 0) $('bitrate').value = String(bitrate);
}

// Returns the compact text to send, or null after showing why not.
function checkConfig() {
  const result = checkConfigText($('config-json').value);
  if (result.ok) {
    $('config-json').removeAttribute('aria-invalid');
    say('config-message', '');
    return result.text;
  }
  $('config-json').setAttribute('aria-invalid', 'true');
  say('config-message', `Not sent: ${result.errors.join('; ')}.`, 'error');
  return null;
}

$('config-json').addEventListener('input', () => {
  const result = checkConfigText($('config-json').value);
  if (result.ok) {
    form.show(result.value);
    $('config-json').removeAttribute('aria-invalid');
    say('config-message', '');
  } else {
    $('config-json').setAttribute('aria-invalid', 'true');
  }
});

$('config-start').addEventListener('click', () => {
  const text = checkConfig();
  if (text === null) return;
  // The running push reads the old stream; it ends before the restart and
  // begins again on the new stream after the camera's reply.
  if (state.liveWanted) connection.send(msg.liveStop(LIVE_CHANNEL));
  live.reset();
  state.result = null;
  $('result-caption').textContent = '';
  if (send(msg.start(text), 'config-message')) say('config-message', 'Starting the camera…');
});

$('config-save').addEventListener('click', () => {
  const text = checkConfig();
  if (text === null) return;
  if (send(msg.save(text), 'config-message')) {
    say('config-message', 'Sent to the camera to be saved.', 'ok');
    connection.send(msg.info());
  }
});

$('config-restore').addEventListener('click', () => {
  state.restorePending = true;
  if (send(msg.restore(), 'config-message')) say('config-message', 'Restoring the defaults…');
});

// ---- live view and results ---------------------------------------------

const live = new LiveView($('video'), $('mse-video'), {
  onStats(s) {
    $('stat-fps').textContent = `${s.fps.toFixed(1)} fps`;
    $('stat-rate').textContent = `${Math.round(s.kbps)} kbit/s`;
  },
  onPicture(size, first) {
    $('stat-size').textContent = `${size.width}x${size.height}`;
    $('stat-size').dataset.pictures = String(live.counters.pictures);
    if (first) {
      performance.mark('first-picture');
      say('live-message', '');
    }
  },
  onProblem(text) {
    say('live-message', `Live view: ${text}.`, live.supported ? 'warn' : 'error');
    showDecoder();
    if (!live.supported) connection.send(msg.liveStop(LIVE_CHANNEL));
  },
});

const DECODER_NAMES = { webcodecs: 'WebCodecs', mse: 'Media Source Extensions' };
function showDecoder() {
  $('stat-decoder').textContent = DECODER_NAMES[live.mode] || 'no decoder';
  $('stat-decoder').dataset.decoder = live.mode || '';
}

function setLive(wanted) {
  state.liveWanted = wanted;
  $('live-toggle').textContent = wanted ? 'Stop live view' : 'Start live view';
  live.reset();
  if (wanted) {
    if (!live.supported) {
      say('live-message', 'This browser cannot decode the live view: it has neither WebCodecs nor Media Source Extensions for H.264.', 'error');
    }
    showDecoder();
    live.start();
    if (pushWanted()) connection.send(msg.liveStart(LIVE_CHANNEL));
  } else {
    connection.send(msg.liveStop(LIVE_CHANNEL));
    live.stop();
    state.result = null;
    drawOverlay();
  }
}

$('live-toggle').addEventListener('click', () => setLive(!state.liveWanted));

function onResult(m) {
  const shapes = resultShapes(m);
  if (shapes === null) return noteMalformed();
  // Another pipeline's results belong to a picture that is not on screen.
  if (shapes.pipeline !== LIVE_CHANNEL) return;
  state.result = { shapes, at: performance.now() };
  if (shapes.caption !== null) $('result-caption').textContent = `${shapes.network}: ${shapes.caption}`;
  requestAnimationFrame(drawOverlay);
}

// The overlay has the size of its box on screen (sharp on any screen); the
// picture lies in it as the video canvas shows it (contained, centred).
function drawOverlay() {
  const overlay = $('overlay');
  const dpr = window.devicePixelRatio || 1;
  const w = Math.round(overlay.clientWidth * dpr);
  const h = Math.round(overlay.clientHeight * dpr);
  if (overlay.width !== w || overlay.height !== h) {
    overlay.width = w;
    overlay.height = h;
  }
  const ctx = overlay.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  const picture = live.size;
  if (!picture || w === 0 || h === 0) return;
  const scale = Math.min(w / picture.width, h / picture.height);
  const view = { x: (w - picture.width * scale) / 2, y: (h - picture.height * scale) / 2, w: picture.width * scale, h: picture.height * scale };
  if (state.result === null) return;
  if (performance.now() - state.result.at > RESULT_LIFETIME_MS) {
    state.result = null;
    return;
  }
  // Results are in the coordinates of the stream's picture.
  drawShapes(ctx, state.result.shapes, picture, view);
}

setInterval(drawOverlay, 500);
window.addEventListener('resize', () => requestAnimationFrame(drawOverlay));

// ---- snapshots -------------------------------------------------------------

for (const b of document.querySelectorAll('[data-snap]')) {
  b.addEventListener('click', () => {
    if (send(msg.snap(b.dataset.snap), 'snapshot-message')) say('snapshot-message', `Asked the camera for a ${b.textContent} snapshot…`);
  });
}

function onSnapshot(m) {
  if (typeof m.Filename !== 'string') return noteMalformed();
  if (m.Filename === '') {
    say('snapshot-message', 'The camera could not take the snapshot.', 'error');
    return;
  }
  const file = dumpFile(m.Filename);
  const link = $('snapshot-link');
  const image = $('snapshot-image');
  if (file === null) {
    say('snapshot-message', `The camera wrote ${m.Filename}, which this page cannot fetch.`, 'error');
    return;
  }
  link.href = file.url;
  link.download = file.name;
  link.textContent = `Download ${file.name}`;
  link.hidden = false;
  say('snapshot-message', `Snapshot ready: ${file.name}`, 'ok');
  if (file.type === 'jpeg') {
    image.onerror = () => say('snapshot-message', `The snapshot ${file.name} cannot be shown.`, 'error');
    image.src = `${file.url}?t=${Date.now()}`;
    image.hidden = false;
  }
}

// ---- clock and bit rate -------------------------------------------------

$('clock').addEventListener('click', () => {
  const now = new Date();
  if (send(msg.clock(Math.floor(now.getTime() / 1000)), 'info-message')) {
    say('info-message', `Board clock set to ${now.toLocaleString()}.`, 'ok');
  }
});

$('bitrate-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = $('bitrate');
  const checked = checkBitrate(input.value);
  if (!checked.ok) {
    input.setAttribute('aria-invalid', 'true');
    say('info-message', checked.error, 'error');
    return;
  }
  input.removeAttribute('aria-invalid');
  if (send(msg.bitrate(checked.value), 'info-message')) say('info-message', `Bit rate of channel 0 set to ${checked.value} kbit/s.`, 'ok');
});

// ---- visit counter -------------------------------------------------------

async function countVisit() {
  try {
    const response = await fetch('hitcounter', { cache: 'no-store' });
    const m = /count:(\d+)/.exec(await response.text());
    // The counter tells how many requests it answered before this one.
    $('visits').textContent = m ? `visits: ${Number(m[1]) + 1}` : 'visits: unknown';
  } catch {
    $('visits').textContent = 'visits: unknown';
  }
}

setLive(true);
setConnected(false, `Connecting to the camera at ${url}…`);
$('status').dataset.state = 'connecting';
connection.open();
countVisit();
