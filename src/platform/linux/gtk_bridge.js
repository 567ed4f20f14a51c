// The page side of the shell, injected into the top frame before any page script runs. The shell appends
// the call with the window's label, the window's key and the message length from which a message is
// posted to the bundle scheme instead of the message handler. Everything the pages use lives on
// window.calvisk; names starting with "__" are the shell's own entry points for answers and events.
(function (label, key, largeMessage) {
  'use strict';
  if (window.calvisk || window.top !== window) return;

  // Taken now, before a page script could replace any of them.
  const channel = window.webkit.messageHandlers.calvisk;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const fetchUrl = window.fetch.bind(window);
  const encoder = new TextEncoder();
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

  function joinBytes(head, bytes) {
    const headBytes = encoder.encode(head);
    const joined = new Uint8Array(headBytes.length + bytes.length);
    joined.set(headBytes, 0);
    joined.set(bytes, headBytes.length);
    return joined;
  }

  // Every call settles exactly once: later answers for the same id find nothing pending.
  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function settleText(id, ok, text) {
    let value;
    try {
      value = parse(text);
    } catch (e) {
      settle(id, false, 'the answer could not be read: ' + String(e));
      return;
    }
    settle(id, ok, value);
  }

  // Header lines, then the payload (see platform/invoke_message.hpp). Large messages go as a request
  // body: no script value on the way, and no size limit of the message handler.
  function send(id, kind, command, payload) {
    const head = key + '\n' + id + '\n' + kind + '\n' + stringify(String(command)) + '\n';
    if (typeof payload === 'string' && head.length + payload.length < largeMessage) {
      post(head + payload);
      return;
    }
    // A Blob body would reach the scheme handler as a reference it cannot read: send the bytes.
    const body = typeof payload === 'string' ? head + payload : joinBytes(head, payload);
    fetchUrl('calvisk://app/__invoke', { method: 'POST', body: body, headers: { 'X-Calvisk-Key': key } })
      .then(function (response) {
        if (response.ok) return undefined;
        return response.text().then(function (text) {
          settle(id, false, text || 'the message was refused (' + response.status + ')');
        });
      })
      .catch(function (e) { settle(id, false, String(e)); });
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
            : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          if (bytes.length * 4 / 3 < largeMessage) {
            send(id, 'b', command, bytesToBase64(bytes));
          } else {
            send(id, 'r', command, bytes);
          }
        } else {
          const text = stringify(args === undefined ? {} : args);
          send(id, 'j', command, text === undefined ? 'null' : text);
        }
      } catch (e) {
        settle(id, false, String(e));
      }
    });
  }

  function listen(event, handler) {
    const id = nextListener++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    forEvent.set(id, handler);
    return function unlisten() {
      const current = listeners.get(event);
      if (current) current.delete(id);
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
    // Answers arrive as JSON text, in a script, as a function argument, or parked for the page to fetch.
    __settleText: settleText,
    __fetch: function (id, ok) {
      fetchUrl('calvisk://app/__answer/' + id)
        .then(function (response) {
          if (!response.ok) throw new Error('the answer is gone (' + response.status + ')');
          return response.text();
        })
        .then(function (text) { settleText(id, ok, text); })
        .catch(function (e) { settle(id, false, String(e)); });
    },
    __eventText: function (event, text) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      let payload;
      try {
        payload = parse(text);
      } catch (e) {
        console.error(e);
        return;
      }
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
