// Follows the demo client through DevTools: waits for "Conectado" on the status page and for the
// telephony page, saving a screenshot of each (light and dark). Usage: node demo-watch.mjs PORT DIR
import fs from 'node:fs';
import path from 'node:path';

import {Page, until} from '../tests/e2e/client/harness.mjs';

const [port, out] = process.argv.slice(2);
fs.mkdirSync(out, {recursive: true});
const targets = async () => (await fetch(`http://127.0.0.1:${port}/json`, {headers: {Connection: 'close'}})).json();
const pageAt = async (match, what) => {
  const t = await until(async () => (await targets()).find((x) => x.type === 'page' && match(x.url)), 60000, what);
  return Page.open(t.webSocketDebuggerUrl);
};
const save = async (page, name) => {
  const r = await page.send('Page.captureScreenshot', {format: 'png'});
  const file = path.join(out, name);
  fs.writeFileSync(file, Buffer.from(r.data, 'base64'));
  console.log('  captura: ' + file);
};

const status = await pageAt((u) => u.startsWith('qrc:/ui/index.html'), 'a página de status');
await save(status, '1-status-verificando.png');
try {
  // "Conectado" lasts only until the page opens the telephony system by itself.
  await until(() => status.eval(`location.href.startsWith('https://') ||
    document.getElementById('title')?.textContent === 'Conectado'`), 60000, '"Conectado"');
  if (await status.eval(`location.href.startsWith('qrc:')`)) await save(status, '2-status-conectado.png');
  console.log('  conectado: a página de status abriu o sistema de telefonia');
} catch (e) {
  console.log('  a página de status não chegou a "Conectado": ' +
              (await status.eval(`document.getElementById('title').textContent + ' — ' +
                                  document.getElementById('detail').textContent`).catch(() => e.message)));
  await save(status, '2-status.png');
}
status.close();
try {
  const phone = await pageAt((u) => u.startsWith('https://'), 'a página de telefonia');
  await until(() => phone.eval(`document.readyState === 'complete' && document.getElementById('events') !== null`),
              30000, 'a página de telefonia carregada');
  await new Promise((r) => setTimeout(r, 1500));
  await save(phone, '3-telefonia.png');
  if (process.argv.includes('--enrol')) {
    await phone.eval(`document.getElementById('enrol').click()`);
    await until(() => phone.eval(`/matrícula (concluída|falhou)/.test(document.getElementById('events').textContent)`),
                20000, 'a matrícula');
    await save(phone, '4-telefonia-matricula.png');
  }
  phone.close();
} catch (e) {
  console.log('  a página de telefonia não abriu: ' + e.message);
}
