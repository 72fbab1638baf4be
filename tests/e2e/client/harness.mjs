// Starts the real client under a private X server and drives its pages through Chromium's DevTools.
import {execFileSync, spawn} from 'node:child_process';
import https from 'node:https';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The WebSocket client is Debian's node-ws. Debian's own node finds its modules in /usr/share/nodejs
// through require() only (import ignores global folders and NODE_PATH); another build of node (the
// nodesource one) looks there only when given the full path.
const WebSocket = (() => {
  const require = createRequire(import.meta.url);
  for (const name of ['ws', '/usr/share/nodejs/ws']) {
    try {
      return require(name);
    } catch (e) {
      if (e.code !== 'MODULE_NOT_FOUND') throw e;
    }
  }
  throw new Error('falta o cliente WebSocket do node: instale o pacote node-ws (scripts/install-deps.sh)');
})();

export const CLIENT = process.env.TAVO_CLIENT;
export const ARTIFACTS = process.env.TAVO_E2E_ARTIFACTS || path.join(os.tmpdir(), 'tavo-e2e-artifacts');

// The telephony page's address on the stand-in server.
export const COMPANY = 'https://tavo.varnel.lan/';
export const SAFE_POLICY = {server_ip: '127.0.0.254', cloud_url: 'https://127.0.0.254/tavo'};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback TCP port free just now (for programs that cannot be given port 0).
export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Waits until `fn` returns a truthy value; fails with `what` after `ms`.
export async function until(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`tempo esgotado esperando ${what} (último: ${last})`);
}

// A private X server; -displayfd picks a free display without races between parallel runs. -noreset:
// by default the server resets whenever its last client leaves, and a client that connects during the
// reset fails (openbox did in about one start in fifty, right after a wmctrl probe had come and gone).
export async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const stop = () => proc.kill('SIGTERM');
  try {
    const display = await new Promise((resolve, reject) => {
      let text = '';
      proc.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) {
          proc.stdio[3].destroy();
          resolve(':' + text.trim());
        }
      });
      proc.on('exit', (code) => reject(new Error('Xvfb terminou: ' + code)));
      setTimeout(() => reject(new Error('Xvfb não informou o display')), 10000).unref();
    });
    return {display, stop};
  } catch (e) {
    stop();  // a live child would keep the test file running to its time limit
    throw e;
  }
}

// A Secret Service of its own (private D-Bus session and gnome-keyring, scripts/with-keyring.sh):
// no client ever sees another test's, or the surrounding run's, device secrets. stop() ends the
// whole session (its own process group).
export async function startKeyring(dir) {
  const ready = path.join(dir, 'keyring-bus');
  const env = {...process.env};
  delete env.TAVO_IN_KEYRING;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const publish = 'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$0.part" && mv "$0.part" "$0" && exec sleep 3600';
  const proc = spawn(path.join(process.env.TAVO_SOURCE_DIR, 'scripts', 'with-keyring.sh'),
                     ['--own', 'sh', '-c', publish, ready], {env, detached: true, stdio: 'ignore'});
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const stop = async () => {
    try {
      process.kill(-proc.pid, 'SIGTERM');
    } catch {}
    await exited;
  };
  try {
    // with-keyring.sh gives a keyring 20 s to come up and starts at most three sessions.
    const address = await until(() => proc.exitCode === null && fs.existsSync(ready) && fs.readFileSync(ready, 'utf8'),
                                65000, 'o chaveiro do teste');
    return {address, stop};
  } catch (e) {
    await stop();
    throw e;
  }
}

// What a DevTools call fails with once its session is gone (the page's client ended, the target closed).
export class DevToolsClosed extends Error {
  constructor() {
    super('a sessão do DevTools terminou');
  }
}

// Chromium's texts for a call whose document was replaced or closed before it could answer: the
// first when the navigation moved the page to another renderer, the second within the same one.
const DOCUMENT_GONE = new Set(['Inspected target navigated or closed', 'Execution context was destroyed.']);

// A DevTools call that Chromium answered with an error.
export class DevToolsError extends Error {
  constructor(error) {
    super(JSON.stringify(error));
    this.code = error.code;
    this.text = error.message;
  }
  get documentGone() {
    return this.code === -32000 && DOCUMENT_GONE.has(this.text);
  }
}

// One DevTools session on a page target.
export class Page {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.waiting = new Map();
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      const w = this.waiting.get(msg.id);
      if (w) {
        this.waiting.delete(msg.id);
        msg.error ? w.reject(new DevToolsError(msg.error)) : w.resolve(msg.result);
      }
    };
    // A call whose reply never comes (the client ended first) would otherwise wait forever.
    ws.onclose = () => {
      for (const w of this.waiting.values()) w.reject(new DevToolsClosed());
      this.waiting.clear();
    };
  }
  static async open(url) {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('DevTools recusou a conexão'));
    });
    return new Page(ws);
  }
  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.ws.readyState === WebSocket.CLOSED) return reject(new DevToolsClosed());
      this.waiting.set(id, {resolve, reject});
      this.ws.send(JSON.stringify({id, method, params}));
    });
  }
  // Evaluates in the page (promises awaited) and returns the value.
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', {expression, returnByValue: true, awaitPromise: true});
    if (r.exceptionDetails) throw new Error('exceção na página: ' + JSON.stringify(r.exceptionDetails));
    return r.result.value;
  }
  // invoke() from the page: {ok, value} or {ok: false, error}.
  invoke(command, args) {
    const a = args === undefined ? '' : ', ' + JSON.stringify(args);
    return this.eval(`window.tavo.invoke(${JSON.stringify(command)}${a}).then(v => ({ok: true, value: v}),` +
      ` e => ({ok: false, error: e}))`);
  }
  // invoke() of a command that navigates this page away. Its answer goes to the document that asked
  // or nowhere, and the new document may replace that one before the answer is delivered: then the
  // evaluation waiting for it fails, and this resolves {left: true}.
  async invokeLeaving(command, args) {
    try {
      return await this.invoke(command, args);
    } catch (e) {
      if (e instanceof DevToolsError && e.documentGone) return {left: true};
      throw e;
    }
  }
  // Room for a machine shared with other builds: a first page load can take most of it.
  waitFor(expression, ms = 30000) {
    return until(() => this.eval(expression), ms, expression);
  }
  async navigate(url) {
    await this.send('Page.navigate', {url});
  }
  async colorScheme(value) {
    await this.send('Emulation.setEmulatedMedia', {features: [{name: 'prefers-color-scheme', value}]});
  }
  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, {recursive: true});
    const file = path.join(ARTIFACTS, name);
    const r = await this.send('Page.captureScreenshot', {format: 'png'});
    fs.writeFileSync(file, Buffer.from(r.data, 'base64'));
    return file;
  }
  close() {
    this.ws.close();
  }
}

// The client with a folder of its own: policy, settings, logs, profile, instance socket, keyring.
export class Client {
  // `prefix`: a command the client is started through (it must end by exec'ing the client).
  // `keyring`: one from startKeyring, already running (a benchmark starts it before its clock, as a
  // desktop's login session does); the client's stop() ends it.
  static async start({args = [], policy = null, env = {}, dir = null, xvfb = null, prefix = [],
                      keyring = null} = {}) {
    const c = new Client();
    c.prefix = prefix;
    c.dir = dir || fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-e2e-'));
    c.ownsXvfb = !xvfb;
    c.xvfb = xvfb || (await startXvfb());
    try {
      c.keyring = keyring || (await startKeyring(c.dir));
    } catch (e) {
      if (c.ownsXvfb) c.xvfb.stop();
      throw e;
    }
    c.port = await freePort();
    const data = path.join(c.dir, 'programdata');
    fs.mkdirSync(path.join(data, 'Varnel', 'Tavo'), {recursive: true});
    // Tests never reach the company's real addresses: the server and the cloud always point at
    // loopback unless the test names its own (loopback) values.
    fs.writeFileSync(path.join(data, 'Varnel', 'Tavo', 'policy.json'), JSON.stringify({...SAFE_POLICY, ...policy}));
    c.runtimeDir = path.join(c.dir, 'run');
    fs.mkdirSync(c.runtimeDir, {recursive: true, mode: 0o700});
    c.env = {
      ...process.env,
      DISPLAY: c.xvfb.display,
      HOME: c.dir,
      ProgramData: data,
      APPDATA: path.join(c.dir, 'roaming'),
      LOCALAPPDATA: path.join(c.dir, 'local'),
      XDG_CONFIG_HOME: path.join(c.dir, 'config'),
      XDG_RUNTIME_DIR: c.runtimeDir,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${c.port}`,
      // Software rendering: an endless animation (the status page's dot while it cannot read the
      // state) repaints every frame, which under the sanitizer takes the whole UI thread.
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --force-prefers-reduced-motion',
      TAVO_CONTROL_FOR_TEST: '1',
      DBUS_SESSION_BUS_ADDRESS: c.keyring.address,
      // No helper unless a test starts one there.
      TAVO_HELPER_ENDPOINT_FOR_TEST: path.join(c.dir, 'helper-run', 'helper.sock'),
      // An update installer must not install on the test machine: its elevation step is stood in
      // for, and records what it would have run as root.
      TAVO_UPDATE_ELEVATION_FOR_TEST: path.join(process.env.TAVO_SOURCE_DIR, 'tests', 'support',
                                                'elevation-standin.sh'),
      TAVO_ELEVATION_RECORD: path.join(c.dir, 'elevation.txt'),
      ...env,
    };
    if (process.getuid && process.getuid() === 0) c.env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    c.startedAt = Date.now();
    c.proc = c.spawn(args);
    c.exited = new Promise((resolve) => c.proc.on('exit', (code, signal) => resolve({code, signal})));
    return c;
  }

  spawn(args) {
    const out = fs.openSync(path.join(this.dir, 'client.out'), 'a');
    const [program, ...rest] = [...this.prefix, CLIENT, ...args];
    return spawn(program, rest, {env: this.env, stdio: ['ignore', out, out]});
  }

  // Another start of the program with the same user folders; resolves with its exit.
  startAgain(args = []) {
    const p = this.spawn(args);
    return new Promise((resolve) => p.on('exit', (code, signal) => resolve({code, signal})));
  }

  logPath() {
    return path.join(this.dir, 'local', 'Varnel', 'Tavo', 'logs', 'app.log');
  }
  log() {
    try {
      return fs.readFileSync(this.logPath(), 'utf8');
    } catch {
      return '';
    }
  }

  async targets() {
    return (await fetch(`http://127.0.0.1:${this.port}/json`, {headers: {Connection: 'close'}})).json();
  }

  // Whether a client answers on this DevTools port: false once it has ended.
  async answers() {
    try {
      await this.targets();
      return true;
    } catch {
      return false;
    }
  }

  // A DevTools session on the first page target whose address satisfies `match`.
  async page(match = (url) => url.startsWith('qrc:/ui/index.html'), ms = 30000) {
    const target = await until(async () => (await this.targets()).find((t) => t.type === 'page' && match(t.url)),
                               ms, 'a página do cliente');
    return Page.open(target.webSocketDebuggerUrl);
  }

  // The telephony page, loaded and bridged (with `ready`, a further condition of the page, also met).
  async companyPage({ready = 'true', ms = 40000} = {}) {
    const page = await this.page((url) => url === COMPANY, ms);
    await page.waitFor(`location.href === ${JSON.stringify(COMPANY)} && document.readyState === 'complete' &&
      typeof window.tavo === 'object' && (${ready})`, 20000);
    return page;
  }

  // Test seam of the instance socket: "menu quit", "close main", "window LABEL URL".
  async control(message) {
    const sock = await until(() => fs.readdirSync(this.runtimeDir).find((f) => f.endsWith('.sock')), 10000,
                             'o soquete da instância');
    await new Promise((resolve, reject) => {
      const s = net.createConnection(path.join(this.runtimeDir, sock), () => s.end(message + '\n'));
      s.on('close', resolve);
      s.on('error', reject);
    });
  }

  async waitExit(ms = 20000) {
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve({timeout: true}), ms);
    });
    const r = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    return r;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      try {
        await this.control('menu quit');
      } catch {}
      const r = await this.waitExit(15000);
      if (r.timeout) this.proc.kill('SIGKILL');
      await this.exited;
    }
    if (this.ownsXvfb) this.xvfb.stop();
    await this.keyring.stop();
    // The client's folders go unless asked to stay for a look (TAVO_E2E_KEEP=1).
    if (!process.env.TAVO_E2E_KEEP) fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

// An HTTPS server on 127.0.0.1 whose certificate for `host` comes from the development CA.
export async function tlsServer(host, handler) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-tls-'));
  const f = (n) => path.join(dir, n);
  fs.writeFileSync(f('ext'), `subjectAltName=DNS:${host},IP:127.0.0.1\nextendedKeyUsage=serverAuth\n`);
  execFileSync('openssl', ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('key'), '-out', f('csr'),
                           '-subj', `/CN=${host}`], {stdio: 'ignore'});
  execFileSync('openssl', ['x509', '-req', '-in', f('csr'), '-CA', process.env.TAVO_DEV_CA_CERT, '-CAkey',
                           process.env.TAVO_DEV_CA_KEY, '-CAcreateserial', '-CAserial', f('srl'), '-days', '2',
                           '-out', f('crt'), '-extfile', f('ext')], {stdio: 'ignore'});
  const server = https.createServer({key: fs.readFileSync(f('key')), cert: fs.readFileSync(f('crt'))}, handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  fs.rmSync(dir, {recursive: true, force: true});
  return server;
}

// The stand-in company server on port 443 of a loopback address of its own (the client reaches the
// server by name on 443). An address that another run holds already makes the server exit at once:
// another one is drawn. Resolves once it listens; stop() ends it.
export async function startDevserver(extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavo-devserver-'));
  const ready = path.join(dir, 'ready');
  const out = fs.openSync(path.join(dir, 'out'), 'a');
  let address, proc, exited, info;
  for (let attempt = 0; !info; ++attempt) {
    address = `127.77.${1 + Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
    proc = spawn(process.env.TAVO_DEVSERVER, ['--listen', address, '--port', '443', '--control-port', '0',
                                              '--ready-file', ready, ...extra], {stdio: ['ignore', out, out]});
    exited = new Promise((resolve) => proc.on('exit', resolve));
    const child = proc;
    info = await until(() => {
      if (child.exitCode !== null) return 'exited';
      return fs.existsSync(ready) && JSON.parse(fs.readFileSync(ready, 'utf8'));
    }, 10000, 'o servidor de demonstração');
    if (info === 'exited') {
      info = null;
      if (attempt === 5) throw new Error('o servidor de demonstração não conseguiu ouvir em nenhum endereço');
    }
  }
  const control = async (what, body) => {
    const r = await fetch(`http://${address}:${info.control_port}/_control/${what}`, {
      method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body),
      headers: {Connection: 'close'}});
    return r.json();
  };
  return {
    address, control,
    policy: {server_ip: address, cloud_url: `https://127.0.0.254/tavo`},
    async stop() {
      proc.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

// A listener on port 443 of a loopback address of its own that takes connections and never answers:
// a navigation to it stays pending, so the document that started it stays too, until release() ends
// the connections and stops listening (the load then fails), or Chromium gives up on the handshake
// after 30 s. Binding 443 needs root.
export async function startSilentServer() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  for (let attempt = 0; ; ++attempt) {
    const address = `127.78.${1 + Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(443, address, () => {
          server.off('error', reject);
          resolve();
        });
      });
    } catch (e) {
      if (e.code !== 'EADDRINUSE' || attempt === 5) throw e;
      continue;
    }
    let released = null;
    const release = () => {
      released ||= new Promise((resolve) => server.close(resolve));
      for (const s of sockets) s.destroy();
      return released;
    };
    return {address, release};
  }
}

// The real helper service in the console, on an endpoint inside the client's folder (where the
// client's TAVO_HELPER_ENDPOINT_FOR_TEST points). It serves only the VarnelTavo beside it.
export async function startHelper(client) {
  const run = path.join(client.dir, 'helper-run');
  fs.mkdirSync(run, {recursive: true, mode: 0o755});
  const endpoint = path.join(run, 'helper.sock');
  const out = fs.openSync(path.join(client.dir, 'helper.out'), 'a');
  const proc = spawn(process.env.TAVO_HELPER, ['--console', '--endpoint', endpoint, '--trust-store-for-test',
                                               path.join(client.dir, 'ca-store')],
                     {env: {...process.env, ProgramData: path.join(client.dir, 'helper-data')},
                      stdio: ['ignore', out, out]});
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  await until(() => fs.existsSync(endpoint), 10000, 'o canal do serviço auxiliar');
  return {endpoint, async stop() {
    proc.kill('SIGTERM');
    await exited;
  }};
}

// Runs an X tool (xdotool, xprop, wmctrl) on `display` and returns its trimmed output.
export function x11(display, program, args) {
  return execFileSync(program, args, {env: {...process.env, DISPLAY: display}, encoding: 'utf8',
                                      stdio: ['ignore', 'pipe', 'ignore']}).trim();
}

// A private Xvfb with openbox on it, for what only a window manager decides (focus, stacking,
// placement); ready once the manager answers wmctrl. Pass it to Client.start as `xvfb`.
export async function startDesktop() {
  const xvfb = await startXvfb();
  const wm = spawn('openbox', ['--sm-disable'], {env: {...process.env, DISPLAY: xvfb.display}, stdio: 'ignore'});
  const stop = () => {
    wm.kill('SIGTERM');
    xvfb.stop();
  };
  try {
    await until(() => {
      try {
        return /openbox/i.test(x11(xvfb.display, 'wmctrl', ['-m']));
      } catch {
        return false;
      }
    }, 10000, 'o openbox');
  } catch (e) {
    stop();  // a live child would keep the test file running to its time limit
    throw e;
  }
  return {display: xvfb.display, stop};
}
