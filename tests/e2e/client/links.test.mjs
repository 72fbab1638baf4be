// Links and pop-ups of the telephony page: the main window stays on the company's addresses, other
// addresses open outside the client, and the company's own pop-ups open in a client window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {Client, COMPANY, sleep, startDevserver, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};

// Stand-ins on PATH for the person's browser (chromium) and the desktop's handler (xdg-open): each
// appends the address it was started with to its own record.
function standIns() {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-bin-'));
  const records = {browser: path.join(bin, 'browser.txt'), handler: path.join(bin, 'handler.txt')};
  fs.writeFileSync(path.join(bin, 'chromium'), `#!/bin/sh\necho "$@" >> '${records.browser}'\n`, {mode: 0o755});
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> '${records.handler}'\n`, {mode: 0o755});
  const read = (which) => (fs.existsSync(records[which]) ? fs.readFileSync(records[which], 'utf8') : '');
  return {bin, read, remove: () => fs.rmSync(bin, {recursive: true, force: true})};
}

// Runs `expression` in the page as if the person had just clicked (a user gesture).
async function asClick(page, expression) {
  const r = await page.send('Runtime.evaluate', {expression, userGesture: true, returnByValue: true});
  if (r.exceptionDetails) throw new Error('exceção na página: ' + JSON.stringify(r.exceptionDetails));
  return r.result.value;
}

// A link with `attributes` added to the page and clicked.
const clickLink = (href, target = '') => `(() => {
  const a = document.createElement('a');
  a.href = ${JSON.stringify(href)};
  ${target ? `a.target = ${JSON.stringify(target)};` : ''}
  a.textContent = 'link';
  document.body.appendChild(a);
  a.click();
  return true;
})()`;

// Each case acts in the company page and names the stand-in it must reach (and what it records) or
// the log line it must leave.
const cases = [
  {name: 'a plain link to another site', act: clickLink('https://example.org/caminho?q=1'),
   browser: 'https://example.org/caminho?q=1'},
  {name: 'a link with target=_blank', act: clickLink('https://example.org/aba', '_blank'),
   browser: 'https://example.org/aba'},
  {name: 'window.open of another site', act: `window.open('https://example.org/janela'); true`,
   browser: 'https://example.org/janela'},
  {name: 'a mailto: link', act: clickLink('mailto:alguem@example.com?subject=Oi'),
   handler: 'mailto:alguem@example.com?subject=Oi'},
  {name: 'a tel: link', act: clickLink('tel:+551130001000'), handler: 'tel:+551130001000'},
  {name: 'a custom scheme', act: clickLink('tavo-teste:abrir'), log: 'link recusado: esquema tavo-teste não permitido'},
  {name: 'a link to another scheme', act: clickLink('ssh://servidor.example/'),
   log: 'link recusado: esquema ssh não permitido'},
  {name: 'a form sent to another site', act: `(() => {
     const f = document.createElement('form');
     f.method = 'post';
     f.action = 'https://example.org/formulario';
     document.body.appendChild(f);
     f.submit();
     return true;
   })()`, log: 'formulário para outro endereço recusado (https://example.org)'},
  // The engine opens a javascript: address as a blank window that runs it: the client sees about:blank.
  {name: 'window.open of javascript:', act: `window.open('javascript:1'); true`,
   log: 'link recusado: esquema about não permitido'},
];

test('links leave the main window where it was: other sites open in the browser, mailto: and tel: in the ' +
     'handler, other schemes are refused and logged', needs443, async () => {
  const server = await startDevserver();
  const outside = standIns();
  const client = await Client.start({policy: server.policy, env: {PATH: `${outside.bin}:${process.env.PATH}`}});
  try {
    const phone = await client.companyPage();
    // The same document must still be there after each case.
    await phone.eval(`window.sameDocument = true`);
    for (const c of cases) {
      const before = {browser: outside.read('browser'), handler: outside.read('handler'), log: client.log()};
      assert.equal(await asClick(phone, c.act), true, c.name);
      if (c.browser) {
        await until(() => outside.read('browser').length > before.browser.length, 15000, `o navegador: ${c.name}`);
        assert.equal(outside.read('browser').slice(before.browser.length), c.browser + '\n', c.name);
      } else if (c.handler) {
        await until(() => outside.read('handler').length > before.handler.length, 15000, `o programa: ${c.name}`);
        assert.equal(outside.read('handler').slice(before.handler.length), c.handler + '\n', c.name);
      } else {
        await until(() => client.log().slice(before.log.length).includes(`] ${c.log}\n`), 15000, `o log: ${c.name}`);
      }
      assert.equal(await phone.eval(`window.sameDocument === true && location.href`), COMPANY, c.name);
      const pages = (await client.targets()).filter((t) => t.type === 'page');
      assert.deepEqual(pages.map((t) => t.url), [COMPANY], c.name);
    }
    // Refused schemes reached neither stand-in; the browser got each address once.
    assert.equal(outside.read('browser').split('\n').length - 1, 3);
    assert.equal(outside.read('handler').split('\n').length - 1, 2);

    // Without a click a page cannot start a program on the desktop.
    const log = client.log().length;
    assert.equal(await phone.eval(`window.open('https://example.org/sozinha'); true`), true);
    await until(() => client.log().slice(log).includes('] janela nova recusada: aberta sem um clique da pessoa (https)\n'),
                15000, 'a recusa');
    await sleep(500);
    assert.ok(!outside.read('browser').includes('sozinha'));
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
    outside.remove();
  }
});

test('a company pop-up opens in a client window of its own, which gets no command', needs443, async () => {
  const server = await startDevserver();
  const outside = standIns();
  const client = await Client.start({policy: server.policy, env: {PATH: `${outside.bin}:${process.env.PATH}`}});
  try {
    const phone = await client.companyPage();
    const popupUrl = `${COMPANY}?janela=1`;
    assert.equal(await asClick(phone, `window.open(${JSON.stringify(popupUrl)}, 'ajuda', 'width=500,height=400') !== null`),
                 true);
    const popup = await client.page((url) => url === popupUrl, 20000);
    await popup.waitFor(`document.readyState === 'complete' && typeof window.tavo === 'object'`);
    assert.deepEqual(await popup.invoke('get_state'),
                     {ok: false, error: 'comando get_state não permitido nesta janela ou neste endereço'});
    assert.equal(await phone.eval(`location.href`), COMPANY);
    assert.equal(outside.read('browser'), '');
    await popup.screenshot('links-company-popup.png');
    // The pop-up closes itself like a browser window.
    await popup.eval(`window.close(); true`);
    await until(async () => !(await client.targets()).some((t) => t.url === popupUrl), 15000, 'o fechamento');
    popup.close();
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
    outside.remove();
  }
});
