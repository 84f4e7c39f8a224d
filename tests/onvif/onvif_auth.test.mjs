// Credentials (PELMORA_AUTH_FILE): every operation but GetSystemDateAndTime
// needs a WS-Security UsernameToken with PasswordDigest or HTTP digest;
// what is missing, wrong, stale or replayed is refused with NotAuthorized
// and HTTP 401.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { Rig, envelope, faultCodes, run, tail } from './onvif_rig.mjs';

const USER = 'viewer';
const PASSWORD = 'cam-secret-7';
let rig;
before(async () => {
  rig = await Rig.started({ solution: 0, users: [[USER, PASSWORD]] });
});
after(async () => {
  if (rig) {
    const ended = await rig.close();
    assert.deepEqual(ended, { code: 0, signal: null }, tail(rig.cameraLog));
  }
});

const INFO = '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>';
const WSSE = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd';
const WSU = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd';
const DIGEST_TYPE = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest';
const TEXT_TYPE = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText';

// A UsernameToken header as a recorder writes it.
function token({ user = USER, password = PASSWORD, nonce = crypto.randomBytes(16), created = new Date(), type = DIGEST_TYPE,
  text } = {}) {
  const stamp = created.toISOString();
  const digest = text ?? crypto.createHash('sha1').update(Buffer.concat([nonce, Buffer.from(stamp), Buffer.from(password)]))
    .digest('base64');
  return `<Security xmlns="${WSSE}" s:mustUnderstand="1"><UsernameToken><Username>${user}</Username>` +
    `<Password Type="${type}">${digest}</Password><Nonce>${nonce.toString('base64')}</Nonce>` +
    `<Created xmlns="${WSU}">${stamp}</Created></UsernameToken></Security>`;
}

test('GetSystemDateAndTime stays open; everything else needs credentials', async () => {
  const open = await rig.post('/onvif/device_service', envelope('<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'));
  assert.equal(open.status, 200, open.body);
  for (const op of [INFO, '<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/>',
    '<SystemReboot xmlns="http://www.onvif.org/ver10/device/wsdl"/>', '<Unknown xmlns="urn:x"/>']) {
    const r = await rig.post('/onvif/device_service', envelope(op));
    assert.equal(r.status, 401, op);
    assert.match(faultCodes(r.body), /env:Sender ter:NotAuthorized/, op);
    assert.match(r.headers['www-authenticate'], /^Digest realm="pelmora_camera", qop="auth"/);
  }
  const snapshot = await rig.get('/onvif/snapshot?channel=0');
  assert.equal(snapshot.status, 401);
  // The web server's own login guards the page, not the camera's ONVIF.
  const page = await rig.get('/');
  assert.equal(page.status, 401);
  assert.match(page.headers['www-authenticate'], /realm="pelmora camera"/);
});

test('the npm client is served with the right password and refused with a wrong one, by WS-Security and by digest', async () => {
  for (const useWSSecurity of [true, false]) {
    const cam = await rig.cam({ username: USER, password: PASSWORD, useWSSecurity });
    assert.equal(cam.profiles.length, 1, `useWSSecurity ${useWSSecurity}`);
    const info = await promisify(cam.getDeviceInformation).call(cam);
    assert.equal(info.manufacturer, 'Pelmora');
    await assert.rejects(rig.cam({ username: USER, password: 'wrong', useWSSecurity }), /authoriz|authentication|401/i,
      `wrong password, useWSSecurity ${useWSSecurity}`);
  }
});

test('UsernameTokens that are wrong, stale, in clear or replayed are refused', async () => {
  const nonce = crypto.randomBytes(16);
  const first = await rig.post('/onvif/device_service', envelope(INFO, token({ nonce })));
  assert.equal(first.status, 200, first.body);
  const cases = [
    ['replayed nonce', token({ nonce }), /used before/],
    ['wrong password', token({ password: 'nope' }), /wrong user name or password/],
    ['unknown user', token({ user: 'nobody' }), /wrong user name or password/],
    ['created six minutes ago', token({ created: new Date(Date.now() - 6 * 60000) }), /five minutes/],
    ['created six minutes ahead', token({ created: new Date(Date.now() + 6 * 60000) }), /five minutes/],
    ['password in clear', token({ type: TEXT_TYPE, text: PASSWORD }), /PasswordDigest/],
    ['nonce not base64', token().replace(/<Nonce>[^<]*</, '<Nonce>***<'), /nonce/],
    ['created not a time', token().replace(/Z<\/Created>/, 'x</Created>'), /created time/],
  ];
  for (const [what, header, why] of cases) {
    const r = await rig.post('/onvif/device_service', envelope(INFO, header));
    assert.equal(r.status, 401, what);
    assert.match(faultCodes(r.body), /ter:NotAuthorized/, what);
    assert.match(r.body, why, what);
  }
});

test('HTTP digest: curl is served, a wrong password and a replayed count are refused; the snapshot takes it too', async () => {
  const url = `http://127.0.0.1:${rig.httpPort}/onvif/device_service`;
  const body = envelope(INFO);
  const curl = (user, extra = []) => run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--digest', '-u', user,
    '-H', 'Content-Type: application/soap+xml', '--data-binary', body, ...extra, url], { timeoutMs: 20000 });
  assert.equal(String((await curl(`${USER}:${PASSWORD}`)).stdout), '200');
  assert.equal(String((await curl(`${USER}:bad`)).stdout), '401');

  // One challenge answered twice with the same count.
  const challenge = (await rig.post('/onvif/device_service', body)).headers['www-authenticate'];
  const nonce = /nonce="([^"]+)"/.exec(challenge)[1];
  const md5 = (t) => crypto.createHash('md5').update(t).digest('hex');
  const ha1 = md5(`${USER}:pelmora_camera:${PASSWORD}`);
  const ha2 = md5('POST:/onvif/device_service');
  const answer = (nc) => `Digest username="${USER}", realm="pelmora_camera", nonce="${nonce}", uri="/onvif/device_service", ` +
    `qop=auth, nc=${nc}, cnonce="abc", response="${md5(`${ha1}:${nonce}:${nc}:abc:auth:${ha2}`)}"`;
  assert.equal((await rig.post('/onvif/device_service', body, { Authorization: answer('00000001') })).status, 200);
  const replay = await rig.post('/onvif/device_service', body, { Authorization: answer('00000001') });
  assert.equal(replay.status, 401);
  assert.match(replay.body, /count used before/);
  assert.equal((await rig.post('/onvif/device_service', body, { Authorization: answer('00000002') })).status, 200);
  const other = await rig.post('/onvif/device_service', body, { Authorization: answer('00000003').replace(nonce, 'f'.repeat(32)) });
  assert.equal(other.status, 401, 'a nonce the camera never gave');

  const snap = await run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{content_type}', '--digest', '-u',
    `${USER}:${PASSWORD}`, `http://127.0.0.1:${rig.httpPort}/onvif/snapshot?channel=0`], { timeoutMs: 20000 });
  assert.equal(String(snap.stdout), '200 image/jpeg');
});
