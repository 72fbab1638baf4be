// Call and message toasts under a real window manager (openbox on a private Xvfb): placement, focus,
// stacking, the actions relayed into the demo telephony page, and closing from the tray.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {test} from 'node:test';

import {Client, Page, sleep, startDesktop as desktop, startDevserver, until, x11} from './harness.mjs';

const needs443 = {skip: process.getuid() !== 0 && 'a porta 443 exige root'};
const WIDTH = 380;
const HEIGHT = 224;
const MARGIN = 12;
// The private Xvfb's screen is 1600 x 1000 and openbox reserves no panel: the corner position.
const CORNER = {x: 1600 - WIDTH - MARGIN, y: 1000 - HEIGHT - MARGIN};
const ABOVE = {x: CORNER.x, y: CORNER.y - HEIGHT - MARGIN};

// An ordinary window that has the keyboard focus, as a program the user is typing in.
async function focusedWindow(display) {
  const proc = spawn('xmessage', ['-name', 'foco', '-geometry', '300x100+40+40', 'digitando aqui'],
                     {env: {...process.env, DISPLAY: display}, stdio: 'ignore'});
  const id = await until(() => {
    try {
      return x11(display, 'xdotool', ['search', '--onlyvisible', '--classname', 'foco']).split('\n')[0];
    } catch {
      return '';
    }
  }, 10000, 'a janela com o foco');
  x11(display, 'xdotool', ['windowactivate', '--sync', id]);
  return {id, stop: () => proc.kill('SIGTERM')};
}

// The visible toast windows (the main window is hidden in the tray) with their positions.
function visibleToasts(display) {
  let ids = [];
  try {
    ids = x11(display, 'xdotool', ['search', '--onlyvisible', '--name', '^Varnel Tavo$']).split('\n').filter(Boolean);
  } catch {
    return [];
  }
  return ids.map((id) => {
    const geometry = x11(display, 'xdotool', ['getwindowgeometry', id]);
    const [, x, y] = geometry.match(/Position: (-?\d+),(-?\d+)/);
    const [, w, h] = geometry.match(/Geometry: (\d+)x(\d+)/);
    return {id, x: Number(x), y: Number(y), w: Number(w), h: Number(h)};
  }).sort((a, b) => b.y - a.y);
}

async function companyPage(client) {
  const page = await client.companyPage({ready: `typeof window.demoToasts === 'object'`});
  await page.eval(`window.demoToasts.delayMs = 0; true`);
  return page;
}

// The toast page showing a payload of this kind.
async function toastPage(client, kind) {
  const targets = (await client.targets()).filter((t) => t.type === 'page' && t.url === 'qrc:/ui/toast.html');
  for (const t of targets) {
    const page = await Page.open(t.webSocketDebuggerUrl);
    if (await page.eval(`document.getElementById('toast').classList.contains(${JSON.stringify(kind)})`)) return page;
    page.close();
  }
  return null;
}

const logged = (client, line) => until(() => client.log().includes('] ' + line + '\n'), 15000, line);

async function withClient(fn) {
  const screen = await desktop();
  const server = await startDevserver();
  const client = await Client.start({policy: server.policy, xvfb: screen});
  try {
    const phone = await companyPage(client);
    await client.control('close main');  // the user sends the main window to the tray
    await until(() => visibleToasts(screen.display).length === 0, 10000, 'a janela principal escondida');
    await fn({client, phone, display: screen.display});
    phone.close();
  } finally {
    await client.stop();
    await server.stop();
    screen.stop();
  }
}

test('toasts appear in the corner without taking the focus, the call below the message', needs443, async () => {
  await withClient(async ({client, phone, display}) => {
    const typing = await focusedWindow(display);
    try {
      const before = x11(display, 'xdotool', ['getwindowfocus']);
      assert.equal(before, typing.id);

      await phone.eval(`document.getElementById('message').click(); true`);
      await logged(client, 'aviso toast-msg: exibido id=1');
      let shown = await until(() => visibleToasts(display).length === 1 && visibleToasts(display), 10000, 'o aviso');
      assert.deepEqual([shown[0].x, shown[0].y, shown[0].w, shown[0].h], [CORNER.x, CORNER.y, WIDTH, HEIGHT]);
      assert.equal(x11(display, 'xdotool', ['getwindowfocus']), before, 'o foco ficou onde estava');
      const msgWindow = shown[0].id;
      const state = x11(display, 'xprop', ['-id', msgWindow, '_NET_WM_STATE', '_NET_WM_WINDOW_TYPE']);
      // Above the others; a utility window, which taskbars leave out by its type.
      assert.match(state, /_NET_WM_STATE_ABOVE/);
      assert.match(state, /_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_UTILITY\b/);

      await phone.eval(`document.getElementById('ring').click(); true`);
      await logged(client, 'aviso toast-call: exibido id=2');
      shown = await until(() => visibleToasts(display).length === 2 && visibleToasts(display), 10000, 'dois avisos');
      assert.deepEqual(shown.map((t) => [t.x, t.y]), [[CORNER.x, CORNER.y], [ABOVE.x, ABOVE.y]]);
      assert.equal(shown[1].id, msgWindow, 'a mensagem subiu para cima da chamada');
      assert.equal(x11(display, 'xdotool', ['getwindowfocus']), before, 'o foco ficou onde estava');

      // Screenshots: the call, and the message with an unsent draft.
      const call = await toastPage(client, 'call');
      await call.waitFor(`document.getElementById('body').textContent === 'Chamada recebida · 2001'`);
      await call.screenshot('toast-call.png');
      const msg = await toastPage(client, 'msg');
      await msg.eval(`(() => { const t = document.getElementById('t'); t.focus();
        t.value = 'Claro, ligo em 5 minutos'; t.dispatchEvent(new Event('input')); return true; })()`);
      assert.equal(await msg.eval(`document.getElementById('s').classList.contains('on')`), true);
      await msg.screenshot('toast-msg-draft.png');

      // The tray's "Fechar notificações": both close, the call first.
      await client.control('menu dismiss');
      await logged(client, 'aviso toast-msg: fechado (encerrado)');
      const lines = client.log().split('\n').filter((l) => l.includes('fechado (encerrado)'));
      assert.deepEqual(lines.map((l) => l.replace(/^\[\d+\] /, '')),
                       ['aviso toast-call: fechado (encerrado)', 'aviso toast-msg: fechado (encerrado)']);
      await until(() => visibleToasts(display).length === 0, 10000, 'os avisos fechados');
      call.close();
      msg.close();
    } finally {
      typing.stop();
    }
  });
});

test('answer and reply reach the telephony page; a silent page gives the 8-second text', needs443, async () => {
  await withClient(async ({client, phone, display}) => {
    await phone.eval(`document.getElementById('ring').click(); true`);
    await logged(client, 'aviso toast-call: exibido id=1');
    const call = await toastPage(client, 'call');
    await call.eval(`document.getElementById('a').click(); true`);
    await logged(client, 'aviso toast-call: fechado (ação executada)');
    await logged(client, 'aviso toast-call: ação=answer, sucesso=true');
    assert.match(await phone.eval(`document.getElementById('events').textContent`), /chamada atendida: Maria Souza/);
    assert.equal(await phone.eval(`document.getElementById('answer')`), null);

    await phone.eval(`document.getElementById('message').click(); true`);
    await logged(client, 'aviso toast-msg: exibido id=2');
    const msg = await toastPage(client, 'msg');
    await msg.eval(`(() => { const t = document.getElementById('t'); t.value = '  Já retorno  ';
      t.dispatchEvent(new Event('input')); document.getElementById('s').click(); return true; })()`);
    await logged(client, 'aviso toast-msg: ação=reply, sucesso=true');
    assert.equal(await phone.eval(`document.getElementById('replies').textContent`), 'joao.pereira <- Já retorno\n');
    await logged(client, 'aviso toast-msg: fechado (ação executada)');

    // A page that never confirms: the toast stays with the error, buttons enabled again.
    await phone.eval(`document.getElementById('silent').checked = true; document.getElementById('ring').click(); true`);
    await logged(client, 'aviso toast-call: exibido id=3');
    await until(async () => (await call.eval(`document.getElementById('name').textContent`)) === 'Maria Souza' &&
                (await call.eval(`document.getElementById('a').disabled`)) === false, 10000, 'o novo aviso');
    const started = Date.now();
    await call.eval(`document.getElementById('a').click(); true`);
    await call.waitFor(`document.getElementById('error').textContent ===
      'O sistema não confirmou a ação. Abra a janela principal e tente novamente.'`, 20000);
    const waited = Date.now() - started;
    assert.ok(waited >= 7500, `esperou ${waited} ms`);
    assert.equal(await call.eval(`document.getElementById('a').disabled`), false);
    assert.equal(visibleToasts(display).length, 1, 'o aviso continua aberto');
    await logged(client, 'aviso toast-call: ação=answer, sucesso=false');

    // A close request from the window manager (Alt+F4) ends the toast.
    x11(display, 'wmctrl', ['-i', '-c', visibleToasts(display)[0].id]);
    await logged(client, 'aviso toast-call: fechado (encerrado)');
    await until(() => visibleToasts(display).length === 0, 10000, 'o aviso fechado');
    call.close();
    msg.close();
  });
});

test('the message toast keeps drafts per conversation, focus and selection; Enter and Escape', needs443, async () => {
  await withClient(async ({client, phone}) => {
    const notify = (peer, name) => phone.eval(`window.tavo.invoke('notify', {title: 'Grupo', body: 'oi',
      peer: ${JSON.stringify(peer)}, name: ${JSON.stringify(name)}}).then(() => true)`);
    await notify('ana', 'Ana Maria da Silva');
    await logged(client, 'aviso toast-msg: exibido id=1');
    const msg = await toastPage(client, 'msg');
    assert.equal(await msg.eval(`document.getElementById('avatar').textContent`), 'AM');
    const typeInto = (text) => msg.eval(`(() => { const t = document.getElementById('t'); t.focus();
      t.value = ${JSON.stringify(text)}; t.dispatchEvent(new Event('input')); return true; })()`);

    // Enter in a blank field sends nothing; the send button stays grey.
    await typeInto('   ');
    await msg.send('Input.dispatchKeyEvent', {type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13});
    assert.equal(await msg.eval(`document.getElementById('s').classList.contains('on')`), false);

    // A draft for Ana survives a message from Bruno and comes back with Ana's next message. Bruno's
    // waits until the user has left the field.
    await typeInto('rascunho para a Ana');
    await notify('bruno', '+55 31 9999');
    await logged(client, 'aviso toast-msg: aguardando a resposta em digitação (1 em espera)');
    await msg.eval(`document.getElementById('t').blur(); true`);
    await msg.waitFor(`document.getElementById('name').textContent === '+55 31 9999'`);
    assert.equal(await msg.eval(`document.getElementById('avatar').textContent`), '53');
    assert.equal(await msg.eval(`document.getElementById('t').value`), '');
    await notify('ana', 'Ana Maria da Silva');
    await msg.waitFor(`document.getElementById('name').textContent === 'Ana Maria da Silva'`);
    assert.equal(await msg.eval(`document.getElementById('t').value`), 'rascunho para a Ana');

    // Typing while a new message of the same conversation arrives keeps the focus and the cursor.
    await msg.eval(`(() => { const t = document.getElementById('t'); t.focus(); t.setSelectionRange(3, 8);
      return true; })()`);
    await notify('ana', 'Ana Maria da Silva');
    await logged(client, 'aviso toast-msg: exibido id=4');
    assert.deepEqual(await msg.eval(`(() => { const t = document.getElementById('t');
      return [document.activeElement === t, t.selectionStart, t.selectionEnd, t.value]; })()`),
                     [true, 3, 8, 'rascunho para a Ana']);
    assert.doesNotMatch(client.log(), /ação=reply/);

    // Escape closes the toast even from the reply field.
    await msg.send('Input.dispatchKeyEvent', {type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27});
    await logged(client, 'aviso toast-msg: fechado (usuário)');

    // A notice has no controls.
    await phone.eval(`window.tavo.invoke('notify', {title: 'Caixa postal', body: '2 recados'}).then(() => true)`);
    await logged(client, 'aviso toast-msg: exibido id=5');
    await msg.waitFor(`document.getElementById('toast').className === 'toast info'`);
    assert.equal(await msg.eval(`document.getElementById('foot').children.length`), 0);
    msg.close();

    // With the main window in front and focused, the page's own screen shows the message: no toast.
    await client.control('show');
    // Not the window manager's active window: it changes before the client has read its focus event
    // (and toasts carry the same title). The page gets the focus only once the client has marked its
    // window active.
    await phone.waitFor('document.hasFocus()');
    assert.equal(await phone.eval(`window.tavo.invoke('notify', {title: 'Grupo', body: 'oi', peer: 'ana'})`), null);
    await new Promise((r) => setTimeout(r, 1000));
    assert.doesNotMatch(client.log(), /preparando id=6/);
  });
});

// Where to click, on the screen, to put the pointer in the middle of an element of a toast page.
async function screenPoint(page, display, id) {
  const [window] = visibleToasts(display);
  const [x, y] = await page.eval(`(() => { const r = document.getElementById(${JSON.stringify(id)})
    .getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()`);
  return [String(window.x + x), String(window.y + y)];
}

test('messages that arrive while a reply is typed wait their turn: no key lost, all five shown', needs443, async () => {
  await withClient(async ({client, phone, display}) => {
    const people = [['ana', 'Ana Lima'], ['bruno', 'Bruno Reis'], ['carla', 'Carla Dias'], ['davi', 'Davi Melo'],
                    ['eva', 'Eva Nunes']];
    const notify = ([peer, name]) => phone.eval(`window.tavo.invoke('notify', {title: 'Chat', body: 'Oi, tudo bem?',
      peer: ${JSON.stringify(peer)}, name: ${JSON.stringify(name)}}).then(() => true)`);
    const shows = (page, name, more) => page.waitFor(`document.getElementById('name').textContent === ${
      JSON.stringify(name)} && document.getElementById('more').textContent === ${JSON.stringify(more)}`, 15000);
    await notify(people[0]);
    await logged(client, 'aviso toast-msg: exibido id=1');
    const msg = await toastPage(client, 'msg');
    await until(() => visibleToasts(display).length === 1, 10000, 'o aviso');

    // The user clicks into the reply field and types while four more messages come in.
    x11(display, 'xdotool', ['mousemove', ...(await screenPoint(msg, display, 't')), 'click', '1']);
    await msg.waitFor(`document.hasFocus() && document.activeElement === document.getElementById('t')`);
    const typed = 'Oi Ana, estou vendo isso agora e ja te respondo com calma';
    const typing = spawn('xdotool', ['type', '--delay', '40', typed], {env: {...process.env, DISPLAY: display},
                                                                        stdio: 'ignore'});
    const finished = new Promise((resolve) => typing.on('exit', resolve));
    await msg.waitFor(`document.getElementById('t').value.length > 3`);
    for (const person of people.slice(1)) {
      await notify(person);
      await sleep(300);
    }
    assert.equal(await finished, 0);
    await msg.waitFor(`document.getElementById('t').value === ${JSON.stringify(typed)}`, 10000);
    await shows(msg, 'Ana Lima', '+4');
    assert.equal(await msg.eval(`document.activeElement === document.getElementById('t')`), true);
    await msg.screenshot('toast-msg-waiting.png');

    // Enter sends: Bruno's message takes the window, the field keeps the keyboard.
    x11(display, 'xdotool', ['key', 'Return']);
    await logged(client, 'aviso toast-msg: ação=reply, sucesso=true');
    await shows(msg, 'Bruno Reis', '+3');
    await msg.waitFor(`document.activeElement === document.getElementById('t') && document.getElementById('t').value === ''`);
    x11(display, 'xdotool', ['type', '--delay', '20', 'Certo Bruno']);
    await msg.waitFor(`document.getElementById('t').value === 'Certo Bruno'`);
    x11(display, 'xdotool', ['key', 'Return']);
    await shows(msg, 'Carla Dias', '+2');
    // Escape closes Carla's; Davi's comes.
    await msg.waitFor(`document.activeElement === document.getElementById('t')`);
    x11(display, 'xdotool', ['key', 'Escape']);
    await logged(client, 'aviso toast-msg: fechado (usuário)');
    await shows(msg, 'Davi Melo', '+1');
    // The user goes back to another program: Eva's comes.
    const elsewhere = await focusedWindow(display);
    try {
      await shows(msg, 'Eva Nunes', '');
      assert.equal(await msg.eval(`document.getElementById('more').hidden`), true);
    } finally {
      elsewhere.stop();
    }
    assert.equal(await phone.eval(`document.getElementById('replies').textContent`),
                 `ana <- ${typed}\nbruno <- Certo Bruno\n`);
    assert.equal(visibleToasts(display).length, 1);
    assert.doesNotMatch(client.log(), /descartados/);
    msg.close();
  });
});

// The page's accessibility tree as a screen reader gets it, through DevTools.
async function accessibility(page) {
  const {nodes} = await page.send('Accessibility.getFullAXTree');
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const property = (node, name) => node.properties?.find((p) => p.name === name)?.value.value;
  // The text of a node's subtree, as read out.
  const text = (node) => [node.role?.value === 'StaticText' ? node.name?.value : '',
                          ...(node.childIds || []).map((id) => (byId.has(id) ? text(byId.get(id)) : ''))].join(' ')
    .replace(/\s+/g, ' ').trim();
  const find = (role) => nodes.filter((n) => !n.ignored && n.role?.value === role);
  return {find, property, text};
}

test('screen readers: the call toast is an alert with caller and number, the toasts have named controls', needs443, async () => {
  await withClient(async ({client, phone}) => {
    await phone.eval(`document.getElementById('ring').click(); true`);
    await logged(client, 'aviso toast-call: exibido id=1');
    const call = await toastPage(client, 'call');
    await call.waitFor(`document.getElementById('body').textContent === 'Chamada recebida · 2001'`);
    let ax = await accessibility(call);
    const [alert] = ax.find('alertdialog');
    assert.ok(alert, 'um alertdialog no aviso de chamada');
    assert.equal(alert.name?.value, 'Maria Souza');
    assert.equal(alert.description?.value, 'Chamada recebida · 2001');
    assert.deepEqual(ax.find('button').map((b) => [b.name?.value, ax.property(b, 'focusable')]),
                     [['Fechar', true], ['Abrir o sistema de telefonia', true], ['Atender', true], ['Recusar', true]]);

    await phone.eval(`window.tavo.invoke('notify', {title: 'Chat', body: 'Pode falar?', peer: 'ana',
      name: 'Ana Lima'}).then(() => true)`);
    await logged(client, 'aviso toast-msg: exibido id=2');
    const msg = await toastPage(client, 'msg');
    ax = await accessibility(msg);
    const [dialog] = ax.find('dialog');
    assert.equal(dialog?.name?.value, 'Ana Lima');
    const [field] = ax.find('textbox');
    assert.equal(field?.name?.value, 'Resposta para Ana Lima');
    assert.equal(field.name.sources.find((s) => s.value?.value === 'Resposta para Ana Lima')?.type, 'relatedElement');
    const open = ax.find('button').find((b) => b.name?.value === 'Abrir a conversa com Ana Lima');
    assert.ok(open && ax.property(open, 'focusable'), 'a área da conversa é um botão focável');
    // The open row answers the keyboard: Enter on it opens the conversation.
    await msg.eval(`document.getElementById('open').focus(); true`);
    await msg.send('Input.dispatchKeyEvent', {type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13});
    await logged(client, 'aviso toast-msg: ação=open, sucesso=true');
    assert.equal(await phone.eval(`document.getElementById('chat').textContent`), 'ana');
    call.close();
    msg.close();
  });
});

test('screen readers: the status page\'s state title and detail are a polite live region', async () => {
  const client = await Client.start();  // the safe policy's server never answers: the status page stays
  try {
    const page = await client.page();
    await page.waitFor(`document.getElementById('title').textContent !== ''`);
    const ax = await accessibility(page);
    const title = await page.eval(`document.getElementById('title').textContent`);
    const region = ax.find('status').find((n) => ax.property(n, 'live') === 'polite');
    assert.ok(region, 'uma região viva educada');
    assert.equal(ax.property(region, 'atomic'), true);
    assert.ok(ax.text(region).includes(title), `${ax.text(region)} contém ${title}`);
    page.close();
  } finally {
    await client.stop();
  }
});

test('"Ir para o aviso" and a start with --aviso give the newest toast the keyboard: Enter answers', needs443, async () => {
  await withClient(async ({client, phone, display}) => {
    const typing = await focusedWindow(display);
    try {
      await phone.eval(`window.tavo.invoke('notify', {title: 'Chat', body: 'oi', peer: 'ana', name: 'Ana Lima'})
        .then(() => true)`);
      await logged(client, 'aviso toast-msg: exibido id=1');
      await phone.eval(`document.getElementById('ring').click(); true`);
      await logged(client, 'aviso toast-call: exibido id=2');
      const [callWindow] = await until(() => visibleToasts(display).length === 2 && visibleToasts(display), 10000,
                                       'dois avisos');
      assert.equal(x11(display, 'xdotool', ['getwindowfocus']), typing.id, 'os avisos apareceram sem o teclado');

      // The tray item: the call, the newest, gets the keyboard on "Atender".
      await client.control('menu toast');
      const call = await toastPage(client, 'call');
      await call.waitFor(`document.hasFocus() && document.activeElement === document.getElementById('a')`);
      assert.equal(x11(display, 'xdotool', ['getwindowfocus']), callWindow.id);
      x11(display, 'xdotool', ['key', 'Return']);
      await logged(client, 'aviso toast-call: ação=answer, sucesso=true');
      assert.match(await phone.eval(`document.getElementById('events').textContent`), /chamada atendida: Maria Souza/);

      // A desktop shortcut starts the program with --aviso: the message's reply field gets the keyboard.
      x11(display, 'xdotool', ['windowactivate', '--sync', typing.id]);
      assert.deepEqual(await client.startAgain(['--aviso']), {code: 0, signal: null});
      const msg = await toastPage(client, 'msg');
      await msg.waitFor(`document.hasFocus() && document.activeElement === document.getElementById('t')`);
      x11(display, 'xdotool', ['type', '--delay', '20', 'Ja vou']);
      await msg.waitFor(`document.getElementById('t').value === 'Ja vou'`);
      x11(display, 'xdotool', ['key', 'Return']);
      await logged(client, 'aviso toast-msg: ação=reply, sucesso=true');
      assert.equal(await phone.eval(`document.getElementById('replies').textContent`), 'ana <- Ja vou\n');
      call.close();
      msg.close();

      // Nothing on screen: the item does nothing.
      await client.control('menu toast');
      assert.equal(visibleToasts(display).length, 0);
    } finally {
      typing.stop();
    }
  });
});
