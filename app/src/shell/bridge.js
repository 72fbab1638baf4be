// The page bridge's half in the client's own script world of each document (joined after
// qwebchannel.js inside one function scope). The page's own scripts live in another world: they
// never see the channel's transport, this document's id or the bridge object, only the DOM events
// that page_api.js (window.tavo) and this script exchange on the document.
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  // This document's id: the client answers only the document that registered it, and only while
  // it is the window's current document.
  var documentId = Array.from(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  // Read back by the client (in this world only) when a navigation it started ends without a new
  // document: the document still here is the one that registered, and may be answered again.
  Object.defineProperty(window, 'tavoDocumentId', {value: documentId});
  var bridge = null;
  var waiting = [];
  var target = document;

  function answer(type, detail) {
    target.dispatchEvent(new CustomEvent(type, {detail: JSON.stringify(detail)}));
  }

  function send(request) {
    if (bridge) forward(request); else waiting.push(request);
  }

  // The size of a text in UTF-8, counted only when it could be over the limit.
  function tooLarge(text) {
    if (text.length > argsMaxBytes) return true;
    return text.length * 3 > argsMaxBytes && new TextEncoder().encode(text).length > argsMaxBytes;
  }

  // What is over the limit never crosses the channel into the client's UI thread: the client is only
  // told that it came, and judges the name and grant as for any call.
  function forward(r) {
    if (r.kind === 'call') {
      var name = r.name.length > commandNameMax ? '' : r.name;  // no command has such a name
      if (tooLarge(r.args)) bridge.call_oversized(documentId, r.id, name);
      else bridge.call(documentId, r.id, name, r.args);
    } else if (r.kind === 'listen') {
      if (tooLarge(r.event)) bridge.subscribe_oversized(documentId, r.id);
      else bridge.subscribe(documentId, r.id, r.event);
    }
  }

  // Requests from window.tavo in the page's world: {kind, id, name, args} or {kind, id, event}.
  target.addEventListener('tavo-request', function (e) {
    var r;
    try {
      r = JSON.parse(String(e.detail));
    } catch (x) {
      return;
    }
    if (!r || typeof r !== 'object' || typeof r.id !== 'number' || !Number.isSafeInteger(r.id)) return;
    if (r.kind === 'call' && typeof r.name === 'string' && typeof r.args === 'string') send(r);
    else if (r.kind === 'listen' && typeof r.event === 'string') send(r);
  });

  new QWebChannel(qt.webChannelTransport, function (channel) {
    var b = channel.objects.tavoBridge;
    b.replied.connect(function (doc, id, ok, payload) {
      if (doc === documentId) answer('tavo-reply', {id: id, ok: ok, payload: payload});
    });
    b.event.connect(function (doc, name, payload) {
      if (doc === documentId) answer('tavo-event', {event: name, payload: payload});
    });
    // Sent before any call of this document: the channel keeps the order of messages.
    b.register_document(documentId, location.href);
    bridge = b;
    waiting.splice(0).forEach(forward);
  });
