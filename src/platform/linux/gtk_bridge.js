// The page side of the shell, injected into the top frame before any page script runs. The shell appends
// the call with the window's label, the window's key, the message length from which a message is posted
// to the bundle scheme instead of the message handler, and the length of the parts it is posted in. Everything the pages use lives on
// window.calvisk; names starting with "__" are the shell's own entry points for answers and events.
(function (label, key, largeMessage, partLength) {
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

  // Header lines, then the payload (see platform/invoke_message.hpp). Large messages go as request
  // bodies: no script value on the way, no size limit of the message handler, and in parts of at most
  // `partLength` units, so that no copy the engine makes of a body is larger than a part.
  // Small and large messages reach the shell by different ways, so each carries its place in this
  // page's sending order, and the shell hands them on in that order. A place is taken only by a
  // message on its way: one that fails before it goes out leaves no gap.
  // The page's number names it among the pages this window shows: answers carry it, and an answer
  // meant for another page of the window is handed back to the shell instead of settling a call here.
  const numbers = window.crypto.getRandomValues(new Uint32Array(2));
  const page = (numbers[0] & 0xffff) * 0x100000000 + numbers[1];
  let nextPlace = 1;

  function head(id, place, kind, command) {
    return key + '\n' + id + '\n' + page + ' ' + place + '\n' + kind + '\n' + command + '\n';
  }

  // What becomes of this page: shown now (loaded, or back from the page cache), or gone into the cache.
  function notice(kind) {
    try { post(head(0, nextPlace, kind, '""')); } catch (ignored) { /* the page is going away */ }
  }
  notice('+');
  window.addEventListener('pageshow', function (event) { if (event.persisted) notice('+'); }, true);
  window.addEventListener('pagehide', function (event) { if (event.persisted) notice('~'); }, true);

  // Handed back with the seal it came with, by which the shell knows it sent it.
  function misrouted(forPage, id, outcome, text) {
    try {
      post(key + '\n' + id + '\n' + forPage + ' 1\n<\n' + outcome + '\n' + text);
    } catch (ignored) { /* the page is going away */ }
  }

  function send(id, kind, command, payload) {
    const name = stringify(String(command));
    const place = nextPlace;
    const call = pending.get(id);
    if (call) call.place = place;
    const start = head(id, place, kind, name);
    if (typeof payload === 'string' && start.length + payload.length < largeMessage) {
      post(start + payload);
      nextPlace++;
      return;
    }
    const whole = typeof payload === 'string' ? start + payload : joinBytes(start, payload);
    nextPlace++;
    postParts(id, place, whole).catch(function (e) {
      // Lost on the way: the shell learns that nothing is coming for this place.
      try { post(head(id, place, '-', name)); } catch (ignored) { /* the page is going away */ }
      settle(id, false, String(e));
    });
  }

  // Parts go out in order with two in flight, so that the page prepares one while the other is taken.
  async function postParts(id, place, whole) {
    const text = typeof whole === 'string';
    const inFlight = [];
    let refused = false;
    const taken = function (response) {
      if (response.ok || refused) return undefined;
      refused = true;
      return response.text().then(function (reason) {
        settle(id, false, reason || 'the message was refused (' + response.status + ')');
      });
    };
    let start = 0;
    let part = 0;
    do {
      let end = Math.min(whole.length, start + partLength);
      // A part never ends between the two halves of a surrogate pair.
      if (text && end < whole.length) {
        const unit = whole.charCodeAt(end - 1);
        if (unit >= 0xD800 && unit <= 0xDBFF) end++;
      }
      const last = end >= whole.length;
      const headers = { 'X-Calvisk-Key': key, 'X-Calvisk-Part': page + ' ' + place + ' ' + part + ' ' + (last ? 1 : 0) };
      if (part === 0) headers['X-Calvisk-Length'] = String(whole.length);
      const body = text ? whole.slice(start, end) : whole.subarray(start, end);
      inFlight.push(fetchUrl('calvisk://app/__invoke', { method: 'POST', body: body, headers: headers }));
      if (inFlight.length >= 2) await taken(await inFlight.shift());
      if (refused) return;
      start = end;
      part++;
    } while (start < whole.length);
    while (inFlight.length > 0) await taken(await inFlight.shift());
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
    __settleText: function (forPage, id, ok, text, seal) {
      if (forPage !== page) return misrouted(forPage, id, (ok ? 'true ' : 'false ') + String(seal), text);
      settleText(id, ok, text);
    },
    __fetch: function (forPage, id, ok) {
      if (forPage !== page) return misrouted(forPage, id, '"parked"', '');
      fetchUrl('calvisk://app/__answer/' + page + '/' + id)
        .then(function (response) {
          if (!response.ok) throw new Error('the answer is gone (' + response.status + ')');
          return response.text();
        })
        .then(function (text) { settleText(id, ok, text); })
        .catch(function (e) { settle(id, false, String(e)); });
    },
    // The shell had given this page up while it was in the page cache: the calls sent before it was
    // shown again (before place `shownAt`) will not be answered.
    __lost: function (forPage, shownAt) {
      if (forPage !== page) return;
      for (const [id, call] of Array.from(pending.entries())) {
        if (call.place !== undefined && call.place < shownAt) {
          settle(id, false, 'the page was away and its answer was lost');
        }
      }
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
