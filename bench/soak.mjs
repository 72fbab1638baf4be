// Soak run: the real client (Xvfb + openbox), the real helper (in a network namespace of its own,
// so its real wg-quick tunnel touches nothing outside) and the stand-in server for a long while.
// Meanwhile the server's health flaps every 2 s for a period, then stays steady, repeated; the
// client brings its tunnel up by itself when the server stops answering and down when the page
// forgets the device (then enrols it again); toasts come and are answered, rejected, replied to or
// left to expire; and retry_now is called. Every sample interval it reads RSS, PSS, open
// descriptors and threads of every process, writes them to a CSV, and at the end prints the samples,
// the growth per hour after the warm-up (least-squares fit) and the targets with pass/fail.
// Usage: node soak.mjs [--minutes 60] [--warmup-minutes 10] [--flap-minutes 10] [--steady-minutes 5]
//          [--toasts N (1000 an hour)] [--sample-seconds 60] [--retry-seconds 20] [--csv FILE]
// TAVO_CLIENT, TAVO_HELPER, TAVO_DEVSERVER name the programs, TAVO_SOURCE_DIR the source tree;
// root (port 443, the network namespace).
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {Client, DevToolsError, Page, sleep, startDesktop, startDevserver, until} from '../tests/e2e/client/harness.mjs';
import {anonKiB, descendants, pssKiB, ussKiB} from './processes.mjs';

const DEFAULTS = {minutes: 60, 'warmup-minutes': 10, 'flap-minutes': 10, 'steady-minutes': 5, toasts: null,
                  'sample-seconds': 60, 'retry-seconds': 20, csv: null};
function options(argv) {
  const o = {...DEFAULTS};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in DEFAULTS) || argv[i + 1] === undefined) {
      const known = Object.keys(DEFAULTS).map((k) => '--' + k).join(' ');
      console.error(`opção desconhecida ou sem valor: ${argv[i]}\nopções: ${known}`);
      process.exit(2);
    }
    o[key] = key === 'csv' ? argv[i + 1] : Number(argv[i + 1]);
    if (key !== 'csv' && !(o[key] >= 0)) {
      console.error(`valor inválido para ${argv[i]}: ${argv[i + 1]}`);
      process.exit(2);
    }
  }
  if (o.toasts === null) o.toasts = Math.round((1000 * o.minutes) / 60);
  return o;
}
const opt = options(process.argv.slice(2));
const MIN = 60000;
const RUN_MS = opt.minutes * MIN;
const WARMUP_MS = opt['warmup-minutes'] * MIN;
const FLAP_MS = opt['flap-minutes'] * MIN;
const STEADY_MS = opt['steady-minutes'] * MIN;
const PHONE = 'https://tavo.varnel.lan/';
const buildDir = process.env.TAVO_BUILD_DIR || path.join(process.env.TAVO_SOURCE_DIR || '.', 'build', 'debug');
const csvPath = opt.csv || path.join(buildDir, 'soak', `soak-${new Date().toISOString().replace(/[:.]/g, '-')}.csv`);

// --- processes ---------------------------------------------------------------------------------
function readStatus(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (re) => Number((s.match(re) || [, 0])[1]);
    return {rss: field(/^VmRSS:\s+(\d+)/m), threads: field(/^Threads:\s+(\d+)/m)};
  } catch {
    return null;
  }
}
function fdCount(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return 0;
  }
}
function cmdline(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return '';
  }
}
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
// The stand-in server's process: the harness keeps it to itself, its address tells it apart.
function serverPid(address) {
  for (const e of fs.readdirSync('/proc')) {
    if (/^\d+$/.test(e) && cmdline(e).includes(`--listen ${address} `)) return Number(e);
  }
  return 0;
}

// --- the helper in its own network namespace (as the tunnel tests run it) ----------------------
async function startNamespacedHelper(dir, ns) {
  execFileSync('ip', ['netns', 'add', ns]);
  const run = path.join(dir, 'helper-run');
  fs.mkdirSync(run, {recursive: true, mode: 0o755});
  const wgRun = path.join(dir, 'wireguard-run');
  fs.mkdirSync(wgRun, {recursive: true, mode: 0o700});
  const endpoint = path.join(run, 'helper.sock');
  const out = fs.openSync(path.join(dir, 'helper.out'), 'a');
  // A private mount namespace gives wireguard-go a /var/run/wireguard of its own (it names its
  // socket after the interface alone), then the network namespace; each step execs the next.
  const proc = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
    'mkdir -p /var/run/wireguard && mount --bind "$0" /var/run/wireguard && exec ip netns exec "$@"', wgRun, ns,
    process.env.TAVO_HELPER, '--console', '--endpoint', endpoint, '--trust-store-for-test', path.join(dir, 'ca-store')],
    {env: {...process.env, ProgramData: path.join(dir, 'helper-data')}, stdio: ['ignore', out, out]});
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({code, signal})));
  await until(() => fs.existsSync(endpoint), 10000, 'o canal do serviço auxiliar');
  const nsPids = () => {
    try {
      return execFileSync('ip', ['netns', 'pids', ns], {encoding: 'utf8'}).split('\n').filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  return {proc, exited, nsPids, log: () => {
    try {
      return fs.readFileSync(path.join(dir, 'helper-data', 'Varnel', 'Tavo', 'logs', 'helper.log'), 'utf8');
    } catch {
      return '';
    }
  }, async stop() {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const r = await exited;
    try {
      execFileSync('ip', ['-n', ns, 'link', 'delete', 'dev', 'VarnelTavo'], {stdio: 'ignore'});
    } catch {}
    try {
      execFileSync('ip', ['netns', 'del', ns], {stdio: 'ignore'});
    } catch {}
    return r;
  }};
}

// --- the client's log, read as it grows (app.log is renamed to app.old.log past 1 000 000 bytes) --
class LogTail {
  constructor(file) {
    this.file = file;
    this.old = path.join(path.dirname(file), 'app.old.log');
    this.offset = 0;
    this.lines = [];
  }
  poll() {
    let size = 0;
    try {
      size = fs.statSync(this.file).size;
    } catch {
      return;
    }
    if (size < this.offset) {  // renamed: the rest of the old file, then the new one from its start
      this.read(this.old, this.offset);
      this.offset = 0;
    }
    this.offset = this.read(this.file, this.offset);
  }
  read(file, from) {
    try {
      const text = fs.readFileSync(file).subarray(from).toString('utf8');
      const end = text.lastIndexOf('\n') + 1;
      if (end) this.lines.push(...text.slice(0, end).split('\n').slice(0, -1));
      return from + Buffer.byteLength(text.slice(0, end));
    } catch {
      return from;
    }
  }
  count(re) {
    return this.lines.filter((l) => re.test(l)).length;
  }
}

// --- run ---------------------------------------------------------------------------------------
const counts = {toasts: {answer: 0, reject: 0, reply: 0, expire: 0, skipped: 0, failed: 0}, retry: {ok: 0, failed: 0},
                flaps: 0, health: {}, forget: 0, enrol: 0, enrolFailed: 0, crashed: 0, errors: []};
const seen = [];         // conn-state events as the main window's pages received them
const navigations = [];  // the main window's documents
const samples = [];      // {t, rows}
const failures = [];
const ns = `tavo-soak${process.pid}`;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-soak-'));
fs.mkdirSync(path.dirname(csvPath), {recursive: true});
fs.writeFileSync(csvPath, 'elapsed_s,group,pid,type,rss_kib,pss_kib,uss_kib,fds,threads,anon_kib\n');

const desktop = await startDesktop();
const server = await startDevserver();
let helper, client;
let stopping = false;
const started = Date.now();
const elapsed = () => Date.now() - started;
const note = (e) => {
  counts.errors.push(`${Math.round(elapsed() / 1000)} s: ${e.message || e}`);
};

function sample() {
  const t = elapsed();
  const rows = [];
  const add = (group, pid, type) => {
    const st = readStatus(pid);
    if (st) rows.push({group, pid, type, rss: st.rss, pss: pssKiB(pid), uss: ussKiB(pid), anon: anonKiB(pid),
                        fds: fdCount(pid), threads: st.threads});
  };
  for (const pid of descendants(client.proc.pid)) {
    const type = pid === client.proc.pid ? 'cliente' : (cmdline(pid).match(/--type=([a-z-]+)/) || [, 'outro'])[1];
    add(pid === client.proc.pid ? 'cliente' : 'chromium', pid, type);
  }
  const helperTree = new Set(descendants(helper.proc.pid));
  add('auxiliar', helper.proc.pid, 'auxiliar');
  for (const pid of helper.nsPids()) if (!helperTree.has(pid)) add('wireguard-go', pid, cmdline(pid).split(' ')[0]);
  add('servidor', server.pid, 'tavo-devserver');
  fs.appendFileSync(csvPath, rows.map((r) => [Math.round(t / 1000), r.group, r.pid, r.type, r.rss, r.pss, r.uss, r.fds,
                                               r.threads, r.anon].join(',')).join('\n') + '\n');
  samples.push({t, rows});
  for (const [what, pid] of [['cliente', client.proc.pid], ['auxiliar', helper.proc.pid], ['servidor', server.pid]]) {
    if (!alive(pid)) failures.push(`${what} (pid ${pid}) terminou antes do fim, aos ${Math.round(t / 1000)} s`);
  }
}

// The main window's target: one driver session, reopened when it goes away.
let mainTarget = null;
let driver = null;
async function mainPage() {
  if (driver && driver.ws.readyState === 1) return driver;
  const targets = await client.targets();
  const t = targets.find((x) => x.id === mainTarget.id);
  if (!t) throw new Error('a janela principal sumiu das páginas do DevTools');
  driver = await Page.open(t.webSocketDebuggerUrl);
  return driver;
}
async function onPhone() {
  try {
    return (await (await mainPage()).eval('location.href')) === PHONE &&
           (await driver.eval(`typeof window.tavo === 'object' && document.readyState === 'complete'`));
  } catch {
    return false;
  }
}
async function phoneEval(expr) {
  await until(onPhone, 120000, 'a página de telefonia');
  return driver.eval(expr);
}

// Records every conn-state event any document of the main window receives, across navigations.
async function recordConnState() {
  const rec = await Page.open(mainTarget.webSocketDebuggerUrl);
  const own = rec.ws.onmessage;
  rec.ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.method === 'Runtime.bindingCalled' && msg.params.name === 'soakConnState') {
      seen.push({...JSON.parse(msg.params.payload), t: elapsed()});
    } else if (msg.method === 'Page.frameNavigated' && !msg.params.frame.parentId) {
      navigations.push({t: elapsed(), url: msg.params.frame.url});
    } else if (msg.method === 'Inspector.targetCrashed') {
      counts.crashed++;
      failures.push(`o renderizador da janela principal caiu aos ${Math.round(elapsed() / 1000)} s`);
    } else {
      own(m);
    }
  };
  const hook = `(function hook() {
    if (!window.tavo || typeof window.tavo.listen !== 'function') return void setTimeout(hook, 50);
    window.tavo.listen('conn-state', function (e) {
      soakConnState(JSON.stringify({state: e.payload.state, detail: e.payload.detail, at: e.payload.checked_at_ms,
                                    page: location.href}));
    }).catch(function () {});
  })();`;
  await rec.send('Runtime.enable');
  await rec.send('Page.enable');
  await rec.send('Inspector.enable');
  await rec.send('Runtime.addBinding', {name: 'soakConnState'});
  await rec.send('Page.addScriptToEvaluateOnNewDocument', {source: hook});
  await rec.eval(hook + ' true');
  return rec;
}

async function enrol() {
  await phoneEval(`document.getElementById('enrol').click(); true`);
  await until(async () => (await driver.invoke('get_state')).value?.enrolled === true, 60000, 'a matrícula');
  counts.enrol++;
}

// The health flaps every 2 s for FLAP_MS, then answers for STEADY_MS, repeated. At each steady
// period's start the page forgets the device (the client takes its tunnel down) and enrols again.
async function flapper() {
  let bad = false;
  while (!stopping) {
    const inPeriod = elapsed() % (FLAP_MS + STEADY_MS);
    if (inPeriod < FLAP_MS) {
      bad = !bad;
      try {
        await server.control('respond', bad ? {path: '/api/health', status: 503} : {path: '/api/health'});
        counts.flaps++;
      } catch (e) {
        note(e);
      }
      await sleep(2000);
      continue;
    }
    if (bad) {
      bad = false;
      await server.control('respond', {path: '/api/health'}).catch(note);
    }
    try {
      await until(async () => (await onPhone()) && (await driver.invoke('get_state')).value?.state !== 'sondando',
                  60000, 'a rota decidida');
      await phoneEval(`document.getElementById('forget').click(); true`);
      await until(async () => (await driver.invoke('get_state')).value?.enrolled === false, 60000,
                  'o dispositivo removido');
      counts.forget++;
      await enrol();
    } catch (e) {
      counts.enrolFailed++;
      note(e);
    }
    while (!stopping && elapsed() % (FLAP_MS + STEADY_MS) >= FLAP_MS) await sleep(500);
  }
}

async function retrier() {
  while (!stopping) {
    // Jittered: a fixed period would always meet the flapping health in the same phase.
    await sleep(opt['retry-seconds'] * 1000 * (0.5 + Math.random()));
    if (stopping) break;
    try {
      const r = await (await mainPage()).invoke('retry_now');
      r.ok ? counts.retry.ok++ : counts.retry.failed++;
    } catch (e) {
      if (!(e instanceof DevToolsError && e.documentGone)) note(e);
      counts.retry.failed++;
    }
  }
}

async function toastPage(kind) {
  return until(async () => {
    for (const t of (await client.targets()).filter((x) => x.type === 'page' && x.url === 'qrc:/ui/toast.html')) {
      const p = await Page.open(t.webSocketDebuggerUrl);
      if (await p.eval(`document.getElementById('toast').classList.contains(${JSON.stringify(kind)})`)) return p;
      p.close();
    }
    return null;
  }, 20000, `o aviso (${kind})`);
}
const KINDS = ['answer', 'reply', 'reject', 'answer', 'reply', 'reject', 'answer', 'reply', 'reject', 'expire'];
async function oneToast(i) {
  const kind = KINDS[i % KINDS.length];
  const name = `Contato ${i}`;
  if (kind === 'answer' || kind === 'reject') {
    // The demo page rings first (its own answer and reject buttons), then calls incoming_call.
    await phoneEval(`window.demoToasts.delayMs = 0; document.getElementById('ring').click(); true`);
    const page = await toastPage('call');
    try {
      await page.waitFor(`document.visibilityState === 'visible' && document.getElementById('a') !== null &&
        !document.getElementById('a').disabled`, 20000);
      await page.eval(`document.getElementById('${kind === 'answer' ? 'a' : 'r'}').click(); true`);
      await page.waitFor(`document.visibilityState === 'hidden'`, 20000);
    } finally {
      page.close();
    }
  } else {
    await phoneEval(`window.tavo.invoke('notify', {title: 'Chat', body: ${JSON.stringify('Mensagem ' + i)},
      peer: 'p${i % 7}', name: ${JSON.stringify(name)}}); true`);
    const page = await toastPage('msg');
    try {
      await page.waitFor(`document.visibilityState === 'visible' && document.getElementById('t') !== null &&
        document.body.textContent.includes(${JSON.stringify('Mensagem ' + i)})`, 20000);
      if (kind === 'reply') {
        await page.eval(`(() => { const t = document.getElementById('t'); t.value = 'Já retorno';
          t.dispatchEvent(new Event('input')); document.getElementById('s').click(); return true; })()`);
      }
      await page.waitFor(`document.visibilityState === 'hidden'`, 90000);
    } finally {
      page.close();
    }
  }
  counts.toasts[kind]++;
}
async function toaster() {
  const spacing = (RUN_MS * 0.95 - 30000) / Math.max(1, opt.toasts);
  for (let i = 0; i < opt.toasts && !stopping; i++) {
    const due = 30000 + i * spacing;
    while (!stopping && elapsed() < due) await sleep(200);
    if (stopping) break;
    try {
      await oneToast(i);
    } catch (e) {
      counts.toasts.failed++;
      note(e);
    }
  }
}

let exits = {};
let helperLog = '';
let tail;
// What the product keeps once every page has collected its garbage: Chromium collects lazily, so
// the memory between collections rises and falls by tens of MiB; what is still there after a full
// collection of every page is what a leak would grow. Taken twice, at the end of the warm-up and at
// the end, so that the collections change the run as little as possible; compared process by process
// over those there both times (a toast window's renderer comes and goes).
const retainedAt = [];
async function retained() {
  for (const t of (await client.targets()).filter((x) => x.type === 'page')) {
    const page = await Page.open(t.webSocketDebuggerUrl).catch(() => null);
    if (!page) continue;
    await page.send('HeapProfiler.collectGarbage').catch(note);
    page.close();
  }
  await sleep(3000);
  const byPid = new Map();
  for (const pid of [...descendants(client.proc.pid), helper.proc.pid]) byPid.set(pid, anonKiB(pid));
  retainedAt.push({t: elapsed(), byPid});
}

// The client's folder (which holds the helper's too) stays until the logs are read.
const keepFolders = process.env.TAVO_E2E_KEEP;
process.env.TAVO_E2E_KEEP = '1';
try {
  helper = await startNamespacedHelper(dir, ns);
  server.pid = serverPid(server.address);
  client = await Client.start({policy: server.policy, dir, xvfb: desktop});
  tail = new LogTail(client.logPath());
  await client.page((u) => u === PHONE, 120000).then((p) => p.close());
  mainTarget = (await client.targets()).find((t) => t.type === 'page' && t.url === PHONE);
  const recorder = await recordConnState();
  await client.control('close main');  // in the tray, as it lives all week
  await enrol();
  sample();
  const sampler = setInterval(() => {
    try {
      sample();
      tail.poll();
      const last = samples.at(-1);
      const mib = last.rows.reduce((s, r) => s + r.pss, 0) / 1024;
      console.log(`[${(last.t / MIN).toFixed(1)} min] PSS ${mib.toFixed(1)} MiB, ${last.rows.length} processos, ` +
                  `avisos ${Object.values(counts.toasts).reduce((a, b) => a + b, 0)}, estados vistos ${seen.length}`);
    } catch (e) {
      note(e);
    }
  }, opt['sample-seconds'] * 1000);
  const workers = [flapper(), retrier(), toaster()];
  while (elapsed() < RUN_MS && failures.length === 0) {
    await sleep(1000);
    tail.poll();
    if (retainedAt.length === 0 && elapsed() >= WARMUP_MS) await retained().catch(note);
  }
  if (failures.length === 0) await retained().catch(note);
  stopping = true;
  clearInterval(sampler);
  sample();
  await server.control('respond', {path: '/api/health'}).catch(() => {});
  await Promise.race([Promise.allSettled(workers), sleep(120000)]);
  recorder.close();
  driver?.close();
  tail.poll();
} catch (e) {
  failures.push('a execução parou: ' + (e.stack || e));
} finally {
  stopping = true;
  helperLog = helper ? helper.log() : '';
  if (client) {
    const running = client.proc.exitCode === null && client.proc.signalCode === null;
    await client.stop();
    exits.cliente = running ? await client.exited : {code: 'terminou antes', signal: null};
  }
  if (helper) exits.auxiliar = await helper.stop();
  try {
    for (const r of await server.control('requests')) {
      if (r.path === '/api/health') counts.health[r.status] = (counts.health[r.status] || 0) + 1;
    }
  } catch (e) {
    note(e);
  }
  await server.stop();
  desktop.stop();
}

// --- report ------------------------------------------------------------------------------------
// The targets hold for the product: the client, its Chromium processes and the helper. wireguard-go
// comes and goes with the tunnel and the stand-in server is no part of the product; both are shown.
const PRODUCT = new Set(['cliente', 'chromium', 'auxiliar']);
const member = (r, group) => (group === 'produto' ? PRODUCT.has(r.group) : !group || r.group === group);
const total = (s, f, group) => s.rows.filter((r) => member(r, group)).reduce((a, r) => a + r[f], 0);
const groups = ['cliente', 'chromium', 'auxiliar', 'wireguard-go', 'servidor'];
console.log(`\namostras (a cada ${opt['sample-seconds']} s; PSS e RSS em MiB, descritores, threads):`);
console.log(['min', ...groups.map((g) => `${g} PSS`), 'PSS total', 'RSS total', 'fds', 'threads', 'procs',
             'produto PSS', 'produto fds', 'produto threads'].join('\t'));
for (const s of samples) {
  console.log([(s.t / MIN).toFixed(1), ...groups.map((g) => (total(s, 'pss', g) / 1024).toFixed(1)),
               (total(s, 'pss') / 1024).toFixed(1), (total(s, 'rss') / 1024).toFixed(1), total(s, 'fds'),
               total(s, 'threads'), s.rows.length, (total(s, 'pss', 'produto') / 1024).toFixed(1),
               total(s, 'fds', 'produto'), total(s, 'threads', 'produto')].join('\t'));
}
function slopePerHour(points) {
  if (points.length < 2) return NaN;
  const n = points.length;
  const mx = points.reduce((a, p) => a + p[0], 0) / n;
  const my = points.reduce((a, p) => a + p[1], 0) / n;
  const sxy = points.reduce((a, p) => a + (p[0] - mx) * (p[1] - my), 0);
  const sxx = points.reduce((a, p) => a + (p[0] - mx) ** 2, 0);
  return sxx ? (sxy / sxx) * 3600000 : NaN;
}
const late = samples.filter((s) => s.t >= WARMUP_MS);
const span = late.length > 1 ? (late.at(-1).t - late[0].t) / 3600000 : 0;
const fit = (f, group, scale = 1) => slopePerHour(late.map((s) => [s.t, total(s, f, group) / scale]));
console.log(`\ncrescimento por hora após ${opt['warmup-minutes']} min (ajuste linear de ${late.length} amostras, ` +
            `${(span * 60).toFixed(1)} min):`);
for (const g of [...groups, 'produto', null]) {
  console.log(`  ${g || 'todos'}: PSS ${fit('pss', g, 1024).toFixed(2)} MiB/h, páginas próprias (USS) ` +
              `${fit('uss', g, 1024).toFixed(2)} MiB/h, memória anônima ${fit('anon', g, 1024).toFixed(2)} MiB/h, ` +
              `fds ${fit('fds', g).toFixed(2)}/h, ` +
              `threads ${fit('threads', g).toFixed(2)}/h`);
}
const pssGrowth = fit('pss', 'produto', 1024);
const ussGrowth = fit('uss', 'produto', 1024);
const anonGrowth = fit('anon', 'produto', 1024);
const both = retainedAt.length === 2 ? [...retainedAt[0].byPid.keys()].filter((p) => retainedAt[1].byPid.has(p)) : [];
const sumOf = (r) => both.reduce((a, p) => a + r.byPid.get(p), 0);
const retainedGrowth = both.length
  ? (sumOf(retainedAt[1]) - sumOf(retainedAt[0])) / 1024 / ((retainedAt[1].t - retainedAt[0].t) / 3600000) : NaN;
if (both.length) {
  console.log(`memória anônima após uma coleta completa em cada página, nos ${both.length} processos do produto ` +
              `presentes nas duas leituras: ` +
              retainedAt.map((r) => `${(sumOf(r) / 1024).toFixed(1)} MiB aos ${(r.t / MIN).toFixed(1)} min`).join(', ') +
              `: ${retainedGrowth.toFixed(2)} MiB/h`);
}
const fdGrowth = fit('fds', 'produto');
const threadGrowth = fit('threads', 'produto');
const range = (f) => {
  const xs = late.map((s) => total(s, f, 'produto'));
  return xs.length ? `${Math.min(...xs)}–${Math.max(...xs)}` : '—';
};

// Route changes: every event in the order the client published it; each tunnel the client asked
// for (its log) was one the helper brought up or refused (the helper's log), in the same count.
const order = seen.every((e, i) => i === 0 || e.at >= seen[i - 1].at);
const states = [];
for (const e of seen) if (!states.length || states.at(-1) !== e.state) states.push(e.state);
const lines = tail ? tail.lines : [];
const askedAt = lines.filter((l) => /\] túnel solicitado \(/.test(l)).map((l) => Number(l.slice(1, l.indexOf(']'))));
const asked = askedAt.length;
const helperUp = (helperLog.match(/\] (túnel ativado|falha ao subir o túnel: )/g) || []).length;
const helperDown = (helperLog.match(/\] túnel derrubado /g) || []).length;
const PROBING = 'Sem acesso direto. Ligando o túnel Varnel Tavo…';
const probing = seen.filter((e) => e.state === 'sondando' && e.detail === PROBING).length;
const tunnelEntries = states.filter((s) => s === 'tunel').length;
// Each request in the log, matched in order with the page's "Ligando o túnel" event of the same moment.
const probeTimes = seen.filter((e) => e.state === 'sondando' && e.detail === PROBING).map((e) => e.at / 1000);
let paired = 0;
for (let i = 0, j = 0; i < askedAt.length && j < probeTimes.length;) {
  if (Math.abs(askedAt[i] - probeTimes[j]) <= 5) {
    paired++;
    i++;
    j++;
  } else if (probeTimes[j] < askedAt[i]) {
    j++;
  } else {
    i++;
  }
}
const logged = (re) => lines.filter((l) => re.test(l)).length;
// The client's own record of its routes: one line per change, each from the state the line before
// reached. The states the page saw, in their order, must be found in that record in the same order
// (a page that was navigating misses some).
const changes = lines.map((l) => /\] estado da conexão: (\S+) \(antes: (\S+)\)$/.exec(l)).filter(Boolean)
  .map((m) => ({to: m[1], from: m[2]}));
const chained = changes.every((c, i) => c.to !== c.from && c.from === (i === 0 ? 'sondando' : changes[i - 1].to));
const loggedStates = ['sondando', ...changes.map((c) => c.to)];
let found = 0;
for (let i = 0; found < states.length && i < loggedStates.length; i++) if (loggedStates[i] === states[found]) found++;

console.log(`\nrotas: ${seen.length} eventos conn-state vistos pela página, ${states.length} mudanças de estado ` +
            `(${Object.entries(states.reduce((m, s) => ({...m, [s]: (m[s] || 0) + 1}), {}))
              .map(([k, v]) => `${k} ${v}`).join(', ')}); ` +
            `${navigations.length} navegações da janela principal`);
console.log(`app.log: ${changes.length} mudanças de estado registradas (${chained ? 'encadeadas' : 'NÃO encadeadas'}); ` +
            `${found} de ${states.length} estados vistos pela página achados nelas, na mesma ordem`);
console.log(`túnel: ${asked} pedidos no app.log ("túnel solicitado"), ${helperUp} subidas/recusas e ` +
            `${helperDown} derrubadas ` +
            `no helper.log, ${probing} eventos "Ligando o túnel" vistos (${paired} pareados em ordem com o log), ` +
            `${tunnelEntries} entradas em "tunel"`);
const expired = logged(/aviso toast-msg: fechado \((?!ação|encerrado|usuário)/);
const done = (action) => logged(new RegExp(`ação=${action}, sucesso=true`));
console.log(`avisos: ${JSON.stringify(counts.toasts)}; no app.log: atendidas ${done('answer')}, ` +
            `recusadas ${done('reject')}, respondidas ${done('reply')}, ` +
            `ações sem sucesso ${logged(/sucesso=false/)}, mensagens fechadas por tempo ${expired}`);
console.log(`retry_now: ${counts.retry.ok} ok, ${counts.retry.failed} sem resposta; saúde alternada ${counts.flaps} ` +
            `vezes (verificações respondidas: ${JSON.stringify(counts.health)}); ` +
            `dispositivo removido ${counts.forget} e matriculado ${counts.enrol} vezes (${counts.enrolFailed} falhas)`);
if (counts.errors.length) {
  console.log(`erros do roteiro (${counts.errors.length}):\n  ` + counts.errors.slice(0, 20).join('\n  '));
}
console.log(`saídas: ${JSON.stringify(exits)}`);
const eventsPath = csvPath.replace(/\.csv$/, '') + '-rotas.json';
fs.writeFileSync(eventsPath, JSON.stringify({seen, navigations}, null, 1));
console.log(`amostras em ${csvPath}; eventos de rota em ${eventsPath}`);

const check = (ok, text) => console.log(`${ok ? 'PASSA' : 'FALHA'}  ${text}`);
console.log('\nmetas (cliente, Chromium e serviço auxiliar):');
check(pssGrowth <= 2, `PSS total ≤ 2 MiB/h após ${opt['warmup-minutes']} min: ${pssGrowth.toFixed(2)} MiB/h`);
// PSS divides shared pages among every process that maps them, so it moves with the rest of the
// machine; the private pages do not.
check(ussGrowth <= 2, `páginas próprias (USS) ≤ 2 MiB/h após ${opt['warmup-minutes']} min: ${ussGrowth.toFixed(2)} MiB/h`);
// Even private pages move when another program maps the same library (its pages turn shared) or
// more of a library is read in; the memory the product made itself does neither.
check(anonGrowth <= 2, `memória anônima ≤ 2 MiB/h após ${opt['warmup-minutes']} min: ${anonGrowth.toFixed(2)} MiB/h ` +
      `(faixa ${range('anon')} KiB)`);
check(retainedGrowth <= 2, `memória anônima retida (após coleta completa) ≤ 2 MiB/h: ${retainedGrowth.toFixed(2)} MiB/h`);
check(fdGrowth * span < 1, `descritores sem crescimento: ${fdGrowth.toFixed(2)}/h (faixa ${range('fds')})`);
check(threadGrowth * span < 1, `threads sem crescimento: ${threadGrowth.toFixed(2)}/h (faixa ${range('threads')})`);
check(failures.length === 0 && exits.cliente?.code === 0 && exits.auxiliar?.code === 0,
      `nenhuma queda${failures.length ? ': ' + failures.join('; ') : ''} (saídas ${JSON.stringify(exits)})`);
// A page that was navigating when an event came misses it; every event it did see must match.
check(order && seen.length > 0 && chained && found === states.length && asked === helperUp && paired === probing,
      `mudanças de rota em ordem (${order ? 'eventos em ordem' : 'eventos fora de ordem'}; ` +
      `${changes.length} no app.log, ${chained ? 'encadeadas' : 'não encadeadas'}, ` +
      `${found} de ${states.length} da página achadas nelas; ` +
      `pedidos de túnel ${asked} ` +
      `no app.log, ${helperUp} no helper.log; ${paired} de ${probing} vistos pela página pareados com o log)`);
if (!keepFolders) fs.rmSync(dir, {recursive: true, force: true});
process.exit(0);
