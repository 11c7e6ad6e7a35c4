// The island draws only when something changes: folded and idle, the mascot's canvas is drawn for
// its blinks and stands still in between; hidden, no canvas is drawn at all; neither runs a CSS
// animation. Counted on the page's fake clock, in steps of fake time.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { deliver, islandAfterGreeting, islandSize, pauseSoon, suite } from './harness.mjs';

const s = suite({ after, afterEach, before });

// Counts the clears that start each drawing of a canvas, by canvas id.
const countDraws = (page) => page.evaluate(() => {
  window.__draws = {};
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (...args) {
    const id = this.canvas.id || '?';
    window.__draws[id] = (window.__draws[id] ?? 0) + 1;
    return clear.apply(this, args);
  };
});
const draws = (page, id) => page.evaluate((which) => {
  const d = window.__draws;
  return which ? d[which] ?? 0 : Object.values(d).reduce((a, b) => a + b, 0);
}, id);

// The CSS animations running on the page, by name.
const running = (page) => page.evaluate(() => document.getAnimations()
  .filter((a) => a.playState === 'running').map((a) => a.animationName ?? a.transitionProperty ?? '?'));

test('folded and idle the mascot is drawn for its blinks only; hidden, nothing is drawn', async () => {
  const svc = await s.services();
  const { page, problems } = await islandAfterGreeting(s, svc);
  await pauseSoon(page);
  await page.clock.runFor(2000); // the fold's springs and colours settle
  await countDraws(page);

  // 10 s in 50 ms steps: blinks come every 2.2 to 5.4 s (a second one at most 230 ms later),
  // so a still figure leaves long stretches without a single draw.
  const STEP = 50;
  let longest = 0;
  let still = 0;
  let last = 0;
  for (let t = 0; t < 10_000; t += STEP) {
    await page.clock.runFor(STEP);
    const n = await draws(page, 'bot-canvas');
    still = n === last ? still + STEP : 0;
    longest = Math.max(longest, still);
    last = n;
  }
  assert.ok(last > 0, 'the blinks were drawn');
  assert.ok(longest >= 1500, `the longest stretch without a draw was ${longest} ms`);
  // Nor does a CSS animation run for views not shown (each would repaint the page).
  assert.deepEqual(await running(page), [], 'animations running while folded');

  await deliver(page, svc.bridge, 'tray', 'pause');
  await page.clock.runFor(2000);
  await islandSize(page, 184, 0);
  const before = await draws(page);
  await page.clock.runFor(10_000);
  assert.equal(await draws(page), before, 'no canvas drawn while hidden');
  assert.deepEqual(await running(page), [], 'animations running while hidden');
  assert.deepEqual(problems, []);
});

test('a high card that waits draws its bouncing, burning mascot at the slow rate, not every frame', async () => {
  const svc = await s.services();
  const { page, problems } = await islandAfterGreeting(s, svc);
  const high = { verdict: 'ask', tier: 'high', score: 70, headline: 'PUSHES CODE', friction: { type: 'hold', ms: 1500 } };
  await deliver(page, svc.bridge, 'hook', { hook_event_name: 'PermissionRequest', request_id: '9-1', tool_name: 'Bash', tool_input: { command: 'git push --force' }, mirq: high });
  await page.locator('section.view-approval .approval-card[data-tier=high]').waitFor();
  await pauseSoon(page);
  await page.clock.runFor(2000); // the card's springs settle
  await countDraws(page);
  for (let t = 0; t < 4000; t += 16) await page.clock.runFor(16);
  const perSecond = (await draws(page, 'bot-canvas')) / 4;
  // Some 15 a second, a blink's frames among them; every frame would be 60.
  assert.ok(perSecond >= 8 && perSecond <= 25, `the mascot was drawn ${perSecond} times a second`);
  assert.deepEqual(problems, []);
});
