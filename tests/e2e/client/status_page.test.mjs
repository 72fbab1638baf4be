// The status page: in the client (screenshots in light and dark) and its rules with a scripted bridge.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Client} from './harness.mjs';

const UI = path.join(process.env.TAVO_SOURCE_DIR || '.', 'app', 'ui');
const text = (id) => `document.getElementById(${JSON.stringify(id)}).textContent`;
const shown = (id) => `getComputedStyle(document.getElementById(${JSON.stringify(id)})).display !== "none"`;

// Another test running beside this one enrols a device in the surrounding run's keyring (the
// vault's own item format, as secret-tool sees it); a client must never see it. No-op outside a run.
function enrolInRunKeyring() {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) return () => {};
  const item = (entry) => ['xdg:schema', 'com.varnel.Tavo.Credential', 'target', `${entry}.VarnelTavo`,
                           'service', 'VarnelTavo', 'username', entry];
  const values = {device_token: 't'.repeat(32), wg_private_key: 'k'.repeat(43) + '='};
  for (const [entry, value] of Object.entries(values))
    execFileSync('secret-tool', ['store', '--label', 'outro teste', ...item(entry)], {input: value});
  return () => {
    for (const entry of Object.keys(values)) execFileSync('secret-tool', ['clear', ...item(entry)]);
  };
}

test('the status page in the client, light and dark', async () => {
  const unenrol = enrolInRunKeyring();
  // Nothing answers at the pinned server address: the supervisor's first cycle ends without a route.
  const client = await Client.start();
  try {
    const page = await client.page();
    await page.waitFor(`${text('title')} === 'Sem acesso ao servidor'`, 30000);
    assert.equal(await page.eval('document.title'), 'Varnel Tavo');
    assert.equal(await page.eval(text('detail')), (await page.invoke('get_state')).value.detail);
    assert.equal(await page.eval(text('meta')), 'Versão 1.2.5 · não matriculado · serviço auxiliar parado');
    assert.equal(await page.eval(shown('open')), false);
    assert.equal(await page.eval(shown('banner')), false);
    assert.equal(await page.eval('document.getElementById("logo").naturalWidth'), 966);
    assert.equal(await page.eval('getComputedStyle(document.body).backgroundColor'), 'rgb(241, 245, 249)');
    assert.equal(await page.eval('getComputedStyle(document.getElementById("dot")).backgroundColor'),
                 'rgb(208, 24, 32)');

    await page.screenshot('status-sem-acesso-light.png');
    await page.colorScheme('dark');
    assert.equal(await page.eval('getComputedStyle(document.body).backgroundColor'), 'rgb(15, 23, 42)');
    assert.equal(await page.eval('getComputedStyle(document.querySelector(".card")).backgroundColor'),
                 'rgb(30, 41, 59)');
    await page.screenshot('status-sem-acesso-dark.png');
    page.close();
  } finally {
    await client.stop();
    unenrol();
  }
});

// The page's own rules, with the bridge replaced by a script that records calls and lets the
// test send conn-state events. The page is served from a plain local address for this.
let server;
let base;
before(async () => {
  server = http.createServer((req, res) => {
    if (req.url === '/blank') return res.end('<!DOCTYPE html><html><body></body></html>');
    const name = req.url === '/' ? 'index.html' : req.url.slice(1);
    try {
      const body = fs.readFileSync(path.join(UI, path.basename(name)));
      const type = name.endsWith('.png') ? 'image/png' : name.endsWith('.css') ? 'text/css' : 'text/html; charset=utf-8';
      res.writeHead(200, {'Content-Type': type});
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}/`;
});
after(() => server.close());

// The page runs in a frame of a plain local page: frames get no bridge of the client, so the test
// puts a scripted one in before the page's own script runs.
const FAKE_BRIDGE = `
  window.__calls = [];
  window.__results = {};
  window.__handlers = [];
  window.tavo = {
    invoke(cmd, args) {
      window.__calls.push(cmd);
      const r = window.__results[cmd];
      if (r && r.error !== undefined) return Promise.reject(r.error);
      return Promise.resolve(r ? r.value : null);
    },
    listen(event, handler) { window.__handlers.push(handler); return Promise.resolve(() => {}); },
  };
  window.__emit = (payload) => window.__handlers.forEach((h) => h({event: 'conn-state', payload}));
`;

const S = (over) => JSON.stringify({state: 'sondando', detail: '', url: '', enrolled: false, tunnel_allowed: true,
  helper: false, version: '1.2.5', update_required: false, min_version: '', device_name: '', in_office: false,
  checked_at_ms: 1, ...over});

// Returns a page whose evaluations run inside the status page's frame.
async function scripted(client, results = {}, bridge = FAKE_BRIDGE) {
  // The main window, on the status page or already on the plain page of an earlier call.
  const outer = await client.page((url) => url.startsWith('qrc:/ui/index.html') || url.startsWith(base));
  await outer.navigate(base + 'blank');
  await outer.waitFor(`location.href === ${JSON.stringify(base + 'blank')}`);
  await outer.eval(`(async () => {
    const html = await (await fetch('index.html')).text();
    const f = document.createElement('iframe');
    f.style.cssText = 'border:0;width:100vw;height:100vh';
    document.body.style.cssText = 'margin:0;overflow:hidden';
    document.body.appendChild(f);
    const w = f.contentWindow;
    ${bridge ? `w.eval(${JSON.stringify(bridge)}); Object.assign(w.__results, ${JSON.stringify(results)});` : ''}
    w.document.open();
    w.document.write(html);
    w.document.close();
    window.F = w;
  })()`);
  const inner = Object.create(outer);
  inner.eval = (expr) => outer.eval(`F.eval(${JSON.stringify(expr)})`);
  await inner.waitFor(`document.getElementById('title') !== null`);
  // The look shared with the error page comes from a stylesheet of its own, loaded after the text.
  await inner.waitFor(`getComputedStyle(document.documentElement).getPropertyValue('--brand').trim() !== ''`);
  return inner;
}

test('rendering, the once-only opening, diagnostics and their escaping', async () => {
  const client = await Client.start();
  try {
    const page = await scripted(client, {get_state: {value: JSON.parse(S({state: 'sem-acesso'}))}});
    await page.waitFor(`${text('title')} === "Sem acesso ao servidor"`);
    assert.equal(await page.eval('getComputedStyle(document.getElementById("dot")).backgroundColor'),
                 'rgb(208, 24, 32)');

    // Banner, tags and titles.
    await page.eval(`__emit(${S({state: 'tunel', detail: 'D <b>x</b>', update_required: true, min_version: '1.3.0',
      in_office: false, enrolled: true, helper: false})})`);
    assert.equal(await page.eval(text('title')), 'Conectado pelo túnel Varnel Tavo');
    assert.equal(await page.eval(text('detail')), 'D <b>x</b>');
    assert.equal(await page.eval(text('banner')),
                 'Esta versão (1.2.5) precisa ser atualizada para 1.3.0. Peça à TI a nova instalação.');
    assert.equal(await page.eval(text('meta')), 'Versão 1.2.5 · computador matriculado · serviço auxiliar parado');
    assert.equal(await page.eval(shown('open')), true);
    await page.eval(`__emit(${S({state: 'direto', detail: 'Conectado pela rede da empresa.', min_version: '9.9.9',
      in_office: true, helper: true})})`);
    assert.equal(await page.eval(shown('banner')), false);
    await page.screenshot('status-conectado-light.png');
    await page.colorScheme('dark');
    await page.screenshot('status-conectado-dark.png');
    await page.colorScheme('light');
    assert.equal(await page.eval(text('meta')),
                 'Versão 1.2.5 · rede da empresa · não matriculado · serviço auxiliar ativo');
    await page.eval(`__emit(${S({state: 'novo-estado'})})`);
    assert.equal(await page.eval(text('title')), 'novo-estado');
    assert.equal(await page.eval('getComputedStyle(document.getElementById("dot")).backgroundColor'),
                 'rgb(148, 163, 184)');

    // Opened once for all the connected states above.
    const opens = () => page.eval(`__calls.filter((c) => c === 'open_system').length`);
    assert.equal(await opens(), 1);

    // After "Diagnóstico" no automatic opening until "Tentar agora"; the button still opens.
    await page.eval(`__results.run_diagnostics = {value: [
      {name: '<b>Servidor</b>', detail: 'a & "b" \\'c\\'', ok: true},
      {name: 'Certificado', detail: 'ausente', ok: false, fix: 'install_ca'},
      {name: 'Microfone', ok: null, fix: ''}]};
      __results.fix_install_ca = {error: 'falhou <i>mesmo</i>'};`);
    await page.eval('document.getElementById("diagnose").click()');
    await page.waitFor('document.querySelectorAll(".diag-row").length === 3');
    const rows = await page.eval(`[...document.querySelectorAll('.diag-row')].map((r) => r.innerText.trim())`);
    assert.equal(rows[0], '✔\n<b>Servidor</b>\na & "b" \'c\'');
    assert.equal(rows[1], '✖\nCertificado\nausente\nCorrigir');
    assert.equal(rows[2], '•\nMicrofone');
    assert.equal(await page.eval('document.querySelectorAll(".diag button.fix").length'), 1);
    await page.screenshot('status-diagnostics-light.png');

    await page.eval('document.querySelector(".diag button.fix").click()');
    await page.waitFor(`document.querySelector('.diag button.fix').textContent === 'Falhou'`);
    assert.equal(await page.eval(`document.querySelector('.diag button.fix').disabled`), true);
    assert.equal(await page.eval(`document.querySelector('#diag p.error:last-child').textContent`),
                 'falhou <i>mesmo</i>');

    await page.eval(`__emit(${S({state: 'retry-reset'})}); __emit(${S({state: 'nuvem'})})`);
    assert.equal(await opens(), 1, 'no automatic opening after the diagnostics');
    await page.eval('document.getElementById("open").click()');
    await page.waitFor(`__calls.filter((c) => c === 'open_system').length === 2`);
    await page.eval('document.getElementById("retry").click()');
    await page.waitFor(`__calls.includes('retry_now')`);
    await page.eval(`__emit(${S({state: 'direto'})})`);
    assert.equal(await opens(), 3, 'opens again after "Tentar agora"');

    // A successful repair says so and runs the diagnostics again.
    await page.eval(`__results.fix_install_ca = {value: null}; __calls.length = 0;
      document.getElementById('diagnose').click();`);
    await page.waitFor('document.querySelector(".diag button.fix") !== null');
    await page.eval('document.querySelector(".diag button.fix").click()');
    await page.waitFor(`document.querySelector('.diag button.fix') &&
      document.querySelector('.diag button.fix').textContent === 'Corrigido'`);
    await page.waitFor(`__calls.filter((c) => c === 'run_diagnostics').length === 2`, 3000);

    // A failing diagnostics run shows only its error.
    await page.eval(`__results.run_diagnostics = {error: '<erro>'}; document.getElementById('diagnose').click()`);
    await page.waitFor(`document.getElementById('diag').innerText === '<erro>'`);
    page.close();
  } finally {
    await client.stop();
  }
});

// A bridge with the real one's timing: listening starts only when the client has answered (an
// event published before that is not delivered), and get_state answers with the state as it was
// when asked, which can arrive after a newer event. The test steps both.
const TIMED_BRIDGE = `
  window.__state = ${S({state: 'sondando', checked_at_ms: 1})};
  window.__handlers = [];
  window.__pendingListens = [];
  window.__pendingStates = [];
  window.__results = {};
  window.tavo = {
    invoke(cmd) {
      if (cmd !== 'get_state') return Promise.resolve(null);
      const asked = JSON.parse(JSON.stringify(window.__state));
      return new Promise((resolve) => window.__pendingStates.push(() => resolve(asked)));
    },
    listen(event, handler) {
      return new Promise((resolve) => window.__pendingListens.push(() => {
        window.__handlers.push(handler);
        resolve(() => {});
      }));
    },
  };
  window.__publish = (payload) => {
    window.__state = payload;
    window.__handlers.forEach((h) => h({event: 'conn-state', payload}));
  };
  window.__step = (queue) => { const f = queue.shift(); if (f) f(); return !!f; };
`;

test('a change published while the page starts is never lost, and an older answer does not undo it', async () => {
  const client = await Client.start();
  const settle = `new Promise((r) => setTimeout(r, 50)).then(() => true)`;
  try {
    // Published before the page listens: the page must still come to show it.
    let page = await scripted(client, {}, TIMED_BRIDGE);
    await page.waitFor(`__pendingListens.length > 0`);
    await page.eval(`__publish(${S({state: 'direto', checked_at_ms: 2})}); true`);
    for (let i = 0; i < 20 && (await page.eval(text('title'))) !== 'Conectado'; i++) {
      await page.eval(`__step(__pendingStates) || __step(__pendingListens); true`);
      await page.eval(settle);
    }
    assert.equal(await page.eval(text('title')), 'Conectado');

    // Asked before an event and answered after it: the answer is older than what the page shows.
    page = await scripted(client, {}, TIMED_BRIDGE);
    await page.waitFor(`__pendingListens.length > 0`);
    await page.eval(`while (__step(__pendingListens)) {} true`);
    await page.waitFor(`__pendingStates.length > 0 && __handlers.length > 0`);
    await page.eval(`__publish(${S({state: 'tunel', checked_at_ms: 3})}); true`);
    await page.waitFor(`${text('title')} === 'Conectado pelo túnel Varnel Tavo'`);
    await page.eval(`while (__step(__pendingStates)) {} true`);
    await page.eval(settle);
    assert.equal(await page.eval(text('title')), 'Conectado pelo túnel Varnel Tavo');
    page.close();
  } finally {
    await client.stop();
  }
});

test('outside the client the page only says where to open it; frames get no bridge', async () => {
  const client = await Client.start();
  try {
    const page = await scripted(client, {}, null);
    await page.waitFor(`document.getElementById('title').textContent === 'Abra pelo programa Varnel Tavo'`);
    assert.equal(await page.eval(`getComputedStyle(document.getElementById('open')).display`), 'none');

    // A frame of another origin inside the client's own page cannot borrow the page's grant.
    const local = await client.page(() => true);
    await local.navigate('qrc:/ui/index.html');
    await local.waitFor('location.href === "qrc:/ui/index.html" && typeof window.tavo === "object"');
    const probe = await local.eval(`new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data), {once: true});
      const f = document.createElement('iframe');
      f.src = 'data:text/html,<script>let r;try{r=String(parent.tavo)}catch(e){r="bloqueado"}' +
              'parent.postMessage({own: typeof window.tavo, parent: r, qt: typeof qt}, "*")<\/script>';
      document.body.appendChild(f);
    })`);
    assert.deepEqual(probe, {own: 'undefined', parent: 'bloqueado', qt: 'undefined'});
    local.close();
  } finally {
    await client.stop();
  }
});
