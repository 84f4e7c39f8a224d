// Soak driver: while a well-behaved RTSP client plays, clients connect, play,
// stall, vanish and send garbage, and a page reconnects every few seconds.
// Samples the server's threads, descriptors and memory before and after, and
// the longest gap between packets of the well-behaved client.
//
//   node soak.js --pid PID --rtsp URL --ws URL --seconds N [--workers N] [--mix play,vanish,stall,garbage]
//                [--report FILE]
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
const settleMs = 12000;  // longer than the WebSocket head deadline
// What the misbehaving RTSP clients do, drawn at random from this list.
const mix = (args.mix || 'play,vanish,stall,garbage').split(',');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rand = (n) => Math.floor(Math.random() * n);
const counts = {};
const count = (what) => { counts[what] = (counts[what] || 0) + 1; };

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
    close() { if (this.sock) this.sock.destroy(); }
}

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

async function main() {
    startGoodClient();
    const begin = Date.now();
    while (good.packets === 0 && Date.now() - begin < 20000) await sleep(100);
    if (good.packets === 0) {
        console.log('soak: the well-behaved client receives nothing:\n' + (good.stderr || ''));
        process.exit(2);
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
    const jobs = wsUrl && wsUrl !== 'none' ? [pages(stopAt)] : [];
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
