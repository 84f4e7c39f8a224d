// Live view through Media Source Extensions, for browsers without a usable
// WebCodecs decoder (Chromium offers none to a page on plain http from a
// network address). Each access unit becomes one fMP4 fragment stamped with
// its arrival time, so the video element shows the pictures at the pace they
// came, under the same overlay as the WebCodecs canvas.

import { NAL, nalHeaderOffset } from './h264.js';
import { TIMESCALE, initSegment, mediaSegment, stripStartCode } from './mp4.js';

// More buffered ahead of the picture on screen than this: jump to the newest
// picture (the browser decodes up to it from the last key frame).
export const LIVE_EDGE_MAX_S = 0.2;
// How far behind the newest picture playback is held, by playing a little
// faster or slower: enough for the browser to decode each picture before its
// time, and where a jump lands.
const LIVE_EDGE_TARGET_S = 0.06;
const RATE_BAND_S = 0.025;
const RATE_STEP = 0.1;
// Pictures older than this behind the one on screen are removed from the
// buffer, so that a long watch stays within the browser's buffer quota.
const KEEP_BEHIND_S = 4;
// Fragments waiting for the SourceBuffer beyond this: the browser cannot keep
// up; start again at a key frame.
const MAX_QUEUED = 30;
const HOLD_DURATION = Math.round(TIMESCALE / 10);

const mimeOf = (codec) => `video/mp4; codecs="${codec}"`;

export function mseSupported(codec = 'avc1.42e01f') {
  return typeof MediaSource === 'function' && MediaSource.isTypeSupported(mimeOf(codec));
}

export class MsePlayer {
  // video: the <video> element to play into; onFrame(video, count) as count
  // more pictures reached the screen; onProblem(text) when the stream must
  // start at a key frame again.
  constructor(video, { onFrame, onProblem }) {
    this.video = video;
    this.onFrame = onFrame;
    this.onProblem = onProblem;
    this.source = null;
    this.buffer = null;
    this.queue = [];
    this.params = null; // "codec/sps/pps" of the init segment in the buffer
    // The last parameter sets seen, kept over a reset: a camera may send them
    // with the first key frame only.
    this.spsUnit = null;
    this.ppsUnit = null;
    this.sequence = 0;
    this.origin = null; // performance.now() of the first picture of this source
    this.lastTime = null;
    this.frameCallback = null;
    video.muted = true;
    video.playsInline = true;
  }

  // units: Annex-B NAL units of one access unit (parameter sets first, then
  // the slice); sps: parsed SPS. Returns true when taken, null when it waits
  // for a key frame with parameter sets, false when this cannot play here.
  decode(units, key, sps) {
    const now = performance.now();
    const slices = [];
    for (const u of units) {
      const type = u[nalHeaderOffset(u)] & 0x1f;
      if (type === NAL.SPS) this.spsUnit = stripStartCode(u);
      else if (type === NAL.PPS) this.ppsUnit = stripStartCode(u);
      else if (type !== NAL.AUD) slices.push(stripStartCode(u));
    }
    if (key) {
      // Nothing describes the stream yet.
      if (!this.spsUnit || !this.ppsUnit) return null;
      const params = `${sps.codec}/${this.spsUnit.join()}/${this.ppsUnit.join()}`;
      if (params !== this.params) {
        if (!mseSupported(sps.codec)) return false;
        this.open(sps.codec);
        this.params = params;
        this.queue.push(initSegment(this.spsUnit, this.ppsUnit, sps.width, sps.height));
      }
    } else if (!this.params) return null;
    if (this.origin === null) this.origin = now;
    // The duration of a picture is not known before the next one comes. A
    // generous one keeps the clock running over a late picture (a key frame
    // comes in three pushes) instead of stalling; the next picture, at its
    // own arrival time, ends it.
    const time = Math.round(((now - this.origin) * TIMESCALE) / 1000);
    this.lastTime = time;
    this.queue.push(mediaSegment(++this.sequence, time, HOLD_DURATION, key, slices));
    if (this.queue.length > MAX_QUEUED) {
      this.reset();
      this.onProblem?.('the browser fell behind');
      return true;
    }
    this.feed();
    return true;
  }

  open(codec) {
    this.close();
    const source = new MediaSource();
    this.source = source;
    this.video.src = URL.createObjectURL(source);
    source.addEventListener('sourceopen', () => {
      if (this.source !== source) return;
      URL.revokeObjectURL(this.video.src);
      // An endless stream: the browser then plays with the least buffering.
      source.duration = Infinity;
      try {
        this.buffer = source.addSourceBuffer(mimeOf(codec));
      } catch (e) {
        this.fail(`the browser refused the stream (${e.message})`);
        return;
      }
      this.buffer.mode = 'segments';
      this.buffer.addEventListener('updateend', () => this.afterAppend());
      this.buffer.addEventListener('error', () => this.fail('the browser could not decode the stream'));
      this.feed();
    }, { once: true });
    this.video.addEventListener('error', this.videoError ??= () => {
      if (this.source) this.fail(`the browser stopped playing (${this.video.error?.message || 'media error'})`);
    });
    this.watchFrames();
    this.video.play().catch(() => {});
  }

  feed() {
    const b = this.buffer;
    if (!b || b.updating || this.queue.length === 0 || this.source.readyState !== 'open') return;
    try {
      b.appendBuffer(this.queue.shift());
    } catch (e) {
      this.fail(e.name === 'QuotaExceededError' ? 'the browser ran out of buffer' : `the browser refused a picture (${e.message})`);
    }
  }

  afterAppend() {
    const v = this.video;
    const ranges = this.buffer?.buffered;
    if (ranges && ranges.length > 0 && !v.seeking && this.lastTime !== null) {
      const last = ranges.length - 1;
      const newest = this.lastTime / TIMESCALE;
      // Also jumps a hole left by lost pictures, where playback would wait.
      const lead = newest - v.currentTime;
      if (lead > LIVE_EDGE_MAX_S) v.currentTime = Math.max(ranges.start(last), newest - LIVE_EDGE_TARGET_S);
      else {
        const off = lead - LIVE_EDGE_TARGET_S;
        const rate = off > RATE_BAND_S ? 1 + RATE_STEP : off < -RATE_BAND_S ? 1 - RATE_STEP : 1;
        if (v.playbackRate !== rate) v.playbackRate = rate;
      }
      if (v.currentTime - ranges.start(0) > 2 * KEEP_BEHIND_S && this.queue.length === 0) {
        this.buffer.remove(0, v.currentTime - KEEP_BEHIND_S);
        return;
      }
    }
    if (v.paused && v.readyState >= 2) v.play().catch(() => {});
    this.feed();
  }

  watchFrames() {
    const v = this.video;
    if (this.frameCallback !== null || typeof v.requestVideoFrameCallback !== 'function') return;
    let shown = null;
    const presented = (now, metadata) => {
      if (this.source === null) {
        this.frameCallback = null;
        return;
      }
      // Called at most once per screen refresh: the count says how many
      // pictures the compositor put up since the last call.
      const count = shown === null ? 1 : Math.max(0, metadata.presentedFrames - shown);
      shown = metadata.presentedFrames;
      if (count > 0) this.onFrame(v, count);
      this.frameCallback = v.requestVideoFrameCallback(presented);
    };
    this.frameCallback = v.requestVideoFrameCallback(presented);
  }

  fail(why) {
    this.reset();
    this.onProblem?.(why);
  }

  // Forgets everything in flight; the next stream starts with a new source.
  reset() {
    this.close();
  }

  close() {
    this.queue = [];
    this.params = null;
    this.origin = null;
    this.lastTime = null;
    this.buffer = null;
    if (this.frameCallback !== null) {
      this.video.cancelVideoFrameCallback?.(this.frameCallback);
      this.frameCallback = null;
    }
    if (this.source !== null) {
      const source = this.source;
      this.source = null;
      if (source.readyState === 'open') {
        try {
          source.endOfStream();
        } catch {}
      }
      this.video.removeAttribute('src');
      this.video.load();
    }
  }
}
