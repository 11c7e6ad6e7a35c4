// The island window's presence in Debian's chromium with mirq-testhost behind it: the start
// sequence, the greeting and the folds on the page clock, the wake strip, the tray, pointer drags
// and clicks, the countdown and the quick settings.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import {
  appLog, deliver, islandAfterGreeting, islandSize, openIsland, pauseSoon, readJson, shownView, suite, until,
} from './harness.mjs';

const s = suite({ after, afterEach, before });

// The last rectangle sent is this one (the calls may still be on their way).
// Rectangles go out when they moved by more than half a pixel, so the last one is that close.
const rectSent = (b, rect) => until(() => {
  const last = b.callsOf('set_island_rect').at(-1)?.args;
  return last && ['x', 'y', 'width', 'height'].every((k) => Math.abs(last[k] - rect[k]) <= 0.5);
}, `rect ${JSON.stringify(rect)}`);
const collapses = (b) => b.callsOf('set_collapsed').map((c) => c.args.collapsed);

test('start: the rectangle, boot, then the greeting folds to the bar, the bar hides, and the window collapses once', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await openIsland(s, svc, { paused: true });
  assert.deepEqual(b.calls.slice(0, 3).map((c) => [c.cmd, c.args]), [
    ['set_island_rect', { x: 268, y: 0, width: 184, height: 0 }],
    ['boot', {}],
    ['set_collapsed', { collapsed: false }],
  ]);

  // The clock stands still from the start, so the greeting began at 0.
  await page.clock.runFor(1000);
  await islandSize(page, 640, 150);
  assert.equal(await shownView(page), null, 'the greeting is a canvas, not a view');
  assert.ok(await page.locator('#greeting-canvas.shown').isVisible());
  await rectSent(b, { x: 40, y: 0, width: 640, height: 150 });
  // Completion at 4.65 s, the fold 0.6 s later.
  await page.clock.runFor(4200);
  assert.ok(await page.locator('#greeting-canvas.shown').isVisible(), 'still greeting at 5.2 s');
  await page.clock.runFor(400);
  await islandSize(page, 288, 32);
  await rectSent(b, { x: 216, y: 0, width: 288, height: 32 });

  // 60 s later the bar hides (at 65.25 s), and 420 ms after that the window may collapse.
  await page.clock.runFor(59_600);
  await islandSize(page, 288, 32);
  await page.clock.runFor(400);
  await islandSize(page, 184, 0);
  assert.deepEqual(collapses(b), [false], 'not before 420 ms');
  await page.clock.runFor(100);
  await until(() => collapses(b).length === 2, 'set_collapsed true');
  await page.clock.runFor(5000);
  assert.deepEqual(collapses(b), [false, true], 'exactly once');

  // The pointer on the top strip shows the bar and uncollapses at once.
  await page.mouse.move(360, 3);
  await until(() => collapses(b).length === 3, 'set_collapsed false');
  assert.deepEqual(collapses(b), [false, true, false]);
  await page.clock.runFor(1000);
  await islandSize(page, 288, 32);
  assert.deepEqual(problems, []);
});

test('a hovered greeting stays 10 s from the moment the pointer entered', async () => {
  const svc = await s.services();
  const { page } = await openIsland(s, svc, { paused: true });
  await page.clock.runFor(1000);
  await deliver(page, svc.bridge, 'cursor', { x: 360, y: 60 });
  await page.clock.runFor(9800);
  assert.ok(await page.locator('#greeting-canvas.shown').isVisible(), 'completed, but hovered for 9.8 s');
  await page.clock.runFor(600);
  await islandSize(page, 288, 32);
});

test('the pointer leaving the greeting folds it at once', async () => {
  const svc = await s.services();
  const { page } = await openIsland(s, svc, { paused: true });
  await page.clock.runFor(1000);
  await deliver(page, svc.bridge, 'cursor', { x: 360, y: 60 });
  await deliver(page, svc.bridge, 'cursor', { x: 360, y: 300 });
  await page.clock.runFor(400);
  await islandSize(page, 288, 32);
});

test('tray: "pause" hides and pauses, again unpauses and shows the bar for 60 s; "open" opens the overview', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('tray', 'pause');
  await islandSize(page, 184, 0);
  await until(() => appLog(svc).includes('paused: true'), 'paused: true');
  b.emit('tray', 'pause');
  await islandSize(page, 288, 32);
  await until(() => appLog(svc).includes('paused: false'), 'paused: false');
  assert.deepEqual(b.callsOf('set_paused').map((c) => c.args.paused), [true, false]);
  await page.clock.fastForward(61_000);
  await islandSize(page, 184, 0);

  b.emit('tray', 'pause');
  await until(() => b.callsOf('set_paused').length === 3, 'paused again');
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  assert.equal(await shownView(page), 'overview');
  assert.deepEqual(b.callsOf('set_paused').map((c) => c.args.paused), [true, false, true, false]);
  b.emit('tray', 'quit');
  b.emit('tray', { id: 'pause' });
  b.emit('tray-bogus', 'pause');
  await page.waitForTimeout(200);
  assert.equal(b.callsOf('set_paused').length, 4);
  assert.deepEqual(problems, []);
});

test('pointer: a short press opens the bar, a drag moves it and never opens it, a missed release still ends it', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('cursor', { x: 360, y: 16 });
  const drags = () => b.callsOf('island_drag').map((c) => [c.args.phase, c.args.dx]);

  await page.mouse.move(300, 16);
  await page.mouse.down();
  await page.mouse.move(303, 16);
  await page.mouse.move(340, 16);
  await page.mouse.move(380, 16);
  await page.mouse.up();
  await until(() => drags().some(([p]) => p === 'end'), 'the drag end');
  const d = drags();
  assert.deepEqual(d[0], ['start', 0]);
  assert.deepEqual(d.at(-1), ['end', 80]);
  assert.equal(d.filter(([p]) => p === 'end').length, 1);
  assert.ok(d.slice(1, -1).every(([p]) => p === 'move'));
  await page.waitForTimeout(400);
  assert.equal(await shownView(page), null, 'a drag never opens the island');

  // The release happened outside the page: the next move without the button ends the drag.
  const before = drags().length;
  await page.mouse.down();
  await page.mouse.move(330, 16);
  await page.evaluate(() => window.dispatchEvent(new PointerEvent('pointermove', { screenX: 250 + window.screenX, clientX: 250, buttons: 0, bubbles: true })));
  await until(() => drags().slice(before).some(([p]) => p === 'end'), 'the second end');
  assert.deepEqual(drags().slice(before).at(-1), ['end', -130]);
  await page.mouse.up();

  await page.mouse.move(360, 16);
  await page.mouse.down();
  await page.mouse.move(362, 17);
  await page.mouse.up();
  await islandSize(page, 640, 160);
  assert.equal(await shownView(page), 'overview');
  assert.equal(drags().filter(([p]) => p === 'start').length, 2);

  // A double click on the header's empty part centres the island; on a tab it does not.
  await page.locator('.island-header').dblclick({ position: { x: 300, y: 17 } });
  await until(() => b.callsOf('reset_island_position').length === 1, 'reset');
  await page.getByRole('button', { name: 'Activity' }).dblclick();
  await page.waitForTimeout(200);
  assert.equal(b.callsOf('reset_island_position').length, 1);

  await page.keyboard.press('Escape');
  await islandSize(page, 288, 32);
  assert.deepEqual(problems, []);
});

test('"home" folds after the auto-close time once the pointer left; the strip counts down the last 9 s', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page } = await islandAfterGreeting(s, svc);
  b.emit('cursor', { x: 360, y: 16 });
  await page.locator('#island').click({ position: { x: 144, y: 16 } });
  await islandSize(page, 640, 160);
  await pauseSoon(page);
  b.emit('cursor', { x: 360, y: 300 });
  const strip = () => page.locator('#countdown').evaluate((e) => e.getBoundingClientRect().width);
  await page.clock.runFor(5500);
  assert.equal(await strip(), 0, 'no strip before the last 9 s');
  await page.clock.runFor(5000);
  const w = await strip();
  assert.ok(w > 60 && w < 100, `about half way: ${w}`);
  await page.clock.runFor(5000);
  await islandSize(page, 288, 32);

  // Garbage for a cursor changes nothing.
  for (const bad of [null, 'x', { x: 'a', y: 1 }, { x: 1e308 * 10, y: 0 }, { x: 5 }]) b.emit('cursor', bad);
  await page.clock.runFor(500);
  await islandSize(page, 288, 32);
  b.emit('cursor', { x: 1e12, y: -1e12 });
  await page.clock.runFor(61_000);
  await islandSize(page, 184, 0);
});

test('quick settings: "Auto-close · 30s" reaches settings.json and the settings page; sound switches and mutes', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const settingsPage = await s.open({ bridge: b });
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const view = page.locator('section.view-settings');
  await view.getByText('Auto-close · 15s').waitFor();
  await view.getByRole('button', { name: '30s' }).click();
  await view.getByText('Auto-close · 30s').waitFor();
  await until(() => readJson(join(svc.dirs.config, 'settings.json')).autoCloseInterval === 30, 'settings.json');
  const field = settingsPage.page.getByRole('spinbutton', { name: 'Auto-close' });
  await until(async () => (await field.inputValue()) === '30', 'the settings page');

  await view.getByRole('switch', { name: 'Sound' }).click();
  await until(() => readJson(join(svc.dirs.config, 'settings.json')).soundEnabled === false, 'sound off');
  await page.locator('button[aria-label="Mute"][aria-pressed="true"]').waitFor();
  await page.getByRole('button', { name: 'Mute' }).click();
  await until(() => readJson(join(svc.dirs.config, 'settings.json')).soundEnabled === true, 'sound on');

  // Another page's change arrives as "settings-changed".
  await field.fill('10');
  await field.press('Enter');
  await view.getByText('Auto-close · 10s').waitFor();
  assert.deepEqual(problems, []);
  assert.deepEqual(settingsPage.problems, []);
});
