// The run command's supervisor (tools/supervise.sh) on a run folder of its
// own with free ports: a camera that dies is reported with its cause and
// started again while lighttpd keeps serving, up to its bound; SIGINT ends
// everything it started.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PROGRAMS, Rig, SOURCE_DIR, alive, childrenOf, portOpen, start, stopChild, tail, tempFolder, waitFor } from './harness.mjs';

async function pageStatus(port) {
  try {
    const response = await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(5000) });
    return response.status;
  } catch (e) {
    return String(e);
  }
}

describe('run command', () => {
  let rig;
  let supervisor;
  let log;
  const limit = 3;
  let baseEnv;

  before(async () => {
    rig = await Rig.create();
    for (const [name, program] of Object.entries(PROGRAMS)) fs.symlinkSync(program, path.join(rig.root, 'bin', name));
    const dumps = tempFolder('pelmora_run_dumps_');
    fs.chmodSync(dumps, 0o755);
    const env = rig.environment({
      PELMORA_HTTP_PORT: String(rig.httpPort),
      PELMORA_HTTP_BIND: '127.0.0.1',
      PELMORA_DUMP_DIR: dumps,
      PELMORA_RESTART_LIMIT: String(limit),
      // A sanitizer build must die of the signal, not report it and exit.
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'handle_segv=0'].filter(Boolean).join(':'),
    });
    log = path.join(rig.root, 'supervise.txt');
    // Its own process group: whatever ends this test program takes the
    // supervisor's children too, even if the supervisor could not stop them.
    supervisor = start(path.join(SOURCE_DIR, 'tools/supervise.sh'), [rig.root], { env, detached: true }, log);
    const group = supervisor.pid;
    process.on('exit', () => {
      try {
        process.kill(-group, 'SIGKILL');
      } catch {}
    });
    baseEnv = env;
  });

  after(async () => {
    await stopChild(supervisor, 'SIGTERM', 20000);
    await rig?.close();
  });

  const running = (name) => childrenOf(supervisor.pid).filter((c) => c.name === name);
  const cameraUp = async () => {
    if (supervisor.exitCode !== null) throw new Error(`the supervisor ended:\n${tail(log)}`);
    const cameras = running('pelmora_camera');
    return cameras.length === 1 && (await portOpen(rig.wsPort)) ? cameras[0].pid : null;
  };

  it('starts both, says the camera is open to everyone, restarts either when it dies and leaves the camera down past its bound', async () => {
    let camera = await waitFor('the camera', cameraUp, 30000);
    const web = await waitFor('the web server', () => running('lighttpd')[0]?.pid, 10000);
    const lines = fs.readFileSync(log, 'utf8').split('\n');
    assert.equal(lines.filter((l) => /open to everyone|anyone on this network/.test(l)).length, 1, 'one line says the camera is open');
    assert.match(lines.find((l) => /anyone on this network/.test(l)), /PELMORA_AUTH_FILE/);
    assert.equal(await pageStatus(rig.httpPort), 200);

    // lighttpd killed outright: started again, its FastCGI programs with it,
    // the camera untouched.
    await waitFor('the FastCGI programs', () => childrenOf(web).length >= 2, 10000);
    const fastcgi = childrenOf(web).map((c) => c.pid);
    process.kill(web, 'SIGKILL');
    await waitFor('the supervisor to tell of the web server', () => /the web server was killed by signal 9 \(SIGKILL\); starting it again in 1 s/.test(fs.readFileSync(log, 'utf8')), 20000);
    await waitFor('the web server back', async () => running('lighttpd')[0] && (await pageStatus(rig.httpPort)) === 200, 20000);
    await waitFor('the killed server\'s FastCGI programs to end', () => fastcgi.every((p) => !alive(p)), 10000);
    assert.deepEqual(running('pelmora_camera').map((c) => c.pid), [camera], 'the camera went down with the web server');
    let webNow = running('lighttpd')[0].pid;

    // Both at once: each is told and started again, neither lost behind the other.
    process.kill(webNow, 'SIGKILL');
    process.kill(camera, 'SIGKILL');
    await waitFor('the supervisor to tell of both', () => {
      const text = fs.readFileSync(log, 'utf8');
      return /pelmora_camera was killed by signal 9 \(SIGKILL\); starting it again in 1 s/.test(text) &&
        /the web server was killed by signal 9 \(SIGKILL\); starting it again in 2 s/.test(text);
    }, 20000);
    const before = { camera, web: webNow };
    camera = await waitFor('the camera back', async () => {
      const pid = await cameraUp();
      return pid && pid !== before.camera ? pid : null;
    }, 40000);
    webNow = await waitFor('the web server back', async () => {
      const pid = running('lighttpd')[0]?.pid;
      return pid && pid !== before.web && (await pageStatus(rig.httpPort)) === 200 ? pid : null;
    }, 20000);

    // Each end is told by its cause; the backoff doubles from 1 s.
    const deaths = [
      ['SIGSEGV', /pelmora_camera was killed by signal 11 \(SIGSEGV\); starting it again in 2 s/],
      ['SIGTERM', /pelmora_camera exited with status 0; starting it again in 4 s/],
    ];
    for (const [signal, told] of deaths) {
      process.kill(camera, signal);
      await waitFor(`the supervisor to tell of ${signal}`, () => told.test(fs.readFileSync(log, 'utf8')), 20000);
      assert.equal(await pageStatus(rig.httpPort), 200, `the page went down with the camera (${signal})`);
      const previous = camera;
      camera = await waitFor(`the camera back after ${signal}`, async () => {
        const pid = await cameraUp();
        return pid && pid !== previous ? pid : null;
      }, 40000);
      assert.deepEqual(running('lighttpd').map((c) => c.pid), [webNow], 'lighttpd was restarted');
    }

    process.kill(camera, 'SIGKILL');
    await waitFor('the camera left down', () => /pelmora_camera was killed by signal 9 \(SIGKILL\); it ended 4 times in a row, so it is left down/.test(fs.readFileSync(log, 'utf8')), 20000);
    assert.deepEqual(running('pelmora_camera'), []);
    assert.equal(await pageStatus(rig.httpPort), 200, 'the page is still served');
    assert.equal(supervisor.exitCode, null);
  });

  it('ends everything it started on SIGINT', async () => {
    const started = [];
    const collect = (pid) => {
      for (const child of childrenOf(pid)) {
        started.push(child);
        collect(child.pid);
      }
    };
    collect(supervisor.pid);
    assert.ok(started.some((c) => c.name === 'lighttpd'), JSON.stringify(started));
    assert.ok(started.some((c) => c.name === 'hitcounter'), JSON.stringify(started));
    supervisor.kill('SIGINT');
    const end = await waitFor('the supervisor to end', () => (supervisor.exitCode !== null || supervisor.signalCode !== null ? supervisor.exited : null), 30000);
    assert.equal(end.code, 130, tail(log));
    await waitFor('every process it started to end', () => started.every((c) => !alive(c.pid)), 10000);
    assert.equal(await portOpen(rig.httpPort), false);
  });

  it('refuses at once, starting nothing, a credentials file that others may read', async () => {
    const folder = tempFolder('pelmora_run_auth_');
    const users = path.join(folder, 'users');
    fs.writeFileSync(users, 'admin:secret\n', { mode: 0o644 });
    fs.chmodSync(users, 0o644);
    const refusedLog = path.join(rig.root, 'refused.txt');
    const refused = start(path.join(SOURCE_DIR, 'tools/supervise.sh'), [rig.root], { env: { ...baseEnv, PELMORA_AUTH_FILE: users } }, refusedLog);
    const end = await waitFor('the refusal', () => (refused.exitCode !== null ? refused.exited : null), 20000);
    assert.equal(end.code, 2, tail(refusedLog));
    assert.match(tail(refusedLog), new RegExp(`credentials file ${users} may be read or changed by other users`));
    assert.doesNotMatch(tail(refusedLog), /secret/);
    assert.equal(await portOpen(rig.httpPort), false);
  });
});
