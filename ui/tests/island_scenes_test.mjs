// The scenes' timelines: the drop's progress curve, its pointer lock and clock, and the greeting's
// sounds and completion, on clocks the test moves.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FileDropSequence, GreetingSequence, edgeFlameAngle, perimeterPoint, progressCurve } from '../src/island/scenes.js';

test('the progress curve: 0, 0.6 at 0.4, 0.92 at 0.85, 1 at the end, never falling', () => {
  for (const [x, p] of [[0, 0], [0.4, 0.6], [0.85, 0.92], [1, 1]]) assert.ok(Math.abs(progressCurve(x) - p) < 1e-9, `P(${x})`);
  let last = 0;
  for (let x = 0; x <= 1; x += 0.01) {
    assert.ok(progressCurve(x) >= last - 1e-12);
    last = progressCurve(x);
  }
});

function drop() {
  const clock = { t: 10 };
  const seq = new FileDropSequence({ now: () => clock.t });
  return { clock, seq };
}

// The pointer moved in steps of `dt` by `dx`, the frame drawn after each step.
function hover(clock, seq, from, steps, dx, dt) {
  let x = from;
  for (let i = 0; i < steps; i++) {
    clock.t += dt;
    x += dx;
    seq.updateCursor(x, 90);
    seq.frame();
  }
}

test('the drop lock: a fast pointer never locks, a resting one within 60 px does, beyond 90 px it lets go', () => {
  {
    const { clock, seq } = drop();
    seq.enterZone(200, 90);
    hover(clock, seq, 200, 120, 4, 1 / 60); // 240 px/s, sweeping to the right
    assert.equal(seq.locked, false);
  }
  {
    const { clock, seq } = drop();
    seq.enterZone(210, 90);
    seq.updateCursor(210, 90);
    hover(clock, seq, 210, 60, 0, 1 / 60);
    assert.equal(seq.locked, true);
    assert.equal(seq.frame().eye, 'cup');
    assert.ok(seq.frame().beam > 0.4, 'locked fists burn brighter');
    clock.t += 0.001;
    seq.updateCursor(560, 90); // jumps far away: released
    seq.speed = 0;
    clock.t += 1 / 240;
    seq.frame();
    assert.equal(seq.locked, false);
  }
});

test('before the drop the sequence time stays below 1.95; after it the clock runs to the choice', () => {
  const { clock, seq } = drop();
  seq.enterZone(300, 90);
  for (const wait of [0.1, 0.5, 5, 60]) {
    clock.t += wait;
    assert.ok(seq.frame().t < 1.95, `after ${wait} s`);
  }
  assert.equal(seq.dropped, false);
  seq.performDrop(2.4);
  clock.t += 10;
  const f = seq.frame();
  assert.ok(Math.abs(seq.sinceDrop() - 10) < 1e-9);
  assert.deepEqual([Math.round(f.mascot.x), Math.round(f.mascot.y), Math.round(f.mascot.size)], [60, 101, 62]);
  assert.equal(f.choice, 1);
  assert.equal(f.doc, null);
  seq.deactivate();
  assert.equal(seq.frame().active, false);
  assert.equal(seq.sinceDrop(), null);
});

test('the greeting plays greet at once and the fire later; an early interrupt silences the fire and the completion', async () => {
  const clock = { t: 0 };
  const played = [];
  const g = new GreetingSequence({ sounds: { play: (n) => played.push(n) }, now: () => clock.t });
  let done = 0;
  g.onComplete = () => (done += 1);
  g.start();
  await new Promise((r) => setTimeout(r, 80));
  g.interrupt();
  await new Promise((r) => setTimeout(r, 1800));
  assert.deepEqual(played, ['greet']);
  assert.equal(done, 0);
});

test('the greeting completes once, from the first frame drawn at 4.6 s', () => {
  // node has no Path2D; the mascot's mark builds its outline from one
  globalThis.Path2D ??= class { moveTo() {} lineTo() {} quadraticCurveTo() {} closePath() {} ellipse() {} };
  const clock = { t: 0 };
  const g = new GreetingSequence({ now: () => clock.t });
  let done = 0;
  g.onComplete = () => (done += 1);
  g.start();
  const ctx = new Proxy({}, { get: (o, k) => (k in o ? o[k] : k === 'getTransform' ? undefined : () => ({ addColorStop() {} })) });
  clock.t = 4.6;
  g.draw(ctx);
  g.draw(ctx);
  g.interrupt();
  assert.equal(done, 1);
});

test('a greeting held by a test draws its held moment and ends only once let go', () => {
  globalThis.Path2D ??= class { moveTo() {} lineTo() {} quadraticCurveTo() {} closePath() {} ellipse() {} };
  const clock = { t: 0 };
  const g = new GreetingSequence({ now: () => clock.t });
  let done = 0;
  g.onComplete = () => (done += 1);
  const ctx = new Proxy({}, { get: (o, k) => (k in o ? o[k] : k === 'getTransform' ? undefined : () => ({ addColorStop() {} })) });
  globalThis.__MIRQ_TEST__ = { greetingAt: 1 };
  try {
    g.start();
    clock.t = 20;
    assert.equal(g.elapsed(), 1);
    g.draw(ctx);
    g.complete();
    assert.equal(done, 0);
    globalThis.__MIRQ_TEST__.greetingAt = null;
    assert.equal(g.elapsed(), 20);
    g.draw(ctx);
    assert.equal(done, 1);
  } finally {
    g.interrupt();
    delete globalThis.__MIRQ_TEST__;
  }
});

test('the edge fire leans outward all round the card: never down on the top half, never across the normal', () => {
  const [x, y, w, h, r] = [10, 36, 620, 104, 20];
  const total = 2 * (w - 2 * r) + 2 * (h - 2 * r) + 2 * Math.PI * r;
  for (let d = 0; d < total; d += 3) {
    const [px, py, n] = perimeterPoint(x, y, w, h, r, d);
    const a = edgeFlameAngle(n);
    // an up-pointing flame turned by a points along (sin a, −cos a)
    const [dx, dy] = [Math.sin(a), -Math.cos(a)];
    const where = `at (${px.toFixed(1)}, ${py.toFixed(1)})`;
    assert.ok(dx * Math.cos(n) + dy * Math.sin(n) > 0.3, `leans outward ${where}`);
    if (py < y + h / 2 - 1) assert.ok(dy < 0, `points up on the top half ${where}`);
  }
});
