// WS-Discovery in a private network namespace whose loopback carries
// multicast, so that no datagram leaves this machine: the checks themselves
// are in discovery_namespace.mjs, run inside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from './onvif_rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const setup = 'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo';

test('Hello, ProbeMatch and Bye on the namespace loopback', async (t) => {
  const probe = await run('unshare', ['-n', 'sh', '-c', setup], { timeoutMs: 10000 });
  if (probe.code !== 0) {
    t.skip(`network namespaces are not allowed here (unshare -n: ${probe.stderr.trim() || probe.code}); discovery not tested`);
    return;
  }
  // The inner runner reports on its own, not to this one.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const inner = await run('unshare', ['-n', 'sh', '-c',
    `${setup} && exec "${process.execPath}" --test "${path.join(here, 'discovery_namespace.mjs')}"`],
  { timeoutMs: 200000, env });
  const said = `inside the namespace:\n${String(inner.stdout).slice(-6000)}\n${inner.stderr.slice(-2000)}`;
  assert.equal(inner.code, 0, said);
  assert.match(String(inner.stdout), /^# pass 2$/m, said);
});
