// Downloads of the company page: saved in the person's download folder under a name that never
// overwrites a file, with a notice; refused for other sites.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {Client, COMPANY, sleep, startDesktop, startDevserver, tlsServer, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};

// A file the page makes and saves through a link with the download attribute (as the chat saves an
// attachment it holds).
const download = (name, content) => `(() => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([${JSON.stringify(content)}], {type: 'text/plain'}));
  a.download = ${JSON.stringify(name)};
  document.body.appendChild(a);
  a.click();
  return true;
})()`;

const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null);

test('a download lands in the download folder with its notice, never over a file, and only from the ' +
     'company page', needs443, async () => {
  const server = await startDevserver();
  const desktop = await startDesktop();
  const foreignServer = await tlsServer('localhost', (req, res) => res.end('<!DOCTYPE html><title>outra</title>'));
  const foreign = `https://localhost:${foreignServer.address().port}/`;
  // The folder comes from the desktop's own setting (XDG user dirs), below this client's HOME.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
  const userDirs = path.join(dir, 'config', 'user-dirs.dirs');
  fs.mkdirSync(path.dirname(userDirs), {recursive: true});
  fs.writeFileSync(userDirs, 'XDG_DOWNLOAD_DIR="$HOME/Baixados"\n');
  const folder = path.join(dir, 'Baixados');
  // The desktop's opener stands in for the file manager a click on the notice starts.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-bin-'));
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> '${opened}'\n`, {mode: 0o755});
  const client = await Client.start({policy: server.policy, dir, xvfb: desktop,
                                     env: {PATH: `${bin}:${process.env.PATH}`}});
  try {
    const phone = await client.companyPage();
    // A file of the same name is there already: neither download may touch it.
    fs.mkdirSync(folder, {recursive: true});
    fs.writeFileSync(path.join(folder, 'relatório.txt'), 'já estava aqui');

    const notice = async (title) => {
      const toast = await client.page((url) => url.startsWith('qrc:/ui/toast.html'), 20000);
      await toast.waitFor(`document.getElementById('name').textContent === ${JSON.stringify(title)}`, 20000);
      return toast;
    };
    assert.equal(await phone.eval(download('relatório.txt', 'primeiro')), true);
    await until(() => read(path.join(folder, 'relatório (1).txt')) === 'primeiro', 20000, 'o primeiro download');
    let toast = await notice('Download concluído: relatório (1).txt');
    assert.equal(await toast.eval(`document.getElementById('body').textContent`),
                 'Salvo em Baixados. Clique para abrir a pasta.');
    await toast.screenshot('download-notice.png');
    toast.close();

    // The server's name is only a name: no path of its choosing.
    assert.equal(await phone.eval(download('../../relatório.txt', 'segundo')), true);
    await until(() => read(path.join(folder, 'relatório (2).txt')) === 'segundo', 20000, 'o segundo download');
    toast = await notice('Download concluído: relatório (2).txt');
    assert.equal(read(path.join(folder, 'relatório.txt')), 'já estava aqui');
    assert.equal(read(path.join(folder, 'relatório (1).txt')), 'primeiro');
    assert.equal(read(path.join(dir, 'relatório.txt')), null);

    // A click on the notice opens the folder.
    await toast.eval(`document.getElementById('open').click(); true`);
    await until(() => read(opened) === folder + '\n', 15000, 'a pasta aberta');
    toast.close();

    // A folder that cannot be made: a clear notice, nothing saved.
    fs.writeFileSync(path.join(dir, 'arquivo'), '');
    fs.writeFileSync(userDirs, 'XDG_DOWNLOAD_DIR="$HOME/arquivo/Baixados"\n');
    assert.equal(await phone.eval(download('falha.txt', 'x')), true);
    toast = await notice('Falha no download: falha.txt');
    assert.equal(await toast.eval(`document.getElementById('body').textContent`),
                 'Não foi possível criar o arquivo na pasta de downloads.');
    toast.close();
    fs.writeFileSync(userDirs, 'XDG_DOWNLOAD_DIR="$HOME/Baixados"\n');

    // Another site in the window saves nothing.
    await phone.navigate(foreign);
    await phone.waitFor(`location.href === ${JSON.stringify(foreign)} && typeof window.tavo === 'object'`);
    const log = client.log().length;
    assert.equal(await phone.eval(download('de-fora.txt', 'x')), true);
    await until(() => client.log().slice(log).includes('] download recusado: a página não é da empresa (https://localhost)\n'),
                15000, 'a recusa');
    await sleep(500);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['relatório (1).txt', 'relatório (2).txt', 'relatório.txt']);
    phone.close();
  } finally {
    await client.stop();
    desktop.stop();
    await server.stop();
    foreignServer.close();
    fs.rmSync(bin, {recursive: true, force: true});
  }
});
