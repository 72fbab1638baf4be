// Benchmark of the client beside a bare Qt WebEngine window (bench_bare_window), in one run on one
// desktop (Xvfb + openbox): cold start to the first contentful paint; the client's first decided
// route (the telephony page's navigation start, with the stand-in server answering); PSS and
// distinct pages of all processes after 30 s idle, the client with both toast windows created and
// hidden, beside the bare window and Debian's Chromium showing the telephony page as an app window;
// and the time from incoming_call to the toast page becoming visible, warm (20 calls) and cold
// (first toast).
// Usage: node toasts.mjs   (TAVO_CLIENT, TAVO_DEVSERVER, TAVO_BARE_WINDOW, TAVO_BARE_PAGE name the
// programs and the page, TAVO_SOURCE_DIR the source tree whose scripts/with-keyring.sh gives each
// client its keyring; TAVO_CHROMIUM the browser, chromium on PATH by default; TAVO_BENCH_STARTS the
// number of cold starts, 5 by default; root, for the server's port 443)
import {spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

import {Client, Page, sleep, startDesktop, startDevserver, startKeyring, until} from '../tests/e2e/client/harness.mjs';
import {pageOf, startBare, targets} from './bare_window.mjs';
import {descendants, distinctKiB, heapKiB, pssKiB} from './processes.mjs';

const RUNS = Number(process.env.TAVO_BENCH_STARTS ?? 5);
const CALLS = 20;
const IDLE_MS = 30000;

function memory(rootPid) {
  const pids = descendants(rootPid);
  const rows = pids.map((pid) => {
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
    } catch {}
    const type = (cmd.match(/--type=([a-z-]+)/) || [, 'browser'])[1];
    return {pid, type, kib: pssKiB(pid), heap: heapKiB(pid)};
  });
  return {total: rows.reduce((s, r) => s + r.kib, 0), distinct: distinctKiB(pids), rows};
}
const mib = (kib) => (kib / 1024).toFixed(1);
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];
const median = (xs) => pct(xs, 50);
const firstPaint = (page) => until(() => page.eval(`(() => { const e = performance.getEntriesByName(
  'first-contentful-paint')[0]; return e ? performance.timeOrigin + e.startTime : 0; })()`), 60000, 'a primeira pintura');

// A client's folder with its keyring already running in it.
async function ownKeyring() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
  return {dir, keyring: await startKeyring(dir)};
}

// The DevTools port Chromium picked for --remote-debugging-port=0: the first line of the
// DevToolsActivePort file it writes into its profile folder once it listens. `ended()`: how Chromium
// ended, null while it runs.
async function activePort(profile, ended, ms) {
  const file = path.join(profile, 'DevToolsActivePort');
  const end = Date.now() + ms;
  for (;;) {
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
    const lines = text.split('\n');
    if (lines.length > 1 && /^[1-9][0-9]*$/.test(lines[0])) return Number(lines[0]);
    if (ended() !== null) throw new Error(`o Chromium terminou (${ended()}) antes de escrever ${file}`);
    if (Date.now() > end) throw new Error(`tempo esgotado esperando o Chromium escrever ${file}`);
    await sleep(100);
  }
}

// Debian's Chromium on the telephony page as an app window, with a profile folder of its own. It
// trusts the stand-in server's certificate by its key only (the server's certificate comes from the
// development CA, which this profile does not know).
async function startChromium(desktop, server) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-bench-chromium-'));
  const profile = path.join(dir, 'profile');
  const cert = await new Promise((resolve, reject) => {
    const s = tls.connect({host: server.address, port: 443, servername: 'tavo.varnel.lan', rejectUnauthorized: false},
                          () => { resolve(s.getPeerCertificate()); s.end(); });
    s.on('error', reject);
  });
  const spki = crypto.createHash('sha256').update(cert.pubkey).digest('base64');
  const args = [`--user-data-dir=${profile}`, '--remote-debugging-port=0',
                '--no-first-run', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--password-store=basic', `--host-resolver-rules=MAP tavo.varnel.lan ${server.address}`,
                `--ignore-certificate-errors-spki-list=${spki}`, '--app=https://tavo.varnel.lan/'];
  if (process.getuid() === 0) args.unshift('--no-sandbox');
  const env = {...process.env, DISPLAY: desktop.display, HOME: dir, XDG_RUNTIME_DIR: dir};
  const browser = process.env.TAVO_CHROMIUM || 'chromium';
  const proc = spawn(browser, args, {env, stdio: 'ignore'});
  let ended = null;
  const exited = new Promise((r) => {
    proc.on('exit', (code, signal) => { ended = signal || `status ${code}`; r(); });
    proc.on('error', (e) => { ended = `${browser}: ${e.message}`; r(); });
  });
  const stop = async () => {
    if (ended === null) proc.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, {recursive: true, force: true});
  };
  try {
    return {proc, port: await activePort(profile, () => ended, 60000), stop};
  } catch (e) {
    await stop();
    throw e;
  }
}

const desktop = await startDesktop();
const server = await startDevserver();
const out = {bare: [], client: [], route: [], warm: [], cold: []};
try {
  // Cold starts, alternating so that a busy machine weighs on both alike.
  for (let i = 0; i < RUNS; i++) {
    const bare = await startBare(desktop);
    try {
      const page = await pageOf(bare.port, (u) => u.startsWith('file:'), 'a janela de base');
      out.bare.push(Math.round((await firstPaint(page)) - bare.t0));
      page.close();
    } finally {
      await bare.stop();
    }
    // The client without a server, so the status page stays to be measured; then with the server.
    // Its keyring is up before the clock starts, as a desktop's login session has it: both programs
    // are timed from their own launch.
    let client = await Client.start({xvfb: desktop, ...(await ownKeyring())});
    try {
      const page = await client.page(undefined, 60000);
      out.client.push(Math.round((await firstPaint(page)) - client.startedAt));
      page.close();
    } finally {
      await client.stop();
    }
    client = await Client.start({policy: server.policy, xvfb: desktop, ...(await ownKeyring())});
    try {
      const phone = await client.page((u) => u === 'https://tavo.varnel.lan/', 60000);
      out.route.push(Math.round((await until(() => phone.eval(`location.href === 'https://tavo.varnel.lan/' &&
        performance.timeOrigin`), 30000, 'a página de telefonia')) - client.startedAt));
      phone.close();
    } finally {
      await client.stop();
    }
  }

  // Toast latency and memory, on one client with the server answering.
  const client = await Client.start({policy: server.policy, xvfb: desktop});
  try {
    const phone = await client.page((u) => u === 'https://tavo.varnel.lan/', 60000);
    await phone.waitFor(`typeof window.tavo === 'object' && typeof window.demoToasts === 'object'`);
    await client.control('close main');
    const call = `(async () => { const t = performance.timeOrigin + performance.now();
      await window.tavo.invoke('incoming_call', {name: 'Maria Souza', number: '2001'}); return t; })()`;
    const sent = await phone.eval(call);
    const toast = await pageOf(client.port, (u) => u === 'qrc:/ui/toast.html', 'o aviso de chamada');
    out.cold.push(Math.round((await firstPaint(toast)) - sent));
    await until(() => client.log().includes('aviso toast-call: exibido id=1'), 10000, 'o primeiro aviso');
    await toast.eval(`document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible')
      window.shownAt = performance.timeOrigin + performance.now(); }); true`);
    for (let i = 0; i < CALLS; i++) {
      await phone.eval(`window.tavo.invoke('incoming_end')`);
      await toast.waitFor(`document.visibilityState === 'hidden'`);
      await toast.eval(`window.shownAt = 0; true`);
      const t = await phone.eval(call);
      const shown = await until(() => toast.eval(`window.shownAt`), 10000, 'o aviso visível');
      out.warm.push(Math.round(shown - t));
    }
    // Both toast windows created, then closed (hidden): the state after a day's first call and message.
    await phone.eval(`window.tavo.invoke('notify', {title: 'Suporte', body: 'oi', peer: 'p'})`);
    await until(() => client.log().includes('aviso toast-msg: exibido'), 10000, 'o aviso de mensagem');
    await client.control('menu dismiss');
    await until(() => client.log().includes('aviso toast-msg: fechado (encerrado)'), 10000, 'os avisos fechados');
    toast.close();
    phone.close();
    await new Promise((r) => setTimeout(r, IDLE_MS));
    out.clientMemory = memory(client.proc.pid);
    // A toast window let go while hidden is made again by the next call.
    const known = new Set((await targets(client.port)).map((t) => t.id));
    const shownCalls = () => (client.log().match(/aviso toast-call: exibido id=/g) || []).length;
    const shownBefore = shownCalls();
    const phoneAgain = await client.page((u) => u === 'https://tavo.varnel.lan/', 10000);
    const sentAgain = await phoneAgain.eval(call);
    await until(() => shownCalls() > shownBefore, 10000, 'o aviso de novo');
    const fresh = (await targets(client.port)).find((t) => t.type === 'page' && t.url === 'qrc:/ui/toast.html' &&
                                                         !known.has(t.id));
    if (fresh) {
      const again = await Page.open(fresh.webSocketDebuggerUrl);
      out.again = Math.round((await firstPaint(again)) - sentAgain);
      again.close();
    }
    phoneAgain.close();
  } finally {
    await client.stop();
  }
  const bare = await startBare(desktop);
  try {
    (await pageOf(bare.port, (u) => u.startsWith('file:'), 'a janela de base')).close();
    await new Promise((r) => setTimeout(r, IDLE_MS));
    out.bareMemory = memory(bare.proc.pid);
  } finally {
    await bare.stop();
  }
  const chromium = await startChromium(desktop, server);
  try {
    const page = await pageOf(chromium.port, (u) => u === 'https://tavo.varnel.lan/', 'o Chromium');
    await page.waitFor(`document.readyState === 'complete'`);
    page.close();
    await new Promise((r) => setTimeout(r, IDLE_MS));
    out.chromiumMemory = memory(chromium.proc.pid);
  } finally {
    await chromium.stop();
  }
} finally {
  await server.stop();
  desktop.stop();
}

const ratio = (a, b) => (a / b).toFixed(2);
console.log(`partida a frio até a primeira pintura: cliente mediana ${median(out.client)} ms [${out.client}], ` +
            `janela de base ${median(out.bare)} ms [${out.bare}]: ${ratio(median(out.client), median(out.bare))}×`);
console.log(`partida até a primeira rota decidida (página de telefonia abrindo): mediana ${median(out.route)} ms [${out.route}]`);
const renderers = (m) => m.rows.filter((r) => r.type === 'renderer').map((r) => mib(r.kib) + ' MiB');
const main = (m) => m.rows.find((r) => r.type === 'browser');
const memoryText = (m) => `${mib(m.total)} MiB (${mib(m.distinct)} MiB em páginas distintas) em ` +
  `${m.rows.length} processos (principal ${mib(main(m).kib)} MiB, ` +
  `heap ${mib(main(m).heap)} MiB; renderizadores: ${renderers(m).join(', ')})`;
console.log(`memória após ${IDLE_MS / 1000} s parado (PSS): cliente ${memoryText(out.clientMemory)}; ` +
            `janela de base ${memoryText(out.bareMemory)}; Chromium como janela de aplicativo ` +
            `${memoryText(out.chromiumMemory)}: cliente/base ${ratio(out.clientMemory.total, out.bareMemory.total)}×, ` +
            `cliente/Chromium ${ratio(out.clientMemory.total, out.chromiumMemory.total)}×; em páginas distintas ` +
            `cliente/base ${ratio(out.clientMemory.distinct, out.bareMemory.distinct)}×, ` +
            `cliente/Chromium ${ratio(out.clientMemory.distinct, out.chromiumMemory.distinct)}×`);
console.log(`incoming_call até o aviso visível: a frio ${out.cold[0]} ms; quente p50 ${pct(out.warm, 50)} ms, ` +
            `p95 ${pct(out.warm, 95)} ms em ${out.warm.length} chamadas [${out.warm}]; depois de ${IDLE_MS / 1000} s ` +
            `parado ${out.again === undefined ? 'na mesma janela' : `em janela nova ${out.again} ms`}`);
