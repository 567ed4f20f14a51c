// The page side of the shell, injected before any page script runs. The shell appends the call with the
// window's label. Everything the pages use lives on window.calvisk; names starting with "__" are the
// shell's own entry points for answers and events.
(function (label) {
  'use strict';
  if (window.calvisk) return;

  const channel = window.webkit.messageHandlers.calvisk;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function bytesToBase64(bytes) {
    let text = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(text);
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      const message = { id: id, cmd: String(command) };
      if (args instanceof ArrayBuffer) {
        message.bytes = bytesToBase64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = bytesToBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function listen(event, handler) {
    const key = nextListener++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    forEvent.set(key, handler);
    return function unlisten() {
      const current = listeners.get(event);
      if (current) current.delete(key);
    };
  }

  function windowOp(op, extra) {
    return invoke('shell|window', Object.assign({ op: op }, extra || {}));
  }

  const api = {
    invoke: invoke,
    listen: listen,
    emit: function (event, payload) {
      return invoke('shell|emit', { event: String(event), payload: payload === undefined ? null : payload });
    },
    convertFileSrc: function (path) {
      return 'asset://localhost/' + encodeURIComponent(path);
    },
    window: Object.freeze({
      label: label,
      show: function () { return windowOp('show'); },
      hide: function () { return windowOp('hide'); },
      close: function () { return windowOp('close'); },
      minimize: function () { return windowOp('minimize'); },
      maximize: function () { return windowOp('maximize'); },
      unmaximize: function () { return windowOp('unmaximize'); },
      setTitle: function (title) { return windowOp('setTitle', { title: String(title) }); },
      startDragging: function () { return windowOp('startDragging'); },
    }),
    // Answers: as a value in the script, as JSON text, or parked by the shell for the page to fetch.
    __settle: settle,
    __settleText: function (id, ok, text) { settle(id, ok, JSON.parse(text)); },
    __fetch: function (id, ok) {
      fetch('calvisk://app/__answer/' + id)
        .then(function (response) { return response.text(); })
        .then(function (text) { settle(id, ok, JSON.parse(text)); },
              function (e) { settle(id, false, String(e)); });
    },
    __event: function (event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const handler of Array.from(forEvent.values())) {
        try {
          handler(payload, event);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, 'calvisk', { value: Object.freeze(api), enumerable: false });
})
