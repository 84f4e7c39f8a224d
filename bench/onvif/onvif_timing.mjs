// Answer time of the ONVIF device and media services beside the page's
// information request (kind 6: four replies) on the same camera, in the same
// run: GetProfiles and GetStreamUri through lighttpd and FastCGI to the
// camera, kind 6 over the camera's WebSocket. Median, 90th percentile and
// the ratio to kind 6.
//   node bench/onvif/onvif_timing.mjs [requests]      (build first; uses build/)
import http from 'node:http';
import { Rig, envelope, wsPackage } from '../../tests/onvif/onvif_rig.mjs';

const N = Number(process.argv[2] || 300);
const MEDIA = 'xmlns="http://www.onvif.org/ver10/media/wsdl"';
const stat = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p90: s[Math.floor(s.length * 0.9)] };
};

function soapTimer(rig, body) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  return () => new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port: rig.httpPort, path: '/onvif/media_service', method: 'POST', agent,
      headers: { 'Content-Type': 'application/soap+xml' } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve(Number(process.hrtime.bigint() - t0) / 1e6)
        : reject(new Error(`status ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function pageTimer(rig) {
  const WebSocket = wsPackage();
  const ws = new WebSocket(`ws://127.0.0.1:${rig.wsPort}/`);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let waiting = null;
  ws.on('message', (data, binary) => {
    if (!binary && String(data).includes('chip_type') && waiting) waiting();
  });
  const once = () => new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const timer = setTimeout(() => reject(new Error('no kind 6 reply in 5 s')), 5000);
    waiting = () => { clearTimeout(timer); waiting = null; resolve(Number(process.hrtime.bigint() - t0) / 1e6); };
    ws.send('{"kind":6}');
  });
  once.close = () => ws.terminate();
  return once;
}

const rig = await Rig.started({ solution: 0 });
try {
  const runs = {
    'page kind 6 (baseline)': await pageTimer(rig),
    GetProfiles: soapTimer(rig, envelope(`<GetProfiles ${MEDIA}/>`)),
    GetStreamUri: soapTimer(rig, envelope(`<GetStreamUri ${MEDIA}><StreamSetup><Stream xmlns="http://www.onvif.org/ver10/schema">` +
      'RTP-Unicast</Stream><Transport xmlns="http://www.onvif.org/ver10/schema"><Protocol>RTSP</Protocol></Transport>' +
      '</StreamSetup><ProfileToken>profile_0</ProfileToken></GetStreamUri>')),
  };
  const times = Object.fromEntries(Object.keys(runs).map((k) => [k, []]));
  for (let i = 0; i < 20; i++) for (const f of Object.values(runs)) await f();  // warm-up
  // Interleaved, so that the camera's own load falls on all three alike.
  for (let i = 0; i < N; i++) for (const [k, f] of Object.entries(runs)) times[k].push(await f());
  runs['page kind 6 (baseline)'].close();
  const base = stat(times['page kind 6 (baseline)']).median;
  console.log(`${N} requests each, IP camera 1920x1080 running, same camera, interleaved`);
  for (const [k, v] of Object.entries(times)) {
    const s = stat(v);
    console.log(`${k.padEnd(24)} median ${s.median.toFixed(3)} ms  p90 ${s.p90.toFixed(3)} ms  ratio ${(s.median / base).toFixed(2)}`);
  }
} finally {
  await rig.close();
}
