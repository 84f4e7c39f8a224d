// The page against the real camera (no stream needed) behind the real
// lighttpd, in headless chromium: what it loads, what it shows of the camera,
// the configuration round trip, refusals, the counter, the dump files the web
// server hands out, malformed messages and the camera going away and back.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Rig, NETWORK_NAME, waitFor, typeConfig, tail, tempFolder, waitConnected, waitReady } from './harness.mjs';
import { Relay } from './relay.mjs';

const text = (page, selector) => page.locator(selector).textContent();

function httpGet(port, urlPath, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, method, timeout: 5000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
    req.on('error', reject);
    req.end();
  });
}

const readConfigFile = (rig) => JSON.parse(fs.readFileSync(rig.configFile, 'utf8'));

describe('camera page', () => {
  let rig;
  let dumpDir;

  before(async () => {
    dumpDir = tempFolder('pelmora_dumps_');
    fs.chmodSync(dumpDir, 0o755); // as /tmp: the web server's own user reads it
    rig = await Rig.create({ dumpDir });
    await rig.startCamera();
    await rig.startWebServer();
    await rig.launchBrowser();
  });

  after(async () => {
    await rig?.close();
    fs.rmSync(dumpDir, { recursive: true, force: true });
  });

  it('loads everything from its own server and shows what the camera tells it', async () => {
    const { page, context, record } = await rig.openPage();
    await waitReady(page);
    await page.waitForFunction(() => document.getElementById('info-version').textContent !== '–');

    const own = new Set([`http://127.0.0.1:${rig.httpPort}`, `ws://127.0.0.1:${rig.httpPort}`]);
    assert.ok(record.requests.includes(`ws://127.0.0.1:${rig.httpPort}/ws`), 'the channel is not on the page\'s own /ws');
    for (const url of record.requests) assert.ok(own.has(new URL(url).origin), `fetched from elsewhere: ${url}`);
    assert.deepEqual(record.errors, []);
    assert.deepEqual(record.console.filter((l) => l.startsWith('error')), []);

    assert.equal(await text(page, '#info-sensors'), 'F37', 'the simulated board has one F37');
    assert.match(await text(page, '#info-version'), /^pelmora camera build time:[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d$/);
    // The form follows the configuration file's defaults, its choices named by its comments.
    const solution = page.locator('[data-path="solution_id"]');
    assert.equal(await solution.inputValue(), '2');
    assert.equal(await solution.locator('option:checked').textContent(), 'video box');
    const network = page.locator('[data-path="box_solution.alog_id"]');
    assert.equal(await network.inputValue(), '3');
    assert.equal(await network.locator('option:checked').textContent(), 'tarkel personMultitask');
    assert.equal(await page.locator('[data-path="ipc_solution.pipelines.0.sensor_name"]').inputValue(), 'F37');
    assert.equal(await page.locator('[data-path="box_solution.venc_bitrate"]').inputValue(), '8192');
    assert.match(await text(page, '#visits'), /^visits: \d+$/);
    await context.close();
  });

  it('refuses a configuration or bit rate out of its ranges before sending anything', async () => {
    const { page, context, record } = await rig.openPage();
    await waitReady(page);
    const cases = [
      { what: 'text that is not JSON', config: '{"solution_id": 2,', error: /not valid JSON/ },
      { what: 'a list instead of an object', config: '[2]', error: /must be a JSON object|must be an object/ },
      { what: 'an unknown solution', config: '{"solution_id": 3}', error: /solution_id must be between 0 and 2/ },
      { what: 'a fractional bit rate', config: '{"box_solution": {"venc_bitrate": 81.5}}', error: /venc_bitrate must be a whole number/ },
      { what: 'an unknown network', config: '{"box_solution": {"alog_id": 5}}', error: /alog_id must be between 0 and 4/ },
      { what: 'two decoder channels', config: '{"box_solution": {"box_chns": 2}}', error: /box_chns must be 1 or 4/ },
      { what: 'a sensor name longer than its field', config: `{"ipc_solution": {"pipelines": [{"sensor_name": "${'S'.repeat(32)}"}]}}`, error: /sensor_name is longer than 31 bytes/ },
      { what: 'a number as sensor name', config: '{"usb_cam_solution": {"pipeline": {"sensor_name": 37}}}', error: /sensor_name must be text/ },
      { what: 'a text beyond the camera\'s buffer', config: JSON.stringify({ solution_id: 2, extra: 'x'.repeat(2100) }), error: /longer than 2047 bytes/ },
    ];
    for (const c of cases) {
      await typeConfig(page, c.config);
      for (const button of ['#config-start', '#config-save']) {
        const sent = record.sent.length;
        await page.click(button);
        assert.match(await text(page, '#config-message'), c.error, `${c.what} (${button})`);
        assert.equal(await page.locator('#config-json').getAttribute('aria-invalid'), 'true', c.what);
        await page.waitForTimeout(50);
        assert.equal(record.sent.length, sent, `${c.what} was sent (${button})`);
      }
    }
    for (const bitrate of ['0', '63', '102401', '-5', '8.5', '1e5', '']) {
      const sent = record.sent.length;
      await page.fill('#bitrate', bitrate);
      await page.click('#bitrate-form button');
      assert.match(await text(page, '#info-message'), /bit rate must be/, `bit rate "${bitrate}"`);
      await page.waitForTimeout(50);
      assert.equal(record.sent.length, sent, `bit rate "${bitrate}" was sent`);
    }
    // In range, it goes out as a number.
    await page.fill('#bitrate', '4096');
    await page.click('#bitrate-form button');
    await waitFor('the bit rate message', () => record.sent.includes('{"kind":7,"bitrate":4096}'), 5000);
    await context.close();
  });

  it('sets the board clock from the browser\'s time and the bit rate of channel 0', async () => {
    const { page, context } = await rig.openPage();
    await waitConnected(page);
    const before = Math.floor(Date.now() / 1000);
    await page.click('#clock');
    await page.fill('#bitrate', '2048');
    await page.click('#bitrate-form button');
    const after = Math.floor(Date.now() / 1000);
    const console = await waitFor('the camera to take both', () => {
      const t = tail(rig.cameraLog, 200000);
      return /sync pc time to : \d+/.test(t) && /bitrate = 2048/.test(t) ? t : null;
    }, 10000);
    const seconds = Number(/sync pc time to : (\d+)/.exec(console)[1]);
    assert.ok(seconds >= before && seconds <= after, `clock set to ${seconds}, the browser had ${before}..${after}`);
    assert.match(await text(page, '#info-message'), /set to 2048 kbit\/s/);
    await context.close();
  });

  it('saves an edited configuration into zq_config.json and restores the defaults', async () => {
    const { page, context } = await rig.openPage();
    await waitReady(page);
    await page.selectOption('[data-path="box_solution.alog_id"]', '2');
    await page.fill('[data-path="box_solution.venc_bitrate"]', '4096');
    await page.fill('[data-path="ipc_solution.pipelines.1.sensor_name"]', 'IMX415');
    await page.click('#config-save');
    const saved = await waitFor('the saved file', () => {
      const cfg = readConfigFile(rig);
      return cfg.box_solution.alog_id === 2 ? cfg : null;
    }, 10000);
    assert.equal(saved.box_solution.venc_bitrate, 4096);
    assert.equal(saved.ipc_solution.pipelines[1].sensor_name, 'IMX415');
    assert.equal(saved.alog_id_comment, '0: off 1: mobilenet_v2, 2: yolov5, 3:tarkel personMultitask, 4:fcos', 'comments kept');

    // A new page reads what the camera now holds.
    const second = await rig.openPage();
    await waitReady(second.page);
    assert.equal(await second.page.locator('[data-path="box_solution.alog_id"]').inputValue(), '2');
    await second.context.close();

    await page.click('#config-restore');
    await page.waitForFunction(() => /defaults are restored/.test(document.getElementById('config-message').textContent));
    assert.equal(await page.locator('[data-path="box_solution.alog_id"]').inputValue(), '3');
    assert.equal(await page.locator('[data-path="box_solution.venc_bitrate"]').inputValue(), '8192');
    const restored = readConfigFile(rig);
    assert.equal(restored.box_solution.alog_id, 3);
    assert.equal(restored.box_solution.venc_bitrate, 8192);
    assert.equal(restored.ipc_solution.pipelines[1].sensor_name, '');
    await context.close();
  });

  it('tells in plain words that the camera could not start', async () => {
    const { page, context } = await rig.openPage();
    await waitReady(page);
    // A sensor the camera has no preset for.
    await typeConfig(page, JSON.stringify({ solution_id: 0, ipc_solution: { pipeline_num: 1, pipelines: [{ sensor_name: 'OV5640', venc_bitrate: 8192, alog_id: 0 }] } }));
    await page.click('#config-start');
    await page.waitForFunction(() => document.getElementById('config-message').dataset.level === 'error', null, { timeout: 20000 });
    assert.equal(await text(page, '#config-message'), 'The camera could not start: check that the sensor is connected properly.');
    await context.close();
  });

  it('counts each page load', async () => {
    const { page, context } = await rig.openPage();
    const visits = async () => {
      await page.waitForFunction(() => /^visits: \d+$/.test(document.getElementById('visits').textContent));
      return Number((await text(page, '#visits')).split(' ')[1]);
    };
    const first = await visits();
    await page.reload({ waitUntil: 'load' });
    const second = await visits();
    await page.reload({ waitUntil: 'load' });
    const third = await visits();
    assert.deepEqual([second - first, third - second], [1, 1]);
    await context.close();
  });

  it('serves the camera\'s dump files by their exact names and nothing else of the folder', async () => {
    const files = {
      'isp_pipeId0_1920_1080_index3.jpg': 'jpeg bytes',
      'isp_pipeId0_yuv_-12345_index1.yuv': 'yuv bytes',
      'pipe0_1920x1080_frame_007.yuv': 'pipe yuv',
      'pipe0_plane0_1920x1080_frame_012.raw': 'raw bytes',
      'secret.txt': 'not for the page',
      'isp_pipeId0_1920_1080_index3.jpg.bak': 'not a dump name',
    };
    for (const [name, body] of Object.entries(files)) fs.writeFileSync(path.join(dumpDir, name), body);
    fs.symlinkSync(path.join(dumpDir, 'secret.txt'), path.join(dumpDir, 'isp_pipeId1_640_480_index0.jpg'));
    // What anyone may plant in /tmp under a dump's name: a hard link to another
    // file, a FIFO, a file of another user.
    fs.linkSync(path.join(dumpDir, 'secret.txt'), path.join(dumpDir, 'isp_pipeId1_640_480_index1.jpg'));
    execFileSync('mkfifo', [path.join(dumpDir, 'isp_pipeId1_640_480_index2.jpg')]);
    fs.writeFileSync(path.join(dumpDir, 'isp_pipeId1_640_480_index3.jpg'), 'of another user');
    const otherUser = process.getuid() === 0;
    if (otherUser) fs.chownSync(path.join(dumpDir, 'isp_pipeId1_640_480_index3.jpg'), 65534, 65534);
    const cases = [
      ['/dumps/isp_pipeId0_1920_1080_index3.jpg', 200, 'jpeg bytes'],
      ['/dumps/isp_pipeId0_1920_1080_index3.jpg?t=1', 200, 'jpeg bytes'],
      ['/dumps/isp_pipeId0_yuv_-12345_index1.yuv', 200, 'yuv bytes'],
      ['/dumps/pipe0_1920x1080_frame_007.yuv', 200, 'pipe yuv'],
      ['/dumps/pipe0_plane0_1920x1080_frame_012.raw', 200, 'raw bytes'],
      ['/dumps/secret.txt', 403],
      ['/dumps/isp_pipeId0_1920_1080_index3.jpg.bak', 403],
      ['/dumps/', 403],
      ['/dumps/isp_pipeId1_640_480_index0.jpg', 403], // a link to another file
      ['/dumps/isp_pipeId1_640_480_index1.jpg', 403], // a hard link to another file
      ['/dumps/isp_pipeId1_640_480_index2.jpg', 403], // a FIFO
      ...(otherUser ? [['/dumps/isp_pipeId1_640_480_index3.jpg', 403]] : []), // not the camera's
      ['/dumps/%2e%2e/etc/passwd', 'refused'],
      ['/dumps/..%2fsecret.txt', 'refused'],
      [`/dumps/%2e%2e/${path.basename(dumpDir)}/secret.txt`, 'refused'],
      ['/secret.txt', 404],
      ['/dumps/isp_pipeId9_1_1_index9.jpg', 404], // named as a dump, not there
    ];
    for (const [urlPath, status, body] of cases) {
      const r = await httpGet(rig.httpPort, urlPath);
      if (status === 'refused') {
        assert.ok(r.status === 403 || r.status === 404, `${urlPath}: ${r.status}`);
        continue;
      }
      assert.equal(r.status, status, urlPath);
      if (body !== undefined) assert.equal(r.body.toString(), body, urlPath);
    }
    // The dump as a download tool asks for it; nothing but reading.
    const dump = '/dumps/isp_pipeId0_1920_1080_index3.jpg';
    const head = await httpGet(rig.httpPort, dump, 'HEAD');
    assert.deepEqual([head.status, head.headers['content-length'], head.headers['content-type'], head.body.length], [200, '10', 'image/jpeg', 0]);
    assert.equal((await httpGet(rig.httpPort, dump)).headers['cache-control'], 'no-store');
    for (const method of ['POST', 'PUT', 'DELETE']) {
      assert.ok([403, 405].includes((await httpGet(rig.httpPort, dump, method)).status), method);
      assert.equal(fs.readFileSync(path.join(dumpDir, 'isp_pipeId0_1920_1080_index3.jpg'), 'utf8'), 'jpeg bytes', method);
    }
    const page = await httpGet(rig.httpPort, '/');
    assert.match(page.headers['content-security-policy'], /default-src 'self'/);
    assert.equal((await httpGet(rig.httpPort, '/js/main.js')).headers['content-type'], 'text/javascript; charset=utf-8');
  });

  it('keeps working through malformed messages and shows the camera\'s texts as text', async () => {
    const relay = await Relay.start(rig.wsPort);
    try {
      const { page, context, record } = await rig.openPage(`http://127.0.0.1:${rig.httpPort}/?ws_port=${relay.port}`);
      await waitReady(page);
      await page.waitForFunction(() => document.getElementById('info-version').textContent !== '–');
      const markup = '<img src=x onerror="window.__injected=1">';
      const bad = [
        'not json {',
        '[6]',
        '"kind"',
        '{"kind":"6","sensor_list":1}',
        '{"kind":6,"sensor_list":"<b>1</b>"}',
        '{"kind":6,"solution_configs":"<form>"}',
        '{"kind":6,"solution_configs":null}',
        `{"kind":6,"app_version":${JSON.stringify(markup)}}`,
        `{"kind":6,"chip_type":${JSON.stringify(markup)}}`,
        '{"kind":1}',
        `{"kind":1,"app_status":${JSON.stringify(markup)}}`,
        '{"kind":2,"Filename":"/etc/passwd"}',
        '{"kind":2,"Filename":"/tmp/../etc/isp_pipeId0_1_1_index0.jpg"}',
        `{"kind":2,"Filename":${JSON.stringify(markup)}}`,
        '{"kind":2,"Filename":7}',
        '{"kind":3,"pipeline":0}',
        '{"kind":3,"pipeline":0,"yolov5_result":[{"bbox":[1,2]},{"bbox":"x"},null,7]}',
        `{"kind":3,"pipeline":0,"yolov5_result":[{"bbox":[0,0,10,10],"score":0.5,"id":1,"name":${JSON.stringify(markup)}}]}`,
        '{"kind":3,"pipeline":0,"person_result":{"body":[{"bbox":[0,0,1e400,1]}],"kps":[{"kps":[1,2,3]}]}}',
        `{"kind":3,"pipeline":0,"mobilenetv2_result":${JSON.stringify(markup)}}`,
        '{"kind":99}',
        `{"kind":6,"app_version":"${'v'.repeat(100000)}"}`,
      ];
      for (const m of bad) relay.inject(m);
      for (const bytes of [[], [1, 2, 3], [0, 0, 0, 1], [0, 0, 0, 1, 0x67, 0xff, 0xff], [0, 0, 1, 0x65, 0x88], [0, 0, 0, 1, 0x41, 0x9a]]) {
        relay.inject(Buffer.from(bytes));
      }
      await page.waitForFunction((m) => document.getElementById('info-chip').textContent === m, markup, { timeout: 5000 });
      assert.equal(await text(page, '#config-message'), 'The camera could not start.');
      assert.equal(await page.evaluate(() => window.__injected), undefined, 'markup ran');
      assert.equal(await page.locator('main img:not(#snapshot-image), main b, main form form').count(), 0, 'markup became elements');
      assert.match(await text(page, '#snapshot-message'), /cannot fetch/);
      assert.equal(await page.locator('#snapshot-link').isHidden(), true);
      assert.deepEqual(record.errors, [], 'the page threw');
      // Still connected and still talking to the camera.
      assert.equal(await page.locator('#status').getAttribute('data-state'), 'connected');
      await page.click('#config-restore');
      await page.waitForFunction(() => /defaults are restored/.test(document.getElementById('config-message').textContent));
      await context.close();
    } finally {
      await relay.close();
    }
  });

  it('says why there is no live view in a browser without a decoder for it, and asks for no stream', async () => {
    // Opened by a network name over plain http (no WebCodecs there), in a
    // browser without Media Source Extensions either.
    const { page, context, record } = await rig.openPage(`http://${NETWORK_NAME}:${rig.httpPort}/?ws_port=${rig.wsPort}`, {
      browser: await rig.networkNameBrowser(),
      initScript: () => {
        delete window.MediaSource;
        delete window.ManagedMediaSource;
      },
    });
    await waitReady(page);
    assert.equal(await page.evaluate(() => typeof VideoDecoder), 'undefined');
    assert.match(await text(page, '#live-message'), /cannot decode the live view: it has neither WebCodecs nor Media Source Extensions/);
    assert.equal(await text(page, '#stat-decoder'), 'no decoder');
    assert.equal(await text(page, '#info-sensors'), 'F37', 'the rest of the page works');
    // The push would cost the camera and the network for nothing.
    assert.deepEqual(record.sent.filter((m) => /"kind":3/.test(m)), []);
    await context.close();
  });

  it('shows the camera as unreachable while it is stopped and reconnects by itself', async () => {
    const { page, context, record } = await rig.openPage();
    await waitReady(page);
    await page.evaluate(() => {
      window.__status = [];
      const status = document.getElementById('status');
      new MutationObserver(() => window.__status.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
    });
    const stopped = await rig.stopCamera();
    assert.equal(stopped.code, 0, `the camera did not stop cleanly:\n${tail(rig.cameraLog)}`);
    await page.waitForFunction(() => document.getElementById('status').dataset.state === 'disconnected', null, { timeout: 10000 });
    assert.match(await text(page, '#status'), /cannot be reached at ws:\/\/127\.0\.0\.1:\d+\/ws\. Trying again in [\d.]+ s/);
    assert.equal(await page.locator('#config-start').isDisabled(), true);
    // It keeps trying, each wait longer than the last.
    await page.waitForFunction(() => window.__status.filter((t) => /Trying again/.test(t)).length >= 3, null, { timeout: 15000 });
    const delays = (await page.evaluate(() => window.__status))
      .map((t) => /Trying again in ([\d.]+) s/.exec(t))
      .filter(Boolean)
      .map((m) => Number(m[1]));
    assert.deepEqual(delays.slice(0, 3), [0.5, 1, 2]);

    const sent = record.sent.length;
    await rig.startCamera();
    await waitConnected(page, 20000);
    await waitFor('kind 6 after the reconnection', () => record.sent.slice(sent).includes('{"kind":6}'), 5000);
    await page.waitForFunction(() => document.getElementById('info-sensors').textContent === 'F37');
    assert.equal(await page.locator('#config-start').isDisabled(), false);
    await context.close();
  });
});
