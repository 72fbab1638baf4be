// The client's own navigations of its main window through an outage and back, with the client alive.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {ARTIFACTS, Client, sleep, startDesktop, startDevserver, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const title = `document.getElementById('title').textContent`;

// What the sanitizers (in the asan build) or the C library write when memory goes wrong.
const MEMORY_FAULT = /AddressSanitizer|LeakSanitizer|runtime error:|malloc\(\)|free\(\)|double free|Segmentation/;

// A bare X server has no tray host: the test build writes the tray icon beside the log, with the
// name of its overlay. Each state's icon is kept among the artifacts.
async function trayShows(client, overlay) {
  const logs = path.join(client.dir, 'local', 'Varnel', 'Tavo', 'logs');
  await until(() => {
    try {
      return fs.readFileSync(path.join(logs, 'tray-icon.txt'), 'utf8') === overlay;
    } catch {
      return false;
    }
  }, 60000, `o ícone da bandeja "${overlay}"`);
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  fs.copyFileSync(path.join(logs, 'tray-icon.png'), path.join(ARTIFACTS, `tray-icon-${overlay}.png`));
}

test('outage → status page → recovery: the client navigates its window twice and keeps running', needs443,
     async () => {
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy});
  try {
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 30000);
    await phone.waitFor(`location.href === 'https://tavo.varnel.lan/' && document.readyState === 'complete'`);
    phone.close();
    await trayShows(client, 'direto');

    // The server stops answering its health check: after more than 25 s of "sem-acesso" the
    // supervisor puts the status page back (a client-started navigation to qrc:/ui/index.html).
    await server.control('respond', {path: '/api/health', status: 503});
    await client.control('menu retry');
    const status = await client.page((url) => url.startsWith('qrc:/ui/index.html'), 90000);
    await status.waitFor(`${title} === 'Sem acesso ao servidor'`, 30000);
    await trayShows(client, 'sem-acesso');

    // The server is back: "Tentar agora" finds it and the status page opens the system again.
    await server.control('respond', {path: '/api/health'});
    await status.eval(`document.getElementById('retry').click()`);
    status.close();
    const again = await client.page((url) => url === 'https://tavo.varnel.lan/', 30000);
    await again.waitFor(`location.href === 'https://tavo.varnel.lan/' && document.readyState === 'complete'`);
    await again.waitFor(`document.getElementById('state').textContent === 'direto'`, 20000);
    again.close();
    await trayShows(client, 'direto');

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

// Only the telephony page reports alive: the status page the supervisor brought back, with the
// diagnostics open, stays put after the route returns, past the watchdog's 75 s of silence.
const hasOpenbox = (() => {
  try {
    execFileSync('which', ['openbox'], {stdio: 'ignore'});
    return true;
  } catch {
    return false;
  }
})();
test('the status page with diagnostics open is not reloaded 90 s after the route returns',
     {skip: needs443.skip || (!hasOpenbox && 'sem openbox')}, async () => {
  const server = await startDevserver();
  const desktop = await startDesktop();
  const client = await Client.start({policy: server.policy, xvfb: desktop});
  try {
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 30000);
    await phone.waitFor(`document.getElementById('alive').textContent !== 'ainda não'`, 30000);
    phone.close();

    await server.control('respond', {path: '/api/health', status: 503});
    await client.control('menu retry');
    const status = await client.page((url) => url.startsWith('qrc:/ui/index.html'), 90000);
    await status.waitFor(`${title} === 'Sem acesso ao servidor'`, 30000);
    await status.eval(`window.__sameDocument = true; document.getElementById('diagnose').click()`);
    await status.waitFor(`document.querySelectorAll('#diag .diag-row').length > 0`, 30000);

    // The route returns while the user reads the report; the page stays (the report is open).
    await server.control('respond', {path: '/api/health'});
    await client.control('menu retry');
    await status.waitFor(`${title} === 'Conectado'`, 30000);
    const back = Date.now();
    while (Date.now() - back < 90000) {
      assert.equal(await status.eval(`window.__sameDocument === true`), true, 'the status page was reloaded');
      await sleep(2000);
    }
    assert.equal(await status.eval('location.href'), 'qrc:/ui/index.html');
    assert.ok(await status.eval(`document.querySelectorAll('#diag .diag-row').length > 0`), 'the report is still open');
    assert.doesNotMatch(client.log(), /a página do sistema parou de responder/);
    await status.screenshot('status-diagnostics-after-route-returns.png');
    status.close();
  } finally {
    await client.stop();
    await server.stop();
    desktop.stop();
  }
});
