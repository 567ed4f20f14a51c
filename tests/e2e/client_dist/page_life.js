// The history window's page in the client's test build: a page's life through the real window. Each
// part reports on its own (the phases "page-life-reload", "page-life-cache", "page-life-kept"), in this
// order:
//   reload  this page leaves calls held by a slow host and reloads; the new page's calls, as many as
//           its bound allows, get their own answers
//   cache   this page goes to another page of the bundle and comes back from the page cache; the answer
//           to a call it left pending, which came while it was away, reaches it on its return (not the
//           answers the other page forged for it meanwhile), and its next call is answered
//   kept    a navigation to a bundle file the view does not show leaves this page in place; its next
//           call is answered
// The phase a fresh load of this page is in travels in its address.
'use strict';
const cv = window.calvisk;
const params = new URLSearchParams(location.search);
const phase = params.get('phase') || 'start';
const tries = Number(params.get('try') || '1');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
// A call that does not answer within 5 s is reported as such rather than waited for.
const probe = (name) => Promise.race([
  settle(cv.invoke('get_image_viewer_state', { viewerId: name })),
  sleep(5000).then(() => ({ timeout: true })),
]);
const report = (r) => cv.invoke('e2e_report', r);
// The main page closes the client once this page is done.
const done = () => cv.emit('page-life-done', {});

function creation(base) {
  return {
    request: {
      apiBaseUrl: base, apiKey: 'sk-test-key', model: 'doubao-seedance-2-0-260128', prompt: '客厅', ratio: '16:9',
      resolution: '720p', duration: 5, generateAudio: false, webSearch: false, assets: [],
    },
  };
}

async function kept() {
  const r = { phase: 'page-life-kept' };
  r.before = await probe('kept-before');
  location.href = 'page-life.bin';
  await sleep(1500);
  r.location = location.pathname;
  r.after = await probe('kept-after');
  await report(r);
}

async function awayAndBack(cfg, attempt) {
  // A fresh load in this phase means the page was not kept in the page cache (the view may pass it over,
  // under memory pressure for one): it tries again, a few times.
  history.replaceState(null, '', '?phase=away&try=' + attempt);
  // The other page learns what it needs to hand the client answers for this page, as no bridge would.
  const seen = await bridgeHeaders();
  if (seen) {
    sessionStorage.setItem('page-life-forge', JSON.stringify({
      key: seen['X-Calvisk-Key'], page: Number(seen['X-Calvisk-Part'].split(' ')[0]),
    }));
  }
  // Answered while this page is away (the other page stays 2 s, the host answers after 1.5 s).
  const leftPending = settle(cv.invoke('create_video_generation_task', creation(cfg.pageLife.awayHost)));
  window.addEventListener('pageshow', async (event) => {
    if (!event.persisted) return;
    const forged = sessionStorage.getItem('page-life-forged') === 'yes';
    const r = { phase: 'page-life-cache', restored: true, forged };
    r.leftPending = await Promise.race([leftPending, sleep(5000).then(() => ({ timeout: true }))]);
    r.after = await probe('cache-after');
    await report(r);
    await kept();
    await done();
  });
  location.href = 'page-life-away.html';
}

async function leaveCallsAndReload(cfg) {
  history.replaceState(null, '', '?phase=reloaded');
  for (let i = 0; i < cfg.pageLife.calls; i++) {
    cv.invoke('create_video_generation_task', creation(cfg.pageLife.slowHost)).catch(() => {});
  }
  // Every call reaches the client, and most their host, before the page goes.
  await probe('before-reload');
  await sleep(1000);
  location.reload();
}

async function reloaded(cfg) {
  const calls = [];
  for (let i = 0; i < cfg.pageLife.calls; i++) {
    calls.push(settle(cv.invoke('create_video_generation_task', creation(cfg.pageLife.fastHost))));
  }
  const answers = await Promise.all(calls);
  const seen = {};
  for (const answer of answers) {
    const key = answer.ok ? 'ok:' + answer.ok.id : 'err:' + answer.err;
    seen[key] = (seen[key] || 0) + 1;
  }
  await report({ phase: 'page-life-reload', seen });
}



async function run() {
  const cfg = await cv.invoke('e2e_config');
  if (cfg.scenario) return;
  if (phase === 'start') {
    await leaveCallsAndReload(cfg);
  } else if (phase === 'reloaded') {
    await reloaded(cfg);
    await awayAndBack(cfg, 1);
  } else if (phase === 'away' && tries < 3) {
    await awayAndBack(cfg, tries + 1);
  } else if (phase === 'away') {
    await report({ phase: 'page-life-cache', restored: false });
    await kept();
    await done();
  }
}

if (cv.window.label === 'history') {
  run().catch((e) => cv.invoke('e2e_report', { phase: 'page-life-' + phase, error: String((e && e.stack) || e) })
    .finally(done));
}
