// Cross-site control: a page that a user of the camera visits on another
// site must not drive the camera through the user's browser. Headless
// chromium resolves two network names to the loopback; a small server of
// the test's own serves the same script on both names. From the camera's
// name the script's WebSocket opens (so the test sees an open when there is
// one); from the other site it is refused, and the camera's configuration
// file is unchanged.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { Rig, freePort, waitFor, tail, sleep } from './harness.mjs';

// The script of the other site: opens the camera's WebSocket and, when asked
// to attack, saves a configuration, restores the defaults (both write the
// file) and restarts the camera; otherwise it only asks for the information.
function sitePage(wsUrl) {
  return `<!doctype html><meta charset="utf-8"><title>another site</title><script>
const attack = new URLSearchParams(location.search).has('attack');
window.log = [];
const ws = new WebSocket(${JSON.stringify(wsUrl)});
ws.onopen = () => {
  window.log.push('open');
  if (attack) {
    ws.send(JSON.stringify({ kind: 8, param: JSON.stringify({ solution_id: 1, disp_dev: 1 }) }));
    ws.send(JSON.stringify({ kind: 9 }));
    ws.send(JSON.stringify({ kind: 1, param: JSON.stringify({ solution_id: 1 }) }));
  } else {
    ws.send(JSON.stringify({ kind: 6 }));
  }
};
ws.onmessage = (e) => window.log.push('message');
ws.onclose = (e) => { window.log.push('close ' + e.code); window.ended = true; };
</script>`;
}

const readFile = (file) => (fs.existsSync(file) ? fs.readFileSync(file) : null);

describe('a page from another origin', () => {
  let rig;
  let site;
  let sitePort;
  let browser;

  before(async () => {
    rig = await Rig.create();
    await rig.startCamera();
    sitePort = await freePort();
    const body = sitePage(`ws://camera.test:${rig.wsPort}/`);
    site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
      res.end(body);
    });
    await new Promise((resolve) => site.listen(sitePort, '127.0.0.1', resolve));
    browser = await rig.launchBrowser(['--host-resolver-rules=MAP camera.test 127.0.0.1, MAP evil.test 127.0.0.1']);
  });

  after(async () => {
    await new Promise((resolve) => (site ? site.close(resolve) : resolve()));
    await rig?.close();
  });

  async function visit(url) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    return { page, context };
  }

  it('opens from the camera\'s own name (the rule lets the camera\'s pages in)', async () => {
    const { page, context } = await visit(`http://camera.test:${sitePort}/`);
    const log = await waitFor('an answer from the camera', async () => {
      const l = await page.evaluate(() => window.log);
      return l.includes('message') ? l : null;
    }, 15000);
    assert.equal(log[0], 'open');
    await context.close();
  });

  it('is refused from another site and changes nothing', async () => {
    // The camera writes its file once it runs; its state now is what must stay.
    await waitFor('the camera\'s configuration file', () => fs.existsSync(rig.configFile), 20000);
    const before = readFile(rig.configFile);
    const { page, context } = await visit(`http://evil.test:${sitePort}/?attack`);
    // Opened (and sent its messages) or refused: whichever comes first.
    await page.waitForFunction(() => window.ended === true || window.log.includes('open'), null, { timeout: 15000 });
    const log = await page.evaluate(() => window.log);
    assert.deepEqual(log, ['close 1006'], `the other site's WebSocket: ${log.join(', ')}`);
    await waitFor('the refusal in the camera\'s console', () => /Handshake refused \(403\): Origin "http:\/\/evil\.test:\d+"/.test(tail(rig.cameraLog, 200000)), 5000);
    // Anything the messages could have done would be on disk by now.
    await sleep(1000);
    assert.ok(before.equals(readFile(rig.configFile)), 'the configuration file changed');
    assert.equal(rig.camera.exitCode, null, 'the camera ended');
    await context.close();
  });
});
