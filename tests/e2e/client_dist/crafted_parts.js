// Parts of large messages that the main page crafts and posts to the bundle's invoke address itself, as
// no bridge would: lengths that are no plain digits within the bound, a page the client never saw, and
// many messages begun and never finished. Each is answered; the page's unfinished messages fill its bound
// on pending calls (its calls are refused meanwhile) until it drops them, and the client answers on.
'use strict';

// The bridge's key and this page's number, read off the headers of a message the bridge posts in parts:
// fetch reads the options it is given through the object's prototype.
async function bridgeHeaders() {
  let seen = null;
  Object.defineProperty(Object.prototype, 'cache', {
    configurable: true,
    get() {
      if (this && this.headers && this.headers['X-Calvisk-Key']) seen = this.headers;
      return undefined;
    },
  });
  try {
    await window.calvisk.invoke('e2e_config', { pad: 'x'.repeat(300 * 1024) });
  } finally {
    delete Object.prototype.cache;
  }
  return seen;
}

async function craftedParts(cfg) {
  const cv = window.calvisk;
  const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
  const seen = await bridgeHeaders();
  if (!seen) return { error: 'the bridge posted no part' };
  const key = seen['X-Calvisk-Key'];
  const page = Number(seen['X-Calvisk-Part'].split(' ')[0]);
  const post = (part, length, body) => {
    const headers = { 'X-Calvisk-Key': key, 'X-Calvisk-Part': part };
    if (length !== undefined) headers['X-Calvisk-Length'] = length;
    return fetch('calvisk://app/__invoke', { method: 'POST', body, headers })
      .then((response) => response.status, (e) => String(e));
  };
  // Places far beyond any this page's bridge will use.
  let place = 1e12;
  const c = {};
  c.lengths = [];
  for (const length of ['-1', '+5', '5x', '18446744073709551615', '99999999999999999999', '']) {
    c.lengths.push(await post(page + ' ' + place++ + ' 0 1', length, 'x'));
  }
  c.unknownPage = await post((page + 1) + ' 1 0 0', '1', 'x');

  // Messages begun, each saying it is as long as the client takes, and left unfinished.
  const count = (cfg.craftedParts && cfg.craftedParts.count) || 200;
  const begun = [];
  c.unfinished = {};
  for (let sent = 0; sent < count; sent += 500) {
    const batch = [];
    for (let i = sent; i < Math.min(count, sent + 500); i++) {
      const at = place++;
      batch.push(post(page + ' ' + at + ' 0 0', '2147483648', '0123456789').then((status) => {
        if (status === 204) begun.push(at);
        c.unfinished[status] = (c.unfinished[status] || 0) + 1;
      }));
    }
    await Promise.all(batch);
  }
  const list = () => settle(cv.invoke('list_project_images', { projectName: '客厅', outputDir: cfg.history.project }));
  c.during = await list();
  c.viewer = await settle(cv.invoke('get_image_viewer_state', { viewerId: 'crafted' }));
  // A part out of its turn drops its message, and with it the message's share of the bound.
  const dropped = await Promise.all(begun.map((at) => post(page + ' ' + at + ' 9 0', undefined, 'x')));
  c.dropped = dropped.every((status) => status === 400) ? dropped.length : dropped;
  c.after = await list();
  return c;
}
