// The page with a stream: the video box (the default configuration) decoding
// the tests' clip with one person marker, shown live in headless chromium
// behind the real lighttpd; the network's boxes over the marker; recovery
// after a broken picture; and a JPEG snapshot of the IP camera.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, NETWORK_NAME, waitFor, canvasSample, typeConfig, tempFolder, waitReady } from './harness.mjs';
import { Relay } from './relay.mjs';

// Where the tests' clip has its marker (see CMakeLists.txt), in picture pixels.
const MARKER = { x1: 1200, y1: 300, x2: 1500, y2: 900 };

async function startCamera(page) {
  await page.click('#config-start');
  await page.waitForFunction(() => document.getElementById('config-message').dataset.level, null, { timeout: 30000 });
  const message = await page.locator('#config-message').textContent();
  assert.equal(message, 'The camera started with this configuration.');
}

const pictures = (page) => page.evaluate(() => Number(document.getElementById('stat-size').dataset.pictures || 0));

async function waitPictures(page, more, timeoutMs = 20000) {
  const start = await pictures(page);
  await page.waitForFunction((n) => Number(document.getElementById('stat-size').dataset.pictures || 0) >= n, start + more, { timeout: timeoutMs });
}

// Overlay pixels drawn (alpha > 0) inside a rectangle given in picture pixels.
async function overlayInk(page, rect) {
  return page.evaluate(({ rect, picture }) => {
    const overlay = document.getElementById('overlay');
    const w = overlay.width;
    const h = overlay.height;
    const scale = Math.min(w / picture.width, h / picture.height);
    const ox = (w - picture.width * scale) / 2;
    const oy = (h - picture.height * scale) / 2;
    const x = Math.max(0, Math.floor(ox + rect.x1 * scale));
    const y = Math.max(0, Math.floor(oy + rect.y1 * scale));
    const x2 = Math.min(w, Math.ceil(ox + rect.x2 * scale));
    const y2 = Math.min(h, Math.ceil(oy + rect.y2 * scale));
    if (x2 <= x || y2 <= y) return 0;
    const d = overlay.getContext('2d').getImageData(x, y, x2 - x, y2 - y).data;
    let ink = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ink++;
    return ink;
  }, { rect, picture: { width: 1920, height: 1080 } });
}

const decoder = (page) => page.evaluate(() => document.getElementById('stat-decoder').dataset.decoder);

// Moving pictures in the canvas, and the person model's body box on the
// marker's edges with nothing drawn far from it.
async function assertMovingWithBoxOnMarker(page) {
  const a = await canvasSample(page);
  await waitPictures(page, 3);
  const b = await canvasSample(page);
  assert.ok(a.spread > 10, `the picture is flat (luma spread ${a.spread.toFixed(1)})`);
  assert.notEqual(a.hash, b.hash, 'the picture does not change');
  const edge = 12;
  await waitFor('a box on the marker', async () => {
    const sides = [
      { x1: MARKER.x1 - edge, y1: MARKER.y1 + 100, x2: MARKER.x1 + edge, y2: MARKER.y2 - 100 },
      { x1: MARKER.x2 - edge, y1: MARKER.y1 + 100, x2: MARKER.x2 + edge, y2: MARKER.y2 - 100 },
      { x1: MARKER.x1 + 100, y1: MARKER.y2 - edge, x2: MARKER.x2 - 100, y2: MARKER.y2 + edge },
    ];
    for (const s of sides) if ((await overlayInk(page, s)) === 0) return false;
    return true;
  }, 20000, 100);
  assert.equal(await overlayInk(page, { x1: 0, y1: 0, x2: 1000, y2: 1080 }), 0, 'drawn where there is no marker');
}

describe('camera page with a stream', () => {
  let rig;

  before(async () => {
    rig = await Rig.create();
    await rig.startCamera();
    await rig.startWebServer();
    await rig.launchBrowser();
  });

  after(async () => {
    await rig?.close();
  });

  it('streams the video box into the canvas at 1920x1080 with the boxes over the marker', async () => {
    const { page, context, record } = await rig.openPage();
    await waitReady(page);
    await startCamera(page);
    await page.waitForFunction(() => document.getElementById('stat-size').textContent === '1920x1080', null, { timeout: 30000 });
    await waitPictures(page, 10);

    await assertMovingWithBoxOnMarker(page);
    assert.match(await page.locator('#stat-fps').textContent(), /^\d+\.\d fps$/);
    assert.match(await page.locator('#stat-rate').textContent(), /^[1-9]\d* kbit\/s$/);
    assert.equal(await page.locator('#info-chip').textContent(), 'ZQB', 'the simulated board is the second chip variant');
    assert.equal(await decoder(page), 'webcodecs', 'WebCodecs first where the page has it');
    assert.deepEqual(record.errors, []);
    await context.close();
  });

  // Opened by a network name, as from another machine: plain http is no
  // secure origin (no WebCodecs), https is. The channel is the page's own /ws.
  it('shows the live view by a network name: Media Source Extensions over http, WebCodecs over https', async () => {
    const browser = await rig.networkNameBrowser();
    const cases = [
      { scheme: 'http', decoder: 'mse', socket: 'ws', webCodecs: 'undefined' },
      { scheme: 'https', decoder: 'webcodecs', socket: 'wss', webCodecs: 'function' },
    ];
    for (const c of cases) {
      const origin = await rig.networkOrigin(c.scheme);
      const { page, context, record } = await rig.openPage(`${origin}/`, { browser, contextOptions: { ignoreHTTPSErrors: true } });
      await waitReady(page);
      assert.equal(await page.evaluate(() => typeof VideoDecoder), c.webCodecs, c.scheme);
      await page.waitForFunction(() => document.getElementById('stat-size').textContent === '1920x1080', null, { timeout: 30000 });
      await waitPictures(page, 10);
      assert.equal(await decoder(page), c.decoder, c.scheme);
      await assertMovingWithBoxOnMarker(page);
      const host = new URL(origin).host;
      const sockets = record.requests.filter((u) => /^wss?:/.test(u));
      assert.deepEqual([...new Set(sockets)], [`${c.socket}://${host}/ws`], `${c.scheme}: one channel, on the page's own origin`);
      for (const url of record.requests) assert.equal(new URL(url).host, host, `${c.scheme}: fetched from elsewhere: ${url}`);
      assert.equal(await page.locator('#live-message').textContent(), '', c.scheme);
      assert.deepEqual(record.errors, [], c.scheme);
      await context.close();
    }
  });

  it('shows the results of each network the video box can run', async () => {
    const { page, context, record } = await rig.openPage();
    await waitReady(page);
    const edge = 12;
    const leftSide = { x1: MARKER.x1 - edge, y1: MARKER.y1 + 100, x2: MARKER.x1 + edge, y2: MARKER.y2 - 100 };
    const networks = [
      { alog: 2, name: 'YOLOv5', box: true },
      { alog: 4, name: 'FCOS', box: true },
      { alog: 1, name: 'MobileNetV2', caption: /^MobileNetV2: class 0 \(score 0\.9\d\d\)$/ },
    ];
    for (const n of networks) {
      await typeConfig(page, JSON.stringify({ solution_id: 2, box_solution: { box_chns: 1, venc_bitrate: 8192, alog_id: n.alog } }));
      await startCamera(page);
      if (n.box) {
        await waitFor(`a ${n.name} box on the marker`, async () => (await overlayInk(page, leftSide)) > 0, 20000, 100);
        assert.equal(await overlayInk(page, { x1: 0, y1: 0, x2: 1000, y2: 1080 }), 0, `${n.name} drew where there is no marker`);
      } else {
        await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('result-caption').textContent), n.caption.source, { timeout: 20000 });
      }
    }
    assert.deepEqual(record.errors, []);
    await context.close();
  });

  it('draws the results of the four-channel mosaic over each tile\'s marker', async () => {
    const { page, context, record } = await rig.openPage();
    await waitReady(page);
    await typeConfig(page, JSON.stringify({ solution_id: 2, box_solution: { box_chns: 4, venc_bitrate: 8192, alog_id: 3 } }));
    await startCamera(page);
    await waitPictures(page, 10, 30000);
    assert.equal(await page.locator('#stat-size').textContent(), '1920x1080', 'the mosaic of the second chip variant');
    // Each tile is the clip at half size; the network sees the whole mosaic.
    const tiles = [0, 1, 2, 3].map((p) => ({
      x1: MARKER.x1 / 2 + 960 * (p % 2), y1: MARKER.y1 / 2 + 540 * Math.floor(p / 2),
      x2: MARKER.x2 / 2 + 960 * (p % 2), y2: MARKER.y2 / 2 + 540 * Math.floor(p / 2),
    }));
    const edge = 10;
    await waitFor('a box on every tile\'s marker', async () => {
      for (const t of tiles) {
        if ((await overlayInk(page, { x1: t.x1 - edge, y1: t.y1 + 50, x2: t.x1 + edge, y2: t.y2 - 50 })) === 0) return false;
        if ((await overlayInk(page, { x1: t.x2 - edge, y1: t.y1 + 50, x2: t.x2 + edge, y2: t.y2 - 50 })) === 0) return false;
      }
      return true;
    }, 20000, 100);
    for (const x of [0, 960]) {
      assert.equal(await overlayInk(page, { x1: x, y1: 0, x2: x + 550, y2: 1080 }), 0, `drawn left of the markers at ${x}`);
    }
    assert.deepEqual(record.errors, []);
    // Back to the default configuration for the next cases.
    await page.click('#config-restore');
    await page.waitForFunction(() => /defaults are restored/.test(document.getElementById('config-message').textContent));
    await startCamera(page);
    await context.close();
  });

  it('recovers by itself from a broken picture and from a new page load, on either decoder', async () => {
    const relay = await Relay.start(rig.wsPort);
    try {
      const cases = [
        { decoder: 'webcodecs', url: `http://127.0.0.1:${rig.httpPort}/?ws_port=${relay.port}`, browser: rig.browser },
        { decoder: 'mse', url: `http://${NETWORK_NAME}:${rig.httpPort}/?ws_port=${relay.port}`, browser: await rig.networkNameBrowser() },
      ];
      for (const c of cases) {
        const { page, context, record } = await rig.openPage(c.url, { browser: c.browser });
        await waitReady(page);
        await waitPictures(page, 5, 20000);
        assert.equal(await decoder(page), c.decoder);
        // A slice whose frame number skips ahead, then garbage in the stream.
        relay.inject(Buffer.from([0, 0, 0, 1, 0x41, 0x9a, 0x7f, 0xff]));
        relay.inject(Buffer.from([0, 0, 0, 1, 0x67, 0xff, 0xff]));
        relay.inject(Buffer.from([1, 2, 3, 4]));
        await page.waitForFunction(() => /waiting for the next key frame/.test(document.getElementById('live-message').textContent), null, { timeout: 5000 });
        // Past the hole the lost pictures left, the picture moves again.
        await waitPictures(page, 10, 20000);
        const a = await canvasSample(page);
        await waitPictures(page, 3);
        assert.notEqual((await canvasSample(page)).hash, a.hash, `${c.decoder}: the picture does not move after the gap`);
        assert.deepEqual(record.errors, [], c.decoder);
        await page.reload({ waitUntil: 'load' });
        await waitReady(page);
        await waitPictures(page, 5, 20000);
        await context.close();
      }
    } finally {
      await relay.close();
    }
  });

  it('plays through Media Source Extensions where WebCodecs is there but cannot decode the stream', async () => {
    // A browser whose WebCodecs takes the configuration and then fails on
    // every picture (here: it decodes as VP9).
    const { page, context, record } = await rig.openPage(rig.pageUrl, {
      initScript: () => {
        const Real = window.VideoDecoder;
        window.VideoDecoder = class extends Real {
          configure(config) {
            super.configure({ ...config, codec: 'vp09.00.10.08' });
          }
        };
      },
    });
    await waitReady(page);
    await page.waitForFunction(() => document.getElementById('stat-decoder').dataset.decoder === 'mse', null, { timeout: 20000 });
    await waitPictures(page, 10, 20000);
    const a = await canvasSample(page);
    await waitPictures(page, 3);
    assert.notEqual((await canvasSample(page)).hash, a.hash, 'the picture does not move');
    assert.deepEqual(record.errors, []);
    await context.close();
  });

  it('keeps the Media Source Extensions picture at the newest one when playback falls behind', async () => {
    const origin = await rig.networkOrigin('http');
    const { page, context, record } = await rig.openPage(`${origin}/`, { browser: await rig.networkNameBrowser() });
    await waitReady(page);
    await waitPictures(page, 45, 20000);
    assert.equal(await decoder(page), 'mse');
    // Put back a second behind the stream, as after a hold-up, the page jumps
    // forward to the newest pictures instead of showing ever older ones.
    await page.evaluate(() => {
      const v = document.getElementById('mse-video');
      window.__jumps = [];
      v.addEventListener('seeking', () => window.__jumps.push(v.currentTime));
      v.currentTime = Math.max(v.buffered.start(0), v.currentTime - 1);
    });
    await page.waitForFunction(() => window.__jumps.length >= 2 && window.__jumps.at(-1) > window.__jumps[0] + 0.5, null, { timeout: 10000 });
    await waitPictures(page, 5, 20000);
    const behind = await page.evaluate(() => {
      const v = document.getElementById('mse-video');
      return v.buffered.end(v.buffered.length - 1) - v.currentTime;
    });
    assert.ok(behind < 1, `the picture lies ${behind.toFixed(2)} s behind the newest`);
    assert.deepEqual(record.errors, []);
    await context.close();
  });

  it('takes a JPEG snapshot of the IP camera that downloads and decodes', async () => {
    const { page, context } = await rig.openPage();
    await waitReady(page);
    await typeConfig(page, JSON.stringify({ solution_id: 0, ipc_solution: { pipeline_num: 1, pipelines: [{ sensor_name: 'F37', venc_bitrate: 8192, alog_id: 0 }, { sensor_name: '', venc_bitrate: 0, alog_id: 0 }] } }));
    await startCamera(page);
    await page.click('[data-snap="jpeg"]');
    await page.waitForSelector('#snapshot-link:not([hidden])', { timeout: 20000 });
    await page.waitForFunction(() => {
      const img = document.getElementById('snapshot-image');
      return img.complete && img.naturalWidth > 0;
    }, null, { timeout: 10000 });
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), page.click('#snapshot-link')]);
    const file = path.join(tempFolder('pelmora_snap_'), download.suggestedFilename());
    try {
      await download.saveAs(file);
      assert.match(download.suggestedFilename(), /^isp_pipeId0_\d+_\d+_index\d+\.jpg$/);
      const size = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8', timeout: 10000 }).trim();
      assert.match(size, /^\d+,\d+$/, 'the download is not a picture');
      const natural = await page.evaluate(() => [document.getElementById('snapshot-image').naturalWidth, document.getElementById('snapshot-image').naturalHeight].join(','));
      assert.equal(natural, size);
    } finally {
      fs.rmSync(path.dirname(file), { recursive: true, force: true });
      // The camera wrote it into /tmp; the test leaves nothing there.
      fs.rmSync(path.join('/tmp', download.suggestedFilename()), { force: true });
    }
    await context.close();
  });
});
