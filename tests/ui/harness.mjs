// What the settings-page tests share: the services in temporary folders behind a bridge, Debian's
// chromium with the pages of build/ui/dist under the release content security policy, and the
// stand-in for the shell's window.__MIRQ__.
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
const { chromium } = createRequire(join(need('MIRQ_UI_NODE_MODULES'), 'noop.js'))('playwright-core');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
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
// streamed response; `listen` resolves once that stream is open.
function standIn({ origin, token, label }) {
  const headers = { 'content-type': 'application/json', 'x-mirq-token': token };
  const handlers = new Map();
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
            for (const h of [...(handlers.get(event) ?? [])]) h(payload);
          }
        }
      })();
    });
    return open;
  };
  window.__MIRQ__ = {
    label,
    async invoke(cmd, args) {
      const r = await fetch(`${origin}/call`, { method: 'POST', headers, body: JSON.stringify({ cmd, args }) });
      const answer = await r.json();
      if ('err' in answer) throw new Error(answer.err);
      return answer.ok;
    },
    async listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      await connect();
      return () => handlers.get(name).delete(handler);
    },
  };
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'mirq-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.MIRQ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 860, height: 900 },
  });
  // The pages reach the bridge on the loopback address, which Chromium asks the user about.
  await context.grantPermissions(['local-network-access'], { origin: PAGE_ORIGIN });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One settings page. With a bridge the page runs "in the app"; without it, as in a plain browser.
// `problems` collects console errors, page errors and refused loads.
export async function openPage(context, { bridge = null, clock = null, path = '/settings.html', ready = '#general' } = {}) {
  const dist = DIST();
  const page = await context.newPage();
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
  if (bridge) await page.addInitScript(standIn, { origin: bridge.origin, token: bridge.token, label: 'settings' });
  if (clock) await page.clock.install(clock);
  await page.goto(`${PAGE_ORIGIN}${path}`);
  await page.locator(ready).waitFor({ state: 'attached' });
  return { page, problems };
}

// The input's value once it is `want`, else the last one seen after 30 s.
export async function settledValue(locator, want, timeoutMs = 30000) {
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
// the in-app gateway on a port from the kernel, never on the user's.
export async function startServices({ env: extra = {} } = {}) {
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
  writeFileSync(join(dirs.data, 'gateway.json'), JSON.stringify({ port: await kernelPort() }));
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

// One browser for a test file, fresh services for each test, and what each test opened closed
// again; `problems` of every page must stay empty unless a test expects some.
export function suite({ after, afterEach, before }) {
  const state = { browser: null, services: [], pages: [] };
  before(async () => {
    state.browser = await launch();
  });
  afterEach(async () => {
    for (const p of state.pages.splice(0)) await p.page.close();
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
      const p = await openPage(state.browser.context, opts);
      state.pages.push(p);
      return p;
    },
  };
}

// Stops the page's clock a moment ahead, so that later runFor calls alone move time.
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}
