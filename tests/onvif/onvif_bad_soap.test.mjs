// Bad requests get a SOAP fault and nothing else: the camera, its other
// clients and its streams notice nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig, envelope, faultCodes, probeStream, tail } from './onvif_rig.mjs';

let rig;
before(async () => {
  rig = await Rig.started({ solution: 0 });
});
after(async () => {
  if (rig) {
    const ended = await rig.close();
    assert.deepEqual(ended, { code: 0, signal: null }, tail(rig.cameraLog));
  }
});

const DEVICE = 'xmlns="http://www.onvif.org/ver10/device/wsdl"';
const MEDIA = 'xmlns="http://www.onvif.org/ver10/media/wsdl"';
const SCHEMA = 'xmlns="http://www.onvif.org/ver10/schema"';
const op = (name, ns = DEVICE, inner = '') => envelope(`<${name} ${ns}>${inner}</${name}>`);
const nested = (depth) => '<a>'.repeat(depth) + '</a>'.repeat(depth);
const laughs = '<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">' +
  '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>' +
  envelope(`<GetDeviceInformation ${DEVICE}><x>&d;</x></GetDeviceInformation>`);
const external = '<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY x SYSTEM "file:///etc/passwd">]>' +
  envelope(`<GetDeviceInformation ${DEVICE}><x>&x;</x></GetDeviceInformation>`);
const stream = (setup) => op('GetStreamUri', MEDIA, `<StreamSetup>${setup}</StreamSetup><ProfileToken>profile_0</ProfileToken>`);
const date = (y, m, d) => op('SetSystemDateAndTime', DEVICE, '<DateTimeType>Manual</DateTimeType><DaylightSavings>false</DaylightSavings>' +
  `<UTCDateTime><Time ${SCHEMA}><Hour>1</Hour><Minute>2</Minute><Second>3</Second></Time>` +
  `<Date ${SCHEMA}><Year>${y}</Year><Month>${m}</Month><Day>${d}</Day></Date></UTCDateTime>`);

// [what, body, HTTP status, fault codes]
const cases = [
  ['not XML', 'hello camera', 400, 'env:Sender ter:WellFormed'],
  ['truncated XML', envelope(`<GetProfiles ${MEDIA}/>`).slice(0, -12), 400, 'env:Sender ter:WellFormed'],
  ['empty body', '', 400, 'env:Sender ter:WellFormed'],
  ['invalid UTF-8', Buffer.concat([Buffer.from(envelope(`<GetHostname ${DEVICE}>`).slice(0, -20)), Buffer.from([0xff, 0xfe]),
    Buffer.from('</GetHostname></s:Body></s:Envelope>')]), 400, 'env:Sender ter:WellFormed'],
  ['undefined entity', op('GetHostname', DEVICE, '&nothing;'), 400, 'env:Sender ter:WellFormed'],
  ['entity expansion (DOCTYPE)', laughs, 400, 'env:Sender ter:WellFormed'],
  ['external entity', external, 400, 'env:Sender ter:WellFormed'],
  ['nesting 40 deep', op('GetHostname', DEVICE, nested(40)), 400, 'env:Sender ter:WellFormed'],
  ['over 64 KiB', op('GetHostname', DEVICE, `<!--${'x'.repeat(70 * 1024)}-->`), 413, 'env:Sender ter:InvalidArgs'],
  ['SOAP 1.1 envelope', `<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"><e:Body><GetHostname ${DEVICE}/></e:Body></e:Envelope>`,
    400, 'env:VersionMismatch'],
  ['no envelope', `<GetHostname ${DEVICE}/>`, 400, 'env:Sender ter:Namespace'],
  ['envelope without Body', '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"/>', 400, 'env:Sender ter:MissingAttr'],
  ['empty Body', envelope(''), 400, 'env:Sender ter:MissingAttr'],
  ['stray element in the envelope', envelope(`<GetHostname ${DEVICE}/>`).replace('<s:Body>', '<x/><s:Body>'), 400, 'env:Sender ter:TagMismatch'],
  ['operation without namespace', envelope('<GetHostname/>'), 400, 'env:Sender ter:Namespace'],
  ['unknown namespace', op('GetHostname', 'xmlns="urn:elsewhere"'), 500, 'env:Receiver ter:ActionNotSupported'],
  ['unknown operation', op('SetNTP'), 500, 'env:Receiver ter:ActionNotSupported'],
  ['unknown profile', op('GetProfile', MEDIA, '<ProfileToken>profile_9</ProfileToken>'), 400, 'env:Sender ter:InvalidArgVal ter:NoProfile'],
  ['malformed profile token', op('GetProfile', MEDIA, '<ProfileToken>profile_0x</ProfileToken>'), 400, 'env:Sender ter:InvalidArgVal ter:NoProfile'],
  ['no profile token', op('GetSnapshotUri', MEDIA), 400, 'env:Sender ter:InvalidArgVal ter:NoProfile'],
  ['multicast stream', stream(`<Stream ${SCHEMA}>RTP-Multicast</Stream>`), 400, 'env:Sender ter:InvalidArgVal ter:InvalidStreamSetup'],
  ['RTSP over HTTP', stream(`<Stream ${SCHEMA}>RTP-Unicast</Stream><Transport ${SCHEMA}><Protocol>HTTP</Protocol></Transport>`),
    400, 'env:Sender ter:InvalidArgVal ter:InvalidStreamSetup'],
  ['month 13', date(2030, 13, 1), 400, 'env:Sender ter:InvalidArgVal ter:InvalidDateTime'],
  ['30 February', date(2030, 2, 30), 400, 'env:Sender ter:InvalidArgVal ter:InvalidDateTime'],
  ['year as text', date('twenty', 1, 1), 400, 'env:Sender ter:InvalidArgVal ter:InvalidDateTime'],
  ['capabilities of a missing service', op('GetCapabilities', DEVICE, '<Category>PTZ</Category>'), 500,
    'env:Receiver ter:ActionNotSupported ter:NoSuchService'],
];

test('each bad request gets its SOAP fault', async () => {
  for (const [what, body, status, codes] of cases) {
    const r = await rig.post('/onvif/media_service', body);
    assert.equal(r.status, status, `${what}: ${r.body.slice(0, 400)}`);
    assert.equal(faultCodes(r.body), codes, what);
    assert.match(r.headers['content-type'], /^application\/soap\+xml/, what);
    assert.doesNotMatch(r.body, /root:|aaaaaaaaaa/, `${what}: nothing of the request's entities comes back`);
  }
});

test('the snapshot address refuses what names no channel', async () => {
  for (const [query, status] of [['', 400], ['?channel=', 400], ['?channel=abc', 400], ['?channel=123', 400], ['?channel=9', 404]]) {
    const r = await rig.get(`/onvif/snapshot${query}`);
    assert.equal(r.status, status, query);
  }
  assert.equal((await rig.get('/onvif/nothing')).status, 404);
  assert.equal((await rig.get('/onvif/device_service')).status, 405);
});

test('after all of it the camera answers and streams as before', async () => {
  const r = await rig.post('/onvif/device_service', op('GetDeviceInformation'));
  assert.equal(r.status, 200, r.body);
  assert.equal(await probeStream(`rtsp://127.0.0.1:${rig.rtspPort}/stream_chn0.h264`), 'h264,1920,1080,30', tail(rig.cameraLog));
});
