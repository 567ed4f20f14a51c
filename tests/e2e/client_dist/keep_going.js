// The image viewer's page in the client's test build: what a page that reloads leaves behind. Once the
// main page has signed in, this page starts a generation and the submission of a saved video task, both
// answered by the gateway a few seconds later, and reloads a second after sending them. The reloaded
// page waits until the client has kept what those calls made (the image in its project, the task record
// with the gateway's task id) and reports what it found (the phase "keep-going").
'use strict';
const cv = window.calvisk;
const phase = new URLSearchParams(location.search).get('phase') || 'start';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
const nextEvent = (name) => new Promise((resolve) => {
  const stop = cv.listen(name, (payload) => { stop(); resolve(payload); });
});

async function sendAndReload(cfg) {
  await nextEvent('keep-going-start');
  history.replaceState(null, '', '?phase=reloaded');
  const k = cfg.keepGoing;
  cv.invoke('client_generate_image', {
    request: {
      body: { model: 'qwen-image', prompt: 'keep-going' },
      provider: 'auto', model: 'qwen-image', output_dir: k.project,
      progress_id: 'keep-going-1', history_metadata: { prompt: 'keep-going', mode: '自由生成' },
    },
  }).catch(() => {});
  const localTask = {
    id: 'keep-going-local-1', model: 'doubao-seedance-1-0-pro', prompt: 'keep-going', ratio: '16:9',
    resolution: '720p', duration: 5, createdAt: new Date().toISOString(), outputDir: k.project,
    sourceAssets: [], assets: [],
  };
  cv.invoke('submit_saved_seedance_task', {
    request: {
      newapiBaseUrl: cfg.serverUrl, accessToken: 'managed-session', userId: '1024', model: localTask.model,
      prompt: 'keep-going', ratio: '16:9', resolution: '720p', duration: 5, generateAudio: false,
      watermark: false, seed: -1, assets: [], localTask,
    },
  }).catch(() => {});
  await cv.emit('keep-going-sent', {});
  await sleep(1000);
  location.reload();
}

// Looks until both are kept, for 30 s at most.
async function lookForWhatWasKept(cfg) {
  const k = cfg.keepGoing;
  const r = { phase: 'keep-going' };
  for (let i = 0; i < 120; i += 1) {
    r.images = await settle(cv.invoke('list_project_images', { projectName: '留存', outputDir: k.project }));
    const listed = await settle(cv.invoke('video_local_tasks', { request: { action: 'list' } }));
    r.task = listed.ok ? (listed.ok.tasks || []).find((t) => t.id === 'keep-going-local-1') || null : listed;
    const imageKept = r.images.ok && r.images.ok.length > 0;
    const taskKept = r.task && r.task.status !== 'unknown' && r.task.taskId;
    if (imageKept && taskKept) break;
    await sleep(250);
  }
  await cv.invoke('e2e_report', r);
}

async function run() {
  const cfg = await cv.invoke('e2e_config');
  if (cfg.scenario) return;
  if (phase === 'start') {
    await sendAndReload(cfg);
  } else {
    await lookForWhatWasKept(cfg);
    await cv.emit('keep-going-done', {});
  }
}

if (cv.window.label === 'image-viewer-main') {
  run().catch((e) => cv.invoke('e2e_report', { phase: 'keep-going', error: String((e && e.stack) || e) })
    .finally(() => cv.emit('keep-going-done', {})));
}
