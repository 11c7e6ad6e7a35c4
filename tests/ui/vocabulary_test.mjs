// The island's drawing vocabulary on a page of its own in Debian's chromium, with its clock fixed:
// pixel checks of the mascot's geometry and the scenes' cards, and pictures of every state, both
// emotes, the minis, an aura approval, the greeting and the drop scene in
// build/test-artifacts/ui.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, extname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { PAGE_ORIGIN } from './bridge.mjs';
import { launch } from './harness.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const ARTIFACTS = process.env.MIRQ_UI_ARTIFACTS || join(process.cwd(), 'test-artifacts', 'ui');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

let browser;
let page;
const problems = [];

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  browser = await launch();
  page = await browser.context.newPage();
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(e.message));
  await page.route(`${PAGE_ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    try {
      const body = readFileSync(join(ROOT, path));
      return route.fulfill({ status: 200, headers: { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' }, body });
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
  });
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  await page.goto(`${PAGE_ORIGIN}/tests/ui/vocabulary_page.html`);
  await page.waitForFunction(() => window.vocabReady);
});

after(async () => {
  await browser?.close();
});

const show = (o) => page.evaluate((opts) => window.vocab.show(opts), o);
const pixel = (id, x, y) => page.evaluate(([i, a, b]) => window.vocab.pixel(i, a, b), [id, x, y]);
const hexOf = ([r, g, b]) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase()}`;

test('the idle mascot on its 97 x 137 canvas: the head centre opaque and pale, the corner clear', async () => {
  await show({});
  const box = await page.locator('#bot-canvas').boundingBox();
  assert.deepEqual([box.width, box.height], [97, 137]);
  // R = 29.1; anchor y = 68.5 + 20 + 0.06 R; head 0.08 R above it: (48.5, 87.9). The mark
  // around the right-hand eye (about 0.9 e across) reaches that centre: the head is read 8 px
  // below it, under the eyes and the mark.
  const head = await pixel('bot-canvas', 48, 96);
  assert.equal(head[3], 255);
  assert.ok(head[0] > 200 && head[1] > 190 && head[2] > 180, `head ${head}`);
  assert.equal((await pixel('bot-canvas', 2, 2))[3], 0);
  // at R = 7.9 and on a canvas of size 0 the figure still draws (or not) without errors
  assert.ok((await pixel('level0', 13, 21))[3] > 0, String(await pixel('level0', 13, 21)));
  assert.deepEqual(problems, []);
});

test('the greeting card at 0.4 s, and its sounds before 1.2 s', async () => {
  const r = await show({ greetAt: 0.4 });
  assert.equal(hexOf(await pixel('greeting-canvas', 40, 120)), '#121318');
  assert.equal((await pixel('greeting-canvas', 5, 5))[3], 0);
  assert.deepEqual(r.trace, [], 'the timers of a fixed clock have not fired');
});

test('the drop scene 10 s after the drop shows the final choice', async () => {
  const r = await show({ dropAt: 10 });
  assert.equal(r.overlay, true);
  assert.equal(hexOf(await pixel('upload-canvas', 2, 2)), '#000000');
  assert.equal(hexOf(await pixel('upload-canvas', 600, 150)), '#0D0E10');
  assert.equal(hexOf(await pixel('upload-canvas', 119, 126)), '#F5F6F8');
  const hits = await page.locator('.upload-hit').evaluateAll((els) => els.map((e) => {
    const b = e.getBoundingClientRect();
    const o = e.parentElement.getBoundingClientRect();
    return [b.left - o.left, b.top - o.top, b.width, b.height];
  }));
  assert.deepEqual(hits, [[114, 113, 168, 26], [290, 113, 120, 26]]);
  await page.locator('.upload-hit').first().click();
  assert.equal(await page.evaluate(() => window.asked), true);
  assert.deepEqual(problems, []);
});

test('the sound bank on real Web Audio: 21 buffers made once, silent before them and with sound off', async () => {
  // The bank yields to the page between cues: move the paused clock on while it works.
  await page.evaluate(() => { window.vocab.sounds().then((r) => { window.soundCheck = r; }); });
  for (let i = 0; i < 200 && !(await page.evaluate(() => window.soundCheck)); i++) await page.clock.runFor(50);
  const r = await page.evaluate(() => window.soundCheck);
  assert.equal(r.same, true, 'a second preload is the first one');
  assert.equal(r.made, 21);
  assert.equal(r.again, true);
  assert.equal(r.off, 'suspended', 'a play with sound off leaves a suspended output suspended');
  assert.equal(r.on, 'running', 'a play with sound on resumes it');
  assert.deepEqual(problems, []);
});

test('pictures: every state, the emotes, minis, aura, greeting and drop scene', async () => {
  await show({ t: 0.9 });
  await page.locator('#states').screenshot({ path: join(ARTIFACTS, 'mascot-states.png') });
  for (const s of [0.6, 1.4, 2.2, 4.6]) {
    await show({ greetAt: s });
    await page.locator('#greeting-canvas').screenshot({ path: join(ARTIFACTS, `greeting-${s}.png`) });
  }
  for (const s of [-1, 0.35, 1.65, 8.05]) {
    await show({ dropAt: s, name: 'quarterly-report.pdf' });
    await page.locator('#upload-canvas').screenshot({ path: join(ARTIFACTS, `drop-${s < 0 ? 'hover' : (s + 1.95).toFixed(1)}.png`) });
  }
  await show({ dropAt: 10, name: '' });
  await page.locator('#upload-canvas').screenshot({ path: join(ARTIFACTS, 'drop-no-name.png') });
  assert.deepEqual(problems, []);
});
