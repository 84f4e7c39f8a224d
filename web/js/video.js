// Live view: the camera sends one Annex-B NAL unit per binary frame; the units
// are gathered into access units (parameter sets, then the slice that ends the
// picture: the camera sends one slice per picture) and decoded with WebCodecs
// into the canvas. After a gap, a decoder error or a reconnect the view drops
// pictures until the next key frame, so it never shows a broken picture.

import { NAL, nalHeaderOffset, parseSps, parseSliceHeader } from './h264.js';

// Pictures waiting in the decoder beyond this mean it cannot keep up: start
// again at a key frame instead of showing the picture ever later.
const MAX_DECODE_QUEUE = 30;

export class LiveView {
  constructor(canvas, { onStats, onPicture, onProblem }) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.onStats = onStats;
    this.onPicture = onPicture;
    this.onProblem = onProblem;
    this.supported = typeof VideoDecoder === 'function';
    this.decoder = null;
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
    if (!this.ensureDecoder()) return;
    let length = 0;
    for (const u of units) length += u.length;
    const data = new Uint8Array(length);
    let at = 0;
    for (const u of units) {
      data.set(u, at);
      at += u.length;
    }
    this.waitingForKey = false;
    this.lastFrame = header;
    // Timestamps only order the pictures: they are shown as they come out.
    this.timestamp += 33333;
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: this.timestamp, data }));
    } catch (e) {
      this.reset();
      this.onProblem?.(`decoding failed (${e.message}): waiting for the next key frame`);
      return;
    }
    if (this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.reset();
      this.onProblem?.('the decoder fell behind: waiting for the next key frame');
    }
  }

  ensureDecoder() {
    if (!this.supported) return false;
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
        this.onProblem?.(`the decoder stopped (${e.message}): waiting for the next key frame`);
      },
    });
    // No description: the chunks are Annex-B, parameter sets in band.
    this.decoder.configure({ codec, codedWidth: this.sps.width, codedHeight: this.sps.height, optimizeForLatency: true });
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
    this.counters.pictures++;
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
