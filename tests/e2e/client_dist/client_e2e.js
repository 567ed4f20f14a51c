// The main page of the client's test build: calls the client's commands through the bridge, watches
// the events, reports to the driver, then closes its own window.
'use strict';
const cv = window.calvisk;
const log = (text) => { document.getElementById('log').textContent += text + '\n'; };
const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
const seen = [];
for (const name of ['history-window-shown', 'history-window-hidden', 'image-viewer-refresh', 'retouch-window-open']) {
  cv.listen(name, () => seen.push(name));
}
const nextEvent = (name) => new Promise((resolve) => {
  const stop = cv.listen(name, (payload) => { stop(); resolve(payload); });
});

async function fileStatus(path) {
  try {
    const response = await fetch(cv.convertFileSrc(path));
    await response.arrayBuffer();
    return response.status;
  } catch (e) {
    return String(e);
  }
}

// --- client updates: one installer download with its progress events, then its record discarded ---
async function updateRoundTrip(cfg) {
  const u = { events: [] };
  const stop = cv.listen('client-update-download', (payload) => u.events.push(payload));
  u.config = await settle(cv.invoke('client_config', { request: { server_url: cfg.serverUrl } }));
  u.download = await settle(cv.invoke('client_update_download', { route: 'primary', operationId: 'update-e2e-1' }));
  // Events are delivered before the answer; give a late one a moment all the same.
  await new Promise((resolve) => setTimeout(resolve, 100));
  stop();
  u.cancel = await settle(cv.invoke('client_update_cancel', { operationId: 'update-e2e-1' }));
  log('update done');
  return u;
}

// --- Image generation: one generation through the bridge while signed in, with its progress events ---
async function generationRoundTrip(cfg) {
  const g = { events: [] };
  // Events reach every page: the image viewer's page has a generation of its own (keep_going.js).
  const stop = cv.listen('image-generation-progress', (payload) => {
    if (payload.progressId !== 'keep-going-1') g.events.push(payload);
  });
  g.answer = await settle(cv.invoke('client_generate_image', {
    request: {
      body: { model: 'qwen-image', prompt: '客厅' },
      provider: 'auto',
      model: 'qwen-image',
      output_dir: cfg.generation.project,
      progress_id: 'e2e-generation-1',
      newapi_base_url: 'https://elsewhere.invalid',
      access_token: 'managed-session',
    },
  }));
  // Events are posted before the answer; give a late one a moment all the same.
  await new Promise((resolve) => setTimeout(resolve, 100));
  stop();
  log('generation done');
  return g;
}

// A binary STL of two triangles, as the scene editor exports it: 80 header bytes, the count, 2 x 50 bytes.
function stlBytes() {
  const bytes = new Uint8Array(84 + 2 * 50);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 251;
  new DataView(bytes.buffer).setUint32(80, 2, true);
  return bytes;
}

const base64 = (bytes) => btoa(String.fromCharCode(...bytes));

// One model export: start (the save dialog answers from the test's config), three chunks, finish.
async function modelExportRoundTrip(cfg) {
  const m = { chunks: [] };
  const sessionId = 'e2e-export-1';
  m.start = await settle(cv.invoke('start_model_export_save', {
    sessionId, format: 'stl', suggestedName: 'model_e2e', outputDir: cfg.modelExport.folder, projectName: 'e2e',
  }));
  const bytes = stlBytes();
  for (const [from, to] of [[0, 60], [60, 130], [130, bytes.length]]) {
    m.chunks.push(await settle(cv.invoke('append_model_export_chunk', {
      sessionId, chunkBase64: base64(bytes.subarray(from, to)),
    })));
  }
  m.finish = await settle(cv.invoke('finish_model_export_save', { sessionId }));
  log('model export done');
  return m;
}

// --- One export of 16 chunks of 4 MiB sent without waiting for their answers, then its finish: each
// chunk is a message large enough to be gathered in parts and read off the main thread, the finish a
// small one. The file must hold the chunks in the order they were sent. ---
const kOrderedChunk = 4 * 1024 * 1024;
const kOrderedChunks = 16;
// A binary STL as large as fits in the 16 chunks: its count must match its size, so a missing or
// misplaced first chunk fails the finish as well.
const kOrderedBytes = 84 + 50 * Math.floor((kOrderedChunk * kOrderedChunks - 84) / 50);

function orderedChunk(k) {
  const from = k * kOrderedChunk;
  const bytes = new Uint8Array(Math.min(kOrderedChunk, kOrderedBytes - from));
  for (let i = 0; i < bytes.length; i++) bytes[i] = ((from + i) * 7 + k) % 251;
  if (k === 0) new DataView(bytes.buffer).setUint32(80, (kOrderedBytes - 84) / 50, true);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function orderedExportRoundTrip(cfg) {
  const o = {};
  const sessionId = 'e2e-ordered-1';
  o.start = await settle(cv.invoke('start_model_export_save', {
    sessionId, format: 'stl', suggestedName: 'ordered', outputDir: cfg.modelExport.folder, projectName: 'e2e',
  }));
  // Every chunk made first, so that they go out back to back, as from an exporter that has them ready.
  const texts = [];
  for (let k = 0; k < kOrderedChunks; k++) texts.push(orderedChunk(k));
  const chunks = texts.map((chunkBase64) => settle(cv.invoke('append_model_export_chunk', { sessionId, chunkBase64 })));
  const finish = settle(cv.invoke('finish_model_export_save', { sessionId }));
  o.chunks = await Promise.all(chunks);
  o.finish = await finish;
  log('ordered export done');
  return o;
}

// --- Generation history: save an image into a project folder outside every asset tree, list the
// project, load the listed file through the asset scheme, delete it, list again. ---
async function fileBytes(path) {
  try {
    const response = await fetch(cv.convertFileSrc(path));
    const body = await response.arrayBuffer();
    return { status: response.status, size: body.byteLength };
  } catch (e) {
    return { error: String(e) };
  }
}

async function historyRoundTrip(cfg) {
  const h = { phase: 'history' };
  const project = cfg.history.project;
  h.saved = await settle(cv.invoke('save_3d_captures_to_history', {
    captures: [{ dataUrl: cfg.history.dataUrl, fileName: '客厅视角' }], outputDir: project, projectName: null,
  }));
  h.listed = await settle(cv.invoke('list_project_images', { projectName: '客厅', outputDir: project, limit: 10 }));
  const row = h.listed.ok && h.listed.ok[0];
  h.loaded = row ? await fileBytes(row.file_path) : null;
  h.deleted = row ? await settle(cv.invoke('delete_project_media', {
    filePath: row.file_path, outputDir: project, projectName: '客厅',
  })) : null;
  h.after = await settle(cv.invoke('list_project_images', { projectName: '客厅', outputDir: project }));
  await cv.invoke('e2e_report', h);
}

// --- Video workspace: one newdance task submitted with its local record, polled until it is finished
// and its video saved in the project folder, then the record saved as finished and listed. ---
async function videoRoundTrip(cfg) {
  const v = { phase: 'video', polls: [] };
  const project = cfg.video.project;
  const copies = { newapiBaseUrl: cfg.serverUrl, accessToken: 'managed-session', userId: '1024' };
  const first = await settle(cv.invoke('video_local_tasks', { request: { action: 'list' } }));
  v.scopeId = first.ok ? first.ok.scopeId : first.err;
  const localTask = {
    id: 'e2e-local-1', model: 'doubao-seedance-1-0-pro', prompt: '客厅漫游', ratio: '16:9', resolution: '720p',
    duration: 5, createdAt: new Date().toISOString(), outputDir: project, sourceAssets: [], assets: [],
  };
  v.submitted = await settle(cv.invoke('submit_saved_seedance_task', {
    request: {
      ...copies, model: localTask.model, prompt: localTask.prompt, ratio: '16:9', resolution: '720p', duration: 5,
      generateAudio: false, watermark: false, seed: -1, assets: [], localTask,
    },
  }));
  const taskId = v.submitted.ok && v.submitted.ok.id;
  for (let i = 0; taskId && i < 5; i += 1) {
    const answer = await settle(cv.invoke('get_newdance_video_generation_task', {
      request: { ...copies, taskId, outputDir: project },
    }));
    v.polls.push(answer);
    if (answer.err || answer.ok.status === 'succeeded') break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const last = v.polls.length ? v.polls[v.polls.length - 1].ok : null;
  if (last && last.localFilePath) {
    const task = { ...v.submitted.ok.task, status: 'success', videoUrl: last.videoUrl, localFilePath: last.localFilePath };
    v.saved = await settle(cv.invoke('video_local_tasks', { request: { action: 'save', tasks: [task], scopeId: v.scopeId } }));
  }
  v.listed = await settle(cv.invoke('video_local_tasks', { request: { action: 'list' } }));
  // A reference kept for a later resubmission, and a path from the page that is no video.
  v.cached = await settle(cv.invoke('video_local_tasks', {
    request: { action: 'cacheReference', dataUrl: 'data:image/png;base64,' + btoa('sofa'), fileName: 'C:\\refs\\Sofa.PNG' },
  }));
  v.openScript = await settle(cv.invoke('open_local_video_path', { request: { path: project + '/play.sh', folder: false } }));
  log('video done');
  await cv.invoke('e2e_report', v);
}

async function main() {
  // The history window's page tests its own life meanwhile (page_life.js), and the image viewer's what a
  // reload leaves (keep_going.js): the client stays open for them.
  const pageLifeDone = nextEvent('page-life-done');
  const cfg = await cv.invoke('e2e_config');
  // Another scenario runs its own script (running_on.js).
  if (cfg.scenario) return;
  const r = { phase: 'main', label: cv.window.label };

  r.unknown = await settle(cv.invoke('no_such_command', {}));
  r.wrongCase = await settle(cv.invoke('Open_history_window', {}));
  r.badArg = await settle(cv.invoke('set_window_fullscreen', { fullscreen: 'yes' }));
  r.bytesArg = await settle(cv.invoke('set_window_fullscreen', new Uint8Array([1, 2])));
  log('dispatch done');

  let event = nextEvent('history-window-shown');
  r.openHistory = await settle(cv.invoke('open_history_window', {}));
  r.shownPayload = await event;
  event = nextEvent('history-window-hidden');
  r.closeHistory = await settle(cv.invoke('close_history_window', {}));
  r.hiddenPayload = await event;
  r.focusMain = await settle(cv.invoke('focus_main_window', {}));
  r.fullscreenOn = await settle(cv.invoke('set_window_fullscreen', { fullscreen: true }));
  r.fullscreenOff = await settle(cv.invoke('set_window_fullscreen', { fullscreen: false }));
  r.fullscreenGet = await settle(cv.invoke('get_window_fullscreen'));
  log('windows done');

  const state = { images: ['a.png', 'b.png'], index: 1, title: '查看' };
  event = nextEvent('image-viewer-refresh');
  r.openViewer = await settle(cv.invoke('open_image_viewer_window', { viewerId: 'abc', state }));
  await event;
  r.viewerShared = await settle(cv.invoke('get_image_viewer_state', { viewerId: 'shared' }));
  r.viewerAbc = await settle(cv.invoke('get_image_viewer_state', { viewerId: 'abc' }));
  r.closeViewer = await settle(cv.invoke('close_image_viewer_window', { viewerId: 'abc' }));
  r.viewerAfterClose = await settle(cv.invoke('get_image_viewer_state', { viewerId: 'shared' }));
  log('viewer done');

  r.dragSet = await settle(cv.invoke('set_history_drag_payload', { payload: { filePath: cfg.drag, extra: 1 } }));
  r.dragGet = await settle(cv.invoke('get_history_drag_payload'));
  r.dragClear = await settle(cv.invoke('clear_history_drag_payload'));
  r.dragAfterClear = await settle(cv.invoke('get_history_drag_payload'));
  r.dragBlank = await settle(cv.invoke('set_history_drag_payload', { payload: { filePath: '   ' } }));
  log('drag done');

  event = nextEvent('retouch-window-open');
  r.openRetouch = await settle(cv.invoke('open_retouch_window', { requestId: 'r-1', request: { image: 'x.png' } }));
  r.retouchEvent = await event;
  r.closeRetouch = await settle(cv.invoke('close_retouch_window', { requestId: 'r-1' }));
  log('retouch done');

  r.login = await settle(cv.invoke('client_login', {
    request: { server_url: cfg.serverUrl, username: 'alice', password: 'pw-1' },
  }));
  r.status = await settle(cv.invoke('client_status', {
    request: { server_url: cfg.serverUrl, access_token: 'managed-session', user_id: '1024' },
  }));
  log('account done');

  // The image viewer's page starts a generation and a task submission and reloads (keep_going.js).
  const keepGoingDone = nextEvent('keep-going-done');
  const keepGoingSent = nextEvent('keep-going-sent');
  await cv.emit('keep-going-start', {});
  await Promise.race([keepGoingSent, new Promise((resolve) => setTimeout(resolve, 20000))]);

  r.generation = await generationRoundTrip(cfg);

  r.update = await updateRoundTrip(cfg);
  r.modelExport = await modelExportRoundTrip(cfg);
  r.orderedExport = await orderedExportRoundTrip(cfg);
  r.craftedParts = await craftedParts(cfg);

  r.assets = {};
  for (const key of ['inside', 'outside', 'link']) r.assets[key] = await fileStatus(cfg.assets[key]);
  document.getElementById('state').textContent = '完成 · done';
  r.snapshot = await settle(cv.invoke('e2e_snapshot', {}));
  r.seen = seen;
  await cv.invoke('e2e_report', r);
  await historyRoundTrip(cfg).catch((e) => cv.invoke('e2e_report', { phase: 'history', error: String((e && e.stack) || e) }));
  await videoRoundTrip(cfg).catch((e) => cv.invoke('e2e_report', { phase: 'video', error: String((e && e.stack) || e) }));

  await Promise.race([Promise.all([pageLifeDone, keepGoingDone]), new Promise((resolve) => setTimeout(resolve, 60000))]);
  // The first close is held back while the session is released: this page is still here afterwards.
  await cv.window.close();
  await cv.invoke('e2e_report', { phase: 'after-close' });
}

if (cv.window.label === 'main') {
  main().catch((e) => cv.invoke('e2e_report', { phase: 'main', error: String((e && e.stack) || e) }));
}
