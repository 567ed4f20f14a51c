// A page of the bundle shown in a sandboxed frame (an opaque origin): it tries every way to the command
// channel that a hostile frame has, and tells the top page what it could do.
'use strict';
(async function () {
  const results = { hasBridge: !!window.calvisk };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.calvisk;
  results.hasHandler = !!handler;
  try {
    handler.postMessage(JSON.stringify({ id: 1, cmd: 'frame_ran', args: {} }));
    handler.postMessage('\n1\nj\n"frame_ran"\n{}');
    handler.postMessage('0'.repeat(32) + '\n2\nj\n"frame_ran"\n{}');
    results.posted = true;
  } catch (e) {
    results.posted = String(e);
  }
  try {
    const response = await fetch('calvisk://app/__invoke', {
      method: 'POST', body: '0'.repeat(32) + '\n3\nj\n"frame_ran"\n{}', headers: { 'X-Calvisk-Key': '0'.repeat(32) },
    });
    results.invokePost = response.status;
  } catch (e) {
    results.invokePost = String(e);
  }
  try {
    const params = new URLSearchParams(location.search);
    const response = await fetch('asset://localhost/' + encodeURIComponent(params.get('asset')));
    await response.arrayBuffer();
    results.assetRead = true;
  } catch (e) {
    results.assetRead = false;
  }
  try {
    await (await fetch('calvisk://app/frame.js')).text();
    results.bundleRead = true;
  } catch (e) {
    results.bundleRead = false;
  }
  parent.postMessage(results, '*');
})();
