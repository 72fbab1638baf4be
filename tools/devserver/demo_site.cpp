// The demo telephony page and the enrolment it registers with this server.
#include "tools/devserver/demo_site.h"

#include <openssl/rand.h>

#include <algorithm>

namespace tavo::devserver {
namespace {

// Mounts a telephony demo page and the POST endpoint through which that page enrols a computer.
// Both handlers check the request's host first, because one listener carries several sites. In the
// browser, the enrol button chains three steps: prepare_enrollment supplies the body, the POST
// returns a token and the tunnel configuration, and store_enrollment hands both to the client. The
// token is made here but remembered in Control, the state shared with the rest of the server, and
// it must be there before the reply leaves. The HTML is sent exactly as written, with no
// server-side substitution, so whatever changes on the page is changed by its own scripts.
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<title>Telefonia Varnel (demonstração)</title>
<style>
  body { font: 15px "Segoe UI", Inter, Arial, sans-serif; margin: 0; background: #f1f5f9; color: #14274e; }
  header { background: #14274e; color: #fff; padding: 14px 24px; font-weight: 700; }
  main { display: grid; grid-template-columns: 1fr 1fr; gap: 18px; padding: 24px; }
  section { background: #fff; border: 1px solid #e2e8f0; border-radius: 12px; padding: 18px; }
  h2 { margin: 0 0 12px; font-size: 17px; }
  button { font: inherit; padding: 7px 14px; border-radius: 8px; border: 1px solid #cbd5e1; background: #fff;
           cursor: pointer; margin: 0 6px 6px 0; }
  button.primary { background: #d01820; border-color: #d01820; color: #fff; }
  pre { background: #0f172a; color: #e2e8f0; padding: 10px; border-radius: 8px; white-space: pre-wrap; word-break: break-all;
        max-height: 260px; overflow: auto; font-size: 12px; }
  #log { grid-column: 1 / 3; }
  #replies:empty { display: none; }
</style>
</head>
<body>
<header>Telefonia Varnel — página de demonstração</header>
<main>
  <section>
    <h2>Conexão</h2>
    <div>Estado: <b id="state">—</b></div>
    <div>Detalhe: <span id="detail">—</span></div>
    <div>Página viva: <span id="alive">ainda não</span></div>
    <p><button id="refresh">Consultar estado</button><button id="retry">Verificar agora</button></p>
  </section>
  <section>
    <h2>Este computador</h2>
    <div id="enrolled">—</div>
    <p><button id="enrol" class="primary">Matricular este computador</button>
       <button id="forget">Remover este computador</button></p>
  </section>
  <section id="calls">
    <h2>Chamadas e mensagens</h2>
    <p>Os avisos aparecem só com esta janela fora de uso: clique num botão e feche a janela (ela fica na
       bandeja) antes de <span id="delay-text">5 s</span>.</p>
    <p><button id="ring">Simular chamada</button><button id="hangup">Encerrar a chamada</button>
       <button id="message">Simular mensagem</button><button id="notice">Simular aviso</button></p>
    <p><label><input type="checkbox" id="silent"> não confirmar as ações dos avisos</label></p>
    <div id="ringing"></div>
    <div>Conversa aberta: <b id="chat">nenhuma</b></div>
    <pre id="replies"></pre>
  </section>
  <section>
    <h2>Links</h2>
    <p><button id="external">Abrir o site da Varnel no navegador</button></p>
  </section>
  <section>
    <h2>Atualização</h2>
    <div id="update-state">—</div>
    <progress id="update-progress" max="100" value="0"></progress>
    <p><button id="update-check">Procurar atualização</button><button id="update-install">Atualizar</button></p>
  </section>
  <section id="log"><h2>Recebido do programa</h2><pre id="events"></pre></section>
</main>
<script>
// Shared by both parts below: an element by its id, and a line in the log of what the program said.
function $(id) { return document.getElementById(id); }
// A line of its own for each, newest first, and the newest 200 only: a page open for days would
// otherwise lay out an ever longer text again at each one.
function show(what, value) {
  var line = new Date().toLocaleTimeString() + '  ' + what + (value === undefined ? '' : ': ' +
    (typeof value === 'string' ? value : JSON.stringify(value)));
  var log = $('events');
  log.insertBefore(document.createTextNode(line + '\n'), log.firstChild);
  while (log.childNodes.length > 200) log.removeChild(log.lastChild);
}
(function () {
  var tavo = window.tavo;
  if (!tavo) { show('fora do programa Varnel Tavo: nada a fazer'); return; }
  function call(cmd, args) {
    return tavo.invoke(cmd, args).then(function (v) { show(cmd, v === null ? 'ok' : v); return v; },
      function (e) { show(cmd + ' falhou', e); throw e; });
  }
  function render(s) {
    $('state').textContent = s.state;
    $('detail').textContent = s.detail;
    $('enrolled').textContent = s.enrolled ? 'matriculado' : 'não matriculado';
  }
  function alive() {
    tavo.invoke('page_alive').then(function () { $('alive').textContent = new Date().toLocaleTimeString(); },
      function (e) { show('page_alive falhou', e); });
  }
  alive();
  setInterval(alive, 20000);
  tavo.listen('conn-state', function (e) { show('conn-state', e.payload.state + ' — ' + e.payload.detail);
    render(e.payload); }).catch(function (e) { show('listen falhou', e); });
  call('get_state').then(render, function () {});
  $('refresh').onclick = function () { call('get_state').then(render, function () {}); };
  $('retry').onclick = function () { call('retry_now').catch(function () {}); };
  $('enrol').onclick = function () {
    call('prepare_enrollment').then(function (p) {
      return fetch('/demo/enroll', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                    body: JSON.stringify(p)}).then(function (r) {
        if (!r.ok) throw 'servidor recusou: ' + r.status;
        return r.json();
      });
    }).then(function (answer) {
      return call('store_enrollment', {token: answer.token, config: answer.config});
    }).then(function () { show('matrícula concluída'); }, function (e) { show('matrícula falhou', String(e)); });
  };
  $('forget').onclick = function () { call('forget_device').catch(function () {}); };
  $('external').onclick = function () { call('open_external', {url: 'https://www.example.com/'}).catch(function () {}); };
})();
</script>
<script>
// Calls and messages: what the company's application offers the client's toasts. A ringing call has
// the elements "answer" and "reject" while it rings; tavoReply and tavoOpenChat take a conversation.
(function () {
  var tavo = window.tavo;
  var demo = window.demoToasts = {delayMs: 5000};
  $('delay-text').textContent = demo.delayMs / 1000 + ' s';
  // The outcome of an action: settled after a moment, or never when the page is told to stay silent.
  function outcome(what) {
    show(what);
    if ($('silent').checked) return new Promise(function () {});
    return new Promise(function (resolve) { setTimeout(resolve, 200); });
  }
  function later(cmd, args) {
    show('em ' + demo.delayMs / 1000 + ' s: ' + cmd);
    setTimeout(function () {
      tavo.invoke(cmd, args).then(function () { show(cmd, 'ok'); }, function (e) { show(cmd + ' falhou', e); });
    }, demo.delayMs);
  }
  function endRinging() { $('ringing').textContent = ''; }
  function ring(name, number) {
    endRinging();
    var box = document.createElement('div');
    box.className = 'dialog';
    box.appendChild(document.createTextNode('Chamada de ' + name + ' (' + number + ') '));
    var answer = document.createElement('button');
    answer.id = 'answer';
    answer.textContent = 'Atender';
    answer.onclick = function () { endRinging(); return outcome('chamada atendida: ' + name); };
    var reject = document.createElement('button');
    reject.id = 'reject';
    reject.textContent = 'Recusar';
    reject.onclick = function () { endRinging(); return outcome('chamada recusada: ' + name); };
    box.appendChild(answer);
    box.appendChild(reject);
    $('ringing').appendChild(box);
  }
  window.tavoReply = function (peer, text) {
    $('replies').textContent += peer + ' <- ' + text + '\n';
    return outcome('resposta para ' + peer + ': ' + text);
  };
  window.tavoOpenChat = function (peer) {
    $('chat').textContent = peer;
    return outcome('conversa aberta: ' + peer);
  };
  if (!tavo) return;
  $('ring').onclick = function () {
    ring('Maria Souza', '2001');
    later('incoming_call', {name: 'Maria Souza', number: '2001'});
  };
  $('hangup').onclick = function () {
    endRinging();
    tavo.invoke('incoming_end').then(function () { show('incoming_end', 'ok'); }, function (e) { show('incoming_end falhou', e); });
  };
  $('message').onclick = function () {
    later('notify', {title: 'Suporte', body: 'Olá! Pode me ligar quando tiver um minuto?', peer: 'joao.pereira',
                     name: 'João Pereira'});
  };
  $('notice').onclick = function () {
    later('notify', {title: 'Caixa postal', body: 'Você tem 2 recados novos.'});
  };
})();
</script>
<script>
// Update: the check, the install, and the progress the client sends (window.onTavoUpdate, and the
// tavo-update event kept in window.tavoUpdates).
(function () {
  var $ = function (id) { return document.getElementById(id); };
  var tavo = window.tavo;
  if (!tavo) return;
  window.tavoUpdates = [];
  window.onTavoUpdate = function (p) {
    $('update-state').textContent = p.message;
    $('update-progress').value = p.percent;
  };
  tavo.listen('tavo-update', function (e) { window.tavoUpdates.push(e.payload); }).catch(function () {});
  $('update-check').onclick = function () {
    $('update-state').textContent = 'Procurando…';
    tavo.invoke('update_check').then(function (r) {
      $('update-state').textContent = r.error ? 'Erro: ' + r.error
        : r.available ? 'Versão ' + r.version + ' disponível' + (r.mandatory ? ' (obrigatória)' : '') +
                        (r.notes ? ': ' + r.notes : '')
        : 'Nenhuma versão nova (esta é a ' + r.current + ').';
    }, function (e) { $('update-state').textContent = 'Falhou: ' + e; });
  };
  $('update-install').onclick = function () {
    var button = $('update-install');
    button.disabled = true;
    tavo.invoke('update_install').catch(function (e) {
      $('update-state').textContent = 'Falhou: ' + e;
      button.disabled = false;
    });
  };
})();
</script>
</body>
</html>
)HTML";

// Reads 24 bytes from OpenSSL's generator and writes each as two lower-case hex digits, so a token
// is 48 characters long. An empty string means the generator failed; a caller must test for it
// before using the result as a token.
std::string random_token() {
  unsigned char bytes[24];
  // RAND_bytes reports success with exactly 1. Any other result leaves the buffer unusable, so
  // nothing of it is encoded.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high four bits go first: 0xa7 gives index 10, "a", and then index 7, "7". Since b is
    // unsigned, the shift cannot bring in sign bits and both indexes stay within 0 to 15.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Registers the same two handlers at the root and under the cloud path. The handlers keep a
// reference to control, so it must stay alive for as long as the server can still run a request;
// run() ensures this by joining the listener threads before its locals go away.
void mount_demo_site(httplib::Server& server, Control& control, const Sites& sites) {
  // Captures sites by value because the handlers run long after this call has returned, when the
  // caller's object need not exist any more. The page and enrol handlers each carry their own copy
  // of this check.
  auto is_site = [sites](const httplib::Request& req) {
    const std::string host = request_host(req);
    // request_host has already dropped the port and lowered the case, so a plain comparison is
    // enough as long as the configured names are lower case too. "Cloud.Example:8443" is compared
    // as "cloud.example".
    return host == sites.cloud_host ||
           std::ranges::find(sites.server_hosts, host) != sites.server_hosts.end();
  };
  auto page = [is_site](const httplib::Request& req, httplib::Response& res) {
    // The route matches by path alone, so a request for "/" on some other host also lands here. It
    // gets a 404 instead of this page.
    if (!is_site(req)) {
      res.status = 404;
      return;
    }
    // The charset matters: the page text is UTF-8 with Portuguese accents, which a browser
    // guessing another encoding would garble.
    res.set_content(kPage, "text/html; charset=utf-8");
  };
  // httplib matches the pattern against the whole path, so this takes "/" and nothing below it.
  server.Get("/", page);
  // With a cloud path of "/tavo" this answers "/tavo/" but not "/tavo". With an empty cloud path
  // the pattern is "/" again, which is harmless because both registrations lead to the same
  // handler.
  server.Get(sites.cloud_path + "/", page);

  // The telephony system's own registration of a computer: the page sends what prepare_enrollment
  // gave it and receives a device token and the tunnel configuration.
  auto enroll = [&control, is_site](const httplib::Request& req, httplib::Response& res) {
    // Parsing comes before the host check, but its result is not touched until the condition below
    // has tested it.
    auto body = json::parse_strict(req.body);
    // The order of these tests matters. The parse result is checked before it is dereferenced, the
    // value is known to be an object before a key is looked up, and the key is known to exist
    // before its type is read. For example, a body of [] stops at is_object, and {} stops at
    // contains.
    if (!is_site(req) || !body || !body->is_object() || !body->contains("public_key") ||
        !(*body)["public_key"].is_string()) {
      // One answer covers each refusal: a foreign host, a body that does not parse, and a
      // public_key that is missing or not a string. Unlike the page, a wrong host therefore gives
      // 400 here, not 404.
      res.status = 400;
      res.set_content(R"({"error":"pedido inválido"})", "application/json");
      return;
    }
    // Each accepted request draws a new token, so enrolling the same computer twice leaves it with
    // two different ones. The text of public_key plays no part in the token or in the
    // configuration returned.
    const std::string token = random_token();
    // Stops before add_token, so the empty string never enters the set of known tokens through
    // this path. The page's script sees a status that is not ok and logs it as a refused
    // enrolment.
    if (token.empty()) {
      res.status = 500;
      return;
    }
    // Must come before the reply is filled in: the client may use the token as soon as it has it,
    // and a request carrying a token Control does not know yet would be refused.
    control.add_token(token);
    // Asks Control at the moment of enrolment instead of keeping a copy from start-up, so a
    // configuration changed in the meantime reaches computers enrolled afterwards.
    json::Value config = control.device_config();
    // The page's script reads these two names, answer.token and answer.config, and passes them on
    // to store_enrollment. Renaming either here means changing the script in kPage as well.
    res.set_content(json::write_compact({{"token", token}, {"config", config}}), "application/json");
  };
  // The script posts to "/demo/enroll" from the root of the host, even when the page was opened
  // under the cloud path, so this route serves the button on both sites.
  server.Post("/demo/enroll", enroll);
  // The same enrolment for a caller that keeps the cloud prefix, for example "/tavo/demo/enroll".
  server.Post(sites.cloud_path + "/demo/enroll", enroll);
}

}  // namespace tavo::devserver
