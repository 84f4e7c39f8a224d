// Soak driver: while a well-behaved RTSP client plays, clients connect, play,
// stall, vanish, send garbage and request sequences the engine does not
// expect, a page reconnects every few seconds, and now and then a flood of
// idle RTSP connections, idle pages or dump requests comes and goes.
// Samples the server's threads, descriptors and memory before and after, and
// the longest gap between packets of the well-behaved client.
//
//   node soak.js --pid PID --rtsp URL --ws URL --seconds N [--workers N]
//                [--mix play,vanish,stall,garbage,sequence] [--floods rtsp,ws,dumps] [--flood-size N]
//                [--sequences resetup_udp,...] [--dumps N] [--dump-dir DIR] [--solution box|ipc] [--report FILE]
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');
const WebSocket = require(path.join(__dirname, '..', '..', 'tests', 'js', 'node_modules', 'ws'));

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const pid = Number(args.pid);
const rtspUrl = args.rtsp;
const wsUrl = args.ws;
const seconds = Number(args.seconds || 600);
const workers = Number(args.workers || 8);
// Longer than the WebSocket head deadline; with sequences that set up UDP
// transports, longer than the RTSP session timeout (60 s): such a session
// outlives its connection until then, as RTSP means it to.
const udpSequences = ['resetup_udp', 'udp_then_tcp'];
// What the misbehaving RTSP clients do, drawn at random from this list.
const mix = (args.mix || 'play,vanish,stall,garbage,sequence').split(',');
// Floods, one at a time every few seconds, each bounded in size and time.
const floodKinds = (args.floods === undefined ? 'rtsp,ws,dumps' : args.floods).split(',').filter((f) => f);
const floodSize = Number(args['flood-size'] || 200);
const dumpsPerFlood = Number(args.dumps || 20);
const dumpDir = args['dump-dir'] || '/tmp';
const floodHoldMs = 3000;
// The IPC camera writes frame dumps; the video box ignores the request.
const solution = args.solution || 'box';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rand = (n) => Math.floor(Math.random() * n);
const counts = {};
const count = (what, n = 1) => { counts[what] = (counts[what] || 0) + n; };

function sample() {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
    return { threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length, rss_kb: field('VmRSS') };
}

// ---- the well-behaved client: ffprobe over TCP, one line per packet as it arrives
const good = { packets: 0, longestGapMs: 0, last: 0, restarts: 0, running: false, measuring: false };
function startGoodClient() {
    // No stream analysis first: it would hold the first seconds back and hand them over in one burst.
    const probe = spawn('stdbuf', ['-oL', 'ffprobe', '-v', 'error', '-rtsp_transport', 'tcp', '-analyzeduration', '0',
        '-probesize', '32', '-fflags', 'nobuffer', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', '-i', rtspUrl],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    good.running = true;
    good.proc = probe;
    let rest = '';
    probe.stdout.on('data', (chunk) => {
        rest += chunk.toString();
        const lines = rest.split('\n');
        rest = lines.pop();
        const now = Number(process.hrtime.bigint() / 1000000n);
        for (let i = 0; i < lines.length; i++) {
            if (good.measuring && good.last > 0) good.longestGapMs = Math.max(good.longestGapMs, now - good.last);
            good.last = now;
            good.packets++;
        }
    });
    probe.stderr.on('data', (d) => { good.stderr = (good.stderr || '') + d.toString(); });
    probe.on('exit', () => {
        good.running = false;
        if (!good.stopping) {
            good.restarts++;
            setTimeout(startGoodClient, 200);
        }
    });
}

// ---- a small RTSP client on a raw socket
class Rtsp {
    constructor() { this.cseq = 0; this.buf = Buffer.alloc(0); this.waiters = []; }
    connect() {
        const u = new URL(rtspUrl);
        return new Promise((resolve, reject) => {
            this.sock = net.connect(Number(u.port || 554), u.hostname, () => resolve());
            this.sock.on('error', () => {});
            this.sock.on('data', (d) => this.onData(d));
            this.sock.on('close', () => { this.closed = true; this.waiters.forEach((w) => w(null)); this.waiters = []; });
            setTimeout(() => reject(new Error('connect timeout')), 3000);
        });
    }
    onData(d) {
        this.received = (this.received || 0) + d.length;
        if (this.playing) return;  // interleaved media: swallowed
        this.buf = Buffer.concat([this.buf, d]);
        const end = this.buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = this.buf.slice(0, end).toString();
        const length = Number((head.match(/^Content-Length:\s*(\d+)/mi) || [0, 0])[1]);
        if (this.buf.length < end + 4 + length) return;
        const body = this.buf.slice(end + 4, end + 4 + length).toString();
        this.buf = this.buf.slice(end + 4 + length);
        const w = this.waiters.shift();
        if (w) w({ status: Number(head.split(' ')[1]), head, body });
    }
    request(method, url, extra = '') {
        this.cseq++;
        this.sock.write(`${method} ${url} RTSP/1.0\r\nCSeq: ${this.cseq}\r\n${extra}\r\n`);
        return new Promise((resolve) => {
            this.waiters.push(resolve);
            setTimeout(() => resolve(null), 5000);
        });
    }
    async play() {
        const d = await this.request('DESCRIBE', rtspUrl, 'Accept: application/sdp\r\n');
        if (!d || d.status !== 200) return false;
        const base = (d.head.match(/^Content-Base:\s*(\S+)/mi) || [0, rtspUrl + '/'])[1];
        const media = d.body.split(/\r?\nm=/).slice(1)[0] || '';
        const control = (media.match(/a=control:(\S+)/) || [0, ''])[1];
        const track = /^rtsp:/.test(control) ? control : base.replace(/\/?$/, '/') + control;
        const s = await this.request('SETUP', track, 'Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n');
        if (!s || s.status !== 200) return false;
        const session = (s.head.match(/^Session:\s*([^;\r\n]+)/mi) || [0, ''])[1];
        this.session = session;
        this.sock.write(`PLAY ${rtspUrl} RTSP/1.0\r\nCSeq: ${++this.cseq}\r\nSession: ${session}\r\nRange: npt=0.000-\r\n\r\n`);
        this.playing = true;
        return true;
    }
    // DESCRIBE and the first stream's control URL, or null.
    async describe() {
        const d = await this.request('DESCRIBE', rtspUrl, 'Accept: application/sdp\r\n');
        if (!d || d.status !== 200) return null;
        const base = (d.head.match(/^Content-Base:\s*(\S+)/mi) || [0, rtspUrl + '/'])[1];
        const media = d.body.split(/\r?\nm=/).slice(1)[0] || '';
        const control = (media.match(/a=control:(\S+)/) || [0, ''])[1];
        return /^rtsp:/.test(control) ? control : base.replace(/\/?$/, '/') + control;
    }
    async setup(track, transport, session) {
        const s = await this.request('SETUP', track, `Transport: ${transport}\r\n` + (session ? `Session: ${session}\r\n` : ''));
        if (s && s.status === 200) this.session = (s.head.match(/^Session:\s*([^;\r\n]+)/mi) || [0, ''])[1];
        return s ? s.status : 0;
    }
    async method(name, session, extra = '') {
        const r = await this.request(name, rtspUrl, (session ? `Session: ${session}\r\n` : '') + extra);
        return r ? r.status : 0;
    }
    close() { if (this.sock) this.sock.destroy(); }
}

// Request orders the engine does not expect; each step's status is counted
// ("rtsp seq NAME: 200,455,..."), and the well-behaved client must not notice.
const udpPort = () => 40000 + 2 * rand(5000);
const tcp = (ch) => `RTP/AVP/TCP;unicast;interleaved=${ch}-${ch + 1}`;
const udp = () => { const p = udpPort(); return `RTP/AVP;unicast;client_port=${p}-${p + 1}`; };
const sequences = {
    // SETUP over TCP, PLAY, then SETUP again in that session over UDP.
    resetup_udp: async (c) => {
        const track = await c.describe();
        if (!track) return ['describe failed'];
        const out = [await c.setup(track, tcp(0))];
        out.push(await c.method('PLAY', c.session, 'Range: npt=0.000-\r\n'));
        out.push(await c.setup(track, udp(), c.session));
        return out;
    },
    // A second connection sets up with the first one's session and other channels; then the first plays.
    foreign_session: async (c) => {
        const track = await c.describe();
        if (!track) return ['describe failed'];
        const out = [await c.setup(track, tcp(0))];
        const other = new Rtsp();
        try {
            await other.connect();
            out.push(await other.setup(track, tcp(2), c.session));
            out.push(await c.method('PLAY', c.session, 'Range: npt=0.000-\r\n'));
            out.push(await other.method('PLAY', c.session));
        } finally { other.close(); }
        return out;
    },
    // PLAY, PAUSE and TEARDOWN before any SETUP.
    no_setup: async (c) => [await c.method('PLAY', '12345678'), await c.method('PAUSE', '12345678'),
        await c.method('TEARDOWN', '12345678')],
    // UDP first, then TCP in the same session while it plays, then TEARDOWN twice.
    udp_then_tcp: async (c) => {
        const track = await c.describe();
        if (!track) return ['describe failed'];
        const out = [await c.setup(track, udp())];
        out.push(await c.method('PLAY', c.session));
        out.push(await c.setup(track, tcp(4), c.session));
        out.push(await c.method('TEARDOWN', c.session));
        out.push(await c.method('TEARDOWN', c.session));
        return out;
    },
    // SETUP after TEARDOWN with the old session id.
    setup_after_teardown: async (c) => {
        const track = await c.describe();
        if (!track) return ['describe failed'];
        const out = [await c.setup(track, tcp(0))];
        const old = c.session;
        out.push(await c.method('TEARDOWN', old));
        out.push(await c.setup(track, tcp(0), old));
        out.push(await c.method('PLAY', old));
        return out;
    },
};
// Which sequences (names from the table above); all by default.
const sequenceNames = args.sequences ? args.sequences.split(',').filter((n) => sequences[n]) : Object.keys(sequences);
const settleMs = mix.includes('sequence') && sequenceNames.some((n) => udpSequences.includes(n)) ? 70000 : 12000;

const garbage = [
    () => Buffer.from(Array.from({ length: 4096 }, () => rand(256))),
    () => Buffer.from('OPTIONS ' + 'x'.repeat(65536) + '\r\n'),
    () => Buffer.from('DESCRIBE ' + rtspUrl + ' RTSP/1.0\r\n' + 'X-A: b\r\n'.repeat(1000) + '\r\n'),
    () => Buffer.from('DESCRIBE ' + rtspUrl + ' RTSP/1.0\r\n\r\n'),
    () => Buffer.alloc(65536),
    () => Buffer.from('ANNOUNCE ' + rtspUrl + ' RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1000\r\n\r\nabc'),
    () => Buffer.from('SETUP ' + rtspUrl + '/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: FOO/BAR;;;interleaved=x-y\r\n\r\n'),
    () => Buffer.from('SETUP ' + rtspUrl + '/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=300-301\r\n\r\n'),
    () => Buffer.from('PLAY ' + rtspUrl + ' RTSP/1.0\r\nCSeq: 1\r\nSession: 12345\r\n\r\n'),
];

// Which garbage (indexes into the list above); all by default.
const garbageKinds = args.garbage ? args.garbage.split(',').map(Number) : garbage.map((_, i) => i);

async function behave(stopAt) {
    while (Date.now() < stopAt) {
        const c = new Rtsp();
        try {
            await c.connect();
            switch (mix[rand(mix.length)]) {
            case 'play':  // plays a while and tears down
                if (await c.play()) {
                    await sleep(1000 + rand(2000));
                    c.sock.write(`TEARDOWN ${rtspUrl} RTSP/1.0\r\nCSeq: ${++c.cseq}\r\nSession: ${c.session}\r\n\r\n`);
                    await sleep(100);
                }
                count('rtsp play+teardown');
                break;
            case 'vanish':  // vanishes while playing
                if (await c.play()) await sleep(500 + rand(1500));
                c.sock.resetAndDestroy ? c.sock.resetAndDestroy() : c.sock.destroy();
                count('rtsp vanish');
                break;
            case 'stall':  // stops reading while playing
                if (await c.play()) {
                    c.sock.pause();
                    await sleep(4000 + rand(4000));
                }
                count('rtsp stall');
                break;
            case 'sequence': {  // requests in an order the engine does not expect
                const name = sequenceNames[rand(sequenceNames.length)];
                const statuses = await sequences[name](c);
                count(`rtsp seq ${name}: ${statuses.join(',')}`);
                await sleep(200 + rand(500));
                break;
            }
            default:  // 'garbage'
                c.sock.write(garbage[garbageKinds[rand(garbageKinds.length)]]());
                await sleep(300 + rand(700));
                count('rtsp garbage');
            }
        } catch (e) {
            count('rtsp connect failed');
        }
        c.close();
        await sleep(rand(300));
    }
}

// A page that reconnects every few seconds, asks for the board information,
// sometimes asks for the live push, and sometimes vanishes.
async function pages(stopAt) {
    while (Date.now() < stopAt) {
        await new Promise((resolve) => {
            const ws = new WebSocket(wsUrl);
            const done = () => { clearTimeout(timer); resolve(); };
            const timer = setTimeout(() => { count('page no answer'); ws.terminate(); done(); }, 5000);
            ws.on('error', () => { count('page error'); done(); });
            ws.on('open', () => {
                ws.send('{"kind":6}');
                if (rand(2) === 0) ws.send('{"kind":3,"stream_chn":0}');
            });
            let answered = false;
            ws.on('message', () => {
                if (answered) return;
                answered = true;
                count('page answered');
                setTimeout(() => { rand(2) ? ws.close() : ws.terminate(); done(); }, 500 + rand(1000));
            });
        });
        // A socket that never sends its head, now and then.
        if (rand(3) === 0) {
            const u = new URL(wsUrl);
            const idle = net.connect(Number(u.port), u.hostname);
            idle.on('error', () => {});
            setTimeout(() => idle.destroy(), 2000 + rand(10000));
            count('page idle socket');
        }
        await sleep(2000 + rand(2000));
    }
}

// A page that stays open for the given messages; resolves with the texts it got.
// `until`: a text after which the page may go at once.
function pageSession(messages, waitMs, until = () => false) {
    return new Promise((resolve) => {
        const texts = [];
        const ws = new WebSocket(wsUrl);
        const done = () => { clearTimeout(timer); ws.terminate(); resolve(texts); };
        const timer = setTimeout(done, waitMs);
        ws.on('error', () => { count('flood page error'); done(); });
        ws.on('message', (d, binary) => {
            if (binary) return;
            texts.push(d.toString());
            if (until(d.toString())) done();
        });
        ws.on('open', () => messages.forEach((m, i) => setTimeout(() => ws.send(m), i * 100)));
    });
}

// Holds `n` connections made by `open` for floodHoldMs, then lets them all go.
async function hold(n, open, what) {
    const held = [];
    const deadline = Date.now() + 10000;
    for (let i = 0; i < n && Date.now() < deadline; i++) {
        const c = await open();
        count(c ? `${what} held` : `${what} refused`);
        if (c) held.push(c);
    }
    await sleep(floodHoldMs);
    held.forEach((c) => c.destroy());
}

function idleRtsp() {
    return new Promise((resolve) => {
        const u = new URL(rtspUrl);
        const s = net.connect(Number(u.port || 554), u.hostname, () => s.write('OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n'));
        let done = false;
        const finish = (ok) => { if (done) return; done = true; clearTimeout(t); if (!ok) s.destroy(); resolve(ok ? s : null); };
        const t = setTimeout(() => finish(false), 2000);
        s.on('data', (d) => finish(/^RTSP\/1.0 200/.test(d.toString())));
        s.on('error', () => finish(false));
        s.on('close', () => finish(false));
    });
}

function idlePage() {
    return new Promise((resolve) => {
        const ws = new WebSocket(wsUrl);
        let done = false;
        const finish = (ok) => {
            if (done) return;
            done = true;
            clearTimeout(t);
            if (!ok) ws.terminate();
            resolve(ok ? { destroy: () => ws.terminate() } : null);
        };
        const t = setTimeout(() => finish(false), 2000);
        ws.on('open', () => finish(true));
        ws.on('error', () => finish(false));
        ws.on('unexpected-response', () => finish(false));
    });
}

const dumpNames = /^(pipe\d+_plane\d+_\d+x\d+_frame_\d+\.raw|pipe\d+_\d+x\d+_frame_\d+\.yuv|isp_pipeId\d+_yuv_-?\d+_index\d+\.yuv|isp_pipeId\d+_\d+_\d+_index\d+\.jpg)$/;
function dumpFiles() {
    let names = [];
    try { names = fs.readdirSync(dumpDir).filter((n) => dumpNames.test(n)); } catch (e) { /* none */ }
    const bytes = names.reduce((sum, n) => { try { return sum + fs.statSync(path.join(dumpDir, n)).size; } catch (e) { return sum; } }, 0);
    return { files: names.length, bytes };
}

async function floods(stopAt) {
    if (floodKinds.length === 0) return;
    let turn = 0;
    await sleep(2000);
    while (Date.now() + floodHoldMs + 10000 < stopAt) {
        const kind = floodKinds[turn++ % floodKinds.length];
        if (kind === 'rtsp') {
            await hold(floodSize, idleRtsp, 'flood rtsp');
        } else if (kind === 'ws' && wsUrl && wsUrl !== 'none') {
            await hold(floodSize, idlePage, 'flood page');
        } else if (kind === 'dumps' && wsUrl && wsUrl !== 'none') {
            const types = ['raw', 'yuv', 'jpeg'];
            const messages = Array.from({ length: dumpsPerFlood }, (_, i) => `{"kind":2,"snap_type":"${types[i % 3]}"}`);
            const texts = await pageSession(messages, dumpsPerFlood * 100 + 3000);
            count('flood dump requests', dumpsPerFlood);
            texts.filter((t) => /"kind":2/.test(t)).forEach(() => count('flood dumps announced'));
        }
        await sleep(3000 + rand(3000));
    }
}

// The IPC camera instead of the configured solution, as a page would start it.
async function startSolution() {
    if (solution !== 'ipc' || !wsUrl || wsUrl === 'none') return;
    const config = JSON.stringify({ solution_id: 0 });
    const texts = await pageSession([JSON.stringify({ kind: 1, param: config })], 30000, (t) => /"kind":1/.test(t));
    const answer = texts.find((t) => /"kind":1/.test(t)) || 'no answer';
    console.log('soak: started the IPC camera: ' + answer);
}

async function main() {
    await startSolution();
    startGoodClient();
    const begin = Date.now();
    while (good.packets === 0 && Date.now() - begin < 20000) await sleep(100);
    if (good.packets === 0) {
        console.log('soak: the well-behaved client receives nothing:\n' + (good.stderr || ''));
        process.exit(2);
    }
    // The first UDP client makes the shared media open its UDP sockets and
    // their threads, kept while the well-behaved client plays: made before
    // the first sample, they are not counted as left over in the last one.
    if (settleMs > 12000) {
        const c = new Rtsp();
        try {
            await c.connect();
            const track = await c.describe();
            if (track && (await c.setup(track, udp())) === 200) {
                await c.method('PLAY', c.session);
                await c.method('TEARDOWN', c.session);
            }
        } finally { c.close(); }
    }
    await sleep(5000);
    good.measuring = true;
    const firstPackets = good.packets;
    const before = sample();
    let peak = { ...before };
    // A client that receives nothing at all has a gap too: it is measured up to now.
    const gapNow = () => {
        const now = Number(process.hrtime.bigint() / 1000000n);
        good.longestGapMs = Math.max(good.longestGapMs, now - good.last);
    };
    const sampler = setInterval(() => {
        const s = sample();
        for (const k of Object.keys(s)) peak[k] = Math.max(peak[k], s[k]);
        gapNow();
    }, 250);
    const stopAt = Date.now() + seconds * 1000;
    const dumpsBefore = dumpFiles();
    const jobs = wsUrl && wsUrl !== 'none' ? [pages(stopAt)] : [];
    jobs.push(floods(stopAt));
    for (let i = 0; i < workers; i++) jobs.push(behave(stopAt));
    await Promise.all(jobs);
    const chaosPackets = good.packets;
    await sleep(settleMs);
    gapNow();
    const after = sample();
    clearInterval(sampler);
    good.stopping = true;
    if (good.proc) good.proc.kill('SIGTERM');

    const report = {
        seconds, workers, before, after, peak,
        good_client: { packets: good.packets, packets_during_chaos: chaosPackets - firstPackets,
            longest_gap_ms: good.longestGapMs, restarts: good.restarts },
        clients: counts,
        dump_files: { dir: dumpDir, before: dumpsBefore, after: dumpFiles() },
    };
    const text = JSON.stringify(report, null, 2);
    console.log(text);
    if (args.report) fs.writeFileSync(args.report, text + '\n');
    const problems = [];
    if (good.longestGapMs > 1000) problems.push(`the well-behaved client waited ${good.longestGapMs} ms`);
    if (good.restarts > 0) problems.push(`the well-behaved client was cut off ${good.restarts} times`);
    if (after.threads > before.threads + 2) problems.push(`threads ${before.threads} -> ${after.threads}`);
    if (after.fds > before.fds + 4) problems.push(`descriptors ${before.fds} -> ${after.fds}`);
    if (after.rss_kb > before.rss_kb * 1.25 + 16384) problems.push(`memory ${before.rss_kb} kB -> ${after.rss_kb} kB`);
    console.log(problems.length ? 'soak: ' + problems.join('; ') : 'soak: flat, no gap over 1 s');
    process.exit(problems.length ? 1 : 0);
}

main();
