// The client's test build in a scenario of what runs on after a page went and of the windows' bounds
// (running_on_driver.cpp starts the client once for each, with its config's "scenario"):
//   reloads        generations dropped with their page, a sign-in storm, a page that reloads in a loop
//                  while its calls are held
//   made-up-pages  page numbers a page makes up, each with as many unfinished posted messages as it may
//   posted-parts   a message posted in parts that pauses, one that stops coming, and a logout held behind
//                  one still coming
//   choosers       a page that opens the folder chooser and reloads, again and again, then two choosers of
//                  one page answered in the order they were opened
// The main page runs the scenario's steps (the step to go on with, across a reload, travels in its
// address) and reports what it saw; the driver answers through notes it writes where the page can read
// them. The history window's page makes the calls of another window when the main page asks.
'use strict';
(function () {
  const cv = window.calvisk;
  const params = new URLSearchParams(location.search);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
  const report = (r) => cv.invoke('e2e_report', r);

  // A promise that gives up after `ms`, so that a call that never settles is reported rather than waited for.
  const within = (promise, ms) => Promise.race([promise, sleep(ms).then(() => ({ timeout: true }))]);

  // Counts settled calls by their outcome: "ok", or the error text.
  function tally(answers) {
    const counts = {};
    for (const a of answers) {
      const key = a.timeout ? 'timeout' : a.err !== undefined ? a.err : 'ok';
      counts[key] = (counts[key] || 0) + 1;
    }
    return counts;
  }

  // Waits for the driver's note `name` (a file it writes into cfg.notes): a minute at most.
  async function note(cfg, name) {
    for (let i = 0; i < 1200; i++) {
      try {
        const response = await fetch(cv.convertFileSrc(cfg.notes + '/' + name));
        if (response.ok) return await response.text();
      } catch (ignored) { /* not there yet */ }
      await sleep(50);
    }
    throw new Error('the driver left no note ' + name);
  }

  const nextEvent = (name, test) => new Promise((resolve) => {
    const stop = cv.listen(name, (payload) => {
      if (test && !test(payload)) return;
      stop();
      resolve(payload);
    });
  });

  // Goes on with `step` in a fresh page of this window.
  function reloadInto(step) {
    history.replaceState(null, '', '?' + step);
    location.reload();
  }

  function signIn(cfg, username, password) {
    return settle(cv.invoke('client_login', { request: { server_url: cfg.serverUrl, username, password } }));
  }

  function creation(base) {
    return {
      request: {
        apiBaseUrl: base, apiKey: 'sk-test-key', model: 'doubao-seedance-2-0-260128', prompt: '客厅', ratio: '16:9',
        resolution: '720p', duration: 5, generateAudio: false, webSearch: false, assets: [],
      },
    };
  }

  function registration(base) {
    return {
      request: {
        server_url: base, invite_code: 'i', username: 'bob', email: 'b@example.com', password: 'pw-2',
        confirm_password: 'pw-2',
      },
    };
  }

  function generation(cfg, prompt) {
    return {
      request: {
        body: { model: 'qwen-image', prompt }, provider: 'auto', model: 'qwen-image',
        output_dir: cfg.generations.project, progress_id: prompt,
      },
    };
  }

  // --- The calls of another window: the history window's page makes them and tells the main page. ---
  const otherCalls = {
    asyncCall: (cfg) => cv.invoke('create_video_generation_task', creation(cfg.answeringHost)),
    laneCall: (cfg) => cv.invoke('list_project_images', { projectName: '其他', outputDir: cfg.otherProject }),
    accountCall: (cfg) => cv.invoke('client_config', { request: { server_url: cfg.serverUrl } }),
    logout: () => cv.invoke('client_logout', {}),
    heartbeat: (cfg) => cv.invoke('client_heartbeat', {
      request: { server_url: cfg.serverUrl, access_token: 'managed-session', user_id: '1024' },
    }),
    // Large enough for the bridge to post it in parts.
    largeCall: (cfg) => cv.invoke('save_3d_captures_to_history', {
      captures: [{ dataUrl: paddedPng(cfg.png, 300 * 1024), fileName: '大图' }], outputDir: cfg.otherProject,
      projectName: null,
    }),
  };

  // The PNG (base64) with `pad` zero bytes after its end, which decoders pass over.
  function paddedPng(base64, pad) {
    const png = atob(base64);
    return 'data:image/png;base64,' + btoa(png + '\0'.repeat(pad));
  }

  function answerForTheOtherWindow(cfg) {
    const done = new Set();
    cv.listen('other-calls', async ({ tag, calls }) => {
      if (done.has(tag)) return;
      done.add(tag);
      const answers = {};
      for (const name of calls) answers[name] = await within(settle(otherCalls[name](cfg)), 30000);
      await cv.emit('other-calls-done', { tag, answers });
    });
  }

  // Asks the history window's page for `calls` and waits for their answers. The ask is repeated until the
  // page answers, in case that page was still loading.
  async function otherWindow(tag, calls) {
    const answered = nextEvent('other-calls-done', (payload) => payload.tag === tag);
    for (let i = 0; i < 60; i++) {
      await cv.emit('other-calls', { tag, calls });
      const got = await within(answered, 1000);
      if (!got.timeout) return got.answers;
    }
    return { timeout: true };
  }

  // --- reloads ---

  // Ten generations, the page reloads a second later; the gateway takes a few seconds for each.
  async function generationsThenReload(cfg) {
    const login = await signIn(cfg, cfg.user.name, cfg.user.password);
    if (login.err) return report({ phase: 'generations', login });
    for (let i = 0; i < 10; i++) cv.invoke('client_generate_image', generation(cfg, 'queued-' + i)).catch(() => {});
    await sleep(1000);
    reloadInto('step=generated');
  }

  // Hundreds of sign-ins, each overtaking the ones before it; the service holds the newest.
  async function signInStorm(cfg) {
    const storm = cfg.storm;
    const calls = [];
    const newestUser = storm.prefix + (storm.count - 1);
    for (let i = 0; i < storm.count; i++) calls.push(signIn(cfg, storm.prefix + i, storm.password));
    let newest = calls.pop();
    const r = { phase: 'storm', earlier: tally(await Promise.all(calls.map((c) => within(c, 60000)))) };
    // A storm can come faster than the client answers the sign-ins it overtook, and fill the window's
    // reserve for sign-ins: the newest, refused for that at once, is sent again, as its user would click.
    const first = await within(newest, 100);
    if (first.err === storm.tooMany) {
      r.newestSentAgain = true;
      newest = signIn(cfg, newestUser, storm.password);
    }
    let newestAnswered = false;
    newest.then(() => { newestAnswered = true; });
    // The driver notes when the newest is held at the service.
    await report({ phase: 'storm-sent' });
    await note(cfg, 'storm-held');
    r.newestAnsweredBefore = newestAnswered;
    r.other = await otherWindow('storm', ['accountCall', 'heartbeat']);
    r.newestAnsweredAfter = newestAnswered;
    // Having read this, the driver lets the newest go.
    await report(r);
    await report({ phase: 'storm-newest', answer: await within(newest, 30000) });
  }

  // One life of a page that reloads in a loop: calls held by hosts that never answer, then a reload once
  // the driver saw those that were taken arrive.
  async function loopLife(cfg, life) {
    const loop = cfg.loop;
    const creates = [];
    const registers = [];
    for (let i = 0; i < loop.creates; i++) {
      creates.push(settle(cv.invoke('create_video_generation_task', creation(loop.silentHost))));
    }
    for (let i = 0; i < loop.registers; i++) {
      registers.push(settle(cv.invoke('client_register', registration(loop.silentService))));
    }
    // Refusals are answered at once, in order: once a later call is answered, every refusal has been.
    const answered = (calls) => {
      const seen = [];
      for (const call of calls) call.then((a) => seen.push(a));
      return seen;
    };
    const refusedCreates = answered(creates);
    const refusedRegisters = answered(registers);
    await cv.invoke('get_image_viewer_state', { viewerId: 'loop-probe' });
    await report({
      phase: 'loop-life', life,
      creates: { sent: loop.creates, refused: tally(refusedCreates) },
      registers: { sent: loop.registers, refused: tally(refusedRegisters) },
    });
    await note(cfg, 'loop-arrived-' + life);
    reloadInto('step=loop&life=' + (life + 1));
  }

  // The page after the loop: its own calls, then as many as it may hold held for a few seconds with another
  // window's calls meanwhile, then a sign-in and a logout.
  async function afterTheLoop(cfg) {
    const loop = cfg.loop;
    const r = { phase: 'loop' };
    r.own = {};
    for (const name of ['asyncCall', 'laneCall', 'accountCall']) r.own[name] = await within(settle(otherCalls[name](cfg)), 30000);
    const next = [];
    for (let i = 0; i < loop.creates; i++) {
      next.push(within(settle(cv.invoke('create_video_generation_task', creation(loop.slowHost))), 60000));
    }
    // The history window's calls while as many of this page's as it may hold are held.
    r.other = await otherWindow('loop', ['asyncCall', 'laneCall', 'accountCall']);
    r.next = tally(await Promise.all(next));
    // The driver counts what the gone pages still hold.
    await report({ phase: 'loop-before-sign-in' });
    await note(cfg, 'loop-counted');
    r.login = await within(signIn(cfg, cfg.user.name, cfg.user.password), 30000);
    r.logout = await within(settle(cv.invoke('client_logout', {})), 30000);
    await report(r);
    await note(cfg, 'loop-logout-counted');
  }

  async function reloads(cfg) {
    const step = params.get('step');
    if (!step) return generationsThenReload(cfg);
    if (step === 'generated') {
      const fresh = await within(settle(cv.invoke('client_generate_image', generation(cfg, 'fresh'))), 60000);
      await report({ phase: 'generations', fresh });
      await signInStorm(cfg);
      return loopLife(cfg, 1);
    }
    const life = Number(params.get('life'));
    if (life <= cfg.loop.reloads) return loopLife(cfg, life);
    await afterTheLoop(cfg);
    await cv.window.close();
  }

  // --- made-up-pages ---

  // Posts to the bundle's invoke address as no bridge would: parts of the page's own messages, or of
  // messages of page numbers it makes up (bridgeHeaders, crafted_parts.js, finds the key and the number).
  function crafter(key) {
    let place = 1e12;
    const part = (page, index, length, body) => {
      const headers = { 'X-Calvisk-Key': key, 'X-Calvisk-Part': page + ' ' + place++ + ' ' + index + ' 0' };
      if (length !== undefined) headers['X-Calvisk-Length'] = length;
      return fetch('calvisk://app/__invoke', { method: 'POST', body, headers })
        .then((response) => response.status, (e) => String(e));
    };
    return {
      // The first part of a message that says it is as long as the client takes, and stops there.
      unfinished: (page) => part(page, 0, '2147483648', '0123456789'),
      // A call of page `page`, posted to the message handler: the client learns the number from it.
      speak: (page) => window.webkit.messageHandlers.calvisk.postMessage(
        key + '\n1\n' + page + ' 1\nj\n"get_image_viewer_state"\n{"viewerId":"made-up"}'),
    };
  }

  // Unfinished messages for `page`, in batches, until the client refuses one: the statuses seen.
  async function fill(craft, page) {
    const statuses = {};
    for (let i = 0; i < 100 && !statuses[429]; i++) {
      const batch = [];
      for (let j = 0; j < 20; j++) batch.push(craft.unfinished(page));
      for (const status of await Promise.all(batch)) statuses[status] = (statuses[status] || 0) + 1;
    }
    return statuses;
  }

  // `count` made-up numbers, each with as many unfinished messages as it may have; the page's own calls
  // and another window's meanwhile.
  async function madeUp(cfg, count) {
    const seen = await bridgeHeaders();
    if (!seen) return { r: { error: 'the bridge posted no part' } };
    const craft = crafter(seen['X-Calvisk-Key']);
    const page = Number(seen['X-Calvisk-Part'].split(' ')[0]);
    const numbers = [];
    for (let i = 1; i <= count; i++) numbers.push(page + i);
    for (const n of numbers) craft.speak(n);
    // Messages are taken in order: once a later one is answered, the client has heard every number.
    await cv.invoke('get_image_viewer_state', { viewerId: 'made-up-probe' });
    const r = { count };
    // One part each first, so that every number that got a page is seen, then as many as they may.
    r.first = {};
    const firsts = await Promise.all(numbers.map((n) => craft.unfinished(n)));
    for (const status of firsts) r.first[status] = (r.first[status] || 0) + 1;
    r.fill = {};
    for (let i = 0; i < numbers.length; i++) {
      if (firsts[i] !== 204) continue;
      for (const [status, n] of Object.entries(await fill(craft, numbers[i]))) r.fill[status] = (r.fill[status] || 0) + n;
    }
    r.own = await within(settle(cv.invoke('list_project_images', { projectName: '其他', outputDir: cfg.otherProject })), 30000);
    r.other = await otherWindow('made-up-' + count, ['asyncCall', 'laneCall', 'largeCall']);
    // Still held once the other window was answered.
    r.stillFull = await craft.unfinished(numbers[0]);
    return { r, craft, refusing: numbers[0] };
  }

  async function madeUpPages(cfg) {
    const step = params.get('step');
    if (!step) {
      const { r } = await madeUp(cfg, 2);
      await report({ phase: 'made-up-2', ...r });
      // A new page of the window: the made-up numbers go with the page that made them up.
      return reloadInto('step=eighty');
    }
    const { r, craft, refusing } = await madeUp(cfg, 80);
    await report({ phase: 'made-up-80', ...r });
    // Parts the client refuses, as many as the driver asked for, in two halves: the driver reads the
    // client's memory before the first and after each.
    const statuses = {};
    let sent = 0;
    for (const [mark, until] of [['start', 0], ['half', Math.floor(cfg.refusedParts / 2)], ['end', cfg.refusedParts]]) {
      for (; sent < until; sent += 500) {
        const batch = [];
        for (let i = sent; i < Math.min(until, sent + 500); i++) batch.push(craft.unfinished(refusing));
        for (const status of await Promise.all(batch)) statuses[status] = (statuses[status] || 0) + 1;
      }
      sent = until;
      await report({ phase: 'refused-parts-' + mark, statuses });
      await note(cfg, 'memory-' + mark);
    }
    await cv.window.close();
  }

  // --- held-logouts ---

  // Logouts, some far larger than a logout ever is, posted as no bridge would: behind a place never sent,
  // on the page's own number (far ahead of what its bridge sends) and on one it makes up. Then what the
  // window holds, and the history window's calls, a logout among them.
  async function heldLogouts(cfg) {
    const seen = await bridgeHeaders();
    if (!seen) return report({ phase: 'held-logouts', error: 'the bridge posted no part' });
    const key = seen['X-Calvisk-Key'];
    const [page, place] = seen['X-Calvisk-Part'].split(' ').map(Number);
    const madeUp = page + 1;
    crafter(key).speak(madeUp);
    await cv.invoke('get_image_viewer_state', { viewerId: 'held-logouts-probe' });
    const large = JSON.stringify({ pad: 'x'.repeat(200 * 1024) });
    const post = (number, at, args) => window.webkit.messageHandlers.calvisk.postMessage(
      key + '\n' + (1e9 + at) + '\n' + number + ' ' + at + '\nj\n"client_logout"\n' + args);
    for (let i = 0; i < cfg.heldLogouts; i++) {
      const args = i % 2 ? large : '{}';
      post(page, place + 1000 + i, args);
      post(madeUp, 3 + i, args);
    }
    const r = { phase: 'held-logouts' };
    r.pending = await cv.invoke('e2e_pending');
    r.other = await otherWindow('held-logouts', ['asyncCall', 'laneCall', 'largeCall', 'logout']);
    await report(r);
    await cv.window.close();
  }

  // --- posted-parts ---

  const kPart = 16 * 1024 * 1024;  // the bridge's part length
  // A message of three parts: the bridge sends the third only once the client has taken the first.
  const threeParts = () => ({ pad: 'x'.repeat(2 * kPart + 1024) });

  // Keeps this page's thread busy, so that the bridge sends nothing meanwhile.
  function busy(ms) {
    const until = Date.now() + ms;
    while (Date.now() < until) { /* the page stalls */ }
  }

  // A message of three parts whose third the bridge sends only after this page paused for `pause`, and a
  // call sent after it; which of the two was answered first.
  async function messageWithAPause(pause) {
    const order = [];
    const large = settle(cv.invoke('e2e_config', threeParts())).then((a) => { order.push('large'); return a; });
    const next = settle(cv.invoke('get_image_viewer_state', { viewerId: 'after-pause' }))
      .then((a) => { order.push('next'); return a; });
    busy(pause);
    const a = { pause, large: await within(large, 30000), next: await within(next, 30000), order };
    a.large = a.large.ok ? 'ok' : a.large;  // the config itself is of no interest
    return a;
  }

  // A pause shorter than the idle limit (the client looks for messages that stopped four times in it, so
  // that the pause spans two looks): the message is taken whole.
  const pausedMessage = (cfg) => messageWithAPause(0.6 * cfg.messageIdleMs);

  // A message that stops coming for longer than the idle limit: the client drops it and answers the call
  // behind it. Should the page have paused too short a while on a slow machine (the first parts still
  // being read), it pauses longer.
  async function stalledMessage(cfg) {
    const attempts = [];
    for (let pause = 3 * cfg.messageIdleMs; attempts.length < 3; pause *= 2) {
      attempts.push(await messageWithAPause(pause));
      if (attempts[attempts.length - 1].large.err !== undefined) break;
    }
    return attempts;
  }

  // A logout sent behind a large message still coming, with the page's window at its bound: two messages
  // the page left unfinished and the large message's first part fill it, the call sent before the logout
  // and the one after it are refused, and the logout is taken.
  async function logoutBehindALargeMessage(cfg) {
    const attempts = [];
    while (attempts.length < 5) {
      const a = {};
      a.login = await signIn(cfg, cfg.user.name, cfg.user.password);
      const seen = await bridgeHeaders();
      if (!seen) return [{ error: 'the bridge posted no part' }];
      const craft = crafter(seen['X-Calvisk-Key']);
      const page = Number(seen['X-Calvisk-Part'].split(' ')[0]);
      a.filled = [await craft.unfinished(page), await craft.unfinished(page)];
      const large = settle(cv.invoke('e2e_config', threeParts()));
      const before = settle(cv.invoke('get_image_viewer_state', { viewerId: 'before-logout' }));
      const logout = settle(cv.invoke('client_logout', {}));
      const after = settle(cv.invoke('get_image_viewer_state', { viewerId: 'after-logout' }));
      a.large = await within(large, 30000);
      a.large = a.large.ok ? 'ok' : a.large;
      a.before = await within(before, 30000);
      a.logout = await within(logout, 30000);
      a.after = await within(after, 30000);
      attempts.push(a);
      // The large message's first part came before the call sent after it and took the window's last place,
      // which is what this case is about. Should the call have come first, the part was refused and nothing
      // waited behind it; should the unfinished messages have been dropped first (a machine so busy that the
      // idle limit passed), the window was not full: either is tried again, once the unfinished ones went.
      if (a.large === 'ok' && a.before && a.before.err !== undefined) break;
      await sleep(2 * cfg.messageIdleMs);
    }
    return attempts;
  }

  async function postedParts(cfg) {
    await report({ phase: 'paused-message', ...await pausedMessage(cfg) });
    await report({ phase: 'stalled-message', attempts: await stalledMessage(cfg) });
    await report({ phase: 'held-logout', attempts: await logoutBehindALargeMessage(cfg) });
    await cv.window.close();
  }

  // --- choosers ---

  // Asks for the file choosers on screen until `ready` holds for their numbers (ten seconds at most): what
  // was seen last.
  async function choosersUntil(ready) {
    let seen = await cv.invoke('e2e_dialogs');
    for (let i = 0; i < 400 && !ready(seen.choosers); i++) {
      await sleep(25);
      seen = await cv.invoke('e2e_dialogs');
    }
    return seen;
  }

  // One life of a page that opens the folder chooser and reloads once it is on screen: what was on screen
  // as the page began and with its chooser up.
  async function chooserLife(cfg, life) {
    const start = await cv.invoke('e2e_dialogs');
    cv.invoke('select_save_directory').catch(() => {});
    const up = await choosersUntil((numbers) => numbers.length > start.choosers.length);
    await report({ phase: 'chooser-life', life, start, up });
    reloadInto('step=chooser&life=' + (life + 1));
  }

  // The page after the loop: two folder choosers up, the first answered while the second stays, then the
  // second dismissed.
  async function afterTheChoosers(cfg) {
    const r = { phase: 'choosers' };
    r.start = await cv.invoke('e2e_dialogs');
    const first = settle(cv.invoke('select_save_directory'));
    await choosersUntil((numbers) => numbers.length === 1);
    const second = settle(cv.invoke('select_save_directory'));
    r.up = await choosersUntil((numbers) => numbers.length === 2);
    const [firstChooser, secondChooser] = r.up.choosers;
    let secondAnswered = false;
    second.then(() => { secondAnswered = true; });
    r.chosen = await cv.invoke('e2e_choose', { chooser: firstChooser, folder: cfg.choosers.folder });
    r.first = await within(first, 10000);
    r.secondAnsweredBefore = secondAnswered;
    r.left = await cv.invoke('e2e_dialogs');
    r.dismissed = await cv.invoke('e2e_choose', { chooser: secondChooser, folder: null });
    r.second = await within(second, 10000);
    r.end = await choosersUntil((numbers) => numbers.length === 0);
    await report(r);
  }

  async function choosers(cfg) {
    const life = Number(params.get('life') || 1);
    if (life <= cfg.choosers.reloads) return chooserLife(cfg, life);
    await afterTheChoosers(cfg);
    await cv.window.close();
  }

  const scenarios = {
    reloads, 'made-up-pages': madeUpPages, 'held-logouts': heldLogouts, 'posted-parts': postedParts, choosers,
  };

  cv.invoke('e2e_config').then(async (cfg) => {
    if (!scenarios[cfg.scenario]) return;
    if (cv.window.label === 'history') return answerForTheOtherWindow(cfg);
    if (cv.window.label === 'main') return scenarios[cfg.scenario](cfg);
  }).catch((e) => report({ phase: 'error', label: cv.window.label, error: String((e && e.stack) || e) }));
})();
