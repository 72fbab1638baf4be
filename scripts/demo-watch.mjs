// Follows the demo client through DevTools: waits for "Conectado" on the status page and for the
// telephony page, saving a screenshot of each; with --toasts it also minimises the main window (as a
// user would) and has the telephony page ring and send a message. Usage: node demo-watch.mjs PORT DIR
import fs from 'node:fs';
import path from 'node:path';

import {Page, until, x11} from '../tests/e2e/client/harness.mjs';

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

// A message and then a call from the telephony page while the main window is minimised: the two
// toasts stack in the corner of the screen; a screenshot of each toast page.
async function showToasts(phone) {
  const main = x11(process.env.DISPLAY, 'xdotool', ['search', '--onlyvisible', '--name', '^Varnel Tavo$']).split('\n')[0];
  x11(process.env.DISPLAY, 'xdotool', ['windowminimize', '--sync', main]);
  await phone.eval(`window.demoToasts.delayMs = 0; document.getElementById('message').click();
    document.getElementById('ring').click(); true`);
  const toasts = await until(async () => {
    const list = (await targets()).filter((t) => t.type === 'page' && t.url === 'qrc:/ui/toast.html');
    return list.length === 2 && list;
  }, 30000, 'os dois avisos');
  for (const t of toasts) {
    const page = await Page.open(t.webSocketDebuggerUrl);
    const kind = await until(() => page.eval(`document.getElementById('toast').className.split(' ')[1]`), 15000,
                             'o aviso desenhado');
    await new Promise((r) => setTimeout(r, 800));
    await save(page, `5-aviso-${kind}.png`);
    page.close();
  }
  console.log('  avisos: uma mensagem e uma chamada no canto da tela');
}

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
  if (process.argv.includes('--toasts')) await showToasts(phone);
  phone.close();
} catch (e) {
  console.log('  a página de telefonia não abriu: ' + e.message);
}
