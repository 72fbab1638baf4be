// "Diagnóstico" on the status page with the real helper: the CA line false, "Corrigir", then true.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {execFileSync} from 'node:child_process';

import {Client, startDevserver, startHelper} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const rows = `Array.from(document.querySelectorAll('#diag .diag-row')).map(r => ({
  mark: r.children[0].textContent, name: r.querySelector('b').textContent,
  detail: r.querySelector('.diag-detail').textContent, fix: r.querySelector('button.fix')?.textContent || null}))`;

test('the CA line turns true after "Corrigir" installs the CA through the real helper', needs443, async () => {
  const server = await startDevserver();
  // The server answers 503: the status page stays, and the report still reaches the helper.
  await server.control('respond', {path: '/api/health', status: 503});
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
  const helper = await startHelper({dir});
  const client = await Client.start({policy: server.policy, dir});
  try {
    const page = await client.page();
    await page.waitFor(`document.getElementById('title').textContent === 'Sem acesso ao servidor'`, 30000);
    await page.eval(`document.getElementById('diagnose').click()`);
    await page.waitFor(`document.querySelectorAll('#diag .diag-row').length > 0`, 30000);
    const before = await page.eval(rows);
    assert.deepEqual(before.map((r) => r.name).filter((n) => n !== 'Proxy'), [
      'Rede', 'Rede da empresa', 'Servidor (tavo.varnel.lan)', 'Serviço auxiliar', 'Certificado da empresa (CA)',
      'Túnel Varnel Tavo', 'Acesso de fora da empresa', 'Microfone', 'Registros']);
    const ca = before.find((r) => r.name === 'Certificado da empresa (CA)');
    assert.deepEqual(ca, {mark: '✖', name: 'Certificado da empresa (CA)', detail: 'Não está instalado nesta máquina.',
                          fix: 'Corrigir'});
    assert.equal(before.find((r) => r.name === 'Serviço auxiliar').mark, '✔');
    assert.equal(before.find((r) => r.name === 'Microfone').detail, 'Não foi possível verificar.');
    assert.equal(before.find((r) => r.name === 'Registros').detail,
                 'Pasta dos logs: ' + path.join(dir, 'local', 'Varnel', 'Tavo', 'logs'));
    await page.screenshot('diagnostics-ca-missing.png');

    await page.eval(`Array.from(document.querySelectorAll('#diag .diag-row')).find(r =>
      r.querySelector('b').textContent === 'Certificado da empresa (CA)').querySelector('button.fix').click()`);
    await page.waitFor(`(${rows}).some(r => r.name === 'Certificado da empresa (CA)' && r.mark === '✔')`, 60000);
    const after = await page.eval(rows);
    assert.deepEqual(after.find((r) => r.name === 'Certificado da empresa (CA)'),
                     {mark: '✔', name: 'Certificado da empresa (CA)', detail: 'Instalado no sistema.', fix: null});
    await page.screenshot('diagnostics-ca-installed.png');
    page.close();
  } finally {
    await client.stop();
    await helper.stop();
    await server.stop();
  }
});

// The client trusts the internal CA by itself: a server certificate it refuses is not mended by
// installing the CA, so the server line offers no repair, and its detail tells a certificate out
// of date (or a wrong clock) apart from one the CA does not vouch for.
test('no "Corrigir" on the server line where installing the CA cannot help', needs443, async () => {
  const cases = [
    {certificate: 'untrusted', detail: 'O certificado do servidor não é da CA interna da empresa ou é de outro ' +
      'endereço (servidor errado ou conexão interceptada na rede).'},
    {certificate: 'expired', detail: 'O certificado do servidor está fora da validade: venceu, ou a data e a hora ' +
      'desta máquina estão erradas.'},
  ];
  for (const c of cases) {
    const server = await startDevserver(['--certificate', c.certificate]);
    const client = await Client.start({policy: server.policy});
    try {
      const page = await client.page();
      await page.waitFor(`document.getElementById('title').textContent === 'Sem acesso ao servidor'`, 30000);
      await page.eval(`document.getElementById('diagnose').click()`);
      await page.waitFor(`document.querySelectorAll('#diag .diag-row').length > 0`, 30000);
      const got = (await page.eval(rows)).find((r) => r.name === 'Servidor (tavo.varnel.lan)');
      assert.deepEqual(got, {mark: '✖', name: 'Servidor (tavo.varnel.lan)', detail: c.detail, fix: null},
                       c.certificate);
      assert.equal(await page.eval(`document.querySelectorAll('#diag button.fix').length`), 0, c.certificate);
      await page.screenshot(`diagnostics-server-certificate-${c.certificate}.png`);
      page.close();
    } finally {
      await client.stop();
      await server.stop();
    }
  }
});

// What the X clipboard holds on `display`, read as another program would (Tk asks its owner).
function clipboardText(display) {
  return execFileSync('python3', ['-c', 'import tkinter\nr = tkinter.Tk()\nr.withdraw()\nprint(r.clipboard_get(), end="")'],
                      {env: {...process.env, DISPLAY: display}, encoding: 'utf8'});
}

// The report follows the state while it is open, says when it was taken, and goes to the clipboard.
test('an open report is taken again when the route changes, and "Copiar relatório" copies it', needs443,
     async () => {
  const server = await startDevserver();
  await server.control('respond', {path: '/api/health', status: 503});
  const client = await Client.start({policy: server.policy});
  try {
    const page = await client.page();
    await page.waitFor(`document.getElementById('title').textContent === 'Sem acesso ao servidor'`, 30000);
    await page.eval(`document.getElementById('diagnose').click()`);
    const serverLine = `(${rows}).find(r => r.name === 'Servidor (tavo.varnel.lan)')`;
    await page.waitFor(`${serverLine}?.detail === 'Falha de conexão: HTTP 503'`, 30000);
    const taken = await page.eval(`document.getElementById('diag-taken').textContent`);
    assert.match(taken, /^Relatório de \d\d:\d\d:\d\d$/);

    // The server answers again: the header turns green and the rows follow without a click.
    await server.control('respond', {path: '/api/health'});
    await client.control('menu retry');
    await page.waitFor(`document.getElementById('title').textContent === 'Conectado'`, 30000);
    await page.waitFor(`${serverLine}?.mark === '✔'`, 30000);
    assert.ok((await page.eval(rows)).some((r) => r.name === 'Hora da máquina'));
    await page.waitFor(`/^Relatório de \\d\\d:\\d\\d:\\d\\d$/.test(document.getElementById('diag-taken').textContent)`);
    await page.screenshot('diagnostics-report-after-route-returns.png');

    // A click of the user's (a gesture, as the page requires to write the clipboard).
    await page.send('Runtime.evaluate', {expression: `document.getElementById('copy-report').click()`,
                                         userGesture: true});
    await page.waitFor(`document.getElementById('copy-report').textContent === 'Relatório copiado'`);
    const copied = clipboardText(client.xvfb.display);
    const lines = copied.trimEnd().split('\n');
    assert.match(lines[0], /^Varnel Tavo 1\.2\.5 — relatório de diagnóstico de \d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d$/);
    assert.equal(lines[1], 'Estado: Conectado — Conectado.');
    assert.ok(lines.includes('[ok] Servidor (tavo.varnel.lan): Respondeu em HTTPS com o certificado da CA interna.'),
              copied);
    assert.ok(lines.some((l) => l.startsWith('[info] Registros: Pasta dos logs: ')), copied);
    await page.screenshot('diagnostics-report-copied.png');
    page.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});
