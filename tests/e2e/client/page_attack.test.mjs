// A hostile page and a hostile local user against the client: toast actions and update progress
// while the main window shows another site, giant arguments, and a squatted instance lock.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {Client, COMPANY, Page, sleep, startDesktop, startDevserver, tlsServer, until} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const NOT_OPEN = 'O sistema de telefonia não está aberto nesta janela.';

// Another site (another origin) with the names the action script looks for: it records whatever
// reaches them.
const FOREIGN_PAGE = `<!DOCTYPE html><title>outra</title>
<button id="answer">a</button><button id="reject">r</button>
<script>
  window.got = [];
  window.tavoReply = (peer, text) => { window.got.push(['reply', peer, text]); };
  window.tavoOpenChat = (peer) => { window.got.push(['open', peer]); };
  window.onTavoUpdate = (p) => { window.got.push(['update', p]); };
  document.getElementById('answer').onclick = () => { window.got.push(['answer']); };
  document.getElementById('reject').onclick = () => { window.got.push(['reject']); };
</script>`;

async function foreignSite() {
  const server = await tlsServer('localhost', (req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(FOREIGN_PAGE);
  });
  return {url: `https://localhost:${server.address().port}/`, close: () => server.close()};
}

// Sends the main window's page to the foreign site and waits until its document has registered with
// the bridge (its first call is refused as a foreign page's).
async function goForeign(page, url) {
  await page.navigate(url);
  await page.waitFor(`location.href === ${JSON.stringify(url)} && Array.isArray(window.got) &&
    typeof window.tavo === 'object'`);
  const refused = await page.eval(`window.tavo.invoke('get_state').then(() => 'aceito', (e) => e)`);
  assert.equal(refused, 'comando get_state não permitido nesta janela ou neste endereço');
}

const companyPage = (client) => client.companyPage({ready: `typeof window.demoToasts === 'object'`});

async function toastPage(client, kind) {
  const targets = (await client.targets()).filter((t) => t.type === 'page' && t.url === 'qrc:/ui/toast.html');
  for (const t of targets) {
    const page = await Page.open(t.webSocketDebuggerUrl);
    if (await page.eval(`document.getElementById('toast').classList.contains(${JSON.stringify(kind)})`)) return page;
    page.close();
  }
  return null;
}

const logged = (client, line) => until(() => client.log().includes('] ' + line + '\n'), 15000, line);

test('toast actions are refused, running nothing, while the main window shows another site', needs443,
     async () => {
  const screen = await startDesktop();
  const server = await startDevserver();
  const foreign = await foreignSite();
  const client = await Client.start({policy: server.policy, xvfb: screen});
  try {
    const phone = await companyPage(client);
    await phone.eval(`window.demoToasts.delayMs = 0; true`);
    await client.control('close main');  // in the tray: what arrives is shown as toasts
    await phone.eval(`document.getElementById('ring').click(); true`);
    await logged(client, 'aviso toast-call: exibido id=1');
    await phone.eval(`window.tavo.invoke('notify', {title: 'Ana', body: 'oi', peer: 'ana'}).then(() => true)`);
    await logged(client, 'aviso toast-msg: exibido id=2');
    const call = await toastPage(client, 'call');
    const msg = await toastPage(client, 'msg');

    await goForeign(phone, foreign.url);
    await msg.eval(`(() => { const t = document.getElementById('t'); t.focus(); t.value = 'segredo';
      t.dispatchEvent(new Event('input')); document.getElementById('s').click(); return true; })()`);
    await msg.waitFor(`document.getElementById('error').textContent === ${JSON.stringify(NOT_OPEN)}`, 5000);
    await logged(client, 'aviso toast-msg: ação=reply, sucesso=false');
    await call.eval(`document.getElementById('a').click(); true`);
    await call.waitFor(`document.getElementById('error').textContent === ${JSON.stringify(NOT_OPEN)}`, 5000);
    await logged(client, 'aviso toast-call: ação=answer, sucesso=false');
    assert.equal(await call.eval(`document.getElementById('a').disabled`), false, 'the toast can be tried again');
    assert.deepEqual(await phone.eval(`window.got`), []);

    // Back on the company's page, the same toast's action goes through.
    await phone.navigate(COMPANY);
    await phone.waitFor(`location.href === ${JSON.stringify(COMPANY)} && document.readyState === 'complete' &&
      typeof window.demoToasts === 'object'`, 20000);
    await until(async () => (await phone.eval(`window.tavo.invoke('get_state').then(() => true, () => false)`)),
                10000, 'a página da empresa registrada');
    await phone.eval(`window.demoToasts.delayMs = 0; true`);
    await phone.eval(`document.getElementById('ring').click(); true`);
    await logged(client, 'aviso toast-call: exibido id=3');
    await until(async () => (await call.eval(`document.getElementById('a').disabled`)) === false, 10000, 'o aviso');
    await call.eval(`document.getElementById('a').click(); true`);
    await logged(client, 'aviso toast-call: ação=answer, sucesso=true');
    call.close();
    msg.close();
    phone.close();
  } finally {
    await client.stop();
    foreign.close();
    await server.stop();
    screen.stop();
  }
});

test('update progress is not delivered to another site in the main window', needs443, async () => {
  const server = await startDevserver();
  const foreign = await foreignSite();
  // The package is held until the main window shows the other site; it then fails its signature.
  const pkg = '/api/updates/pkg/varnel-tavo-1.3.0-outra-chave';
  await server.control('update', {package: 'other-key'});
  await server.control('silence', {on: true, path: pkg});
  const client = await Client.start({policy: server.policy, env: {
    TAVO_UPDATE_CONNECT_TO_FOR_TEST: `${server.address}:443`,
  }});
  try {
    const phone = await client.page((url) => url === COMPANY, 40000);
    await phone.waitFor(`document.readyState === 'complete' && !!window.tavoUpdates`, 20000);
    await phone.eval(`document.getElementById('update-install').click(); true`);
    await phone.waitFor(`window.tavoUpdates.length > 0`, 20000);
    await goForeign(phone, foreign.url);
    await server.control('silence', {on: false, path: pkg});
    await until(() => client.log().includes('atualização falhou ao baixar/conferir'), 30000, 'a falha da atualização');
    // The failure's progress is posted right after that line: time for it to arrive, were it sent.
    await sleep(1500);
    assert.deepEqual(await phone.eval(`window.got`), []);
    phone.close();
  } finally {
    await client.stop();
    await server.control('silence', {on: false}).catch(() => {});
    foreign.close();
    await server.stop();
  }
});

test('arguments over 1 MiB are refused unread, after the name and the grant', needs443, async () => {
  const server = await startDevserver();
  const foreign = await foreignSite();
  const client = await Client.start({policy: server.policy});
  try {
    const phone = await companyPage(client);
    const outcome = (expr) => phone.eval(`${expr}.then(() => 'ok', (e) => e)`);
    const TOO_LARGE = 'argumentos grandes demais';
    const cases = [
      // [what the page sends, the answer]
      [`window.tavo.invoke('notify', {title: 't', body: 'x'.repeat(20 << 20)})`, TOO_LARGE],
      // Over the limit in UTF-8 bytes though not in characters: "é" takes two.
      [`window.tavo.invoke('notify', {title: 't', body: 'é'.repeat(600000)})`, TOO_LARGE],
      [`window.tavo.listen('e'.repeat(2 << 20), () => {})`, TOO_LARGE],
      [`window.tavo.invoke('x'.repeat(20 << 20))`, 'comando desconhecido'],
      // Under it, arguments a command does not take are ignored as always.
      [`window.tavo.invoke('get_state', {pad: 'é'.repeat(400000)})`, 'ok'],
    ];
    for (const [expr, expected] of cases) assert.equal(await outcome(expr), expected, expr);

    // Another site: the grant is judged first, the size never.
    await goForeign(phone, foreign.url);
    const refused = await phone.eval(`Promise.all([1, 2, 3].map(() =>
      window.tavo.invoke('notify', {title: 't', body: 'x'.repeat(20 << 20)}).then(() => 'ok', (e) => e)))`);
    assert.deepEqual(refused, Array(3).fill('comando notify não permitido nesta janela ou neste endereço'));
    assert.equal(await outcome(`window.tavo.listen('e'.repeat(2 << 20), () => {})`),
                 'comando listen não permitido nesta janela ou neste endereço');

    // The client still answers the company's page at once afterwards.
    await phone.navigate(COMPANY);
    await phone.waitFor(`location.href === ${JSON.stringify(COMPANY)} && typeof window.tavo === 'object'`, 20000);
    await until(async () => (await outcome(`window.tavo.invoke('get_state')`)) === 'ok', 10000, 'get_state');
    phone.close();
  } finally {
    await client.stop();
    foreign.close();
    await server.stop();
  }
});

// Without XDG_RUNTIME_DIR, names in the temporary folder that another local user planted first.
// The tests run as root, so "another user" is a folder of another owner or open to others.
test('a lock squatted in the temporary folder neither stops the client nor is used', async () => {
  const uid = process.getuid();
  const cases = [
    // [what is planted, in the folder the client then uses: 'temp' or 'local', the log line]
    ['the old lock and socket names', 'temp', null],
    ['our folder open to everyone', 'local', 'pasta acessível a outros usuários'],
    ['our folder owned by someone else', 'local', 'pasta de outro usuário'],
    ['our folder as a link to another one', 'local', 'não é uma pasta'],
  ];
  for (const [what, where, line] of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
    const tmp = path.join(dir, 'tmp');
    fs.mkdirSync(tmp);
    fs.chmodSync(tmp, 0o1777);  // as /tmp
    const key = crypto.createHash('sha256').update(`${dir}/roaming/Varnel/Tavo\n${dir}`).digest('hex').slice(0, 16);
    for (const suffix of ['lock', 'sock']) fs.mkdirSync(path.join(tmp, `varnel-tavo-${key}.${suffix}`));
    const own = path.join(tmp, `varnel-tavo-${uid}`);
    if (what === 'our folder open to everyone') {
      fs.mkdirSync(own);
      fs.chmodSync(own, 0o777);
    } else if (what === 'our folder owned by someone else') {
      fs.mkdirSync(own, {mode: 0o700});
      fs.chownSync(own, 65534, 65534);
    } else if (what === 'our folder as a link to another one') {
      fs.mkdirSync(path.join(tmp, 'elsewhere'), {mode: 0o700});
      fs.symlinkSync(path.join(tmp, 'elsewhere'), own);
    }
    const used = where === 'temp' ? own : path.join(dir, 'local', 'Varnel', 'Tavo', 'run');
    const client = await Client.start({dir, env: {XDG_RUNTIME_DIR: '', TMPDIR: tmp}});
    try {
      const page = await client.page();
      page.close();
      const socket = path.join(used, `varnel-tavo-${key}.sock`);
      assert.ok(fs.existsSync(socket), `${what}: the socket in ${used}`);
      assert.equal(fs.statSync(used).mode & 0o777, 0o700, what);
      if (line) assert.match(client.log(), new RegExp(`pasta temporária da instância recusada \\(${line}`), what);
      // It is still one client: a second start hands over and ends.
      assert.deepEqual(await client.startAgain(), {code: 0, signal: null}, what);
      await new Promise((resolve, reject) => {
        const s = net.createConnection(socket, () => s.end('menu quit\n'));
        s.on('close', resolve);
        s.on('error', reject);
      });
      assert.deepEqual(await client.waitExit(20000), {code: 0, signal: null}, what);
    } finally {
      await client.stop();
      fs.rmSync(dir, {recursive: true, force: true});
    }
  }
});

// The client process's resident memory, in MiB.
function residentMiB(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.match(/(\d+)/)[1]) / 1024;
}

test('a flood of notices from the company page keeps one toast, the newest, and no memory', needs443,
     async (t) => {
  const screen = await startDesktop();
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy, xvfb: screen});
  try {
    const phone = await companyPage(client);
    // A sanitizer build keeps freed memory in quarantine: its figures are not judged (read once the
    // client runs, with its libraries loaded).
    const sanitized = fs.readFileSync(`/proc/${client.proc.pid}/maps`, 'utf8').includes('libasan');
    await client.control('close main');
    await phone.eval(`window.tavo.invoke('notify', {title: 'Grupo', body: 'antes', peer: 'p'}).then(() => true)`);
    await logged(client, 'aviso toast-msg: exibido id=1');
    await sleep(2000);
    const before = residentMiB(client.proc.pid);
    const settled = await phone.eval(`(async () => {
      const big = 'x'.repeat(1 << 18);  // body and peer together under the 1 MiB limit
      const calls = [];
      for (let i = 0; i < 10000; i++)
        calls.push(window.tavo.invoke('notify', {title: 'Grupo', body: 'm' + i, peer: 'p'}));
      for (let i = 0; i < 3; i++)
        calls.push(window.tavo.invoke('notify', {title: 'Grupo', body: big, peer: big + i}));
      const r = await Promise.allSettled(calls);
      return r.filter((x) => x.status === 'fulfilled').length;
    })()`, 120000);
    assert.equal(settled, 10003);
    await until(() => /\] aviso toast-msg: \d+ avisos mais antigos descartados\n/.test(client.log()), 15000,
                'a linha dos descartados');
    const msg = await until(() => toastPage(client, 'msg'), 10000, 'o aviso');
    // The newest one is shown, its body and peer cut to their limits.
    await msg.waitFor(`document.getElementById('body').textContent === 'x'.repeat(200)`, 15000);
    msg.close();
    await sleep(5000);
    const after = residentMiB(client.proc.pid);
    t.diagnostic(`memória do cliente: ${before.toFixed(0)} MiB antes, ${after.toFixed(0)} MiB 5 s depois`);
    if (!sanitized) assert.ok(after - before < 150, `memória: ${before.toFixed(0)} -> ${after.toFixed(0)} MiB`);
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
    screen.stop();
  }
});
