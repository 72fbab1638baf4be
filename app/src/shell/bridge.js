// window.tavo for pages in the client's windows: invoke(command, args) and listen(event, handler).
// Joined after qwebchannel.js inside one function scope, so QWebChannel stays private.
  if (typeof qt === 'undefined' || !qt.webChannelTransport || window.tavo) return;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  var bridge = null;
  var waiting = [];

  function withBridge(fn) {
    if (bridge) fn(bridge); else waiting.push(fn);
  }

  function request(send) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, {resolve: resolve, reject: reject});
      withBridge(function (b) { send(b, id); });
    });
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.tavoBridge;
    bridge.replied.connect(function (id, ok, payload) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      var value = JSON.parse(payload);
      if (ok) p.resolve(value); else p.reject(value);
    });
    bridge.event.connect(function (name, payload) {
      var set = handlers.get(name);
      if (!set) return;
      var value = JSON.parse(payload);
      Array.from(set).forEach(function (h) {
        try { h({event: name, payload: value}); } catch (e) { console.error(e); }
      });
    });
    waiting.splice(0).forEach(function (fn) { fn(bridge); });
  });

  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('argumentos ilegíveis: ' + e);
    }
    return request(function (b, id) { b.call(id, String(command), text); });
  }

  // Resolves to a function that stops listening; rejects when this window may not listen.
  function listen(event, handler) {
    var name = String(event);
    return request(function (b, id) { b.subscribe(id, name); }).then(function () {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      return function () { var s = handlers.get(name); if (s) s.delete(handler); };
    });
  }

  Object.defineProperty(window, 'tavo', {
    value: Object.freeze({invoke: invoke, listen: listen}),
    writable: false, configurable: false, enumerable: true,
  });
