// The client's own navigations of its main window through an outage and back, with the client alive.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {Client, startDevserver} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const title = `document.getElementById('title').textContent`;

// What the sanitizers (in the asan build) or the C library write when memory goes wrong.
const MEMORY_FAULT = /AddressSanitizer|LeakSanitizer|runtime error:|malloc\(\)|free\(\)|double free|Segmentation/;

test('outage → status page → recovery: the client navigates its window twice and keeps running', needs443,
     async () => {
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy});
  try {
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 30000);
    await phone.waitFor(`location.href === 'https://tavo.varnel.lan/' && document.readyState === 'complete'`);
    phone.close();

    // The server stops answering its health check: after more than 25 s of "sem-acesso" the
    // supervisor puts the status page back (a client-started navigation to qrc:/ui/index.html).
    await server.control('respond', {path: '/api/health', status: 503});
    await client.control('menu retry');
    const status = await client.page((url) => url.startsWith('qrc:/ui/index.html'), 90000);
    await status.waitFor(`${title} === 'Sem acesso ao servidor'`, 30000);

    // The server is back: "Tentar agora" finds it and the status page opens the system again.
    await server.control('respond', {path: '/api/health'});
    await status.eval(`document.getElementById('retry').click()`);
    status.close();
    const again = await client.page((url) => url === 'https://tavo.varnel.lan/', 30000);
    await again.waitFor(`location.href === 'https://tavo.varnel.lan/' && document.readyState === 'complete'`);
    await again.waitFor(`document.getElementById('state').textContent === 'direto'`, 20000);
    again.close();

    assert.equal(client.proc.exitCode, null, 'the client is still running');
    await client.control('menu quit');
    assert.deepEqual(await client.waitExit(30000), {code: 0, signal: null});
    const out = fs.readFileSync(path.join(client.dir, 'client.out'), 'utf8');
    assert.doesNotMatch(out, MEMORY_FAULT);
  } finally {
    await client.stop();
    await server.stop();
  }
});
