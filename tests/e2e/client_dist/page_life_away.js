// Another page of the bundle in the history window: it calls once, then goes back to the page that
// came here, which the view keeps in its page cache. Meanwhile it hands the client answers for that
// page's calls as if they had reached it by mistake, with a seal it made up: the client keeps none of
// them, and the page gets its own answers on its return.
'use strict';
const forge = JSON.parse(sessionStorage.getItem('page-life-forge') || 'null');
if (forge) {
  // Without a seal, and with one that is no seal the client gave.
  for (const outcome of ['true', 'true ' + '0'.repeat(32)]) {
    for (let id = 1; id <= 200; id++) {
      window.webkit.messageHandlers.calvisk.postMessage(
        forge.key + '\n' + id + '\n' + forge.page + ' 1\n<\n' + outcome + '\n{"id":"forged"}');
    }
  }
  sessionStorage.setItem('page-life-forged', 'yes');
}
window.calvisk.invoke('get_image_viewer_state', { viewerId: 'page-life-away' })
  .finally(() => setTimeout(() => history.back(), 2000));
