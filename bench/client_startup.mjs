// Benchmark of the desktop client: cold start to the first conn-state on the status page, and the
// memory of all its processes (PSS: shared pages counted once) after 30 s idle.
// Usage: node client_startup.mjs [runs]   (TAVO_CLIENT names the program)

import {Client, startXvfb, until} from '../tests/e2e/client/harness.mjs';
import {descendants, pssKiB} from './processes.mjs';

const runs = Number(process.argv[2] || 3);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const xvfb = await startXvfb();
const startups = [];
const first = [];
try {
  for (let i = 0; i < runs; i++) {
    const t0 = Date.now();
    const client = await Client.start({xvfb});
    try {
      const page = await client.page(undefined, 60000);
      const rendered = await until(() => page.eval(`document.getElementById('meta').textContent !== '' &&
        performance.timeOrigin + performance.now()`), 60000, 'o primeiro estado na página');
      const event = await until(() => page.eval(`(() => { const m = performance.getEntriesByName(
        'tavo-first-conn-state')[0]; return m ? performance.timeOrigin + m.startTime : 0; })()`), 30000,
        'o primeiro conn-state').catch(() => null);
      if (event !== null) startups.push(Math.round(event - t0));
      first.push(Math.round(rendered - t0));
      if (i === runs - 1) {
        await new Promise((r) => setTimeout(r, 30000));
        const pids = descendants(client.proc.pid);
        const kib = pids.reduce((sum, p) => sum + pssKiB(p), 0);
        console.log(`memória após 30 s parado: ${(kib / 1024).toFixed(1)} MiB PSS em ${pids.length} processos`);
      }
      page.close();
    } finally {
      await client.stop();
    }
  }
} finally {
  xvfb.stop();
}
console.log(`partida a frio até o primeiro estado na página (get_state): mediana ${median(first)} ms  [${first.join(', ')}]`);
console.log(startups.length ? `partida a frio até o primeiro conn-state na página: mediana ${median(startups)} ms  [${startups.join(', ')}]`
                            : 'nenhum conn-state chegou à página (o supervisor não está neste build)');
