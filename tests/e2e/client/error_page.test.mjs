// A load of the main window that fails shows the client's own page, in Portuguese, with a retry of
// the same address and the way to the status page.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Client, COMPANY, until} from './harness.mjs';

const errorPageFor = (url) => (t) => t.startsWith('qrc:/ui/error.html?') &&
  new URL(t.replace('qrc:', 'https://x')).searchParams.get('u') === url;

test('a failed load of the company page shows the error page, which retries and leads to the status page',
     async () => {
  // The server's name points at a loopback address where nothing listens: every load is refused.
  const client = await Client.start({policy: {server_ip: '127.0.0.254'}});
  try {
    const status = await client.page();
    await status.waitFor(`typeof window.tavo === 'object'`);
    const failed = () => (client.log().match(/\] a página não carregou \(https:\/\/tavo\.varnel\.lan\): /g) || []).length;
    await status.invokeLeaving('open_system');
    const page = await client.page(errorPageFor(COMPANY), 30000);
    await page.waitFor(`document.readyState === 'complete' && document.getElementById('detail').textContent !== ''`);
    const shown = await page.eval(`({
      title: document.getElementById('title').textContent,
      detail: document.getElementById('detail').textContent,
      address: document.getElementById('address').textContent,
      buttons: [...document.querySelectorAll('button')].map((b) => b.textContent),
      text: document.body.innerText,
    })`);
    assert.equal(shown.title, 'Não foi possível abrir a página');
    assert.equal(shown.detail, 'O servidor recusou a conexão. Ele pode estar fora do ar.');
    assert.equal(shown.address, `Endereço: ${COMPANY}`);
    assert.deepEqual(shown.buttons, ['Tentar de novo', 'Ver o status da conexão']);
    assert.doesNotMatch(shown.text, /ERR_|This site|can.t be reached|refused to connect/);
    // The shared stylesheet comes from the client's resources, with no server answering; the page's
    // own rules follow it.
    assert.deepEqual(await page.eval(`({card: getComputedStyle(document.querySelector('.card')).borderRadius,
                                        heading: getComputedStyle(document.getElementById('title')).marginBottom})`),
                     {card: '16px', heading: '10px'});
    await page.screenshot('error-page.png');
    assert.equal(failed(), 1);

    // "Tentar de novo" loads the same address again; it fails again and the page comes back.
    await page.eval(`document.getElementById('retry').click(); true`).catch(() => {});
    page.close();
    await until(() => failed() === 2, 20000, 'a nova tentativa');
    const again = await client.page(errorPageFor(COMPANY), 20000);
    await again.waitFor(`document.readyState === 'complete' && document.getElementById('detail').textContent !== ''`);

    // The status page is one click away.
    await again.eval(`document.getElementById('status').click(); true`).catch(() => {});
    again.close();
    const back = await client.page((url) => url === 'qrc:/ui/index.html', 20000);
    await back.waitFor(`typeof window.tavo === 'object' && document.title === 'Varnel Tavo'`);
    back.close();
    status.close();
  } finally {
    await client.stop();
  }
});
