// Drives the bridge from the page and reports what it saw; the test program judges the report.
'use strict';
const cv = window.calvisk;
const log = (text) => { document.getElementById('log').textContent += text + '\n'; };

async function fileStatus(path) {
  try {
    const response = await fetch(cv.convertFileSrc(path));
    const body = await response.arrayBuffer();
    return { status: response.status, type: response.headers.get('content-type'), size: body.byteLength };
  } catch (e) {
    return { error: String(e) };
  }
}

async function mainWindow() {
  const report = { label: cv.window.label };
  report.echo = await cv.invoke('echo', { text: '你好', list: [1, 2, 3], nothing: null });
  report.async = await cv.invoke('async_echo', { value: 7 });
  report.unknown = await cv.invoke('no_such_command').then(() => 'resolved', (e) => e);
  report.fail = await cv.invoke('fail', {}).then(() => 'resolved', (e) => e);
  report.bytes = await cv.invoke('bytes', new Uint8Array([1, 2, 3, 250]));
  const big = await cv.invoke('big', { size: 3 * 1024 * 1024 });
  report.big = { length: big.length, head: big.slice(0, 22), tail: big.slice(-4) };
  report.internalTitle = await cv.window.setTitle('e2e 标题');
  log('invocations done');

  // Events: one listener removed again, an event from the page itself, one from the native side.
  const seen = [];
  cv.listen('native-event', (payload) => seen.push(payload));
  const unlisten = cv.listen('native-event', () => seen.push('removed listener ran'));
  unlisten();
  const pageEvent = new Promise((resolve) => {
    const stop = cv.listen('page-event', (payload, name) => { stop(); resolve({ payload, name }); });
  });
  await cv.emit('page-event', { from: 'page' });
  report.pageEvent = await pageEvent;
  const nativeEvent = new Promise((resolve) => cv.listen('native-event', resolve));
  await cv.invoke('please_emit', {});
  report.nativeEvent = await nativeEvent;
  report.nativeSeen = seen;
  log('events done');

  // Local files by asset address.
  const paths = await cv.invoke('paths', {});
  report.assets = {};
  for (const [key, path] of Object.entries(paths)) report.assets[key] = await fileStatus(path);
  report.image = await new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve('error');
    img.src = cv.convertFileSrc(paths.inside);
  });
  log('assets done');

  report.probe = await probe(paths);
  log('probe done');

  // Navigation away from the bundle is refused, so this page is still here afterwards.
  location.href = 'about:blank';
  await new Promise((resolve) => setTimeout(resolve, 500));
  report.location = location.href;
  document.getElementById('state').textContent = '完成 · done';
  await cv.invoke('report', report);
}

// The depth of nested single-element arrays, counted without recursion.
function depthOf(value) {
  let depth = 0;
  while (Array.isArray(value)) {
    value = value[0];
    depth++;
  }
  return { depth, leaf: value };
}

function protoSeen(value) {
  const own = Object.getOwnPropertyDescriptor(value, '__proto__');
  return {
    own: own !== undefined,
    polluted: value.polluted === undefined ? null : value.polluted,
    plainPrototype: Object.getPrototypeOf(value) === Object.prototype,
    inner: own ? own.value : null,
  };
}

const failed = (e) => String(e);

// The bridge as a hostile page and a careless one would use it.
async function probe(paths) {
  const out = {};
  const mode = await cv.invoke('mode', {});

  // Messages nested too deep are refused with an answer: 600 levels by the native side (small and large
  // messages), 100,000 already by the page's JSON.stringify. Posted raw to the handler without the key, a
  // message 100,000 deep is not heard at all. Either way the client lives on.
  const nest = (depth) => {
    let value = [];
    for (let i = 1; i < depth; i++) value = [value];
    return value;
  };
  out.deepMessage = await cv.invoke('echo', { deep: nest(600) }).then(() => 'resolved', failed);
  out.deepLargeMessage = await cv.invoke('echo', { pad: 'p'.repeat(300000), deep: nest(600) })
    .then(() => 'resolved', failed);
  out.deeperMessage = await cv.invoke('echo', { deep: nest(100000) }).then(() => 'resolved', failed);
  const handler = window.webkit.messageHandlers.calvisk;
  handler.postMessage('{"id":1,"cmd":"frame_ran","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}');
  handler.postMessage('x\n1\nj\n"frame_ran"\n' + '['.repeat(100000) + ']'.repeat(100000));
  out.aliveAfterRaw = await cv.invoke('echo', { alive: true });

  // Text cut in the middle of an emoji, in values, keys and the command name.
  out.lone = await cv.invoke('echo', { text: 'a\ud83d', '\ude00': 'b\ude00\ud83dc' });
  out.loneCommand = await cv.invoke('echo\ud83d', {}).then(() => 'resolved', failed);

  // Deep answers and events, member order, and "__proto__" keys by every answer transport.
  out.deepAnswer = depthOf(await cv.invoke('deep', { depth: 100000 }));
  const deepEvent = new Promise((resolve) => {
    const stop = cv.listen('deep-event', (payload) => { stop(); resolve(depthOf(payload).depth); });
  });
  await cv.invoke('deep_event', { depth: 100000 });
  out.deepEvent = await deepEvent;
  out.orderedKeys = Object.keys(await cv.invoke('ordered', {}));
  out.proto = protoSeen(await cv.invoke('proto', { padding: 0 }));
  out.protoLarge = protoSeen(await cv.invoke('proto', { padding: 512 * 1024 }));
  const protoEvent = new Promise((resolve) => {
    const stop = cv.listen('proto-event', (payload) => { stop(); resolve(protoSeen(payload)); });
  });
  await cv.invoke('proto_event', {});
  out.protoEvent = await protoEvent;

  // A sandboxed frame of the bundle (an opaque origin) tries the command channel on its own.
  out.frame = await new Promise((resolve) => {
    window.addEventListener('message', (e) => resolve(e.data), { once: true });
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.src = 'frame.html?asset=' + encodeURIComponent(paths.inside);
    document.body.appendChild(frame);
  });

  // Large messages: posted as a request body, read natively as checked text.
  out.large = await cv.invoke('sizes', { data: 'x'.repeat(3 << 20), tail: 'é\ud83d' });
  out.largeBytes = await cv.invoke('bytes', new Uint8Array(1 << 20).fill(1));
  // Parts of an odd length end inside and beside surrogate pairs; the text must come back as it went.
  const emoji = 'ab\ud83d\ude00\u00e9';
  const parted = emoji.repeat(600000);
  const echoed = await cv.invoke('echo_text', { text: parted });
  out.parts = { same: echoed === parted, length: echoed.length };
  // The shell takes messages up to its limit (8,000,000 bytes here) and refuses longer ones.
  out.tooLong = await cv.invoke('text_size', { text: 't'.repeat(8000000) }).then(() => 'resolved', failed);
  out.justFits = await cv.invoke('text_size', { text: 't'.repeat(7999900) }).then((n) => n, failed);

  // An answer parked for the page and gone when the page comes for it: the call still settles.
  if (mode === 'fetch') out.gone = await cv.invoke('gone', {}).then(() => 'resolved', failed);
  return out;
}

async function otherWindow() {
  cv.listen('native-event', (payload) => cv.invoke('second_saw', payload));
  await cv.invoke('ready', {});
}

(cv.window.label === 'main' ? mainWindow() : otherWindow())
  .catch((e) => cv.invoke('report', { error: String(e && e.stack || e) }));
