// Grants by window label and page address, checked in the client before any command body runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {Client, tlsServer} from './harness.mjs';

// Every command of the table, each with well-formed arguments.
const COMMANDS = {
  get_state: {}, retry_now: {}, open_system: {}, open_external: {url: 'https://example.com/'},
  front_log: {message: 'x'}, set_autostart: {enabled: false}, autostart_enabled: {}, page_alive: {},
  prepare_enrollment: {}, store_enrollment: {token: 'x'.repeat(20), config: {}}, forget_device: {},
  run_diagnostics: {}, fix_install_ca: {}, update_check: {}, update_install: {}, restart_app: {},
  notify: {title: 't', body: 'b'}, incoming_call: {name: 'n', number: '1'}, incoming_end: {},
  toast_ready: {}, toast_present: {id: 1}, toast_action: {id: 1, action: 'answer'},
  toast_action_result: {id: 1, ok: true}, toast_close: {id: 1}, toast_interaction: {id: 1, active: true},
};
const refused = (name) => `comando ${name} não permitido nesta janela ou neste endereço`;

test('a page from an address outside the four patterns can call no command and hear no event', async () => {
  // A host that IT named in policy.json, served over TLS with a certificate of the internal CA,
  // is still not one of the company's own addresses.
  const server = await tlsServer('localhost', (req, res) => res.end('<!DOCTYPE html><title>outra</title>'));
  const foreign = `https://localhost:${server.address().port}/`;
  const client = await Client.start({policy: {server_host: 'localhost', server_ip: '127.0.0.1', lock_autostart: false}});
  try {
    const page = await client.page();
    await page.navigate(foreign);
    await page.waitFor(`location.href === ${JSON.stringify(foreign)} && typeof window.tavo === 'object'`);
    for (const [name, args] of Object.entries(COMMANDS)) {
      assert.deepEqual(await page.invoke(name, args), {ok: false, error: refused(name)}, name);
    }
    assert.equal(await page.eval(`window.tavo.listen('conn-state', () => {}).then(() => 'ok', (e) => e)`),
                 refused('listen'));
    assert.doesNotMatch(client.log(), /\[página\]/);
    assert.ok(!fs.existsSync(path.join(client.dir, 'roaming', 'Varnel', 'Tavo', 'settings.json')));
    page.close();
  } finally {
    await client.stop();
    server.close();
  }
});

test('a toast-labelled window may call its own commands only, and may not listen', async () => {
  const client = await Client.start();
  try {
    await client.control('window toast-call qrc:/ui/index.html?toast');
    const toastPage = await client.page((url) => url === 'qrc:/ui/index.html?toast');
    assert.equal((await client.targets()).filter((t) => t.type === 'page').length, 2);
    await toastPage.waitFor(`typeof window.tavo === 'object'`);
    assert.deepEqual(await toastPage.invoke('get_state'), {ok: false, error: refused('get_state')});
    assert.deepEqual(await toastPage.invoke('open_system'), {ok: false, error: refused('open_system')});
    assert.deepEqual(await toastPage.invoke('front_log', {message: 'do aviso'}), {ok: true, value: null});
    assert.match(client.log(), /\] \[página\] do aviso\n/);
    assert.equal(await toastPage.eval(`window.tavo.listen('conn-state', () => {}).then(() => 'ok', (e) => e)`),
                 refused('listen'));
    toastPage.close();
  } finally {
    await client.stop();
  }
});

test('the shell refuses unknown commands and bad arguments before any body runs', async () => {
  const client = await Client.start({policy: {lock_autostart: false}});
  try {
    const page = await client.page();
    await page.waitFor(`typeof window.tavo === 'object'`);
    const cases = [
      ['no_such_command', {}, 'comando desconhecido: no_such_command'],
      ['Get_State', {}, 'comando desconhecido: Get_State'],
      ['set_autostart', {}, 'argumento ausente em set_autostart: enabled'],
      ['set_autostart', {enabled: 'no'}, 'argumento inválido em set_autostart: enabled deve ser verdadeiro ou falso'],
      ['front_log', {message: 3}, 'argumento inválido em front_log: message deve ser texto'],
      ['open_external', [], 'argumentos de open_external devem ser um objeto'],
    ];
    for (const [name, args, error] of cases) {
      assert.deepEqual(await page.invoke(name, args), {ok: false, error}, name);
    }
    // Our own short texts, never the JSON library's, and never a page's 100 000 characters back.
    assert.deepEqual(await page.invoke('front_log', {message: '\uD800'}), {ok: false, error: 'argumentos ilegíveis'});
    assert.deepEqual(await page.eval(`window.tavo.invoke('x'.repeat(100000)).then(() => 'resolvida', (e) => e)`),
                     'comando desconhecido');
    // Even a command whose text cannot be read is a rejected promise, not an exception.
    assert.equal(await page.eval(`(() => {
      try {
        return window.tavo.invoke({toString() { throw new Error('não'); }}).then(() => 'resolvida', (e) => e);
      } catch (e) {
        return 'exceção';
      }
    })()`), 'argumentos ilegíveis');
    assert.ok(!fs.existsSync(path.join(client.dir, 'roaming', 'Varnel', 'Tavo', 'settings.json')));
    assert.doesNotMatch(client.log(), /\[página\]/);
    page.close();
  } finally {
    await client.stop();
  }
});
