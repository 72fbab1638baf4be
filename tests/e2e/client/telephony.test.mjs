// The telephony page from the stand-in company server, opened by the client in its main window.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Client, DevToolsClosed, startDevserver, until} from './harness.mjs';

// The main window once it shows the company page (the target's address changes before the document).
async function companyPage(client) {
  const page = await client.page((url) => url === 'https://tavo.varnel.lan/', 20000);
  await page.waitFor(`location.href === 'https://tavo.varnel.lan/' && document.readyState === 'complete' &&
    typeof window.tavo === 'object'`);
  return page;
}

// The client reaches the company server by name on port 443: binding it needs root.
const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};

// The status page opens the company page by itself once the supervisor finds the server.
const openSystem = companyPage;

test('the company page, trusted through the internal CA, may use the client', needs443, async () => {
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy});
  try {
    const phone = await companyPage(client);
    await phone.waitFor(`document.getElementById('alive') && document.getElementById('alive').textContent !== 'ainda não'`);
    await phone.waitFor(`document.getElementById('state').textContent === 'direto'`);
    assert.deepEqual(await phone.invoke('page_alive'), {ok: true, value: null});
    assert.deepEqual(await phone.invoke('set_autostart', {enabled: true}),
                     {ok: false, error: 'O início automático é definido pela política da TI.'});
    assert.equal(await phone.eval(`window.tavo.listen('conn-state', () => {}).then(() => 'ok')`), 'ok');
    const requests = await server.control('requests');
    assert.ok(requests.some((r) => r.path === '/' && r.host.startsWith('tavo.varnel.lan')), JSON.stringify(requests));
    await phone.screenshot('telephony-demo-page.png');
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});

test('restart_app clears the browsing data and starts the client again', needs443, async () => {
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy});
  try {
    let phone = await openSystem(client);
    await phone.eval(`localStorage.setItem('sessao', 'guardada'); document.cookie = 'c=1; max-age=3600'; true`);
    assert.equal(await phone.eval(`localStorage.getItem('sessao')`), 'guardada');
    // The client may be gone before Chromium sends the evaluation's reply.
    await phone.eval(`window.tavo.invoke('restart_app'); true`).catch((e) => {
      if (!(e instanceof DevToolsClosed)) throw e;
    });
    phone.close();

    assert.deepEqual(await client.waitExit(20000), {code: 0, signal: null});
    assert.match(client.log(), /\] reinício pedido pelo servidor \(nova versão do sistema\)\n/);
    await until(() => (client.log().match(/programa iniciado/g) || []).length === 2, 30000, 'a nova instância');

    phone = await companyPage(client);
    assert.equal(await phone.eval(`localStorage.getItem('sessao')`), null);
    assert.equal(await phone.eval(`document.cookie`), '');
    phone.close();
    await client.control('menu quit');
    await until(async () => !(await client.answers()), 20000, 'o fim da nova instância');
  } finally {
    await client.stop();
    await server.stop();
  }
});

test('the demo page enrols the computer through the client into the credential store', {
  skip: process.getuid() !== 0 && 'a porta 443 exige root',
}, async () => {
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy});
  try {
    const phone = await openSystem(client);
    await phone.eval(`document.getElementById('enrol').click()`);
    await phone.waitFor(`document.getElementById('events').textContent.includes('matrícula concluída')`, 20000);
    assert.match(client.log(), /\] computador matriculado\n/);
    const enrolled = (await server.control('requests')).filter((r) => r.path === '/demo/enroll');
    assert.equal(enrolled.length, 1);
    assert.equal(enrolled[0].status, 200);
    const again = await phone.invoke('store_enrollment', {token: 'x'.repeat(20), config: {}});
    assert.equal(again.ok, false);
    assert.match(again.error, /^configuração inválida: /);
    assert.deepEqual(await phone.invoke('forget_device'), {ok: true, value: null});
    assert.match(client.log(), /\] computador removido pelo usuário\n/);
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});
