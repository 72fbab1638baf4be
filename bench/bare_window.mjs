// The client benchmarks' baseline, `bench_bare_window`, started beside the client, and the DevTools
// lookups both are driven by.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {freePort, Page, until} from '../tests/e2e/client/harness.mjs';

export async function targets(port) {
  return (await fetch(`http://127.0.0.1:${port}/json`, {headers: {Connection: 'close'}})).json();
}

export async function pageOf(port, match, what) {
  const t = await until(async () => (await targets(port)).find((x) => x.type === 'page' && match(x.url)), 60000, what);
  return Page.open(t.webSocketDebuggerUrl);
}

// The bare window on the client's display with the same Chromium switches as the benchmark's
// client; `args` go to the program after its page (e.g. --hide-when-loaded). `t0`: its launch.
export async function startBare(desktop, args = []) {
  // Qt WebEngine refuses port 0 for its DevTools server: a port just free, as the harness gives the client.
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-bench-bare-'));
  const env = {...process.env, DISPLAY: desktop.display, HOME: dir, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
               QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu', XDG_RUNTIME_DIR: dir};
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const t0 = Date.now();
  const proc = spawn(process.env.TAVO_BARE_WINDOW, [process.env.TAVO_BARE_PAGE, ...args], {env, stdio: 'ignore'});
  const exited = new Promise((r) => proc.on('exit', r));
  return {t0, proc, port, async stop() {
    proc.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, {recursive: true, force: true});
  }};
}
