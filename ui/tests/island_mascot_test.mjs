// The mascot's DOM-free behaviour: slap counting, detail levels, states, and the fire effects'
// timing and pose, on a clock the test moves.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fireFlick, punchFlight, punchLife, punchPose, shootFire } from '../src/island/flames.js';
import { MARK_SCALE, Mascot, STATES, detailLevel } from '../src/island/mascot.js';

function rig() {
  const clock = { t: 100 };
  const played = [];
  const m = new Mascot({ now: () => clock.t, sounds: { play: (n) => played.push(n) } });
  m.later = () => {};
  return { clock, played, m };
}

test('slaps: six within 2.2 s make it dizzy, three within 1.2 s ask for fire, none count while dizzy', () => {
  const cases = [
    // gaps between slaps (s), whether a triple-slap hook is set, expected [dizzy calls, triple calls]
    { gaps: [0, 0.4, 0.4, 0.4, 0.4, 0.4], hook: true, want: [1, 1] },
    { gaps: [0, 0.5, 0.5], hook: true, want: [0, 1] },
    { gaps: [0, 0.7, 0.7], hook: true, want: [0, 0] },
    { gaps: [0, 0.3, 0.3], hook: false, want: [1, 0] },
    { gaps: [0, 1.2, 1.2, 1.2, 1.2, 1.2], hook: true, want: [0, 0] },
  ];
  for (const { gaps, hook, want } of cases) {
    const { clock, m } = rig();
    let dizzy = 0;
    let triple = 0;
    m.onDizzy = () => {
      dizzy += 1;
      m.setState('dizzy');
    };
    if (hook) m.onTripleSlap = () => (triple += 1);
    for (const g of gaps) {
      clock.t += g;
      m.slap();
    }
    assert.deepEqual([dizzy, triple], want, JSON.stringify(gaps));
  }
  const { m, played } = rig();
  m.setState('dizzy');
  m.slap();
  assert.deepEqual(played, []);
  assert.equal(m.slaps.length, 0);
});

test('a slap that counts for nothing shows the line eye for 0.8 s', () => {
  const { clock, m } = rig();
  m.onTripleSlap = () => {};
  m.slap();
  assert.equal(m.eyeShown(null), 'line');
  clock.t += 0.81;
  m.update(0.016);
  assert.equal(m.eyeShown(null), 'pill');
});

test('detail levels switch at R 8 and 18; minis always draw the plainest', () => {
  for (const [R, mini, level] of [[7.9, false, 0], [8, false, 1], [17.9, false, 1], [18, false, 2], [40, true, 0]]) {
    assert.equal(detailLevel(R, mini), level, `R ${R}${mini ? ' mini' : ''}`);
  }
});

test('states: the ten names, unknown ones ignored, an unchanged state replays only when forced', () => {
  assert.equal(Object.keys(STATES).length, 10);
  const { m } = rig();
  m.setState('working');
  assert.equal(m.state, 'working');
  m.setState('bogus');
  assert.equal(m.state, 'working');
  m.tweens.clear();
  m.setState('working');
  assert.equal(m.tweens.size, 0);
  m.setState('working', true);
  assert.ok(m.tweens.has('open'), 'a forced replay blinks');
});

test('bad frame times: 0, NaN and a minute asleep advance by at most 0.05 s', () => {
  const { m } = rig();
  m.lookX = 1;
  for (const dt of [0, NaN, -1]) {
    m.update(dt);
    assert.equal(m.yaw, 0, `dt ${dt}`);
  }
  m.update(60);
  const k = 1 - 0.0025 ** 0.05;
  assert.ok(Math.abs(m.yaw - 0.62 * k) < 1e-9);
});

test('tweens keep their durations when frames come far apart: a blink is over 0.2 s later', () => {
  const { m } = rig();
  m.blink();
  m.update(0.1);
  assert.ok(m.tweens.has('open') && m.open > 0.06, 'reopening after the 70 ms close');
  m.update(0.1);
  assert.equal(m.tweens.has('open'), false);
  assert.equal(m.open, 1);
});

test('punch flight and life: 0.5 s at 1,000 px, 0.16 s at 50 px, never shorter than 0.95 s', () => {
  for (const [d, flight] of [[1000, 0.5], [50, 0.16], [320, 0.5], [200, 0.3125]]) {
    assert.ok(Math.abs(punchFlight(d) - flight) < 1e-12, `${d} px`);
    assert.ok(punchLife(punchFlight(d)) >= 0.95);
  }
  const { m } = rig();
  m.anchor = { x: 0, y: 10, R: 20 };
  const fx = shootFire(m, { x: 1000, y: 10 + 2 });
  assert.ok(Math.abs(fx.flight - punchFlight(Math.hypot(1000, 4))) < 1e-12);
  assert.equal(fx.side, 1);
});

test('a punch plays fire, fireball at 0.2 s and burst at landing, and lands once; without sound only the impact', () => {
  for (const sound of [true, false]) {
    const { clock, m, played } = rig();
    let hits = 0;
    shootFire(m, null, { distance: 320, sound, onImpact: () => (hits += 1) });
    const steps = [[0.19, []], [0.21, ['fireball']], [0.73, ['fireball', 'burst']], [0.8, ['fireball', 'burst']]];
    const start = clock.t;
    for (const [t, want] of steps) {
      clock.t = start + t;
      m.update(0.016);
      assert.deepEqual(played.slice(1), sound ? want : [], `${t} s`);
    }
    assert.deepEqual(played.slice(0, 1), sound ? ['fire'] : []);
    assert.equal(hits, 1);
    clock.t = start + 2;
    m.update(0.016);
    assert.equal(m.effects.length, 0);
  }
});

test('the arm follows the newer of two punches; a flick never makes the mascot angry', () => {
  const { clock, m } = rig();
  shootFire(m, null, { angle: 0 });
  clock.t += 0.1;
  shootFire(m, null, { angle: Math.PI });
  const pose = punchPose(m.effects, clock.t + 0.05);
  assert.equal(pose.side, -1);
  assert.ok(pose.angry);
  const { m: m2, clock: c2 } = rig();
  fireFlick(m2, null);
  const f = punchPose(m2.effects, c2.t + 0.2);
  assert.equal(f.angry, false);
  assert.equal(f.aura, 0);
  assert.ok(f.aim > 0.9);
  assert.equal(punchPose(m2.effects, c2.t + 1.1), null);
});

test('the manual punch of the scenes drives the arm without an effect', () => {
  const m = new Mascot();
  m.punch = 0.5;
  m.punchAngle = -0.12;
  m.fistFire = 0.7;
  const p = punchPose(m.effects, 0, m);
  assert.deepEqual([p.aim, p.ext, p.fire, p.side, p.lean], [0.8, 1.75, 0.7, 1, 0]);
});

test('the eye mark is about 0.9 e across and filled from one outline built once for every frame', () => {
  const built = [];
  globalThis.Path2D = class {
    constructor() {
      this.points = [];
      built.push(this);
    }
    moveTo(x, y) { this.points.push([x, y]); }
    lineTo(x, y) { this.points.push([x, y]); }
    quadraticCurveTo(cx, cy, x, y) { this.points.push([cx, cy], [x, y]); }
    closePath() {}
    ellipse() {}
  };
  const fills = [];
  const ctx = new Proxy({}, {
    get: (o, k) => {
      if (k in o) return o[k];
      if (k === 'fill') return (path) => fills.push({ style: o.fillStyle, path });
      return k === 'getTransform' ? undefined : () => ({ addColorStop() {} });
    },
    set: (o, k, v) => ((o[k] = v), true),
  });
  const { m } = rig();
  for (let i = 0; i < 3; i++) m.draw(ctx, 120, 160);
  const marks = fills.filter((f) => f.style === 'rgba(168,50,38,0.55)');
  assert.equal(marks.length, 3);
  assert.ok(marks[0].path && marks.every((f) => f.path === marks[0].path), 'the same built outline on every frame');
  const xs = marks[0].path.points.map(([x]) => x);
  const ys = marks[0].path.points.map(([, y]) => y);
  const across = (Math.max(...xs) - Math.min(...xs)) * MARK_SCALE;
  const high = (Math.max(...ys) - Math.min(...ys)) * MARK_SCALE;
  assert.ok(Math.abs(across - 0.92) < 0.03, `across ${across.toFixed(3)} e`);
  assert.ok(Math.abs(high - 0.88) < 0.03, `high ${high.toFixed(3)} e`);
});
