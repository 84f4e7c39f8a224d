// A recorder adds the IP camera by ONVIF: the npm onvif client through the
// real web server to the real camera; the streams it is given are played by
// ffprobe, the snapshot decoded, the bit rate changed and the solution
// restarted underneath it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { Rig, envelope, faultCodes, pictureSize, probeStream, streamBytes, waitFor, tail } from './onvif_rig.mjs';

let rig;
let cam;
before(async () => {
  rig = await Rig.started({ solution: 0, bitrate: 8192 });
  cam = await rig.cam();
});
after(async () => {
  if (rig) {
    const ended = await rig.close();
    assert.deepEqual(ended, { code: 0, signal: null }, `the camera did not stop cleanly:\n${tail(rig.cameraLog)}`);
  }
});

const call = (method, ...args) => promisify(cam[method]).call(cam, ...args);

test('connects, names the device and offers one profile per encoder channel at its real size', async () => {
  const info = await call('getDeviceInformation');
  assert.equal(info.manufacturer, 'Pelmora');
  assert.match(info.model, /^ZQ[AB]$/, 'the model is the chip');
  assert.match(String(info.firmwareVersion), /build time/);
  assert.equal(cam.profiles.length, 1, 'one F37 pipeline: one encoder channel');
  const p = cam.profiles[0];
  const enc = p.videoEncoderConfiguration;
  assert.equal(enc.encoding, 'H264');
  assert.deepEqual(enc.resolution, { width: 1920, height: 1080 });
  assert.equal(enc.rateControl.frameRateLimit, 30);
  assert.equal(enc.rateControl.bitrateLimit, 8192);
  assert.equal(enc.H264.govLength, 30);
  assert.equal(p.videoSourceConfiguration.sourceToken, cam.videoSources.$ ? cam.videoSources.$.token : cam.videoSources[0].$.token);
  const scopes = (await call('getScopes')).map((s) => s.scopeItem);
  for (const s of ['Profile/Streaming', 'name/', 'hardware/', 'location/']) {
    assert.ok(scopes.some((x) => x.startsWith(`onvif://www.onvif.org/${s}`)), `scope ${s} in ${scopes}`);
  }
  const hostname = await call('getHostname');
  assert.equal(typeof hostname.name, 'string');
});

test('each stream URI plays at its profile size over TCP and UDP', async () => {
  for (const profile of cam.profiles) {
    const { width, height } = profile.videoEncoderConfiguration.resolution;
    for (const protocol of ['RTSP', 'UDP', 'TCP']) {
      const stream = await call('getStreamUri', { protocol, profileToken: profile.$.token });
      assert.equal(stream.uri, `rtsp://127.0.0.1:${rig.rtspPort}/stream_chn0.h264`);
      const transport = protocol === 'UDP' ? 'udp' : 'tcp';
      assert.equal(await probeStream(stream.uri, { transport }), `h264,${width},${height},30`, `${protocol}\n${tail(rig.cameraLog)}`);
    }
  }
});

test('the snapshot URI gives a JPEG of the current picture at the profile size', async () => {
  const snap = await call('getSnapshotUri', { profileToken: cam.profiles[0].$.token });
  const url = new URL(snap.uri);
  assert.equal(url.host, `127.0.0.1:${rig.httpPort}`, 'on the same web server');
  const reply = await rig.get(url.pathname + url.search);
  assert.equal(reply.status, 200, String(reply.body));
  assert.equal(reply.headers['content-type'], 'image/jpeg');
  const file = path.join(rig.root, 'snapshot.jpg');
  fs.writeFileSync(file, reply.body);
  assert.equal(await pictureSize(file), 'mjpeg,1920,1080');
});

test('SetVideoEncoderConfiguration changes the bit rate the stream shows, and refuses other changes', async () => {
  const token = cam.profiles[0].videoEncoderConfiguration.$.token;
  const uri = (await call('getStreamUri', { protocol: 'RTSP' })).uri;
  const before = await streamBytes(uri);
  const configuration = await call('getVideoEncoderConfiguration', token);
  configuration.rateControl.bitrateLimit = 256;
  const changed = await call('setVideoEncoderConfiguration', configuration);
  assert.equal(changed.rateControl.bitrateLimit, 256, 'read back from the encoder');
  const after = await streamBytes(uri);
  assert.ok(before > 3 * after, `bytes of 60 frames at 8192 kbit/s: ${before}, at 256: ${after}`);

  // The client hides the camera's faults for this call: the refusals are sent as it would send them.
  const vec = (fields) => envelope('<SetVideoEncoderConfiguration xmlns="http://www.onvif.org/ver10/media/wsdl">' +
    `<Configuration token="${token}"><Name xmlns="http://www.onvif.org/ver10/schema">${token}</Name>${fields}</Configuration>` +
    '<ForcePersistence>true</ForcePersistence></SetVideoEncoderConfiguration>');
  const tt = 'xmlns="http://www.onvif.org/ver10/schema"';
  const refused = [
    ['resolution', `<Resolution ${tt}><Width>1280</Width><Height>720</Height></Resolution>`],
    ['frame rate', `<RateControl ${tt}><FrameRateLimit>15</FrameRateLimit><BitrateLimit>256</BitrateLimit></RateControl>`],
    ['GOP', `<H264 ${tt}><GovLength>60</GovLength></H264>`],
    ['encoding', `<Encoding ${tt}>JPEG</Encoding>`],
    ['quality', `<Quality ${tt}>9</Quality>`],
    ['bit rate out of range', `<RateControl ${tt}><BitrateLimit>-5</BitrateLimit></RateControl>`],
  ];
  for (const [what, fields] of refused) {
    const r = await rig.post('/onvif/media_service', vec(fields));
    assert.equal(r.status, 400, `${what}: ${r.body}`);
    assert.match(faultCodes(r.body), /env:Sender ter:InvalidArgVal ter:ConfigModify/, what);
  }
  const unknown = await rig.post('/onvif/media_service', vec('').replace(token, 'video_encoder_7'));
  assert.match(faultCodes(unknown.body), /ter:NoConfig/);
  const still = await call('getVideoEncoderConfiguration', token);
  assert.deepEqual(still.resolution, { width: 1920, height: 1080 });
  assert.equal(still.rateControl.bitrateLimit, 256);
});

test('the board clock is read and set as the page sets it', async () => {
  const when = new Date(Date.UTC(2031, 4, 6, 7, 8, 9));
  const set = await call('setSystemDateAndTime', { dateTimeType: 'Manual', dateTime: when });
  assert.ok(Math.abs(set - when) < 5000, `the camera says ${set.toISOString()}`);
  const ntp = await rig.post('/onvif/device_service', envelope(
    '<SetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"><DateTimeType>NTP</DateTimeType>' +
    '<DaylightSavings>false</DaylightSavings></SetSystemDateAndTime>'));
  assert.match(faultCodes(ntp.body), /ter:InvalidArgVal ter:NtpServerUndefined/, ntp.body);
  // The page reads the same clock: a recorder and the page agree.
  await call('setSystemDateAndTime', { dateTimeType: 'Manual', dateTime: new Date() });
});

test('operations the camera does not offer get ActionNotSupported', async () => {
  for (const op of ['<SetHostname xmlns="http://www.onvif.org/ver10/device/wsdl"><Name>x</Name></SetHostname>',
    '<CreateProfile xmlns="http://www.onvif.org/ver10/media/wsdl"><Name>x</Name></CreateProfile>',
    '<GetPresets xmlns="http://www.onvif.org/ver20/ptz/wsdl"/>']) {
    const r = await rig.post('/onvif/device_service', envelope(op));
    assert.equal(r.status, 500, r.body);
    assert.match(faultCodes(r.body), /env:Receiver ter:ActionNotSupported/, op);
  }
  const empty = await rig.post('/onvif/media_service', envelope('<GetAudioSources xmlns="http://www.onvif.org/ver10/media/wsdl"/>'));
  assert.equal(empty.status, 200);
  assert.doesNotMatch(empty.body, /AudioSources>/);
});

test('a solution restart changes the profiles; the USB camera has none and says so', async () => {
  await rig.restart(1);
  const usb = await rig.post('/onvif/media_service', envelope('<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/>'));
  assert.equal(usb.status, 200);
  assert.doesNotMatch(usb.body, /Profiles token/);
  const uri = await rig.post('/onvif/media_service', envelope(
    '<GetStreamUri xmlns="http://www.onvif.org/ver10/media/wsdl"><ProfileToken>profile_0</ProfileToken></GetStreamUri>'));
  assert.match(faultCodes(uri.body), /ter:NoProfile/);
  assert.match(uri.body, /USB camera .*publishes no RTSP stream/);

  await rig.restart(2, { bitrate: 2048 });
  const box = await call('getProfiles');
  assert.equal(box.length, 1);
  assert.equal(box[0].videoEncoderConfiguration.rateControl.bitrateLimit, 2048, 'the video box encodes at its own bit rate');
  const stream = await call('getStreamUri', { protocol: 'RTSP', profileToken: box[0].$.token });
  const { width, height } = box[0].videoEncoderConfiguration.resolution;
  assert.equal(await probeStream(stream.uri), `h264,${width},${height},30`);
});

test('SystemReboot restarts the solution and the stream comes back', async () => {
  const reply = await rig.post('/onvif/device_service', envelope('<SystemReboot xmlns="http://www.onvif.org/ver10/device/wsdl"/>'));
  assert.equal(reply.status, 200, reply.body);
  assert.match(reply.body, /SystemRebootResponse/);
  await waitFor('the restart in the camera log', () => tail(rig.cameraLog, 100000).includes('restarted by an ONVIF SystemReboot'), 30000);
  const stream = await call('getStreamUri', { protocol: 'RTSP' });
  assert.match(await probeStream(stream.uri), /^h264,/);
});
