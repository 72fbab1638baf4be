// The status page driven by the real supervisor against the stand-in company server.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {Client, COMPANY, sleep, startDevserver, startHelper, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const title = `document.getElementById('title').textContent`;
const healthChecks = async (server) =>
  (await server.control('requests')).filter((r) => r.path === '/api/health').length;

test('"Conectado" opens the telephony page once, with the real helper answering', needs443, async () => {
  const server = await startDevserver();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
  const helper = await startHelper({dir});
  const client = await Client.start({policy: server.policy, dir});
  try {
    // Catch the status page while it says "Conectado", before it moves on by itself (the window may
    // be on the telephony page already when the first look comes).
    const status = await client.page((url) => url.startsWith('qrc:/ui/index.html') || url === COMPANY);
    await status.send('Runtime.enable');
    await status.waitFor(`location.href.startsWith('https://') ||
      document.getElementById('title')?.textContent === 'Conectado'`, 30000);
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 30000);
    await phone.waitFor(`location.href === 'https://tavo.varnel.lan/' && document.readyState === 'complete'`);
    await phone.waitFor(`document.getElementById('state').textContent === 'direto'`, 20000);
    await phone.screenshot('telephony-connected.png');
    await sleep(3000);
    const pages = (await server.control('requests')).filter((r) => r.path === '/' && r.method === 'GET');
    assert.equal(pages.length, 1, 'the telephony page was opened once');
    const state = await phone.invoke('get_state');
    assert.equal(state.value.helper, true, JSON.stringify(state));
    assert.equal(state.value.detail, 'Conectado.');
    status.close();
    phone.close();
  } finally {
    await client.stop();
    await helper.stop();
    await server.stop();
  }
});

// The log folder on a read-only file system, mounted in a mount namespace of the client's own:
// start-up and the connection go on as usual, nothing is written and nothing is shown about it.
test('a read-only log folder: the client starts and connects as usual and writes no log', needs443, async () => {
  const server = await startDevserver();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
  const logs = path.join(dir, 'local', 'Varnel', 'Tavo', 'logs');
  fs.mkdirSync(logs, {recursive: true});
  const prefix = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                  'mount -t tmpfs -o ro,size=64k tmpfs "$0" && exec "$@"', logs];
  const client = await Client.start({policy: server.policy, dir, prefix});
  try {
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 30000);
    await phone.waitFor(`document.getElementById('state').textContent === 'direto'`, 20000);
    const state = await phone.invoke('get_state');
    assert.equal(state.value.detail, 'Conectado.');
    // A later cycle still runs: the supervisor was not stopped by the log.
    const checks = await healthChecks(server);
    await until(async () => (await healthChecks(server)) > checks, 30000, 'uma segunda verificação de saúde');
    assert.equal(client.proc.exitCode, null);
    // In the client's namespace the folder could not be written; here, outside it, nothing went
    // past the mount into the folder beneath.
    assert.deepEqual(fs.readdirSync(logs), []);
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});

test('with the server stopped the page says "Sem acesso ao servidor" with the supervisor\'s detail', needs443,
     async () => {
  const server = await startDevserver();
  const policy = server.policy;
  await server.stop();
  const client = await Client.start({policy});
  try {
    const page = await client.page();
    await page.waitFor(`${title} === 'Sem acesso ao servidor'`, 30000);
    const detail = await page.eval(`document.getElementById('detail').textContent`);
    const state = await page.invoke('get_state');
    assert.equal(state.value.state, 'sem-acesso');
    assert.equal(detail, state.value.detail);
    assert.match(detail, /Abra o sistema uma vez dentro da rede da empresa para liberar o acesso de fora\.$/);
    assert.equal(await page.eval(`getComputedStyle(document.getElementById('open')).display`), 'none');
    // The stylesheet it shares with the error page is the client's own, there without a server.
    assert.deepEqual(await page.eval(`({card: getComputedStyle(document.querySelector('.card')).borderRadius,
                                        heading: getComputedStyle(document.querySelector('h1')).marginBottom})`),
                     {card: '16px', heading: '18px'});
    await page.screenshot('status-servidor-parado.png');
    page.close();
  } finally {
    await client.stop();
  }
});

test('"Tentar agora" makes the supervisor check at once', needs443, async () => {
  const server = await startDevserver();
  await server.control('respond', {path: '/api/health', status: 503});
  const client = await Client.start({policy: server.policy});
  try {
    const page = await client.page();
    await page.waitFor(`${title} === 'Sem acesso ao servidor'`, 30000);
    // Two failed checks in a row: the next one is 20 s away (about 21 s: waits end on 3 s ticks).
    await until(async () => (await healthChecks(server)) >= 2, 20000, 'a segunda verificação');
    const before = await healthChecks(server);
    const clicked = Date.now();
    await page.eval(`document.getElementById('retry').click()`);
    await until(async () => (await healthChecks(server)) > before, 8000, 'uma verificação imediata');
    assert.ok(Date.now() - clicked < 8000);
    page.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});
