// Measures from the page, with our bridge (window.calvisk) or the bare program's shim (window.bare); both
// offer invoke(command, args). The programs print the figures; ?mode= picks the work:
//   roundtrip&n=N   small calls one after another
//   big&n=N         a 16 MiB answer, best of N
//   invoke&n=N      ten 12.8 MiB data URLs in one client_generate_image call, N times
//   bytes&mib=M     an array of M MiB of numbers 0..255 in one call
//   message&mb=M    one string of M MB in one call
'use strict';
(async function () {
  const params = new URLSearchParams(location.search);
  const mode = params.get('mode');
  const api = window.calvisk || window.bare;
  if (!api || !mode || mode === 'startup') return;
  const n = Number(params.get('n')) || 1;
  const now = () => performance.timeOrigin + performance.now();

  // One large call: the time starts here, before the page's own JSON work, and ends natively where the
  // command has its arguments (or, for the bare program, the message text). The memory figures are the
  // native process's own.
  async function large(command, args) {
    await api.invoke('mem_reset', {});
    await api.invoke('t0', { t0: now() });
    await api.invoke(command, args);
    await api.invoke('mem_peak', {});
  }

  if (mode === 'roundtrip') {
    for (let i = 0; i < 200; i++) await api.invoke('ping', { i: i });
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await api.invoke('ping', { i: i });
    const elapsed = performance.now() - t0;
    await api.invoke('result', { value: elapsed * 1000 / n });
  } else if (mode === 'big') {
    let best = Infinity;
    let length = 0;
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      const answer = await api.invoke('big', {});
      best = Math.min(best, performance.now() - t0);
      length = answer.length;
    }
    await api.invoke('result', { value: best, length: length });
  } else if (mode === 'invoke') {
    // As the image page sends reference images: data URLs, each its own text.
    const size = Math.round(12.8 * 1024 * 1024);
    const images = [];
    for (let i = 0; i < 10; i++) {
      const head = 'data:image/png;base64,' + String.fromCharCode(65 + i);
      images.push(head + 'A'.repeat(size - head.length));
    }
    const request = { prompt: '客厅，北欧风格', model: 'image-model', images: images };
    for (let i = 0; i < n; i++) await large('client_generate_image', { request: request });
    await api.invoke('result', { value: 0 });
  } else if (mode === 'bytes') {
    const count = Number(params.get('mib')) * 1024 * 1024;
    const bytes = new Array(count);
    for (let i = 0; i < count; i++) bytes[i] = (i * 7) & 255;
    await large('write_bytes', { bytes: bytes });
    await api.invoke('result', { value: 0 });
  } else if (mode === 'message') {
    const text = 'm'.repeat(Number(params.get('mb')) * 1000 * 1000);
    await large('take_text', { text: text });
    await api.invoke('result', { value: 0 });
  }
})().catch((e) => (window.calvisk || window.bare).invoke('result', { value: -1, error: String(e) }));
