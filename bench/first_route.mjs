// Cold starts of the client with the stand-in server answering, one after another on one desktop
// (Xvfb + openbox): for each start, the time from the client's launch to its first decided route
// (the tray icon's state leaving "sondando", as the shell records it for tests) and to the telephony
// page's navigation start. Each start has its own folder and keyring, the keyring started before the
// clock (on a desktop it is a service of the login session). Every start's logs are kept.
// Usage: node first_route.mjs [starts] [folder]   (or TAVO_BENCH_STARTS, TAVO_BENCH_LOGS; default 50
// starts, the logs in folder/NN, by default a new folder under the system's temporary one;
// TAVO_CLIENT, TAVO_DEVSERVER and TAVO_SOURCE_DIR as for toasts.mjs)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {Client, startDesktop, startDevserver, startKeyring, until} from '../tests/e2e/client/harness.mjs';

const STARTS = Number(process.argv[2] || process.env.TAVO_BENCH_STARTS || 50);
const OUT = process.argv[3] || process.env.TAVO_BENCH_LOGS ||
            fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-first-route-'));
const SLOW_MS = 1000;

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];
const DECIDED = new Set(['direto', 'tunel', 'nuvem', 'sem-acesso']);

// The decided state and when the shell wrote it (the file's modification time, in ms since 1970).
function trayDecision(client) {
  const file = path.join(path.dirname(client.logPath()), 'tray-icon.txt');
  try {
    const state = fs.readFileSync(file, 'utf8').trim();
    return DECIDED.has(state) ? {state, at: fs.statSync(file).mtimeMs} : null;
  } catch {
    return null;
  }
}

function keep(client, folder) {
  fs.mkdirSync(folder, {recursive: true});
  const logs = path.dirname(client.logPath());
  for (const [from, to] of [[path.join(client.dir, 'client.out'), 'client.out'],
                            [path.join(logs, 'app.log'), 'app.log'],
                            [path.join(logs, 'tray-icon.txt'), 'tray-icon.txt']]) {
    try {
      fs.copyFileSync(from, path.join(folder, to));
    } catch {}
  }
}

fs.mkdirSync(OUT, {recursive: true});
const desktop = await startDesktop();
const server = await startDevserver();
const rows = [];
try {
  for (let i = 0; i < STARTS; i++) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
    const k0 = Date.now();
    const keyring = await startKeyring(dir);
    const keyringMs = Date.now() - k0;
    const client = await Client.start({policy: server.policy, xvfb: desktop, dir, keyring});
    const row = {start: i + 1, keyringMs};
    try {
      const decided = await until(() => trayDecision(client), 60000, 'a primeira rota decidida');
      row.state = decided.state;
      row.decidedMs = Math.round(decided.at - client.startedAt);
      const phone = await client.page((u) => u === 'https://tavo.varnel.lan/', 60000);
      row.pageMs = Math.round((await until(() => phone.eval(`location.href === 'https://tavo.varnel.lan/' &&
        performance.timeOrigin`), 30000, 'a página de telefonia')) - client.startedAt);
      phone.close();
    } catch (e) {
      row.error = e.message;
    } finally {
      keep(client, path.join(OUT, String(i + 1).padStart(2, '0')));
      await client.stop();
    }
    rows.push(row);
    console.log(`partida ${row.start}: chaveiro ${keyringMs} ms; rota ${row.state ?? '-'} decidida em ` +
                `${row.decidedMs ?? '-'} ms; página de telefonia em ${row.pageMs ?? '-'} ms` +
                (row.error ? `; ERRO: ${row.error}` : ''));
  }
} finally {
  await server.stop();
  desktop.stop();
}

const summary = (name, key) => {
  const xs = rows.filter((r) => r[key] !== undefined).map((r) => r[key]);
  if (xs.length) console.log(`${name}: mediana ${pct(xs, 50)} ms, p95 ${pct(xs, 95)} ms, máximo ${Math.max(...xs)} ms ` +
                             `em ${xs.length} partidas`);
};
summary('rota decidida', 'decidedMs');
summary('página de telefonia', 'pageMs');
const slow = rows.filter((r) => r.error || r.decidedMs > SLOW_MS || r.pageMs > SLOW_MS);
console.log(`partidas lentas (> ${SLOW_MS} ms) ou com erro: ${slow.length ? slow.map((r) => r.start).join(', ') : 'nenhuma'}`);
console.log(`registros de cada partida em ${OUT}`);
