// Another page of the bundle in the history window: it calls once, then goes back to the page that
// came here, which the view keeps in its page cache.
'use strict';
window.calvisk.invoke('get_image_viewer_state', { viewerId: 'page-life-away' })
  .finally(() => setTimeout(() => history.back(), 2000));
