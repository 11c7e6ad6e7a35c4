// The mascot on the island page, with the real services behind it and the page's clock paused:
// slaps (six make it dizzy, three ask for fire), and the fire that scorches the ticker on a
// denial and the first chip of a masking notice; the volume slider's end.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import {
  deliver, islandAfterGreeting, islandSize, pauseSoon, readJson, runHook, shownView, stepUntil, suite, until,
} from './harness.mjs';

const s = suite({ after, afterEach, before });

// The overview on screen, the pointer resting on it, the clock paused.
async function overview(svc) {
  const opened = await islandAfterGreeting(s, svc);
  const { page } = opened;
  svc.bridge.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await deliver(page, svc.bridge, 'cursor', { x: 600, y: 20 });
  await pauseSoon(page);
  await page.clock.runFor(1000);
  return opened;
}

async function botCentre(page) {
  const b = await page.locator('#bot-canvas').boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// How many pixels of the effects canvas are not fully transparent.
const fxInk = (page) => page.evaluate(() => {
  const c = document.getElementById('fx-canvas');
  if (!c.width || !c.height) return 0;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
  return n;
});

// Counts each time an element matching `selector` gains the class "scorched". A record carries
// only the value before its change: the value after is the next record's, or the element's own.
const watchScorch = (page, selector) => page.evaluate((sel) => {
  window.__scorches = 0;
  const has = (v) => (v ?? '').split(' ').includes('scorched');
  new MutationObserver((records) => {
    records.forEach((r, i) => {
      if (!r.target.matches(sel)) return;
      const next = records.slice(i + 1).find((o) => o.target === r.target);
      const now = next ? next.oldValue : r.target.getAttribute('class');
      if (!has(r.oldValue) && has(now)) window.__scorches++;
    });
  }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
}, selector);

test('six slaps within 2.2 s: "confused" and "Too many hits at once.", the overview again 3.3 s later', async () => {
  const svc = await s.services();
  const { page, problems } = await overview(svc);
  assert.equal(await shownView(page), 'overview');
  const at = await botCentre(page);
  for (let i = 0; i < 6; i++) {
    await page.mouse.click(at.x, at.y);
    await page.clock.runFor(350);
  }
  await stepUntil(page, async () => (await shownView(page)) === 'confused', 'the confused view');
  assert.equal(await page.locator('section.view-confused .title').textContent(), 'Too many hits at once.');
  // While dizzy, further slaps change nothing.
  await page.mouse.click(at.x, at.y);
  await page.clock.runFor(3300 - 350 - 200);
  assert.equal(await shownView(page), 'confused');
  await page.clock.runFor(400);
  await stepUntil(page, async () => (await shownView(page)) === 'overview', 'the overview again');
  assert.deepEqual(problems, []);
});

test('three slaps within 1.2 s: fire on the effects canvas for about a second, then nothing drawn', async () => {
  const svc = await s.services();
  const { page, problems } = await overview(svc);
  assert.equal(await fxInk(page), 0);
  const at = await botCentre(page);
  for (let i = 0; i < 3; i++) {
    await page.mouse.click(at.x, at.y);
    await page.clock.runFor(200);
  }
  await stepUntil(page, async () => (await fxInk(page)) > 0, 'fire on the effects canvas');
  await page.clock.runFor(2500);
  await stepUntil(page, async () => (await fxInk(page)) === 0, 'a clear effects canvas');
  assert.notEqual(await shownView(page), 'confused');
  assert.deepEqual(problems, []);
});

test('a PreToolUse denial scorches the ticker for 900 ms; a masking notice scorches its first chip once', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await overview(svc);
  await deliver(page, b, 'hook', { hook_event_name: 'UserPromptSubmit', session_id: 'ui-session', cwd: svc.dirs.root, prompt: 'tidy up' });
  await watchScorch(page, '.ticker');
  const ticker = page.locator('section.view-overview .ticker');
  const r = await runHook(svc, 'PreToolUse', { tool_name: 'Bash', tool_input: { command: 'rm -rf /' } }).done;
  assert.equal(JSON.parse(r.out).hookSpecificOutput.permissionDecision, 'deny');
  // The event reaches the page in its own time; from then on the fire flies at most 0.8 s.
  await stepUntil(page, async () => page.evaluate(() => document.querySelector('.ticker .tk-dim') !== null), 'the blocked step');
  await stepUntil(page, async () => (await ticker.getAttribute('class')).includes('scorched'), 'a scorched ticker', 16, 50);
  await page.clock.runFor(850);
  assert.ok((await ticker.getAttribute('class')).includes('scorched'));
  await page.clock.runFor(100);
  assert.ok(!(await ticker.getAttribute('class')).includes('scorched'));
  assert.equal(await page.evaluate(() => window.__scorches), 1);

  await watchScorch(page, '.pv-chip');
  await deliver(page, b, 'privacy', {
    source: 'hook', direction: 'masked', count: 2, keys: ['EMAIL_1', 'PHONE_1'], labels: ['Email address', 'Phone number'],
    newKeys: ['EMAIL_1', 'PHONE_1'], sessionId: null, maskedPrompt: 'mail {{EMAIL_1}}, call {{PHONE_1}}',
  });
  await stepUntil(page, async () => (await shownView(page)) === 'privacy', 'the notice');
  const chips = page.locator('section.view-privacy .pv-chip');
  await stepUntil(page, async () => (await chips.first().getAttribute('class')).includes('scorched'), 'a scorched chip', 16, 100);
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => window.__scorches), 1);
  assert.ok(!(await chips.nth(1).getAttribute('class')).includes('scorched'));
  assert.deepEqual(problems, []);
});

test('the quick settings volume slider at its end stores 0.2', async () => {
  const svc = await s.services();
  const { page, problems } = await islandAfterGreeting(s, svc);
  svc.bridge.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const slider = page.locator('section.view-settings').getByRole('slider', { name: 'Volume' });
  await slider.focus();
  await slider.press('End');
  await until(() => readJson(join(svc.dirs.config, 'settings.json')).soundVolume === 0.2, 'settings.json');
  assert.equal(await slider.inputValue(), '0.2');
  assert.deepEqual(problems, []);
});
