// The test host keeps its profile folder (USERPROFILE, where known_hosts is
// read and written) to itself, whatever its caller has set: the key of a
// server trusted on a first connection goes into the host's own known_hosts
// and the caller's folder is left as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { connectKeyClient, openClientPage } from './clients-support.mjs';
import { startSshd } from './sshd.mjs';

test("a first connection's host key goes to the host's own known_hosts, not the caller's profile", async () => {
  const caller = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-caller-profile-'));
  const sshd = await startSshd();
  let env;
  try {
    env = await openClientPage({ env: { USERPROFILE: caller } });
    await connectKeyClient(env.page, env.host, sshd, 'Srv');
    assert.deepEqual(fs.readdirSync(caller), []);
    const own = fs.readFileSync(path.join(env.homeDir, '.ssh', 'known_hosts'), 'utf8');
    assert.ok(own.includes(`[127.0.0.1]:${sshd.port} `), own);
    assert.deepEqual(env.errors, []);
  } finally {
    await env?.close();
    await sshd.stop();
    fs.rmSync(caller, { recursive: true, force: true });
  }
});
