// Live view: the camera sends one Annex-B NAL unit per binary frame; the units
// are gathered into access units (parameter sets, then the slice that ends the
// picture: the camera sends one slice per picture) and decoded with WebCodecs
// into the canvas, or, where WebCodecs is missing or refuses the stream,
// played through Media Source Extensions by a <video> in the canvas's place.
// After a gap, a decoder error or a reconnect the view drops pictures until
// the next key frame, so it never shows a broken picture.

import { NAL, nalHeaderOffset, parseSps, parseSliceHeader } from './h264.js';
import { concat } from './mp4.js';
import { MsePlayer, mseSupported } from './mse.js';

// Pictures waiting in the decoder beyond this mean it cannot keep up: start
// again at a key frame instead of showing the picture ever later.
const MAX_DECODE_QUEUE = 30;
// Key frames that WebCodecs may fail on before it has shown any picture.
const WEBCODECS_TRIES = 2;

// WebCodecs first: it shows each picture as soon as it is decoded.
function firstDecoder() {
  if (typeof VideoDecoder === 'function') return 'webcodecs';
  if (mseSupported()) return 'mse';
  return null;
}

export class LiveView {
  // canvas: where WebCodecs pictures are drawn; video: the MSE path's <video>.
  constructor(canvas, video, { onStats, onPicture, onProblem }) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.onStats = onStats;
    this.onPicture = onPicture;
    this.onProblem = onProblem;
    this.video = video;
    this.setMode(firstDecoder());
    this.mse = null;
    this.decoder = null;
    this.webCodecsShown = false;
    this.webCodecsFailures = 0;
    this.configuredCodec = null;
    this.sps = null;
    this.pending = [];
    this.waitingForKey = true;
    this.lastFrame = null; // {frameNum, refIdc} of the last decoded slice
    this.timestamp = 0;
    this.counters = { bytes: 0, pictures: 0, dropped: 0 };
    this.size = null;
    this.statsTimer = null;
    this.lastStats = { t: performance.now(), bytes: 0, pictures: 0 };
  }

  // The MSE path shows its <video> itself (the compositor puts each picture
  // on screen, no copy); the WebCodecs path draws into the canvas.
  setMode(mode) {
    this.mode = mode; // 'webcodecs', 'mse' or null
    this.canvas.hidden = mode === 'mse';
    this.video.hidden = mode !== 'mse';
  }

  get supported() {
    return this.mode !== null;
  }

  start() {
    if (this.statsTimer === null) this.statsTimer = setInterval(() => this.reportStats(), 1000);
  }

  // Forget everything in flight; the next picture shown is a key frame.
  reset() {
    this.pending = [];
    this.waitingForKey = true;
    this.lastFrame = null;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.configuredCodec = null;
    this.mse?.reset();
  }

  stop() {
    this.reset();
    clearInterval(this.statsTimer);
    this.statsTimer = null;
    this.reportStats();
  }

  push(buffer) {
    const unit = new Uint8Array(buffer);
    this.counters.bytes += unit.length;
    const h = nalHeaderOffset(unit);
    if (h < 0 || unit.length <= h) {
      this.dropUntilKey('a video frame without a start code');
      return;
    }
    const type = unit[h] & 0x1f;
    if (type === NAL.SPS) {
      try {
        this.sps = parseSps(unit);
      } catch {
        this.dropUntilKey('an unreadable sequence parameter set');
        return;
      }
    }
    this.pending.push(unit);
    if (type === NAL.SLICE || type === NAL.IDR) this.endAccessUnit(unit, type === NAL.IDR);
    else if (this.pending.length > 16) this.pending.shift(); // units without a slice: keep the newest
  }

  dropUntilKey(why) {
    if (!this.waitingForKey) this.onProblem?.(`${why}: waiting for the next key frame`);
    this.waitingForKey = true;
    this.pending = [];
    this.counters.dropped++;
  }

  endAccessUnit(slice, key) {
    const units = this.pending;
    this.pending = [];
    if (!this.sps) {
      this.counters.dropped++;
      return;
    }
    let header;
    try {
      header = parseSliceHeader(slice, this.sps);
    } catch {
      this.dropUntilKey('an unreadable slice');
      return;
    }
    if (!key) {
      if (this.waitingForKey) {
        this.counters.dropped++;
        return;
      }
      const last = this.lastFrame;
      const expected = last.refIdc ? (last.frameNum + 1) % 2 ** this.sps.log2MaxFrameNum : last.frameNum;
      if (!this.sps.gapsAllowed && header.frameNum !== expected) {
        this.dropUntilKey('a lost picture');
        return;
      }
    }
    if (this.mode === 'mse') {
      this.decodeMse(units, key, header);
      return;
    }
    if (!this.ensureDecoder()) {
      if (this.mode === 'mse') this.decodeMse(units, key, header);
      return;
    }
    const data = concat(units);
    this.waitingForKey = false;
    this.lastFrame = header;
    // Timestamps only order the pictures: they are shown as they come out.
    this.timestamp += 33333;
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: this.timestamp, data }));
    } catch (e) {
      this.reset();
      this.webCodecsFailed(`decoding failed (${e.message})`);
      return;
    }
    if (this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.reset();
      this.onProblem?.('the decoder fell behind: waiting for the next key frame');
    }
  }

  decodeMse(units, key, header) {
    this.mse ??= new MsePlayer(this.video, {
      onFrame: (video, count) => this.presented(video.videoWidth, video.videoHeight, count),
      onProblem: (why) => this.dropUntilKey(why),
    });
    const taken = this.mse.decode(units, key, this.sps);
    if (taken === false) {
      this.setMode(null);
      this.onProblem?.(`this browser plays no ${this.sps.codec} stream of ${this.sps.width}x${this.sps.height}`);
      return;
    }
    if (taken === null) {
      this.counters.dropped++;
      return;
    }
    this.waitingForKey = false;
    this.lastFrame = header;
  }

  // A decoder that has not shown one picture of this stream after a few key
  // frames will not: the stream goes to Media Source Extensions instead.
  webCodecsFailed(why) {
    if (!this.webCodecsShown && ++this.webCodecsFailures >= WEBCODECS_TRIES) this.fallBack(`WebCodecs cannot decode this stream (${why})`);
    else this.onProblem?.(`${why}: waiting for the next key frame`);
  }

  // WebCodecs is there but will not decode this stream: Media Source
  // Extensions take over from the next key frame, where the browser has them.
  fallBack(why) {
    this.reset();
    this.setMode(mseSupported(this.sps?.codec) ? 'mse' : null);
    this.onProblem?.(this.mode ? `${why}; playing through Media Source Extensions` : why);
  }

  ensureDecoder() {
    if (this.mode !== 'webcodecs') return false;
    const codec = this.sps.codec;
    const size = `${this.sps.width}x${this.sps.height}`;
    if (this.decoder && this.configuredCodec === `${codec}/${size}`) return true;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = new VideoDecoder({
      output: (frame) => this.show(frame),
      error: (e) => {
        this.decoder = null;
        this.configuredCodec = null;
        this.waitingForKey = true;
        if (e.name === 'NotSupportedError') this.fallBack(`WebCodecs cannot decode ${codec} here`);
        else this.webCodecsFailed(`the decoder stopped (${e.message})`);
      },
    });
    try {
      // No description: the chunks are Annex-B, parameter sets in band.
      this.decoder.configure({ codec, codedWidth: this.sps.width, codedHeight: this.sps.height, optimizeForLatency: true });
    } catch (e) {
      this.fallBack(`WebCodecs refused ${codec} (${e.message})`);
      return false;
    }
    this.configuredCodec = `${codec}/${size}`;
    return true;
  }

  show(frame) {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    this.ctx.drawImage(frame, 0, 0, w, h);
    frame.close();
    this.webCodecsShown = true;
    this.presented(w, h, 1);
  }

  // count pictures of w x h reached the screen.
  presented(w, h, count) {
    if (!w || !h) return;
    this.counters.pictures += count;
    const first = this.size === null;
    this.size = { width: w, height: h };
    this.onPicture?.(this.size, first);
  }

  reportStats() {
    const now = performance.now();
    const seconds = (now - this.lastStats.t) / 1000;
    if (seconds <= 0) return;
    const fps = (this.counters.pictures - this.lastStats.pictures) / seconds;
    const kbps = ((this.counters.bytes - this.lastStats.bytes) * 8) / 1000 / seconds;
    this.lastStats = { t: now, bytes: this.counters.bytes, pictures: this.counters.pictures };
    this.onStats?.({ fps, kbps, size: this.size, pictures: this.counters.pictures, dropped: this.counters.dropped });
  }
}
