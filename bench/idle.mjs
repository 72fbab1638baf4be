// Benchmark of the client idle in the tray beside a bare Qt WebEngine window (bench_bare_window), in
// one run on one desktop (Xvfb + openbox): the client connected to the stand-in server (its health
// checks running), its main window closed to the tray; the bare window showing bench/bare_page.html,
// hidden the same way once loaded. Both sit idle for the same window of time, side by side; then the
// CPU each used: the main process's own threads (Chromium's threads left out by name), Chromium's
// compositor threads apart, and all processes of each program, with the client's share as a ratio.
// Usage: node idle.mjs   (TAVO_CLIENT, TAVO_DEVSERVER, TAVO_BARE_WINDOW, TAVO_BARE_PAGE name the
// programs and the page, TAVO_SOURCE_DIR the source tree; TAVO_BENCH_IDLE_SECONDS the idle window,
// 180 unless told; root, for the server's port 443)
import fs from 'node:fs';
import os from 'node:os';

import {Client, startDesktop, startDevserver, until} from '../tests/e2e/client/harness.mjs';
import {pageOf, startBare, targets} from './bare_window.mjs';
import {descendants} from './processes.mjs';

const IDLE_S = Number(process.env.TAVO_BENCH_IDLE_SECONDS || 180);
const SETTLE_MS = 20000;  // after hiding: what start-up left running ends first
const SAMPLE_MS = 1000;   // threads that end inside the window are counted up to their last sample
const TICK_NS = 1e9 / 100;

// Chromium's threads (names as the kernel keeps them, 15 characters); the rest of the main process
// is the program's own: its main (UI) thread, Qt's, GLib's and its worker threads.
const CHROMIUM = /^(Chrome_|ThreadPool|Compositor|VizCompositor|CrGpuMain|Gpu|HangWatcher|inotify_reader|BrowserWatchdog|CacheThread|AudioThread|MemoryInfra|Media|VideoFrame|PowerSave|DedicatedWorker|NetworkService|NetworkConfig|CrShutdown|sandbox_ipc|WebRTC|DevTools|Watchdog|Font|Service ?Worker|PerfettoTrace)/;
const COMPOSITOR = /Compositor/;

function threads(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      out.set(tid, {name, ns});
    } catch {}
  }
  return out;
}

function processTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);  // utime + stime of all its threads, ended ones too
  } catch {
    return 0;
  }
}

// CPU of one program over the window: per thread of the main process (from schedstat, in ns), and
// of all its processes (utime + stime).
class Meter {
  constructor(rootPid) {
    this.root = rootPid;
    this.pids = descendants(rootPid);
    this.start = new Map();  // tid -> ns at the start (0 for threads born later)
    this.last = new Map();   // tid -> {name, ns} at its last sample
    for (const [tid, t] of threads(rootPid)) {
      this.start.set(tid, t.ns);
      this.last.set(tid, t);
    }
    this.ticks0 = new Map(this.pids.map((p) => [p, processTicks(p)]));
    this.t0 = process.hrtime.bigint();
  }
  sample() {
    for (const [tid, t] of threads(this.root)) {
      if (!this.start.has(tid)) this.start.set(tid, 0);
      this.last.set(tid, t);
    }
  }
  finish() {
    this.sample();
    const wallNs = Number(process.hrtime.bigint() - this.t0);
    const byName = new Map();
    let own = 0, chromium = 0, compositor = 0;
    for (const [tid, t] of this.last) {
      const ns = t.ns - this.start.get(tid);
      if (COMPOSITOR.test(t.name)) compositor += ns;
      if (CHROMIUM.test(t.name)) chromium += ns;
      else own += ns;
      byName.set(t.name, (byName.get(t.name) || 0) + ns);
    }
    // Processes that started during the window count from zero.
    const pids = new Set([...this.pids, ...descendants(this.root)]);
    let all = 0;
    for (const p of pids) all += (processTicks(p) - (this.ticks0.get(p) || 0)) * TICK_NS;
    const pct = (ns) => (100 * ns) / wallNs;
    return {own: pct(own), chromium: pct(chromium), compositor: pct(compositor), all: pct(all),
            processes: pids.size, wallNs,
            top: [...byName].filter(([, ns]) => ns > 0).sort((a, b) => b[1] - a[1]).slice(0, 8)
              .map(([n, ns]) => `${n} ${pct(ns).toFixed(3)}`)};
  }
}

const healthChecks = async (server) => (await server.control('requests')).filter((r) => r.path === '/api/health').length;

const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');
const desktop = await startDesktop();
const server = await startDevserver();
let client, bare, result;
try {
  // The client as users run it: no reduced motion (the test harness asks for it), software drawing
  // like the bare window.
  client = await Client.start({policy: server.policy, xvfb: desktop, env: {QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu'}});
  bare = await startBare(desktop, ['--hide-when-loaded']);  // hidden 3 s after its load
  const phone = await client.page((u) => u === 'https://tavo.varnel.lan/', 60000);
  await phone.waitFor(`document.readyState === 'complete'`);
  phone.close();
  await client.control('close main');
  (await pageOf(bare.port, (u) => u.startsWith('file:'), 'a janela de base')).close();
  await until(async () => (await targets(bare.port)).length > 0, 10000, 'a janela de base');
  await new Promise((r) => setTimeout(r, SETTLE_MS));

  const loadBefore = load();
  const checks0 = await healthChecks(server);
  const meters = {client: new Meter(client.proc.pid), bare: new Meter(bare.proc.pid)};
  const timer = setInterval(() => Object.values(meters).forEach((m) => m.sample()), SAMPLE_MS);
  await new Promise((r) => setTimeout(r, IDLE_S * 1000));
  clearInterval(timer);
  result = {client: meters.client.finish(), bare: meters.bare.finish(), loadBefore, loadAfter: load(),
            checks: (await healthChecks(server)) - checks0};
} finally {
  if (client) await client.stop();
  if (bare) await bare.stop();
  await server.stop();
  desktop.stop();
}

if (result.checks === 0) console.log('AVISO: nenhuma verificação de saúde chegou ao servidor na janela medida');
const f = (x) => x.toFixed(3);
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(1)}×` : '—');
const {client: c, bare: b} = result;
console.log(`parado ${IDLE_S} s, janela principal oculta, ${result.checks} verificações de saúde no servidor; ` +
            `carga ${result.loadBefore} antes, ${result.loadAfter} depois (${os.cpus().length} núcleos)`);
console.log(`threads próprias do processo principal (% de um núcleo): cliente ${f(c.own)}, janela de base ${f(b.own)}: ` +
            `${ratio(c.own, b.own)}`);
console.log(`threads do Chromium no processo principal: cliente ${f(c.chromium)}, janela de base ${f(b.chromium)}; ` +
            `compositor: cliente ${f(c.compositor)}, janela de base ${f(b.compositor)}`);
console.log(`todos os processos: cliente ${f(c.all)} em ${c.processes}, janela de base ${f(b.all)} em ${b.processes}: ` +
            `${ratio(c.all, b.all)}`);
console.log(`threads que mais gastaram, cliente: ${c.top.join(', ')}`);
console.log(`threads que mais gastaram, janela de base: ${b.top.join(', ')}`);
