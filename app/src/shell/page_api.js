// window.tavo in the page's own script world: invoke(command, args) and listen(event, handler),
// carried as DOM events on the document to the bridge's half in the client's world (bridge.js).
(function () {
  if (window.tavo) return;
  var target = document;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;

  function request(message) {
    return new Promise(function (resolve, reject) {
      message.id = nextId++;
      pending.set(message.id, {resolve: resolve, reject: reject});
      target.dispatchEvent(new CustomEvent('tavo-request', {detail: JSON.stringify(message)}));
    });
  }

  function parse(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  }

  target.addEventListener('tavo-reply', function (e) {
    var r = parse(String(e.detail));
    if (!r || !pending.has(r.id)) return;
    var p = pending.get(r.id);
    pending.delete(r.id);
    var value = parse(r.payload);
    if (r.ok === true) p.resolve(value); else p.reject(value);
  });

  target.addEventListener('tavo-event', function (e) {
    var r = parse(String(e.detail));
    if (!r) return;
    var set = handlers.get(r.event);
    if (!set) return;
    var value = parse(r.payload);
    Array.from(set).forEach(function (h) {
      try { h({event: r.event, payload: value}); } catch (x) { console.error(x); }
    });
  });

  // Every failure, even of turning the arguments into text, is a rejected promise.
  function invoke(command, args) {
    var name;
    var text;
    try {
      name = String(command);
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('argumentos ilegíveis');
    }
    if (typeof text !== 'string') return Promise.reject('argumentos ilegíveis');
    return request({kind: 'call', name: name, args: text});
  }

  // Resolves to a function that stops listening; rejects when this window may not listen.
  function listen(event, handler) {
    var name;
    try {
      name = String(event);
    } catch (e) {
      return Promise.reject('evento ilegível');
    }
    return request({kind: 'listen', event: name}).then(function () {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      return function () { var s = handlers.get(name); if (s) s.delete(handler); };
    });
  }

  Object.defineProperty(window, 'tavo', {
    value: Object.freeze({invoke: invoke, listen: listen}),
    writable: false, configurable: false, enumerable: true,
  });
})();
