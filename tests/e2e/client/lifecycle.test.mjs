// Start-up flags, single instance, hiding on close and "Sair".
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {Client, startDesktop, until as waitUntil, x11} from './harness.mjs';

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

const hasOpenbox = (() => {
  try {
    execFileSync('which', ['openbox'], {stdio: 'ignore'});
    return true;
  } catch {
    return false;
  }
})();

// The main window's X11 id and what the window manager says of its place and size.
function mainWindow(display) {
  return waitUntil(() => x11(display, 'xdotool', ['search', '--onlyvisible', '--name', '^Varnel Tavo$'])
    .split('\n').filter(Boolean)[0], 20000, 'a janela principal');
}
const geometryOf = (display, id) => x11(display, 'xdotool', ['getwindowgeometry', id]);

test('the main window comes back where it was left, at the zoom chosen with Ctrl+plus', {skip: !hasOpenbox &&
     'sem openbox'}, async () => {
  const desktop = await startDesktop();
  let first;
  let second;
  try {
    first = await Client.start({xvfb: desktop});
    const settings = path.join(first.dir, 'roaming', 'Varnel', 'Tavo', 'settings.json');
    const read = () => {
      try {
        return JSON.parse(fs.readFileSync(settings, 'utf8'));
      } catch {
        return null;
      }
    };
    // An older version's member and the autostart choice are kept beside the window's.
    fs.mkdirSync(path.dirname(settings), {recursive: true});
    fs.writeFileSync(settings, JSON.stringify({autostart: false, tema: 'escuro'}));
    const page = await first.page();
    await page.waitFor('document.getElementById("meta").textContent.startsWith("Versão")');
    const id = await mainWindow(desktop.display);
    x11(desktop.display, 'xdotool', ['windowsize', '--sync', id, '1100', '700']);
    x11(desktop.display, 'xdotool', ['windowmove', '--sync', id, '60', '50']);
    await waitUntil(() => read()?.window?.width === 1100 && read()?.window?.height === 700, 10000, 'o tamanho gravado');
    x11(desktop.display, 'xdotool', ['windowactivate', '--sync', id]);
    // Ctrl and "+" as typed: Shift+"=" on the main keys, then the keypad's own.
    x11(desktop.display, 'xdotool', ['key', '--clearmodifiers', 'ctrl+shift+equal']);
    await waitUntil(() => read()?.zoom === 1.1, 10000, 'o primeiro passo do zoom');
    x11(desktop.display, 'xdotool', ['key', '--clearmodifiers', 'ctrl+KP_Add']);
    await waitUntil(() => read()?.zoom === 1.25, 10000, 'o zoom gravado');
    await page.waitFor('Math.abs(window.devicePixelRatio - 1.25) < 0.01');
    await page.screenshot('main-window-zoom-125.png');
    const before = geometryOf(desktop.display, id);
    page.close();
    await first.control('menu quit');
    assert.deepEqual(await first.waitExit(30000), {code: 0, signal: null});
    await first.keyring.stop();
    const kept = read();
    assert.equal(kept.autostart, false);
    assert.equal(kept.tema, 'escuro');

    // The next start, with the same user folders.
    second = await Client.start({xvfb: desktop, dir: first.dir});
    const again = await second.page();
    await again.waitFor('document.getElementById("meta").textContent.startsWith("Versão")');
    const id2 = await mainWindow(desktop.display);
    await waitUntil(() => geometryOf(desktop.display, id2) === before, 10000, 'a janela no mesmo lugar');
    await again.waitFor('Math.abs(window.devicePixelRatio - 1.25) < 0.01');
    // Ctrl+0 goes back to 100 %, and that is kept too.
    x11(desktop.display, 'xdotool', ['windowactivate', '--sync', id2]);
    x11(desktop.display, 'xdotool', ['key', '--clearmodifiers', 'ctrl+0']);
    await again.waitFor('Math.abs(window.devicePixelRatio - 1) < 0.01');
    await waitUntil(() => read()?.zoom === 1, 10000, 'o zoom de volta a 1');
    again.close();
  } finally {
    if (second) await second.stop();
    else if (first) await first.stop();
    desktop.stop();
  }
});
