// The page benchmark: the bundle's files, plain and brotli-compressed as the asset table keeps
// them, beside the sizes the pages were planned at; and the settings page's load time against the
// real services, from navigation until the nine sections replaced "Loading…" (median of 20).
// Run it with `cmake --build build --target ui_bench`.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { DIST, launch, openPage, startServices } from './harness.mjs';

const PLANNED = [
  ['index.html', /^index\.html$/, 467, 211],
  ['settings.html', /^settings\.html$/, 600, 279],
  ['shared chunk', /^assets\/format-.*\.js$/, 39_847, 11_986],
  ['island script', /^assets\/island-.*\.js$/, 143_139, 46_820],
  ['island styles', /^assets\/island-.*\.css$/, 23_579, 5_334],
  ['settings script', /^assets\/settings-.*\.js$/, 45_578, 15_231],
  ['settings styles', /^assets\/settings-.*\.css$/, 12_513, 3_072],
];
const LOADS = 20;

function files(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}

const brotli = (bytes) => brotliCompressSync(bytes, {
  params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
}).length;
const n = (v) => v.toLocaleString('en-US').padStart(9);

function sizes() {
  const dist = DIST();
  const names = files(dist);
  let plain = 0;
  let stored = 0;
  console.log('file                              plain    brotli   | planned    plain    brotli');
  for (const name of names) {
    const bytes = readFileSync(join(dist, name));
    const br = brotli(bytes);
    plain += bytes.length;
    stored += br;
    const plan = PLANNED.find(([, re]) => re.test(name));
    const planned = plan ? `${plan[0].padEnd(16)}${n(plan[2])} ${n(plan[3])}` : '(not planned)';
    console.log(`${`/${name}`.padEnd(30)}${n(bytes.length)} ${n(br)}   | ${planned}`);
  }
  console.log(`${'total'.padEnd(30)}${n(plain)} ${n(stored)}   | ${'total'.padEnd(16)}${n(265_723)} ${n(82_933)}`);
  console.log(`${names.length} files; brotli quality 11 keeps ${(100 * stored / plain).toFixed(1)} % of the plain bytes`);
}

// Milliseconds from navigation start until #general (the last section) is in the document.
function markReady() {
  new MutationObserver((_, obs) => {
    if (document.getElementById('general')) {
      window.__benchReadyAt = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function loadTimes() {
  const svc = await startServices();
  const browser = await launch();
  try {
    const { page } = await openPage(browser.context, { bridge: svc.bridge });
    await page.addInitScript(markReady);
    const loads = [];
    for (let i = 0; i < LOADS + 1; i++) {
      await page.reload();
      await page.waitForFunction(() => window.__benchReadyAt !== undefined);
      // When the page's files were in, and when the last start-up answer came back.
      const t = await page.evaluate(() => {
        const ready = window.__benchReadyAt;
        const calls = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/call') && e.responseEnd <= ready);
        return {
          ready,
          files: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
          answers: Math.max(0, ...calls.map((e) => e.responseEnd)),
        };
      });
      if (i > 0) loads.push(t); // the first load warms the browser's caches
    }
    const median = (key) => {
      const v = loads.map((l) => l[key]).sort((a, b) => a - b);
      return (v[LOADS / 2 - 1] + v[LOADS / 2]) / 2;
    };
    const ready = loads.map((l) => l.ready).sort((a, b) => a - b);
    console.log(`settings page, navigation to nine sections: median ${median('ready').toFixed(1)} ms of ${LOADS} loads (min ${ready[0].toFixed(1)}, max ${ready.at(-1).toFixed(1)}; planned at most 150 ms)`);
    console.log(`  medians: page files in at ${median('files').toFixed(1)} ms (served through the test browser's routing), last start-up answer at ${median('answers').toFixed(1)} ms (over the test bridge), the rest is building and laying out the page`);
  } finally {
    await browser.close();
    await svc.stop();
  }
}

sizes();
await loadTimes();
