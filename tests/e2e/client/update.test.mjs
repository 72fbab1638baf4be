// The demo telephony page's update, with the real client, helper and devserver: the progress, the
// tunnel-down request at the helper, the real installer's record and its package reaching the
// (stood-in) elevation step, and the client ending with 0.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {Client, sleep, startDevserver, startHelper, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};

test('"Atualizar" runs to the installer, which records that it ran', needs443, async () => {
  const server = await startDevserver();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
  const helper = await startHelper({dir});
  const client = await Client.start({policy: server.policy, dir, env: {
    TAVO_UPDATE_CONNECT_TO_FOR_TEST: `${server.address}:443`,
  }});
  const helperLog = path.join(dir, 'helper-data', 'Varnel', 'Tavo', 'logs', 'helper.log');
  const tunnelDowns = () => (fs.existsSync(helperLog) ? fs.readFileSync(helperLog, 'utf8') : '')
    .split('\n').filter((l) => l.includes('túnel derrubado')).length;
  const record = path.join(dir, 'local', 'Varnel', 'Tavo', 'updates', 'instalador-registro.txt');
  try {
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 40000);
    await phone.waitFor(`document.readyState === 'complete' && !!window.tavoUpdates`, 20000);
    await phone.eval(`document.getElementById('update-check').click()`);
    await phone.waitFor(`document.getElementById('update-state').textContent.startsWith('Versão 1.3.0 disponível')`);
    await phone.screenshot('update-available.png');

    const downsBefore = tunnelDowns();
    await phone.eval(`document.getElementById('update-install').click()`);
    const exit = await client.waitExit(60000);
    assert.deepEqual(exit, {code: 0, signal: null}, 'the client ends with status 0');
    await until(() => fs.existsSync(record), 20000, 'o registro do instalador');
    assert.match(fs.readFileSync(record, 'utf8'), /^instalador executado: versão 1\.3\.0, pid \d+, cliente \d+$/m);
    // The real Linux installer: it unpacked its package and asked for it to be installed as root
    // (the elevation step is the one part stood in for), then recorded the success.
    await until(() => fs.readFileSync(record, 'utf8').includes('versão 1.3.0 instalada'), 20000,
                'o fim do instalador');
    const elevated = fs.readFileSync(path.join(dir, 'elevation.txt'), 'utf8');
    assert.match(elevated, /^\/usr\/bin\/env DEBIAN_FRONTEND=noninteractive \S*apt-get install -y --allow-downgrades \S+\/varnel-tavo_1\.3\.0_amd64\.deb$/m);
    assert.ok(fs.statSync(path.join(dir, 'elevation.txt.deb')).size > 0, 'the package reached the elevated step');
    assert.ok(tunnelDowns() > downsBefore, 'tunnel_down reached the helper');
    const log = client.log();
    assert.match(log, /atualização: instalando a versão 1\.3\.0/);
    assert.match(log, /atualização: iniciando o instalador da versão 1\.3\.0/);
    const installer = path.join(dir, 'local', 'Varnel', 'Tavo', 'updates', 'VarnelTavo-1.3.0-instalador');
    assert.equal(fs.statSync(installer).mode & 0o777, 0o700);

    // The installer starts the client again once the old one is gone; it is ended here.
    await until(async () => (await client.targets()).length > 0, 30000, 'o cliente reaberto pelo instalador');
    await client.control('menu quit');
    await until(async () => !(await client.answers()), 30000, 'o fim do cliente reaberto');
    await sleep(500);
  } finally {
    await client.stop();
    await helper.stop();
    await server.stop();
  }
});

test('a package signed with another key ends in "erro" on the page and leaves the client running', needs443,
     async () => {
  const server = await startDevserver();
  await server.control('update', {package: 'other-key'});
  const client = await Client.start({policy: server.policy, env: {
    TAVO_UPDATE_CONNECT_TO_FOR_TEST: `${server.address}:443`,
  }});
  try {
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 40000);
    await phone.waitFor(`document.readyState === 'complete' && !!window.tavoUpdates`, 20000);
    await phone.eval(`document.getElementById('update-install').click()`);
    await phone.waitFor(`document.getElementById('update-state').textContent.startsWith('Falhou: ')`, 30000);
    const shown = await phone.eval(`document.getElementById('update-state').textContent`);
    assert.equal(shown, 'Falhou: assinatura da atualização inválida (assinada com outra chave)');
    const events = await phone.eval(`window.tavoUpdates.map(p => p.stage + ' ' + p.percent)`);
    assert.deepEqual([events[0], events.at(-1)], ['baixando 0', 'erro 0']);
    await phone.screenshot('update-other-key.png');
    assert.equal(client.proc.exitCode, null);
    const updates = path.join(client.dir, 'local', 'Varnel', 'Tavo', 'updates');
    assert.deepEqual(fs.readdirSync(updates), []);
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});
