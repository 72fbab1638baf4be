// The page bridge answers only the document that asked: attacks on it while the window navigates.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {Client, sleep, startDevserver, tlsServer, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const COMPANY = 'https://tavo.varnel.lan/';

// A page that calls the client without pause and counts what it gets.
const HAMMER = `(() => {
  window.hammer = {ok: 0, refused: 0, errors: []};
  const one = (name, args) => window.tavo.invoke(name, args).then(() => { window.hammer.ok++; },
      (e) => { window.hammer.refused++; if (window.hammer.errors.length < 3) window.hammer.errors.push(e); });
  (async () => {
    for (;;) await Promise.all([one('get_state'), one('set_autostart', {enabled: true})]);
  })();
  return true;
})()`;

test('a foreign page calling while the client navigates the window to the company address gets nothing',
     needs443, async () => {
  // The company server accepts and stays silent: the client's navigation to it never commits,
  // so the foreign page keeps running while the window already reports the company address.
  const server = await startDevserver();
  await server.control('silence', {on: true});
  const foreignServer = await tlsServer('localhost', (req, res) => res.end('<!DOCTYPE html><title>outra</title>'));
  const foreign = `https://localhost:${foreignServer.address().port}/`;
  const client = await Client.start({policy: {...server.policy, lock_autostart: false}});
  try {
    const page = await client.page();
    await page.navigate(foreign);
    await page.waitFor(`location.href === ${JSON.stringify(foreign)} && typeof window.tavo === 'object'`);
    await page.eval(HAMMER);
    await page.waitFor(`window.hammer.refused > 20`);
    const before = await page.eval(`window.hammer.refused`);

    await client.control(`navigate ${COMPANY}`);
    await until(async () => (await client.targets()).some((t) => t.url === COMPANY), 10000, 'o endereço pedido');
    await sleep(3000);
    const hammer = await page.eval(`({...window.hammer, href: location.href})`);
    assert.equal(hammer.href, foreign, 'the foreign document still runs');
    assert.ok(hammer.refused > before, JSON.stringify(hammer));
    assert.equal(hammer.ok, 0, JSON.stringify(hammer));
    assert.ok(!fs.existsSync(path.join(client.dir, 'roaming', 'Varnel', 'Tavo', 'settings.json')));
    page.close();
  } finally {
    await client.stop();
    await server.control('silence', {on: false}).catch(() => {});
    await server.stop();
    foreignServer.close();
  }
});

test('answers for a document that navigated away reach neither the next page nor its promises', needs443,
     async () => {
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy});
  try {
    const phone = await client.page((url) => url === COMPANY, 30000);
    await phone.waitFor(`location.href === ${JSON.stringify(COMPANY)} && document.readyState === 'complete' &&
      typeof window.tavo === 'object'`);
    // The next document calls at once, with call ids that the previous one used too.
    await phone.send('Page.enable');
    await phone.send('Page.addScriptToEvaluateOnNewDocument', {source: `(function go() {
      if (!window.tavo) return setTimeout(go, 0);
      window.transport = typeof qt !== 'undefined';
      window.results = [];
      for (let i = 0; i < 40; i++)
        window.tavo.invoke('get_state').then((v) => window.results.push(v), (e) => window.results.push({error: e}));
    })()`});
    await phone.eval(`for (let i = 0; i < 40; i++) window.tavo.invoke('prepare_enrollment');
      location.href = ${JSON.stringify(COMPANY + '?b')}; true`);
    await until(async () => (await client.targets()).some((t) => t.url === COMPANY + '?b'), 15000, 'a página nova');
    await phone.waitFor(`location.search === '?b' && window.results && window.results.length === 40`, 20000);
    const next = await phone.eval(`({transport: window.transport, results: window.results})`);
    assert.equal(next.transport, false, 'the page\'s own scripts see no channel transport');
    for (const r of next.results) {
      assert.equal(typeof r.state, 'string', JSON.stringify(r));
      assert.equal(r.public_key, undefined);
    }
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});

// The status page, subscribed to conn-state, sent towards an address answered 204 by `go` (the page
// itself or the client); afterwards the same document must still be answered and still hear events.
async function noContentLeavesThePageInPlace(go) {
  const empty = await tlsServer('localhost', (req, res) => {
    res.statusCode = 204;
    res.end();
  });
  const noContent = `https://localhost:${empty.address().port}/nada`;
  const client = await Client.start();
  try {
    const page = await client.page();
    await page.waitFor(`typeof window.tavo === 'object'`);
    await page.eval(`window.heard = 0; window.tavo.listen('conn-state', () => { window.heard++; }).then(() => true)`);
    await go(client, page, noContent);
    await until(async () => (await client.targets()).every((t) => t.url !== noContent), 10000, 'o fim da navegação');
    await sleep(1000);
    assert.ok((await page.eval(`location.href`)).startsWith('qrc:/ui/index.html'));
    assert.equal((await page.invoke('get_state')).ok, true);
    const before = await page.eval(`window.heard`);
    await client.control('menu retry');
    await page.waitFor(`window.heard > ${before}`, 20000);
    page.close();
  } finally {
    await client.stop();
    empty.close();
  }
}

test('a link answered 204 leaves the page and its subscriptions in place', () =>
  noContentLeavesThePageInPlace((client, page, url) => page.eval(`location.href = ${JSON.stringify(url)}; true`)));

test('a navigation the client starts that ends without a new document leaves the page answered', () =>
  noContentLeavesThePageInPlace((client, page, url) => client.control(`navigate ${url}`)));
