// The page benchmark: the bundle's files, plain and brotli-compressed as the asset table keeps
// them, beside the sizes the pages were planned at; the settings page's load time against the
// real services, from navigation until the nine sections replaced "Loading…" (median of 20); the
// island's first paint (median of 20 loads); and how long a held permission request from the real
// mirq-hook takes from the services' "hook" event to the island's approval_ack, both taken at the
// bridge (median of 50); the island's work per animation frame (its requestAnimationFrame
// callbacks in a tracing run), 5 s in each of four scenes; and the sound bank's preload on the
// browser's Web Audio. Run it with `cmake --build build --target ui_bench`.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, extname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAGE_ORIGIN } from './bridge.mjs';
import { brotliCompressSync, constants } from 'node:zlib';
import { DIST, ISLAND_VIEWPORT, launch, openPage, runHook, startServices, until } from './harness.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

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
const APPROVALS = 50;

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
};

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

async function islandFigures() {
  const svc = await startServices();
  svc.bridge.standInForWindows();
  const browser = await launch();
  try {
    const { page } = await openPage(browser.context, { bridge: svc.bridge, path: '/index.html', ready: '#island', viewport: ISLAND_VIEWPORT });
    const paints = [];
    for (let i = 0; i < LOADS + 1; i++) {
      await page.reload();
      await page.locator('#island').waitFor({ state: 'attached' });
      const t = await until(() => page.evaluate(() => {
        const byName = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
        if (byName['first-paint'] === undefined) return null;
        const seed = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/call') && e.responseEnd <= byName['first-paint']);
        return {
          ...byName,
          files: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
          answers: Math.max(0, ...seed.map((e) => e.responseEnd)),
        };
      }), 'the first paint');
      if (i > 0) paints.push(t);
    }
    const first = paints.map((t) => t['first-paint']).sort((a, b) => a - b);
    console.log(`island page, first paint: median ${median(first).toFixed(1)} ms of ${LOADS} loads (min ${first[0].toFixed(1)}, max ${first.at(-1).toFixed(1)}; planned at most 100 ms)`);
    console.log(`  medians: page files in at ${median(paints.map((t) => t.files)).toFixed(1)} ms (served through the test browser's routing), last start-up answer at ${median(paints.map((t) => t.answers)).toFixed(1)} ms (over the test bridge); the island shows nothing before the greeting, which starts once boot and the seed have answered`);

    // Held requests, one after another; each card is answered on the island before the next.
    const seeds = svc.bridge.callsOf('activity_recent').length;
    await page.reload();
    await until(() => svc.bridge.callsOf('activity_recent').length > seeds, 'the island started');
    await page.waitForTimeout(300);
    const deny = page.locator('section.view-approval').getByRole('button', { name: 'Deny' });
    const waits = [];
    for (let i = 0; i < APPROVALS + 1; i++) {
      const acks = svc.bridge.callsOf('approval_ack').length;
      const hook = runHook(svc, 'PermissionRequest', { tool_name: 'Bash', tool_input: { command: `make target-${i}` } });
      const ack = await until(() => svc.bridge.callsOf('approval_ack')[acks], 'the acknowledgement');
      const sent = svc.bridge.events.filter((e) => e.event === 'hook' && e.payload?.request_id === ack.args.requestId).at(-1);
      if (i > 0) waits.push(ack.at - sent.at);
      await deny.click();
      await hook.done;
    }
    const w = [...waits].sort((a, b) => a - b);
    console.log(`held permission request, "hook" event to approval_ack at the bridge: median ${median(waits).toFixed(1)} ms of ${APPROVALS} (min ${w[0].toFixed(1)}, max ${w.at(-1).toFixed(1)}; planned at most 50 ms, the relay waits 800 ms)`);
  } finally {
    await browser.close();
    await svc.stop();
  }
}

const percentile = (values, p) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(p * v.length))];
};

// The durations (ms) of the page's animation-frame callbacks while `during` runs, from the
// browser's own trace.
async function frameTimes(browser, page, during) {
  await browser.browser.startTracing(page, { categories: ['devtools.timeline'] });
  await during();
  const trace = JSON.parse((await browser.browser.stopTracing()).toString('utf8'));
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  return events.filter((e) => e.name === 'FireAnimationFrame' && e.ph === 'X').map((e) => e.dur / 1000);
}

const HIGH = {
  verdict: 'ask', tier: 'high', score: 72, headline: 'DELETES FILES outside the project', factors: [], rules: [], violations: [], rehydrated: [],
  vector: { reversibility: 'irreversible', blastRadius: 'user', egress: 'none', sensitivity: 'internal', privilege: false, obfuscated: false },
  reasonUser: 'HIGH RISK — Deletes files outside the project', friction: { type: 'none' },
};

async function mascotFrames() {
  const svc = await startServices();
  const b = svc.bridge;
  b.standInForWindows();
  const browser = await launch();
  const SCENE_MS = 5000;
  try {
    const { page } = await openPage(browser.context, { bridge: b, path: '/index.html', ready: '#island', viewport: ISLAND_VIEWPORT });
    await until(() => b.callsOf('activity_recent').length > 0, 'the island started');
    const rows = [];
    const scene = async (name, setup) => {
      const frames = await frameTimes(browser, page, async () => {
        await setup();
        await page.waitForTimeout(SCENE_MS);
      });
      rows.push([name, frames]);
    };
    await scene('greeting', async () => {});
    const hook = (p) => b.emit('hook', { session_id: 's-main', cwd: '/home/me/projects/shop-api', ...p });
    await scene('overview, working, four other agents', async () => {
      b.emit('tray', 'open');
      b.emit('cursor', { x: 600, y: 20 });
      hook({ hook_event_name: 'UserPromptSubmit', prompt: 'Run the tests' });
      hook({ hook_event_name: 'PreToolUse', tool_name: 'Bash', tool_input: { command: 'npm test' }, mirq: { verdict: 'allow', tier: 'low', headline: '', rehydrated: [] } });
      for (const [i, agent] of ['codex', 'gemini', 'cursor', 'copilot'].entries()) {
        b.emit('hook', { hook_event_name: 'SessionStart', session_id: `s-${i}`, mirq_agent: agent, cwd: `/home/me/projects/p${i}` });
        b.emit('hook', { hook_event_name: 'PreToolUse', session_id: `s-${i}`, mirq_agent: agent, tool_name: 'Read', tool_input: { file_path: `/home/me/projects/p${i}/a.txt` } });
      }
    });
    await scene('approval of tier high (fire aura)', async () => {
      hook({ hook_event_name: 'PermissionRequest', request_id: 'bench-high', tool_name: 'Bash', tool_input: { command: 'rm -rf ~/old-builds' }, mirq: HIGH });
    });
    await page.getByRole('button', { name: 'Deny' }).click();
    const file = join(svc.dirs.root, 'quarterly-report.pdf');
    writeFileSync(file, 'numbers\n');
    await scene('drop scene', async () => {
      b.emit('file-drag', { label: 'island', type: 'enter', paths: [file] });
      await page.waitForTimeout(300);
      b.emit('file-drag', { label: 'island', type: 'drop', paths: [file] });
    });
    for (const [name, frames] of rows) {
      const med = frames.length ? median(frames) : NaN;
      console.log(`island frame work, ${name}: median ${med.toFixed(2)} ms, p95 ${percentile(frames, 0.95)?.toFixed(2)} ms over ${frames.length} frames in ${SCENE_MS / 1000} s (planned: median at most 3 ms)`);
    }
  } finally {
    await browser.close();
    await svc.stop();
  }
}

// The sound bank's preload on the vocabulary page (the island's modules as they are in the tree).
async function preloadTimes() {
  const browser = await launch();
  try {
    const page = await browser.context.newPage();
    const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
    await page.route(`${PAGE_ORIGIN}/**`, (route) => {
      const path = new URL(route.request().url()).pathname;
      try {
        return route.fulfill({ status: 200, headers: { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' }, body: readFileSync(join(ROOT, path)) });
      } catch {
        return route.fulfill({ status: 404, body: '' });
      }
    });
    await page.goto(`${PAGE_ORIGIN}/tests/ui/vocabulary_page.html`);
    await page.waitForFunction(() => window.vocabReady);
    const r = await page.evaluate(() => window.vocab.sounds());
    console.log(`sound bank preload (load ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}): ${r.made} cues in ${r.total.toFixed(1)} ms, longest single cue ${r.longest.toFixed(1)} ms ("${r.longestCue}"; planned: no step over 16 ms)`);
  } finally {
    await browser.close();
  }
}

sizes();
await loadTimes();
await islandFigures();
await mascotFrames();
await preloadTimes();
