// What the settings-page tests share: the services in temporary folders behind a bridge, Debian's
// chromium with the pages of build/ui/dist under the release content security policy, and the
// stand-in for the shell's window.__MIRQ__.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { Bridge, PAGE_ORIGIN } from './bridge.mjs';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

export const DIST = () => need('MIRQ_UI_DIST');

// How long a test waits for what the page or the services do in their own time (Playwright's
// waits and actions among it): room for a busy machine, not a deadline of theirs.
export const WAIT_MS = 60000;
const { chromium } = createRequire(join(need('MIRQ_UI_NODE_MODULES'), 'noop.js'))('playwright-core');

// Pages of one test share a window; none of them is throttled when it is not in front (the
// island's frames run while a settings page is open beside it, as on the desktop).
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-renderer-backgrounding', '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows',
];

// The release policy; the bridge stands where the shell's command channel is.
export const csp = (ipcOrigin) => [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "media-src 'self' blob:",
  `connect-src 'self' ipc: ${ipcOrigin}`,
].join('; ');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// The page side of the shell: label, invoke and listen over the bridge. Events are read from one
// streamed response, opened as the page starts (the shell queues a view's events from its load
// on); as in the shell's page interface, events of a name nobody listens to yet wait (the newest
// 64) for its first listener. `listen` resolves once that stream is open.
function standIn({ origin, token, label }) {
  const headers = { 'content-type': 'application/json', 'x-mirq-token': token };
  const handlers = new Map();
  const waiting = new Map();
  // Calls are numbered in the order the page made them; they may reach the bridge out of order.
  let seq = 0;
  let open = null;
  const connect = () => {
    open ??= fetch(`${origin}/events`, { headers: { 'x-mirq-token': token } }).then((r) => {
      const reader = r.body.getReader();
      const decoder = new TextDecoder();
      let buf = '';
      (async () => {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          buf += decoder.decode(value, { stream: true });
          let nl;
          while ((nl = buf.indexOf('\n')) >= 0) {
            const line = buf.slice(0, nl);
            buf = buf.slice(nl + 1);
            if (!line) continue;
            const { event, payload } = JSON.parse(line);
            const set = handlers.get(event);
            if (set?.size) {
              for (const h of [...set]) h(payload);
            } else {
              if (!waiting.has(event)) waiting.set(event, []);
              const queue = waiting.get(event);
              queue.push(payload);
              if (queue.length > 64) queue.shift();
            }
            window.__mirqDelivered = (window.__mirqDelivered ?? 0) + 1;
          }
        }
      })();
    });
    return open;
  };
  window.__MIRQ__ = {
    label,
    async invoke(cmd, args) {
      const r = await fetch(`${origin}/call`, { method: 'POST', headers, body: JSON.stringify({ cmd, args, seq: ++seq }) });
      const answer = await r.json();
      if ('err' in answer) throw new Error(answer.err);
      return answer.ok;
    },
    async listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      const queue = waiting.get(name);
      if (queue) {
        waiting.delete(name);
        queueMicrotask(() => { for (const payload of queue) handler(payload); });
      }
      await connect();
      return () => handlers.get(name).delete(handler);
    },
  };
  connect().then(() => { window.__mirqEventsOpen = true; });
}

// Debian's chromium. `context` is a first browser context; `newContext` makes another. A page's
// clock belongs to its context, so pages whose clocks differ need contexts of their own.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.MIRQ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const newContext = async () => {
    const context = await browser.newContext({ viewport: { width: 860, height: 900 } });
    // The pages reach the bridge on the loopback address, which Chromium asks the user about.
    await context.grantPermissions(['local-network-access', 'clipboard-read', 'clipboard-write'], { origin: PAGE_ORIGIN });
    return context;
  };
  return {
    browser,
    context: await newContext(),
    newContext,
    async close() {
      await browser.close();
    },
  };
}

// One page, the settings window by default. With a bridge the page runs "in the app" as the web
// view `label`; without it, as in a plain browser. `problems` collects console errors, page errors
// and refused loads.
export async function openPage(context, {
  bridge = null, clock = null, paused = false, path = '/settings.html', ready = '#general', label = null, viewport = null,
} = {}) {
  const dist = DIST();
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // A navigation aborts what the page had in flight (its event stream among it).
  page.on('requestfailed', (r) => {
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  const policy = csp(bridge ? bridge.origin : '');
  await page.route(`${PAGE_ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const file = url.pathname === '/' ? '/index.html' : url.pathname;
    let body;
    try {
      body = readFileSync(join(dist, file));
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
    const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    return route.fulfill({ status: 200, headers, body });
  });
  const viewLabel = label ?? (path.startsWith('/settings') ? 'settings' : 'island');
  if (bridge) await page.addInitScript(standIn, { origin: bridge.origin, token: bridge.token, label: viewLabel });
  if (clock) {
    // A paused clock stands still from before the page's first script: only runFor moves it.
    const time = clock.time ?? Date.now();
    await page.clock.install({ ...clock, time });
    if (paused) await page.clock.pauseAt(new Date(time).getTime() + 1000);
  }
  await page.goto(`${PAGE_ORIGIN}${path}`);
  await page.locator(ready).waitFor({ state: 'attached' });
  // Events sent from now on reach the page, however late its modules listen.
  if (bridge) await until(() => page.evaluate(() => window.__mirqEventsOpen === true), "the page's event stream");
  return { page, problems };
}

// The input's value once it is `want`, else the last one seen when the time is up.
export async function settledValue(locator, want, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await locator.inputValue();
    if (got === want || Date.now() > deadline) return got;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A port the kernel found free just now.
async function kernelPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The services in folders of their own, with mirq-hook in place where the relay expects it and
// the in-app gateway on a port from the kernel, never on the user's. With `upstream`,
// gateway.json points the in-app gateway there; `gatewayUrl` is the URL Claude Code would be given.
export async function startServices({ env: extra = {}, upstream = null } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'mirq-ui-'));
  const dirs = {
    root,
    data: join(root, 'data'),
    config: join(root, 'config'),
    run: join(root, 'run'),
    claude: join(root, 'claude', 'settings.json'),
  };
  mkdirSync(dirs.run, { mode: 0o700 });
  mkdirSync(join(dirs.data, 'bin'), { recursive: true, mode: 0o700 });
  mkdirSync(join(root, 'claude'));
  copyFileSync(need('MIRQ_HOOK'), join(dirs.data, 'bin', 'mirq-hook'));
  let gatewayUrl = null;
  if (upstream) {
    const port = await kernelPort();
    const token = randomBytes(32).toString('hex');
    writeFileSync(join(dirs.data, 'gateway.json'), JSON.stringify({ port, token, upstream }));
    gatewayUrl = `http://127.0.0.1:${port}/t/${token}`;
  } else {
    writeFileSync(join(dirs.data, 'gateway.json'), JSON.stringify({ port: await kernelPort() }));
  }
  const env = {
    ...process.env,
    MIRQ_DATA_DIR: dirs.data,
    MIRQ_CONFIG_DIR: dirs.config,
    MIRQ_CLAUDE_SETTINGS: dirs.claude,
    XDG_RUNTIME_DIR: dirs.run,
    ...extra,
  };
  const bridge = await Bridge.start({ testhost: need('MIRQ_TESTHOST'), env });
  // The first answer means the services are up.
  await bridge.call('protection_status');
  return {
    bridge,
    dirs,
    env,
    gatewayUrl,
    async restart() {
      await this.bridge.stop();
      this.bridge = await Bridge.start({ testhost: need('MIRQ_TESTHOST'), env });
      await this.bridge.call('protection_status');
      return this.bridge;
    },
    async stop() {
      await this.bridge.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

// A section card by its id, for locators scoped to it.
export const section = (page, id) => page.locator(`section#${id}`);

export const SECTION_IDS = ['protection', 'policy', 'vault', 'activity', 'documents', 'localai', 'browser', 'chat', 'general'];

// One picture per section, in a window as tall as the page, so that neither the sticky header
// nor the sticky save rows stand over another part of it.
export async function screenshotSections(page, dir, prefix) {
  mkdirSync(dir, { recursive: true });
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height });
  for (const id of SECTION_IDS) {
    await section(page, id).screenshot({ path: join(dir, `${prefix}-${id}.png`), animations: 'disabled' });
  }
  await page.setViewportSize(size);
}

// One browser for a test file; for each test a browser context of its own (its pages share one
// clock) and fresh services, closed again after it; `problems` of every page must stay empty
// unless a test expects some.
export function suite({ after, afterEach, before }) {
  const state = { browser: null, context: null, services: [], pages: [] };
  before(async () => {
    state.browser = await launch();
  });
  afterEach(async () => {
    for (const p of state.pages.splice(0)) await p.page.close();
    await state.context?.close();
    state.context = null;
    for (const s of state.services.splice(0)) await s.stop();
  });
  after(async () => {
    await state.browser?.close();
  });
  return {
    async services(opts) {
      const s = await startServices(opts);
      state.services.push(s);
      return s;
    },
    async open(opts) {
      state.context ??= await state.browser.newContext();
      const p = await openPage(state.context, opts);
      state.pages.push(p);
      return p;
    },
  };
}

// Stops the page's clock a moment ahead, so that later runFor calls alone move time.
// Pauses the page's running clock a moment from now. On a busy machine the page's time can pass
// the moment asked for before the pause reaches it; then a later moment is asked for.
export async function pauseSoon(page) {
  for (let margin = 100; ; margin *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + margin);
      return;
    } catch (err) {
      if (!/to the past/.test(String(err?.message)) || margin > 20000) throw err;
    }
  }
}

export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

// The island window: 720 × 320 page pixels, the shell's window commands answered as the shell
// does, the page's clock faked (running until a test pauses it). Resolves once the page has
// subscribed to its events and seeded its store, so that events sent from then on are heard.
export const ISLAND_VIEWPORT = { width: 720, height: 320 };

export async function openIsland(s, svc, { clock = {}, paused = false, path = '/index.html' } = {}) {
  svc.bridge.standInForWindows();
  const opened = await s.open({ bridge: svc.bridge, path, ready: '#island', viewport: ISLAND_VIEWPORT, clock, paused });
  await svc.bridge.waitCall('activity_recent');
  // The seed's answer reaches the page a moment later, and the greeting starts.
  await opened.page.waitForTimeout(150);
  return opened;
}

// Sends an event to the pages and waits until this page's stand-in has handed it over.
export async function deliver(page, bridge, event, payload) {
  const seen = await page.evaluate(() => window.__mirqDelivered ?? 0);
  bridge.emit(event, payload);
  await until(() => page.evaluate((n) => (window.__mirqDelivered ?? 0) > n, seen), `${event} delivered`);
}

// The island as the greeting left it: folded to the compact bar.
export async function islandAfterGreeting(s, svc, opts) {
  const opened = await openIsland(s, svc, opts);
  await opened.page.clock.fastForward(5400);
  await islandSize(opened.page, 288, 32);
  return opened;
}

// The island shape's size, rounded to tenths of a pixel.
export const islandBox = (page) => page.evaluate(() => {
  const r = document.getElementById('island').getBoundingClientRect();
  return { width: Math.round(r.width * 10) / 10, height: Math.round(r.height * 10) / 10 };
});

// Waits until the island's shape has the size (within half a pixel). Polled from here: the
// page's own timers may stand still under a paused clock.
export async function islandSize(page, width, height, timeout = WAIT_MS) {
  let last = null;
  try {
    await until(async () => {
      last = await islandBox(page);
      return Math.abs(last.width - width) < 0.5 && Math.abs(last.height - height) < 0.5;
    }, 'the island size', timeout);
  } catch {
    throw new Error(`the island is ${last?.width} × ${last?.height}, not ${width} × ${height}`);
  }
}

// The view the island shows, or null when it is not expanded.
export const shownView = (page) => page.evaluate(() => {
  const content = document.getElementById('content');
  if (!content?.classList.contains('shown')) return null;
  return document.querySelector('#views .view.on')?.dataset.view ?? null;
});

// One run of the real mirq-hook from the data folder's bin, as Claude Code starts it.
export function runHook(svc, event, payload, { cwd = svc.dirs.root, args = [] } = {}) {
  const started = performance.now();
  const proc = spawn(join(svc.dirs.data, 'bin', 'mirq-hook'), [...args, event], { env: svc.env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stdin.end(JSON.stringify({ hook_event_name: event, session_id: 'ui-session', cwd, ...payload }));
  const done = new Promise((resolve) => proc.on('exit', (code) => resolve({ code, out: out.trim(), ms: performance.now() - started })));
  return { proc, done };
}

// What mirq-hook printed for a permission request: "allow", "deny" (with the message) or nothing.
export function permissionAnswer(out) {
  if (!out) return null;
  const d = JSON.parse(out).hookSpecificOutput?.decision;
  return d?.behavior === 'deny' ? `deny: ${d.message}` : d?.behavior ?? out;
}

// mirq.log, without the time stamps.
export function appLog(svc) {
  try {
    return readFileSync(join(svc.dirs.data, 'mirq.log'), 'utf8').split('\n').filter(Boolean).map((l) => l.slice(20));
  } catch {
    return [];
  }
}

export function receipts(svc) {
  try {
    return readFileSync(join(svc.dirs.data, 'audit', 'audit.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

// Polls until `check` gives a true value (a check that throws counts as not yet), or fails after
// the timeout; gives that value.
export async function until(check, what, timeoutMs = WAIT_MS) {
  const end = performance.now() + timeoutMs;
  let failure = null;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (err) {
      failure = err;
    }
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}${failure ? ` (${failure.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

// On a paused clock: moves it on in small steps until `check` holds (for a page change that waits
// for an answer from outside and then for a frame).
export async function stepUntil(page, check, what, stepMs = 16, maxSteps = 300) {
  for (let i = 0; i < maxSteps; i++) {
    if (await check()) return;
    await page.clock.runFor(stepMs);
  }
  throw new Error(`${what} did not happen within ${stepMs * maxSteps} ms of page time`);
}

export const ARTIFACTS = () => process.env.MIRQ_UI_ARTIFACTS || join(process.cwd(), 'test-artifacts', 'ui');
