// Measures from the page: ?mode=roundtrip&n=N (small calls one after another) or ?mode=big&n=N (a large
// answer, best of N). Works with our bridge (window.calvisk) and with the bare program's shim (window.bare).
'use strict';
(async function () {
  const params = new URLSearchParams(location.search);
  const mode = params.get('mode');
  const api = window.calvisk || window.bare;
  if (!api || !mode || mode === 'startup') return;
  const n = Number(params.get('n')) || 1000;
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
  }
})();
