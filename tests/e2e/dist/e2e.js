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

  // Navigation away from the bundle is refused, so this page is still here afterwards.
  location.href = 'about:blank';
  await new Promise((resolve) => setTimeout(resolve, 500));
  report.location = location.href;
  document.getElementById('state').textContent = '完成 · done';
  await cv.invoke('report', report);
}

async function otherWindow() {
  cv.listen('native-event', (payload) => cv.invoke('second_saw', payload));
  await cv.invoke('ready', {});
}

(cv.window.label === 'main' ? mainWindow() : otherWindow())
  .catch((e) => cv.invoke('report', { error: String(e && e.stack || e) }));
