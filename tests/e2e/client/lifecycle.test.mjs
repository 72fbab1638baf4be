// Start-up flags, single instance, hiding on close and "Sair".
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Client} from './harness.mjs';

const visible = (page) => page.eval('document.visibilityState');

test('--minimized starts hidden, a second start brings the window back, "Sair" ends with 0', async () => {
  const client = await Client.start({args: ['--minimized']});
  try {
    const page = await client.page();
    await page.waitFor('document.getElementById("meta").textContent.startsWith("Versão")');
    assert.equal(await visible(page), 'hidden');
    assert.match(client.log(), /\] programa iniciado \(versão 1\.2\.5, minimizado: true\)\n/);

    const second = await client.startAgain();
    assert.equal(second.code, 0);
    await page.waitFor('document.visibilityState === "visible"');
    assert.equal((client.log().match(/programa iniciado/g) || []).length, 1, 'the second start sets nothing up');

    // Closing the main window only hides it; "Abrir Varnel Tavo" shows it again, page intact.
    await page.eval('window.__mark = 42');
    await client.control('close main');
    await page.waitFor('document.visibilityState === "hidden"');
    assert.equal(client.proc.exitCode, null);
    await client.control('menu open');
    await page.waitFor('document.visibilityState === "visible"');
    assert.equal(await page.eval('window.__mark'), 42);
    page.close();

    await client.control('menu quit');
    const exit = await client.waitExit();
    assert.deepEqual(exit, {code: 0, signal: null});
  } finally {
    await client.stop();
  }
});

test('only the exact --minimized flag is recognised', async () => {
  const client = await Client.start({args: ['--Minimized', 'x--minimized', '--other']});
  try {
    const page = await client.page();
    await page.waitFor('document.visibilityState === "visible"');
    await until(() => client.log().includes('minimizado: false'), 5000);
    page.close();
  } finally {
    await client.stop();
  }
});

async function until(fn, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('condição não atingida');
}
