// Past the camera's live viewer limit the page says why it shows no picture,
// while the page that watches goes on.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig, waitReady } from './harness.mjs';

const pictures = (page) => page.evaluate(() => Number(document.getElementById('stat-size').dataset.pictures || 0));

describe('live viewers past the limit', () => {
  let rig;

  before(async () => {
    rig = await Rig.create();
    await rig.startCamera({ PELMORA_WS_MAX_VIEWERS: '1' });
    await rig.startWebServer();
    await rig.launchBrowser();
  });

  after(async () => {
    await rig?.close();
  });

  it('tells the second page "too many live viewers"', async () => {
    const first = await rig.openPage();
    await waitReady(first.page);
    // A sanitizer build beside the whole suite may take long for its first picture; say what the page showed.
    await first.page.waitForFunction(() => Number(document.getElementById('stat-size').dataset.pictures || 0) > 0, null, { timeout: 60000 })
      .catch(async (e) => {
        const shown = await first.page.evaluate(() => `${document.getElementById('live-message').textContent} / ${document.getElementById('stat-size').textContent}`);
        throw new Error(`the first page showed no picture (${shown}): ${e.message}`);
      });

    const second = await rig.openPage();
    await waitReady(second.page);
    await second.page.waitForFunction(() => /too many live viewers/.test(document.getElementById('live-message').textContent), null, { timeout: 15000 });
    assert.equal(await second.page.locator('#live-message').textContent(), 'Live view: too many live viewers.');
    assert.equal(await second.page.locator('#live-message').getAttribute('data-level'), 'error');
    assert.equal(await pictures(second.page), 0);

    const seen = await pictures(first.page);
    await first.page.waitForFunction((n) => Number(document.getElementById('stat-size').dataset.pictures || 0) > n + 10, seen, { timeout: 15000 });
    await second.context.close();
    await first.context.close();
  });
});
