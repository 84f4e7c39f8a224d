// The page's modules that need no browser, run in node against real peers:
// the channel address for each way the page is opened, and the fragmented
// MP4 of the Media Source Extensions path read back by ffprobe and ffmpeg.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { SOURCE_DIR, tempFolder } from './harness.mjs';

const { webSocketUrl } = await import(path.join(SOURCE_DIR, 'web/js/protocol.js'));
const { parseSps, nalHeaderOffset, NAL } = await import(path.join(SOURCE_DIR, 'web/js/h264.js'));
const { initSegment, mediaSegment, stripStartCode, TIMESCALE } = await import(path.join(SOURCE_DIR, 'web/js/mp4.js'));

const CLIP = process.env.PELMORA_WEB_CLIP || path.join(SOURCE_DIR, 'build/tests/web/marker_clip.h264');

describe('channel address', () => {
  const cases = [
    ['http://camera.test:8080/', 'ws://camera.test:8080/ws'],
    ['http://camera.test/', 'ws://camera.test/ws'],
    ['https://camera.test/', 'wss://camera.test/ws'],
    ['https://camera.test:8443/?x=1', 'wss://camera.test:8443/ws'],
    ['http://[::1]:8080/', 'ws://[::1]:8080/ws'],
    // Direct use of the camera's own port: plain ws, as the camera speaks it.
    ['http://camera.test:8080/?ws_port=4600', 'ws://camera.test:4600/'],
    ['https://camera.test/?ws_port=4567', 'ws://camera.test:4567/'],
    ['http://camera.test:8080/?ws_port=0', 'ws://camera.test:8080/ws'],
    ['http://camera.test:8080/?ws_port=65536', 'ws://camera.test:8080/ws'],
    ['http://camera.test:8080/?ws_port=80x', 'ws://camera.test:8080/ws'],
    ['http://camera.test:8080/?ws=wss://other.test:9000/ws', 'wss://other.test:9000/ws'],
    ['http://camera.test:8080/?ws=javascript:alert(1)', 'ws://camera.test:8080/ws'],
    ['file:///srv/web/index.html', 'ws://localhost:4567/'],
  ];
  it('follows the page\'s origin unless its address names another', () => {
    for (const [page, expected] of cases) assert.equal(webSocketUrl(new URL(page)), expected, page);
  });
});

// Annex-B units of a file, each with its start code.
function nalUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
      i += 2;
    }
  }
  return starts.map((s, k) => bytes.subarray(s, k + 1 < starts.length ? starts[k + 1] : bytes.length));
}

describe('fragmented MP4 of the live view', () => {
  it('holds every picture of the stream, key frames marked, at its time, and decodes without an error', (t) => {
    if (!fs.existsSync(CLIP)) return t.skip(`${CLIP} is not built`);
    const units = nalUnits(fs.readFileSync(CLIP));
    let sps = null;
    let spsUnit = null;
    let ppsUnit = null;
    const pictures = [];
    let pending = [];
    for (const u of units) {
      const type = u[nalHeaderOffset(u)] & 0x1f;
      if (type === NAL.SPS) {
        sps = parseSps(u);
        spsUnit = stripStartCode(u);
      } else if (type === NAL.PPS) ppsUnit = stripStartCode(u);
      else if (type === NAL.SLICE || type === NAL.IDR) {
        pictures.push({ key: type === NAL.IDR, units: [...pending, stripStartCode(u)] });
        pending = [];
      } else if (type !== NAL.SEI) pending.push(stripStartCode(u));
    }
    assert.ok(sps && ppsUnit && pictures.length >= 30, 'the clip has parameter sets and pictures');
    const step = TIMESCALE / 30;
    // Decode times far past 32 bits of 90 kHz, as after a long watch.
    const base = 2 ** 33;
    const parts = [initSegment(spsUnit, ppsUnit, sps.width, sps.height)];
    pictures.forEach((p, i) => {
      const segment = mediaSegment(i + 1, base + i * step, step, p.key, p.units);
      // The browser finds its random access points by the sample's flags
      // (ffmpeg looks into the slices instead): sync exactly on key frames.
      const trun = Buffer.from(segment).indexOf('trun');
      const flags = Buffer.from(segment).readUInt32BE(trun + 24);
      assert.equal((flags & 0x00010000) === 0, p.key, `picture ${i}: sync flag`);
      assert.equal((flags >>> 24) & 3, p.key ? 2 : 1, `picture ${i}: depends on others`);
      parts.push(segment);
    });
    const file = path.join(tempFolder('pelmora_fmp4_'), 'live.mp4');
    fs.writeFileSync(file, Buffer.concat(parts));

    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
      'stream=codec_name,width,height:packet=pts,flags', '-of', 'json', file], { encoding: 'utf8', timeout: 30000 }));
    assert.deepEqual(probe.streams[0], { codec_name: 'h264', width: 1920, height: 1080 });
    const packets = probe.packets;
    assert.equal(packets.length, pictures.length, 'one sample per picture');
    packets.forEach((p, i) => {
      assert.equal(p.flags.startsWith('K'), pictures[i].key, `picture ${i}: key flag`);
      assert.equal(p.pts, base + i * step, `picture ${i}: time`);
    });
    const decoded = execFileSync('ffmpeg', ['-v', 'error', '-xerror', '-i', file, '-f', 'null', '-'], { encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'pipe'] });
    assert.equal(decoded, '');
    const frames = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', file], { encoding: 'utf8', timeout: 60000 }).trim();
    assert.equal(Number(frames), pictures.length, 'every picture decodes');
  });
});
