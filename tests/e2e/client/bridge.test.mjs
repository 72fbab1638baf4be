// The page bridge answers only the document that asked: attacks on it while the window navigates.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {Client, COMPANY, sleep, startDevserver, tlsServer, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};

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

// Runs one step of a case; a failure names the step it happened in.
async function step(what, fn) {
  try {
    return await fn();
  } catch (e) {
    e.message = `${what}: ${e.message}`;
    throw e;
  }
}

test('a foreign page calling while the client navigates the window to the company address gets nothing',
     needs443, async () => {
  // The company server answers the client's probes but holds the page itself: the client's
  // navigation to it stays pending, so the foreign document keeps running while the window already
  // reports the company address. The route stays direct, so the client has no reason of its own to
  // move the window (after 25 s without access it sends a window on the company address back to
  // its status page).
  const server = await startDevserver();
  await server.control('silence', {on: true, path: '/'});
  // DevTools holds its calls to a frame while a navigation of that frame is pending, so meanwhile
  // the foreign page tells its own server what it got.
  const reports = [];
  const foreignServer = await tlsServer('localhost', (req, res) => {
    if (req.method !== 'POST') return res.end('<!DOCTYPE html><title>outra</title>');
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      reports.push(JSON.parse(body));
      res.statusCode = 204;
      res.end();
    });
  });
  const foreign = `https://localhost:${foreignServer.address().port}/`;
  const client = await Client.start({policy: {...server.policy, lock_autostart: false}});
  const companyShown = async () => (await client.targets()).some((t) => t.url === COMPANY);
  try {
    // The status page opens the system itself once the route works; the window goes to the foreign
    // page only after that, so the opening cannot overtake it.
    await step('a abertura do sistema pela página de status', () => until(companyShown, 30000, 'o endereço da empresa'));
    const page = await client.page((url) => url === COMPANY);
    const before = await step('a página de fora', async () => {
      await page.navigate(foreign);
      await page.waitFor(`location.href === ${JSON.stringify(foreign)} && typeof window.tavo === 'object'`);
      await page.eval(HAMMER);
      await page.eval(`setInterval(() => fetch('/report', {method: 'POST',
        body: JSON.stringify({ok: window.hammer.ok, refused: window.hammer.refused, href: location.href})}), 100); true`);
      await page.waitFor(`window.hammer.refused > 20`);
      return page.eval(`window.hammer.refused`);
    });

    await step('a navegação do cliente', async () => {
      await client.control(`navigate ${COMPANY}`);
      await until(companyShown, 10000, 'o endereço pedido');
    });
    const seen = reports.length;
    const last = await step('os relatos enquanto o endereço da empresa carrega', () =>
      until(() => reports.length > seen + 20 && reports.at(-1).refused > before && reports.at(-1), 30000,
            `relatos novos (antes: ${before})`));
    assert.ok(await companyShown(), 'the company address was pending all along');
    assert.equal(last.href, foreign, 'the foreign document still runs');
    for (const r of reports) assert.equal(r.ok, 0, JSON.stringify(r));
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
    const phone = await client.companyPage();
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

// A link of the page to another site now opens outside the client (links.test.mjs): the load that the
// client did not start is DevTools' own.
test('a load the client did not start, answered 204, leaves the page and its subscriptions in place', () =>
  noContentLeavesThePageInPlace((client, page, url) => page.navigate(url)));

test('a navigation the client starts that ends without a new document leaves the page answered', () =>
  noContentLeavesThePageInPlace((client, page, url) => client.control(`navigate ${url}`)));
