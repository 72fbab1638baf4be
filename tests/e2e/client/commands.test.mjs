// The small commands in the real client: open_external, open_system, front_log and autostart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {Client, startSilentServer, until} from './harness.mjs';

test('open_external refuses other schemes and relative addresses, and never opens inside the client', async () => {
  // A stand-in browser on PATH records the address it was started with.
  const bin = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tavo-bin-'));
  const record = path.join(bin, 'called');
  fs.writeFileSync(path.join(bin, 'chromium'), `#!/bin/sh\necho "$@" > '${record}'\n`, {mode: 0o755});
  const client = await Client.start({env: {PATH: `${bin}:${process.env.PATH}`}});
  try {
    const page = await client.page();
    await page.waitFor(`typeof window.tavo === 'object'`);
    const cases = [
      ['mailto:someone@example.com', {ok: false, error: 'só links http(s) podem ser abertos'}],
      ['file:///etc/passwd', {ok: false, error: 'só links http(s) podem ser abertos'}],
      ['relativo/pagina.html', {ok: false, error: 'endereço inválido'}],
      ['', {ok: false, error: 'endereço inválido'}],
      ['HTTPS://Example.COM/a b', {ok: true, value: null}],
    ];
    for (const [url, expected] of cases) assert.deepEqual(await page.invoke('open_external', {url}), expected, url);
    const called = await until(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8'), 20000,
                               'o navegador');
    assert.equal(called, 'https://example.com/a%20b\n');
    assert.equal(await page.eval('location.href'), 'qrc:/ui/index.html');
    assert.equal((await client.targets()).filter((t) => t.type === 'page').length, 1);
    page.close();
  } finally {
    await client.stop();
    fs.rmSync(bin, {recursive: true, force: true});
  }
});

// open_system answers null and navigates the main window away. Its answer reaches the page only while
// that page is still there: each case fixes which comes first, the answer or the new document.
const openSystemCases = [
  {
    name: 'answers while the navigation it started waits for the server',
    // The server takes the connection and never answers: the status page stays until released.
    silent: true,
    expected: {ok: true, value: null},
  },
  {
    name: 'navigates also when its page is gone before the answer',
    // The page holds the answer back from itself; the refused load replaces it first. A loaded
    // machine gave this order now and then.
    withholdAnswer: true,
    expected: {left: true},
  },
];

for (const c of openSystemCases) {
  test(`open_system ${c.name}`, {skip: c.silent && process.getuid() !== 0 && 'a porta 443 exige root'}, async () => {
    // The server name is pinned to a loopback address: the silent server, or an unused one.
    const server = c.silent ? await startSilentServer() : null;
    const client = await Client.start({policy: {server_ip: server ? server.address : '127.0.0.254'}});
    try {
      const page = await client.page();
      await page.waitFor(`typeof window.tavo === 'object'`);
      if (c.withholdAnswer) {
        await page.eval(`window.addEventListener('tavo-reply', (e) => e.stopImmediatePropagation(), true); true`);
      }
      assert.deepEqual(await page.invokeLeaving('open_system'), c.expected);
      if (server) await server.release();
      // Nothing serves the system there: the load fails and the client's error page stands for it.
      const system = 'https://tavo.varnel.lan/';
      const shown = (url) => url === system ||
        url === `qrc:/ui/error.html?u=${encodeURIComponent(system)}&c=` + url.split('&c=')[1];
      await until(async () => (await client.targets()).some((t) => shown(t.url)), 20000, 'a navegação');
      page.close();
    } finally {
      await client.stop();
      if (server) await server.release();
    }
  });
}

test('front_log, and autostart by the policy', async () => {
  const locked = await Client.start();
  try {
    const page = await locked.page();
    await page.waitFor(`typeof window.tavo === 'object'`);
    assert.deepEqual(await page.invoke('front_log', {message: ''}), {ok: true, value: null});
    assert.match(locked.log(), /\] \[página\] \n/);
    // The default policy locks autostart on: the entry exists and cannot be changed.
    assert.deepEqual(await page.invoke('autostart_enabled'), {ok: true, value: true});
    assert.deepEqual(await page.invoke('set_autostart', {enabled: false}),
                     {ok: false, error: 'O início automático é definido pela política da TI.'});
    const entry = fs.readFileSync(path.join(locked.dir, 'config', 'autostart', 'varnel-tavo.desktop'), 'utf8');
    assert.match(entry, /^Exec=.*VarnelTavo" --minimized$/m);
    page.close();
  } finally {
    await locked.stop();
  }

  const free = await Client.start({policy: {lock_autostart: false}});
  try {
    const page = await free.page();
    await page.waitFor(`typeof window.tavo === 'object'`);
    assert.deepEqual(await page.invoke('set_autostart', {enabled: false}), {ok: true, value: null});
    assert.deepEqual(await page.invoke('autostart_enabled'), {ok: true, value: false});
    assert.equal(fs.readFileSync(path.join(free.dir, 'roaming', 'Varnel', 'Tavo', 'settings.json'), 'utf8'),
                 '{\n  "autostart": false\n}');
    page.close();
  } finally {
    await free.stop();
  }
});
