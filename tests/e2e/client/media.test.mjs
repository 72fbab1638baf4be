// The microphone for the company's pages only, asked of a fake capture device.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {Client, COMPANY, startDevserver, tlsServer} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const ASK = `navigator.mediaDevices.getUserMedia({audio: true}).then(
  (s) => { const n = s.getAudioTracks().length; s.getTracks().forEach((t) => t.stop()); return 'concedido:' + n; },
  (e) => 'recusado:' + e.name)`;

test('the company page gets the microphone, a foreign page in the same window does not', needs443, async () => {
  const server = await startDevserver();
  const foreignServer = await tlsServer('localhost', (req, res) => res.end('<!DOCTYPE html><title>outra</title>'));
  const foreign = `https://localhost:${foreignServer.address().port}/`;
  // A capture device that exists without hardware; whether a page may use it is the client's choice.
  const client = await Client.start({policy: server.policy,
                                     env: {QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --force-prefers-reduced-motion --use-fake-device-for-media-stream'}});
  try {
    // The window may be on the telephony page already when the first look comes.
    const page = await client.page((url) => url.startsWith('qrc:/ui/index.html') || url === COMPANY);
    await page.navigate(COMPANY);
    await page.waitFor(`location.href === ${JSON.stringify(COMPANY)} && document.readyState === 'complete'`, 30000);
    assert.equal(await page.eval(ASK), 'concedido:1');

    await page.navigate(foreign);
    await page.waitFor(`location.href === ${JSON.stringify(foreign)} && document.readyState === 'complete'`);
    assert.equal(await page.eval(ASK), 'recusado:NotAllowedError');
    page.close();
  } finally {
    await client.stop();
    await server.stop();
    foreignServer.close();
  }
});
