// Runs inside the namespace of onvif_discovery.test.mjs: a camera with
// discovery on, a listener on the discovery group, the npm onvif client's probe.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { Rig, onvifPackage, sleep, tail, waitFor } from './onvif_rig.mjs';

const GROUP = '239.255.255.250';
const PORT = 3702;
const rigs = [];
after(async () => {
  for (const r of rigs) await r.close();
});

// Every datagram sent to the discovery group, as text.
async function groupListener() {
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  const seen = [];
  socket.on('message', (m) => seen.push(String(m)));
  await new Promise((resolve) => socket.bind(PORT, resolve));
  socket.addMembership(GROUP, '127.0.0.1');
  return { seen, close: () => socket.close() };
}

// Sends one probe from a fresh socket; resolves the answers within waitMs.
async function probe(types, waitMs = 1500) {
  const socket = dgram.createSocket('udp4');
  const answers = [];
  socket.on('message', (m) => answers.push(String(m)));
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const id = `urn:uuid:${crypto.randomUUID()}`;
  const message = '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" ' +
    'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" ' +
    'xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:other="urn:other">' +
    `<e:Header><w:MessageID>${id}</w:MessageID><w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>` +
    '<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>' +
    `<e:Body><d:Probe>${types === null ? '' : `<d:Types>${types}</d:Types>`}</d:Probe></e:Body></e:Envelope>`;
  socket.send(message, PORT, GROUP);
  await sleep(waitMs);
  socket.close();
  return { id, answers };
}

const field = (xml, name) => (new RegExp(`<(?:\\w+:)?${name}>([^<]*)</`).exec(xml) || [])[1];

test('a camera with discovery on says Hello, answers probes on the address they came to, and says Bye', async () => {
  const group = await groupListener();
  const rig = await Rig.create({ solution: 0, env: { PELMORA_ONVIF_DISCOVERY: '1' } });
  rigs.push(rig);
  await rig.startCamera();
  await rig.startWebServer();
  const xaddr = `http://127.0.0.1:${rig.httpPort}/onvif/device_service`;

  const hello = await waitFor('Hello', () => group.seen.find((m) => m.includes('/discovery/Hello')), 20000);
  assert.equal(field(hello, 'XAddrs'), xaddr);
  assert.match(field(hello, 'Types'), /dn:NetworkVideoTransmitter/);
  assert.match(field(hello, 'Scopes'), /onvif:\/\/www\.onvif\.org\/Profile\/Streaming/);
  const urn = field(hello, 'Address');
  assert.match(urn, /^urn:uuid:/);

  const { Discovery, Cam } = onvifPackage();
  const found = await promisify(Discovery.probe).call(Discovery, { resolve: false, timeout: 2000 });
  assert.equal(found.length, 1, 'one camera on the namespace');
  const match = found[0].probeMatches.probeMatch;
  assert.equal(match.XAddrs, xaddr);
  assert.equal(match.endpointReference.address, urn);

  // [types asked, answered]
  for (const [types, answered] of [[null, true], ['', true], ['dn:NetworkVideoTransmitter', true], ['other:Printer', false]]) {
    const { id, answers } = await probe(types);
    const matches = answers.filter((a) => a.includes('ProbeMatches'));
    assert.equal(matches.length, answered ? 1 : 0, `types ${types}`);
    if (answered) assert.equal(field(matches[0], 'RelatesTo'), id);
  }

  // The address recorders are given serves the device.
  const url = new URL(xaddr);
  const cam = await new Promise((resolve, reject) => {
    const c = new Cam({ hostname: url.hostname, port: Number(url.port), path: url.pathname, timeout: 10000 }, (e) => (e ? reject(e) : resolve(c)));
  });
  assert.equal(cam.profiles.length, 1);

  assert.deepEqual(await rig.stopCamera(), { code: 0, signal: null }, tail(rig.cameraLog));
  const bye = await waitFor('Bye', () => group.seen.find((m) => m.includes('/discovery/Bye')), 5000);
  assert.equal(field(bye, 'Address'), urn);
  group.close();
});

test('PELMORA_ONVIF_DISCOVERY=0 keeps the camera quiet', async () => {
  const group = await groupListener();
  const rig = await Rig.create({ solution: 0, env: { PELMORA_ONVIF_DISCOVERY: '0' } });
  rigs.push(rig);
  await rig.startCamera();
  const { answers } = await probe(null, 2000);
  assert.equal(answers.length, 0, answers.join('\n'));
  await rig.stopCamera();
  assert.equal(group.seen.filter((m) => /discovery\/(Hello|Bye)/.test(m)).length, 0, 'no Hello and no Bye');
  group.close();
});
