// The telephony page from the stand-in company server, opened by the client in its main window.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Client, startDevserver} from './harness.mjs';

test('open_system loads the company page, which may use the client and is trusted by the internal CA', async () => {
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy});
  try {
    const status = await client.page();
    await status.waitFor(`typeof window.tavo === 'object'`);
    await status.eval(`document.getElementById('open').click(); window.tavo.invoke('open_system')`);
    status.close();
    const phone = await client.page((url) => url === 'https://tavo.varnel.lan/', 20000);
    await phone.waitFor(`document.getElementById('alive') && document.getElementById('alive').textContent !== 'ainda não'`);
    assert.equal(await phone.eval(`document.getElementById('state').textContent`), 'sondando');
    assert.deepEqual(await phone.invoke('page_alive'), {ok: true, value: null});
    assert.deepEqual(await phone.invoke('set_autostart', {enabled: true}),
                     {ok: false, error: 'O início automático é definido pela política da TI.'});
    assert.equal(await phone.eval(`window.tavo.listen('conn-state', () => {}).then(() => 'ok')`), 'ok');
    const requests = await server.control('requests');
    assert.ok(requests.some((r) => r.path === '/' && r.host.startsWith('tavo.varnel.lan')), JSON.stringify(requests));
    await phone.screenshot('telephony-demo-page.png');
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
  }
});
