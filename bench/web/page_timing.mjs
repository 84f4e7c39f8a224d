// Measures the page against the camera running the video box, beside a plain
// RTSP player: bytes transferred on a page load, time from navigation to the
// first decoded picture, and how much later than ffmpeg over RTSP (the
// decoder ffplay uses, low-delay flags, no display) the page shows the same
// picture; each for the page's two decoders: WebCodecs (opened from
// 127.0.0.1, a secure origin) and Media Source Extensions (opened by a network
// name over plain http, where Chromium offers no WebCodecs), both watching at
// once. The clip carries its frame number as a bar code at the bottom.
//   node bench/web/page_timing.mjs [loads]      (build first; uses build/)
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, LIVE_PICTURE, waitFor } from '../../tests/web/harness.mjs';

const LOADS = Number(process.argv[2] || 7);
const BITS = 8; // frame number modulo 256
const BLOCK = 96; // bar code cells: BLOCK x BLOCK at the bottom left
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

function writeClip(file) {
  const bar = `gte(Y,${1080 - BLOCK})*lt(X,${BITS * BLOCK})`;
  const barChroma = `gte(Y,${(1080 - BLOCK) / 2})*lt(X,${(BITS * BLOCK) / 2})`;
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=30', '-t', '8',
    '-vf', `format=yuv420p,geq=lum='if(${bar},16+219*mod(floor(mod(N,256)/pow(2,floor(X/${BLOCK}))),2),lum(X,Y))':cb='if(${barChroma},128,cb(X,Y))':cr='if(${barChroma},128,cr(X,Y))'`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-g', '30', '-bf', '0', '-pix_fmt', 'yuv420p', '-threads', '2', '-f', 'h264', file]);
}

function readBar(luma, width, y, cell) {
  let n = 0;
  for (let b = 0; b < BITS; b++) if (luma[y * width + Math.floor((b + 0.5) * cell)] > 128) n |= 1 << b;
  return n;
}

const rig = await Rig.create();
const ffmpegSeen = new Map();
const players = [];
try {
  writeClip(path.join(rig.root, 'test_data/1080P_test.h264'));
  await rig.startCamera();
  await rig.startWebServer();
  await rig.launchBrowser();
  const first = await rig.openPage();
  await waitFor('the configuration', () => first.page.locator('#config-fields select').count(), 15000);
  await first.page.click('#config-start');
  await first.page.waitForFunction(() => Number(document.getElementById('stat-size').dataset.pictures || 0) > 30, null, { timeout: 60000 });
  await first.context.close();

  const paths = [
    // Both as the run command serves them: the channel on the page's own /ws.
    { name: 'WebCodecs', url: `http://127.0.0.1:${rig.httpPort}/`, browser: rig.browser },
    { name: 'MSE', url: `${await rig.networkOrigin('http')}/`, browser: await rig.networkNameBrowser() },
  ];
  for (const p of paths) {
    const weights = [];
    const firstPictures = [];
    for (let i = 0; i < LOADS; i++) {
      const { page, context } = await rig.openPage(p.url, { browser: p.browser });
      await page.waitForFunction(() => performance.getEntriesByName('first-picture').length > 0, null, { timeout: 20000 });
      firstPictures.push(await page.evaluate(() => performance.getEntriesByName('first-picture')[0].startTime));
      const decoder = await page.evaluate(() => document.getElementById('stat-decoder').dataset.decoder);
      if (decoder.toLowerCase() !== p.name.toLowerCase()) throw new Error(`${p.name} page decoded with ${decoder}`);
      let bytes = 0;
      for (const entry of await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.transferSize).concat(performance.getEntriesByType('navigation').map((e) => e.transferSize)))) bytes += entry;
      weights.push(bytes);
      await context.close();
    }
    console.log(`${p.name}: page weight on load: ${median(weights)} bytes (HTTP, before the WebSocket), median of ${LOADS}`);
    console.log(`${p.name}: navigation to first decoded picture: median ${median(firstPictures).toFixed(0)} ms, min ${Math.min(...firstPictures).toFixed(0)}, max ${Math.max(...firstPictures).toFixed(0)} (${LOADS} loads)`);
  }

  // The same pictures in both pages and from ffmpeg over RTSP, on one clock.
  for (const p of paths) {
    p.page = (await rig.openPage(p.url, { browser: p.browser })).page;
    await p.page.waitForFunction(() => performance.getEntriesByName('first-picture').length > 0, null, { timeout: 20000 });
  }
  // Two players side by side: ffmpeg as ffplay runs it (frame threads), and
  // with one decoding thread (no frame-thread delay).
  const frameBytes = BITS * 8 * 8;
  for (const [name, extra] of [['ffmpeg (default threads)', []], ['ffmpeg -threads 1', ['-threads', '1']]]) {
    const seen = new Map();
    ffmpegSeen.set(name, seen);
    const child = spawn('ffmpeg', ['-loglevel', 'error', '-fflags', 'nobuffer', '-flags', 'low_delay', ...extra, '-rtsp_transport', 'tcp',
      '-i', `rtsp://127.0.0.1:${rig.rtspPort}/stream_chn0.h264`, '-vf', `crop=${BITS * BLOCK}:${BLOCK}:0:${1080 - BLOCK},scale=${BITS * 8}:8,format=gray`,
      '-flush_packets', '1', '-f', 'rawvideo', 'pipe:1'], { stdio: ['ignore', 'pipe', 'inherit'] });
    players.push(child);
    let pending = Buffer.alloc(0);
    child.stdout.on('data', (chunk) => {
      const now = Date.now();
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= frameBytes) {
        const n = readBar(pending.subarray(0, frameBytes), BITS * 8, 4, 8);
        pending = pending.subarray(frameBytes);
        if (!seen.has(n)) seen.set(n, []);
        seen.get(n).push(now);
      }
    });
  }
  const sampler = ({ bits, block, selector }) => {
    window.__seen = [];
    const picture = document.querySelector(selector);
    const height = () => picture.videoHeight || picture.height;
    const probe = document.createElement('canvas');
    probe.width = bits * 8;
    probe.height = 8;
    const ctx = probe.getContext('2d', { willReadFrequently: true });
    let last = -1;
    const look = () => {
      ctx.drawImage(picture, 0, height() - block, bits * block, block, 0, 0, bits * 8, 8);
      const d = ctx.getImageData(0, 4, bits * 8, 1).data;
      let n = 0;
      for (let b = 0; b < bits; b++) if (d[4 * Math.floor((b + 0.5) * 8)] > 128) n |= 1 << b;
      if (n !== last) window.__seen.push([n, performance.timeOrigin + performance.now()]);
      last = n;
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  };
  const shown = (page) => page.evaluate(() => Number(document.getElementById('stat-size').dataset.pictures || 0));
  for (const p of paths) {
    await p.page.evaluate(sampler, { bits: BITS, block: BLOCK, selector: LIVE_PICTURE });
    p.shownBefore = await shown(p.page);
  }
  const watchStart = Date.now();
  await new Promise((r) => setTimeout(r, 15000));
  for (const p of paths) {
    const rate = ((await shown(p.page)) - p.shownBefore) / ((Date.now() - watchStart) / 1000);
    const q = await p.page.evaluate(() => {
      const quality = document.getElementById('mse-video').getVideoPlaybackQuality();
      return { total: quality.totalVideoFrames, dropped: quality.droppedVideoFrames };
    });
    const dropped = p.name === 'MSE' ? `; the video element dropped ${q.dropped} of ${q.total} since the page opened` : '';
    console.log(`${p.name}: ${rate.toFixed(1)} pictures shown per second while watched${dropped}`);
  }
  const lagsOf = {};
  for (const p of paths) {
    const pageSeen = await p.page.evaluate(() => window.__seen);
    for (const [name, seen] of ffmpegSeen) {
      const lags = [];
      for (const [n, t] of pageSeen) {
        let best = null;
        for (const f of seen.get(n) || []) if (Math.abs(t - f) < 2000 && (best === null || Math.abs(t - f) < Math.abs(t - best))) best = f;
        if (best !== null) lags.push(t - best);
      }
      if (lags.length === 0) {
        console.log(`${p.name}: ${name}: no picture seen by both`);
        continue;
      }
      console.log(`${p.name}: page shows a picture ${median(lags).toFixed(0)} ms after ${name} over RTSP decodes it (median of ${lags.length}; page sampled once per display frame)`);
      (lagsOf[name] ??= {})[p.name] = median(lags);
    }
  }
  for (const [name, byPath] of Object.entries(lagsOf)) {
    if (byPath.MSE !== undefined && byPath.WebCodecs !== undefined) {
      console.log(`MSE shows pictures ${(byPath.MSE - byPath.WebCodecs).toFixed(0)} ms later than WebCodecs (medians against ${name})`);
    }
  }
} finally {
  for (const p of players) p.kill('SIGKILL');
  await rig.close();
}
