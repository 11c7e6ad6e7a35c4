// Two scripted canvas scenes of the island: the greeting at start (the mascot drops onto a dark
// card, wakes, punches a fireball that sets the card's edge alight, and settles) and the file drop
// (the mascot follows the pointer with burning fists, catches the document, burns through it,
// rides the progress bar and presents the file). Both are functions of time; before the drop the
// mascot's springs are simulated in small fixed steps.
import { WHITE, hex, mix, rgba } from './colour.js';
import { clamp, easeBack, easeIn, easeInOut, easeOut } from './easing.js';
import {
  PALETTES, ember, fireball, flame, glow, impactBurst, q, ribbon, ribbonWidths, seeded, swirl, swoosh, tonguePath,
} from './flames.js';
import { pixelRatio } from './pixels.js';
import { springStep } from './spring.js';
import { FONT, Mascot, starPath } from './mascot.js';
import { UPLOAD_SECONDS } from './rules.js';

const TAU = Math.PI * 2;
const seconds = () => performance.now() / 1000;
const ORANGE = [242 / 255, 138 / 255, 30 / 255];

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

// A point at distance d along a rounded rectangle's outline, clockwise from the left end of its
// top edge, with the outward normal's angle there.
export function perimeterPoint(x, y, w, h, r, d) {
  const sw = w - 2 * r;
  const sh = h - 2 * r;
  const arc = (Math.PI / 2) * r;
  const total = 2 * sw + 2 * sh + 4 * arc;
  let s = ((d % total) + total) % total;
  const segs = [
    [sw, (u) => [x + r + u, y, -Math.PI / 2]],
    [arc, (u) => { const a = -Math.PI / 2 + u / r; return [x + w - r + Math.cos(a) * r, y + r + Math.sin(a) * r, a]; }],
    [sh, (u) => [x + w, y + r + u, 0]],
    [arc, (u) => { const a = u / r; return [x + w - r + Math.cos(a) * r, y + h - r + Math.sin(a) * r, a]; }],
    [sw, (u) => [x + w - r - u, y + h, Math.PI / 2]],
    [arc, (u) => { const a = Math.PI / 2 + u / r; return [x + r + Math.cos(a) * r, y + h - r + Math.sin(a) * r, a]; }],
    [sh, (u) => [x, y + h - r - u, Math.PI]],
    [arc, (u) => { const a = Math.PI + u / r; return [x + r + Math.cos(a) * r, y + r + Math.sin(a) * r, a]; }],
  ];
  for (const [len, at] of segs) {
    if (s <= len) return at(s);
    s -= len;
  }
  return segs[0][1](0);
}
// The lean of a flame at the card's edge: 0.6 of the outward normal's turn away from straight up,
// taken within −π..π so that the flames on the left half lean left instead of swinging downwards.
export function edgeFlameAngle(normal) {
  const a = normal + Math.PI / 2;
  return 0.6 * Math.atan2(Math.sin(a), Math.cos(a));
}

const perimeterLength = (w, h, r) => 2 * (w - 2 * r) + 2 * (h - 2 * r) + TAU * r;

// --- greeting ---------------------------------------------------------------------------------

const GREETING_END = 4.6;
const CARD = [10, 36, 620, 104, 20];
const IMPACT = [598, 84];
const CX = 320;
const CY = 90;
const GR = 33;

// The mascot's pose in the greeting at time s.
function greetingPose(s) {
  const i = q(s, 0.12, 0.52);
  let y = -50 + 140 * easeIn(i);
  let sx = 1;
  let sy = 1;
  if (s < 0.52) {
    sy = 1 + 0.12 * i;
    sx = 1 - 0.06 * i;
  } else if (s < 0.92) {
    const f = q(s, 0.52, 0.92);
    const b = Math.sin(Math.PI * Math.min(1, 2 * f)) * (1 - f);
    sy = 1 - 0.2 * b;
    sx = 1 + 0.16 * b;
  }
  const wind = easeOut(q(s, 1.2, 1.28));
  const strike = easeOut(q(s, 1.28, 1.36));
  const ret = easeInOut(q(s, 1.71, 2.06));
  const punch = s < 1.2 ? 0 : clamp(strike < 1 ? Math.max(0, strike - ret) - 0.25 * wind : Math.max(0, strike - ret));
  const fistFire = s < 1.2 ? 0 : Math.max(0.6 * wind, strike) * (1 - easeInOut(q(s, 1.56, 2.11)));
  let tilt = (-0.08 * wind + 0.2 * strike) * (1 - ret);
  y -= 0.04 * GR * strike * (1 - ret);
  if (s >= 2.05 && s < 3.05) {
    const k = s - 2.05;
    const fade = 1 - q(s, 2.9, 3.05);
    tilt += 0.045 * Math.sin(TAU * 0.9 * k + 0.6) * fade;
    y += 0.8 * Math.sin(TAU * 1.8 * k) * fade;
  }
  if (s >= 2.9 && s < 3.45) y += 0.08 * GR * Math.sin(Math.PI * q(s, 2.9, 3.45));
  let eye = 'pill';
  if (s >= 1.2 && s < 1.96) eye = 'angry';
  if (s >= 2.05 && s < 2.75) eye = 'happy';
  if ((s >= 2.9 && s < 3.05) || (s >= 3.15 && s < 3.45)) eye = 'closed';
  let open = 1;
  for (const at of [2.0, 3.8]) if (s >= at && s < at + 0.12) open = 1 - 0.94 * Math.sin(Math.PI * ((s - at) / 0.12));
  let gx = 0;
  let gy = 0;
  if (s < 0.52) gy = -0.4;
  else if (s < 0.62) gy = -0.3;
  else if (s < 1.2) gy = -0.3 + 0.4 * q(s, 0.62, 1.08);
  else if (s < 2.05) {
    gx = 0.85 * easeOut(q(s, 1.2, 1.36));
    gy = 0.1 * (1 - q(s, 1.2, 1.36));
  } else if (s < 3.45) {
    const f = easeInOut(q(s, 2.05, 2.35));
    gx = 0.85 - 1.35 * f;
    gy = 0.25 * f;
  } else {
    const f = easeInOut(q(s, 3.45, 3.8));
    gx = -0.5 * (1 - f);
    gy = 0.25 * (1 - f);
  }
  return {
    y, sx, sy, punch, fistFire, tilt, eye, open, gaze: [gx, gy],
    es: 1 + 0.16 * Math.sin(Math.PI * q(s, 0.93, 1.33)),
    boot: easeInOut(q(s, 0.62, 1.08)),
    halo: easeOut(q(s, 0.42, 0.92)),
    card: q(s, 0.05, 0.3),
  };
}

// A test driving mirq (--automation) may hold the greeting at a moment of its scene, in seconds:
// window.__MIRQ_TEST__.greetingAt. Held, the greeting draws that moment and does not end, so that
// a busy machine's pictures of it need not race its clock.
function heldAt() {
  const at = globalThis.__MIRQ_TEST__?.greetingAt;
  return typeof at === 'number' && Number.isFinite(at) ? at : null;
}

export class GreetingSequence {
  constructor({ sounds = null, now = seconds } = {}) {
    this.sounds = sounds;
    this.now = now;
    this.onComplete = null;
    this.startedAt = null;
    this.timers = [];
    this.completed = false;
    this.mascot = new Mascot({ sounds: null, now });
    this.mascot.setState('idle', true);
    this.mascot.badge = null;
  }

  cancelTimers() {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }

  start() {
    this.cancelTimers();
    this.startedAt = this.now();
    this.completed = false;
    const at = (ms, fn) => this.timers.push(setTimeout(fn, ms));
    at(30, () => this.sounds?.play('greet'));
    at(1200, () => this.sounds?.play('fire'));
    at(1340, () => this.sounds?.play('fireball'));
    at(1660, () => this.sounds?.play('burst'));
    at(4650, () => this.complete());
  }

  complete() {
    if (this.completed || this.startedAt === null || heldAt() !== null) return;
    this.completed = true;
    this.cancelTimers();
    this.onComplete?.();
  }

  interrupt() {
    this.cancelTimers();
    this.completed = true;
  }

  elapsed() {
    if (this.startedAt === null) return 0;
    const held = heldAt();
    return held !== null ? held : Math.max(0, this.now() - this.startedAt);
  }

  draw(ctx) {
    const s = this.elapsed();
    if (s >= GREETING_END) this.complete();
    drawGreeting(ctx, s, this.mascot);
  }
}

function swirlHalf(ctx, s, start, r, aspect, lineFactor, seed, front, alpha, time) {
  const p = q(s, start, 0.94);
  if (!(p > 0 && p < 1)) return;
  const line = CY + GR * (lineFactor + 0.25 * (1 - p));
  ctx.save();
  ctx.beginPath();
  if (front) ctx.rect(0, line, 640, 150 - line);
  else ctx.rect(0, 0, 640, line);
  ctx.clip();
  ctx.globalAlpha = alpha;
  swirl(ctx, CX, line, r, p, time, PALETTES.ember, aspect, 0, seed);
  ctx.restore();
}

export function drawGreeting(ctx, s, m) {
  const pose = greetingPose(s);
  const pal = PALETTES.ember;
  const time = s + m.flickerSeed;
  ctx.clearRect(0, 0, 640, 150);
  // the card and its burning edge
  if (pose.card > 0) {
    ctx.save();
    ctx.globalAlpha = pose.card;
    roundRect(ctx, ...CARD);
    ctx.fillStyle = '#121318';
    ctx.fill();
    ctx.restore();
    drawEdgeFire(ctx, s, pose.card, time);
  }
  swirlHalf(ctx, s, 0, 1.75 * GR, 0.34, 0.35, 0, false, pose.card, time);
  swirlHalf(ctx, s, 0.08, 1.25 * GR, 0.4, -0.15, 2, false, pose.card, time);
  const h = pose.halo * (0.35 + 0.65 * pose.boot);
  glow(ctx, CX, pose.y, 2.4 * GR, hex('#FFA63D'), 0.14 * h);
  glow(ctx, CX, pose.y, 4 * GR, hex('#FFA63D'), 0.05 * h);
  // the mascot, posed
  m.clock = s;
  m.col = hex('#FFA63D');
  m.colT = m.col;
  m.tint = 0.5;
  m.glow = 1;
  m.badge = null;
  m.sx = pose.sx;
  m.sy = pose.sy;
  m.tilt = pose.tilt;
  m.tiltT = pose.tilt;
  m.punch = pose.punch;
  m.punchAngle = -0.12;
  m.fistFire = pose.fistFire;
  m.open = pose.open;
  m.es = pose.es;
  m.boot = pose.boot;
  m.yaw = pose.gaze[0] * 0.62;
  m.pitch = pose.gaze[1] * 0.5;
  m.override = pose.eye === 'pill' ? null : { eye: pose.eye, until: Infinity };
  m.cfg = { ...m.cfg, mouth: 'none' };
  m.fxOrigin = { x: 0, y: 0 };
  m.drawAt(ctx, CX, pose.y, GR);
  m.drawFx(ctx);
  // in front: the swirls' front halves, the landing, the punch and its fireball, the stars
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, 640, 150);
  ctx.clip();
  swirlHalf(ctx, s, 0, 1.75 * GR, 0.34, 0.35, 0, true, pose.card, time);
  swirlHalf(ctx, s, 0.08, 1.25 * GR, 0.4, -0.15, 2, true, pose.card, time);
  ctx.globalAlpha = pose.card;
  if (s >= 0.52 && s < 1.12) {
    const f = q(s, 0.52, 1.12);
    const hw = 0.8 * GR + (200 - 0.8 * GR) * easeOut(f);
    ctx.strokeStyle = rgba(pal.mid, 0.6 * (1 - f) ** 1.5);
    ctx.lineWidth = 3 - 2 * f;
    ctx.beginPath();
    ctx.ellipse(CX, CY + 1.15 * GR, hw, 0.16 * hw, 0, 0, TAU);
    ctx.stroke();
  }
  const sparks = seeded(11);
  for (let k = 0; k < 16; k++) {
    const dir = -Math.PI / 2 + (sparks() * 2 - 1) * 1.3;
    const speed = 60 * (0.6 + sparks() * 0.8);
    const born = 0.52 + sparks() * 0.2;
    const life = 0.5 + sparks() * 0.5;
    const radius = 1 + sparks() * 1.4;
    const drift = (sparks() * 2 - 1) * 15;
    const f = (s - born) / life;
    if (!(f > 0 && f < 1)) continue;
    const travel = speed * easeOut(f);
    ember(ctx, CX + 1.6 * Math.cos(dir) * travel + drift * f * f, 123 + Math.sin(dir) * travel + 22 * f * f, radius, f, pal);
  }
  const glove = m.fistPosition(1);
  if (glove && s >= 1.26 && s < 1.95) swoosh(ctx, glove.x, glove.y, glove.dx, glove.dy, 0.74 * GR, q(s, 1.26, 1.95), time, pal, 5);
  const from = glove && s < 1.76 ? [glove.x + glove.dx * glove.r, glove.y + glove.dy * glove.r] : [CX + 1.7 * GR, CY + 0.36 * GR];
  const at = (f) => [from[0] + (IMPACT[0] - from[0]) * f, from[1] + (IMPACT[1] - from[1]) * f - 14 * Math.sin(Math.PI * clamp(f))];
  const trail = seeded(77);
  for (let k = 0; k < 26; k++) {
    const place = trail();
    const life = 0.3 + trail() * 0.35;
    const vx = (trail() * 2 - 1) * 15;
    const vy = 14 + trail() * 26;
    const radius = 1.4 + trail() * 2;
    const since = s - (1.34 + place * 0.32);
    if (since <= 0 || s > 2.6) continue;
    const [ex, ey] = at(place);
    ember(ctx, ex + vx * since, ey - vy * since, radius, since / life, pal);
  }
  const w = q(s, 1.34, 1.66);
  if (s >= 1.34 && s < 1.66) {
    const [bx, by] = at(w);
    const [hx, hy] = at(w + 0.03);
    fireball(ctx, bx, by, Math.atan2(hy - by, hx - bx), 7.5 * (0.7 + 0.3 * Math.min(1, 5 * w)), time, pal, 1, 9);
  }
  impactBurst(ctx, IMPACT[0], IMPACT[1], (s - 1.66) / 0.55, 11.25, time, pal, 9);
  const stars = seeded(23);
  for (let k = 0; k < 5; k++) {
    const x = CX + (stars() * 2 - 1) * 60;
    const y = 60 - stars() * 34;
    const size = 3 + stars() * 2.5;
    const f = (s - (2.05 + 0.09 * k)) / 0.7;
    if (!(f > 0 && f < 1)) continue;
    const sn = Math.sin(Math.PI * f);
    ctx.save();
    ctx.globalAlpha = pose.card * sn;
    ctx.translate(x, y - 6 * f);
    ctx.rotate(1.2 * f);
    ctx.beginPath();
    starPath(ctx, size * (0.6 + 0.4 * sn), 0.2);
    ctx.fillStyle = '#FFD166';
    ctx.fill();
    ctx.restore();
  }
  ctx.restore();
}

function drawEdgeFire(ctx, s, cardAlpha, time) {
  const [x, y, w, h, r] = CARD;
  const pal = PALETTES.ember;
  const total = perimeterLength(w, h, r);
  const startD = (w - 2 * r) + (Math.PI / 2) * r + (h - 2 * r) / 2;
  const progress = q(s, 1.71, 2.46);
  const fade = (1 - q(s, 2.26, 3.56)) * cardAlpha;
  if (s < 1.71 || fade <= 0) return;
  const reach = easeOut(progress) * total / 2;
  const steps = Math.max(2, Math.ceil(reach / 4));
  ctx.save();
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const [color, width, alpha] of [[pal.base, 7, 0.22], [pal.mid, 3, 0.75], [pal.tip, 1.2, 0.95]]) {
    ctx.strokeStyle = rgba(color, alpha * fade);
    ctx.lineWidth = width;
    ctx.beginPath();
    for (let i = 0; i <= steps; i++) {
      const [px, py] = perimeterPoint(x, y, w, h, r, startD - reach + (2 * reach * i) / steps);
      if (i) ctx.lineTo(px, py);
      else ctx.moveTo(px, py);
    }
    ctx.stroke();
  }
  if (progress < 1) {
    for (const dir of [-1, 1]) {
      const [px, py, n] = perimeterPoint(x, y, w, h, r, startD + dir * reach);
      glow(ctx, px, py, 16, pal.mid, 0.5 * fade);
      flame(ctx, px, py, edgeFlameAngle(n), 8, 15 * (1 - 0.4 * progress), time, pal, 4 * dir, fade);
    }
    const f = Math.sin(Math.PI * Math.min(1, 1.2 * progress)) * 0.16 * fade;
    if (f > 0) {
      roundRect(ctx, ...CARD);
      ctx.clip();
      const g = ctx.createRadialGradient(IMPACT[0], IMPACT[1], 10, IMPACT[0], IMPACT[1], 520);
      g.addColorStop(0, rgba(pal.mid, Math.min(1, 1.6 * f)));
      g.addColorStop(1, rgba(pal.base, 0));
      ctx.fillStyle = g;
      ctx.fillRect(x, y, w, h);
    }
  }
  ctx.restore();
}

// --- file drop --------------------------------------------------------------------------------

const DROP = 1.95;
const ENTRY = 1.55;
const STEP = 1 / 240;
const BEFORE_DROP = DROP - STEP;
const REST = { x: 140, y: 104 };
const BAR_FROM = 46;
const BAR_TO = 520;

// The progress bar's curve: quick at first, steady in the middle, a final spurt.
export function progressCurve(x) {
  if (x < 0.4) return 0.6 * easeOut(x / 0.4);
  if (x < 0.85) return 0.6 + 0.32 * easeInOut((x - 0.4) / 0.45);
  return 0.92 + 0.08 * ((x - 0.85) / 0.15) ** 3;
}

const bump = (t, a, l) => (t > a && t < a + l ? Math.sin((Math.PI * (t - a)) / l) : 0);

export class FileDropSequence {
  constructor({ now = seconds } = {}) {
    this.now = now;
    this.isActive = false;
    this.pointer = { x: 0, y: 0 };
    this.speed = 0;
    this.lastCursor = 0;
    this.enteredAt = 0;
    this.droppedAt = null;
    this.sim = ENTRY;
    this.x = { p: REST.x, v: 0 };
    this.y = { p: REST.y, v: 0 };
    this.tilt = 0;
    this.locked = false;
    this.lockedAt = -Infinity;
    this.duration = UPLOAD_SECONDS;
  }

  enterZone(x, y) {
    this.isActive = true;
    this.pointer = { x, y };
    this.speed = 0;
    this.sim = ENTRY;
    this.x = { p: REST.x, v: 0 };
    this.y = { p: REST.y, v: 0 };
    this.tilt = 0;
    this.locked = false;
    this.lockedAt = -Infinity;
    this.enteredAt = this.now();
    this.lastCursor = this.enteredAt;
    this.droppedAt = null;
  }

  updateCursor(x, y) {
    const now = this.now();
    const gap = now - this.lastCursor;
    if (gap > 0.001) {
      this.speed = Math.hypot(x - this.pointer.x, y - this.pointer.y) / gap;
      this.lastCursor = now;
    }
    this.pointer = { x, y };
  }

  exitZone() {}

  performDrop(duration = UPLOAD_SECONDS) {
    this.duration = Number.isFinite(duration) && duration > 0 ? duration : UPLOAD_SECONDS;
    this.droppedAt = this.now();
    this.sim = DROP;
  }

  deactivate() {
    this.isActive = false;
    this.droppedAt = null;
  }

  get dropped() {
    return this.droppedAt !== null;
  }

  sinceDrop() {
    return this.droppedAt === null ? null : this.now() - this.droppedAt;
  }

  // The sequence time, with the springs caught up to it (before the drop it stays below 1.95).
  advance() {
    const now = this.now();
    const t = this.dropped ? DROP + (now - this.droppedAt) : ENTRY + (now - this.enteredAt);
    if (t - this.sim > 2) this.sim = t - 2;
    while (this.sim < t - 1e-9) {
      const h = Math.min(STEP, t - this.sim);
      this.step(h, !this.dropped);
      this.sim += h;
    }
    return this.dropped ? t : Math.min(t, BEFORE_DROP);
  }

  step(h, before) {
    if (before) {
      const gx = this.pointer.x - 66;
      const gy = this.pointer.y + 14;
      const d = Math.hypot(this.x.p - gx, this.y.p - gy);
      if (!this.locked && d < 60 && this.speed < 180) {
        this.locked = true;
        this.lockedAt = this.now();
      } else if (this.locked && d > 90) this.locked = false;
      const [period, zeta] = this.locked ? [0.18, 0.75] : [0.35, 0.7];
      ({ value: this.x.p, velocity: this.x.v } = springStep(this.x.p, this.x.v, clamp(gx, 60, 514), h, period, zeta));
      ({ value: this.y.p, velocity: this.y.v } = springStep(this.y.p, this.y.v, REST.y, h, period, zeta));
    }
    const target = before ? clamp(0.0015 * this.x.v, -0.18, 0.18) : 0;
    this.tilt += (target - this.tilt) * (1 - 0.0005 ** h);
  }

  frame() {
    if (!this.isActive) return { active: false, t: 0, E: 0, mascot: { x: REST.x, y: REST.y, size: 62 }, choice: 0, progress: 0 };
    const t = this.advance();
    return dropFrame(t, {
      dropped: this.dropped, E: 3.25 + this.duration, duration: this.duration, spring: [this.x.p, this.y.p],
      tilt: this.tilt, locked: this.locked && !this.dropped, sinceLock: this.now() - this.lockedAt, pointer: this.pointer,
    });
  }
}

// The scene at sequence time t: a plain description that the layer draws.
function dropFrame(t, { dropped, E, duration, spring, tilt, locked, sinceLock = Infinity, pointer }) {
  let morph;
  if (t < 2.88) morph = easeBack(q(t, 1.55, 1.93));
  else if (t < E + 0.25) morph = 1 - easeOut(q(t, 2.88, 3.23));
  else morph = easeBack(q(t, E + 0.25, E + 0.7));
  morph = clamp(morph, 0, 1);
  let x = spring[0];
  let y = spring[1];
  let size = 62;
  const progress = t < 3.25 ? 0 : progressCurve(q(t, 3.25, E));
  let hop = 0;
  if (t >= 2.88 && t < 3.25) {
    const f = easeInOut(q(t, 2.88, 3.23));
    x += (46 - x) * f;
    y += (118 - y) * f;
    size = 62 + (14 - 62) * f;
  } else if (t >= 3.25 && t < E + 0.25) {
    x = BAR_FROM + (BAR_TO - BAR_FROM) * progress;
    y = 118;
    size = 14;
    if (t >= E) hop = -8 * Math.sin(Math.PI * q(t, E, E + 0.2));
  } else if (t >= E + 0.25) {
    const f = easeInOut(q(t, E + 0.25, E + 0.7));
    x = BAR_TO + (60 - BAR_TO) * f;
    y = 118 + (101 - 118) * f;
    size = 14 + (62 - 14) * easeBack(q(t, E + 0.25, E + 0.7));
  }
  if (!dropped && sinceLock < 0.15) hop = -5 * Math.sin(Math.PI * q(sinceLock, 0, 0.15));
  // squash
  let sx = 1;
  let sy = 1;
  if (dropped) {
    if (t < 2.03) {
      const f = easeOut(q(t, 1.95, 2.03));
      sx = 1 + 0.06 * f;
      sy = 1 - 0.08 * f;
    } else if (t < 2.33) {
      const f = easeInOut(q(t, 2.03, 2.33));
      sx = 1.06 + (0.97 - 1.06) * f;
      sy = 0.92 + (1.06 - 0.92) * f;
    } else if (t < 2.6) {
      const legs = [[2.33, 2.4, 0.97, 1.14, 1.06, 0.82, easeOut], [2.4, 2.53, 1.14, 0.95, 0.82, 1.1, easeOut], [2.53, 2.6, 0.95, 1, 1.1, 1, easeInOut]];
      for (const [a, b, x0, x1, y0, y1, ease] of legs) {
        if (t < b) {
          const f = ease(q(t, a, b));
          sx = x0 + (x1 - x0) * f;
          sy = y0 + (y1 - y0) * f;
          break;
        }
      }
    } else if (t < 2.88) {
      const ph = ((t - 2.6) % 0.14) / 0.14;
      sy = 1 - 0.05 * Math.sin(Math.PI * ph);
      sx = 1 + 0.03 * Math.sin(Math.PI * ph);
    } else if (t < 3.23) {
      const f = q(t, 2.88, 3.23);
      sy = 1 + 0.12 * Math.sin(Math.PI * f);
      sx = 1 - 0.06 * Math.sin(Math.PI * f);
    } else if (t >= 3.25 && t < E) {
      const f = q(t, 3.25, E);
      const v = (progressCurve(Math.min(1, f + 0.01)) - progressCurve(f)) / (0.01 * duration);
      const J = clamp(0.18 * v);
      sx = 1 + 0.25 * J;
      sy = 1 - 0.15 * J;
    } else if (t >= E + 0.25 && t < E + 0.7) {
      sy = 1 + 0.06 * Math.sin(Math.PI * q(t, E + 0.25, E + 0.7));
    }
  }
  // the document
  let doc = null;
  if (!dropped) doc = { x: pointer.x, y: pointer.y + 14, alpha: 0.92, scale: 1 };
  else if (t < 3.23) {
    const f = easeOut(q(t, 1.95, 2.11));
    const gx = spring[0] + 66;
    const gy = spring[1] - 4;
    doc = { x: pointer.x + (gx - pointer.x) * f, y: pointer.y + 14 + (gy - pointer.y - 14) * f, alpha: 0.92 + 0.08 * f, scale: 1 };
    if (t >= 2.88) {
      const g = easeInOut(q(t, 2.88, 3.18));
      doc.x += (x + 18 - doc.x) * g;
      doc.y += (y - 2 - doc.y) * g;
      doc.scale = 1 - 0.65 * g;
      doc.alpha = 1 - g;
    }
  }
  const sweep = dropped ? easeInOut(q(t, 2.03, 2.56)) : 0;
  const beam = !dropped ? (locked ? 0.45 : 0) : q(t, 1.95, 2.03) * (1 - q(t, 2.6, 2.75));
  const badge = dropped ? easeBack(q(t, 2.6, 2.85)) : 0;
  let eye = 'pill';
  if (!dropped && locked) eye = 'cup';
  if (dropped && ((t >= 2.65 && t < 2.98) || (t >= E && t < E + 1))) eye = 'happy';
  let gaze = [0, 0];
  if (t < 2.88 && doc) gaze = [clamp((doc.x - x) / 120, -1, 1), clamp((doc.y - 4 - y) / 150, -1, 1)];
  else if (t >= 3.25) gaze = [40 / 120, 0];
  const zone = t < 2.88 ? 1 : 1 - q(t, 2.88, 3.08);
  const highlighted = true;
  const dim = !dropped && spring[0] + 66 > 172 ? 0.25 : 1;
  const fadeBar = 1 - q(t, E + 0.25, E + 0.45);
  const bar = { reveal: easeOut(q(t, 3.0, 3.25)) * fadeBar, alpha: q(t, 3.05, 3.25) * fadeBar, progress };
  const flash = t >= E ? Math.sin(Math.PI * q(t, E, E + 0.3)) : 0;
  const check = t >= E ? easeBack(q(t, E, E + 0.25)) : 0;
  let wash = highlighted && t < 2.88 ? 0.22 : 0;
  if (t >= 3.25) {
    let w = progress * 0.5 + (t >= E ? 0.2 * Math.sin(Math.PI * q(t, E, E + 0.4)) : 0);
    w *= 1 - q(t, E + 0.7, E + 1.3);
    wash = Math.max(wash, w);
  }
  const velocity = t >= 3.25 && t < E ? (progressCurve(Math.min(1, q(t, 3.25, E) + 0.01)) - progress) / (0.01 * duration) : 0;
  return {
    active: true, t, E, dropped, morph, mascot: { x, y, size, hop, sx, sy, tilt: dropped ? 0 : tilt }, doc, sweep, beam, badge,
    eye, gaze, zone, highlighted, dim, bar, flash, check, wash, choice: q(t, E + 0.4, E + 0.7), progress, velocity,
    locked,
    flare: dropped ? Math.max(0.7 * bump(t, 1.95, 0.6), bump(t, 2.6, 0.7)) : 0,
    boost: dropped ? 0.6 * bump(t, 2.6, 0.6) : 0,
    blink: Math.max(bump(t, 3.08, 0.12), bump(t, E + 1.15, 0.12)),
  };
}

const GREEN_A = hex('#1FA87A');
const GREEN_B = [52 / 255, 211 / 255, 153 / 255];
const GREEN_C = [110 / 255, 231 / 255, 183 / 255];

// The file-drop layer: the scene's canvas and the two invisible buttons over its closing choice.
export class FileDropLayer {
  constructor({ onAsk = () => {}, onCancel = () => {} } = {}) {
    this.canvas = document.createElement('canvas');
    this.canvas.id = 'upload-canvas';
    this.canvas.style.cssText = 'width:640px;height:176px;display:block';
    const hit = (label, left, width, fn) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'upload-hit';
      b.setAttribute('aria-label', label);
      b.style.cssText = `position:absolute;left:${left}px;top:113px;width:${width}px;height:26px;border-radius:13px;opacity:0;cursor:pointer;border:0;padding:0`;
      b.addEventListener('click', () => fn());
      return b;
    };
    this.overlay = document.createElement('div');
    this.overlay.id = 'upload-overlay';
    this.overlay.hidden = true;
    this.overlay.style.cssText = 'position:absolute;inset:0';
    this.overlay.append(hit('Ask a question about it', 114, 168, onAsk), hit('Cancel', 290, 120, onCancel));
    this.el = document.createElement('div');
    this.el.id = 'upload-layer';
    this.el.style.position = 'relative';
    this.el.append(this.canvas, this.overlay);
    this.ratio = 0;
    this.mascot = new Mascot();
  }

  draw(frame, fileName) {
    const ratio = pixelRatio();
    if (ratio !== this.ratio) {
      this.ratio = ratio;
      this.canvas.width = 640 * ratio;
      this.canvas.height = 176 * ratio;
    }
    const ctx = this.canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, 640, 176);
    drawDropScene(ctx, frame, fileName, this.mascot);
    this.overlay.hidden = !(frame.choice > 0.5);
  }
}

const nameOf = (name) => (typeof name === 'string' && name !== '' ? name : 'file');

function drawDropScene(ctx, f, fileName, m) {
  const name = nameOf(fileName);
  const time = (m.clock ?? m.now()) + m.flickerSeed;
  ctx.fillStyle = '#000000';
  ctx.fillRect(0, 0, 640, 176);
  ctx.save();
  roundRect(ctx, 10, 42, 620, 124, 20);
  ctx.clip();
  ctx.fillStyle = '#0D0E10';
  ctx.fillRect(10, 42, 620, 124);
  if (f.wash > 0) {
    const c = f.t < 3.25 ? ORANGE : [40 / 255, 212 / 255, 130 / 255];
    const g = ctx.createRadialGradient(320, 166, 0, 320, 166, 186);
    g.addColorStop(0, rgba(c, 0.9 * f.wash));
    g.addColorStop(0.55, rgba(c, 0.3 * f.wash));
    g.addColorStop(1, rgba(c, 0));
    ctx.fillStyle = g;
    ctx.fillRect(10, 42, 620, 124);
  }
  ctx.restore();
  if (!f.active) {
    drawDropMascot(ctx, f, m, time);
    return;
  }
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'left';
  if (f.zone > 0) {
    ctx.save();
    ctx.globalAlpha = f.zone;
    roundRect(ctx, 10.75, 42.75, 618.5, 122.5, 19.5);
    ctx.setLineDash([6, 5]);
    ctx.lineDashOffset = -20 * time;
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = f.highlighted ? 'rgba(242,138,30,0.55)' : 'rgba(255,255,255,0.14)';
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.globalAlpha = f.zone * f.dim;
    ctx.font = `500 13px ${FONT}`;
    ctx.fillStyle = '#D5D7DB';
    ctx.fillText('Drop your files here', 196, 90);
    let tx = 196;
    for (const tag of ['PDF', 'Images', 'Code', 'Docs']) {
      const w = 6.5 * tag.length + 16;
      roundRect(ctx, tx, 103, w, 18, 9);
      ctx.fillStyle = 'rgba(255,255,255,0.07)';
      ctx.fill();
      ctx.font = `500 11px ${FONT}`;
      ctx.fillStyle = '#B9BDC4';
      ctx.fillText(tag, tx + 8, 116);
      tx += w + 6;
    }
    ctx.restore();
  }
  if (f.bar.alpha > 0) {
    ctx.save();
    ctx.globalAlpha = f.bar.alpha;
    ctx.font = `500 12.5px ${FONT}`;
    ctx.fillStyle = '#A9ADB5';
    ctx.fillText(`Scanning ${name}`, 46, 88, 400);
    if (f.check > 0) {
      ctx.save();
      ctx.translate(512, 88);
      ctx.scale(f.check, f.check);
      ctx.fillStyle = '#34D399';
      ctx.beginPath();
      ctx.arc(0, 0, 8, 0, TAU);
      ctx.fill();
      ctx.strokeStyle = '#07130E';
      ctx.lineWidth = 2;
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      ctx.beginPath();
      ctx.moveTo(-3.6, 0.2);
      ctx.lineTo(-1, 2.8);
      ctx.lineTo(3.8, -2.6);
      ctx.stroke();
      ctx.restore();
    } else {
      ctx.textAlign = 'right';
      ctx.fillText(`${Math.round(f.progress * 100)} %`, 520, 88);
      ctx.textAlign = 'left';
    }
    roundRect(ctx, 46, 115, Math.max(6, 474 * f.bar.reveal), 6, 3);
    ctx.fillStyle = 'rgba(255,255,255,0.08)';
    ctx.fill();
    const fillW = 474 * f.progress;
    if (fillW > 0.5) {
      const g = ctx.createLinearGradient(46, 0, 46 + fillW, 0);
      g.addColorStop(0, rgba(GREEN_A));
      g.addColorStop(1, rgba(mix(GREEN_B, GREEN_C, f.flash)));
      roundRect(ctx, 46, 115, Math.max(6, fillW), 6, 3);
      ctx.fillStyle = g;
      ctx.fill();
    }
    if (f.progress > 0.01 && f.progress < 1) {
      const len = clamp(8 + 40 * f.velocity, 8, 34);
      const head = 46 + fillW;
      const g = ctx.createLinearGradient(head - len, 0, head, 0);
      g.addColorStop(0, 'rgba(110,231,183,0)');
      g.addColorStop(1, 'rgba(110,231,183,0.6)');
      ctx.shadowColor = 'rgba(110,231,183,0.6)';
      ctx.shadowBlur = 3;
      ctx.fillStyle = g;
      ctx.fillRect(head - len, 114, len, 8);
      ctx.shadowBlur = 0;
    }
    ctx.restore();
  }
  if (f.choice > 0) {
    ctx.save();
    ctx.globalAlpha = f.choice;
    ctx.translate(0, 4 * (1 - f.choice));
    ctx.font = `600 14px ${FONT}`;
    ctx.fillStyle = '#F5F6F8';
    ctx.fillText(`${name} is ready.`, 114, 80, 500);
    ctx.font = `400 12.5px ${FONT}`;
    ctx.fillStyle = '#9398A1';
    ctx.fillText('What do you want to do with it?', 114, 100);
    roundRect(ctx, 114, 113, 168, 26, 13);
    ctx.fillStyle = '#F5F6F8';
    ctx.fill();
    roundRect(ctx, 290, 113, 120, 26, 13);
    ctx.fillStyle = 'rgba(255,255,255,0.09)';
    ctx.fill();
    ctx.font = `500 12.5px ${FONT}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillStyle = '#0B0C0E';
    ctx.fillText('Ask a question about it', 198, 126);
    ctx.fillStyle = '#F1F2F4';
    ctx.fillText('Cancel', 350, 126);
    ctx.restore();
  }
  drawDropMascot(ctx, f, m, time);
  if (f.doc) drawDocument(ctx, f, m, time);
}

function drawDropMascot(ctx, f, m, time) {
  const mp = f.mascot;
  const R = 0.46 * mp.size;
  const t = f.t;
  const colour = mix(hex('#FFA63D'), hex('#FFD866'), Math.max((f.badge ?? 0) * (1 - q(t, 2.88, 3.23)), f.flash ?? 0));
  m.col = colour;
  m.colT = colour;
  m.tint = 0.55;
  m.glow = 1;
  m.badge = null;
  m.flare = f.flare ?? 0;
  m.boost = f.boost ?? 0;
  m.morph = f.morph ?? 0;
  m.slotH = f.dropped || !f.active ? 0 : 0.1 + 0.35 * f.beam;
  m.slotHTarget = m.slotH;
  m.sx = mp.sx ?? 1;
  m.sy = mp.sy ?? 1;
  m.tilt = mp.tilt ?? 0;
  m.open = 1 - 0.94 * (f.blink ?? 0);
  m.override = f.eye && f.eye !== 'pill' ? { eye: f.eye, until: Infinity } : null;
  m.yaw = (f.gaze?.[0] ?? 0) * 0.62;
  m.pitch = (f.gaze?.[1] ?? 0) * 0.5;
  const b = f.dropped && f.doc ? f.beam * f.doc.alpha : 0;
  m.burning = b;
  if (b > 0 && f.doc) {
    const sweepY = f.doc.y + (f.sweep - 0.5) * 42 * f.doc.scale;
    m.punch = 0.6 * b;
    m.punchAngle = Math.atan2(sweepY - (mp.y + 0.45 * R), f.doc.x - 17 * f.doc.scale - mp.x);
    m.fistFire = b;
  } else {
    m.punch = 0;
    m.fistFire = 0;
  }
  m.fxOrigin = { x: 0, y: 0 };
  m.drawAt(ctx, mp.x, mp.y + (mp.hop ?? 0), R);
  m.drawFx(ctx);
}

function drawDocument(ctx, f, m, time) {
  const d = f.doc;
  const s = d.scale;
  const w = 34 * s;
  const h = 42 * s;
  const left = d.x - w / 2;
  const top = d.y - h / 2;
  const pal = PALETTES.ember;
  const b = f.dropped ? f.beam * d.alpha : 0;
  const sweepY = f.dropped ? top + 3 + (h - 6) * f.sweep : top + h / 2 + 0.36 * h * Math.sin(4.5 * time);
  const glove = m.fistPosition(Math.cos(m.punchAngle) >= 0 ? 1 : -1);
  if (b > 0.02 && glove && Math.hypot(left - glove.x, sweepY - glove.y) > 2) {
    const gx = glove.x + glove.dx * glove.r;
    const gy = glove.y + glove.dy * glove.r;
    const pts = [];
    const widths = [];
    for (let i = 0; i < 8; i++) {
      const u = i / 7;
      pts.push([gx + (left - gx) * u, gy + (sweepY - gy) * u - 3 * Math.sin(Math.PI * u)]);
      widths.push((1 + 2.4 * u) * s * (0.8 + 0.2 * b));
    }
    ribbon(ctx, pts, widths, time, pal, b, 3);
    glow(ctx, left, sweepY, 12 * s, pal.mid, 0.5 * b);
  }
  ctx.save();
  ctx.globalAlpha = d.alpha;
  ctx.shadowColor = 'rgba(0,0,0,0.45)';
  ctx.shadowBlur = 8;
  ctx.shadowOffsetY = 3;
  const cut = 8 * s;
  const r = 2 * s;
  const page = () => {
    ctx.beginPath();
    ctx.moveTo(left + r, top);
    ctx.lineTo(left + w - cut, top);
    ctx.lineTo(left + w, top + cut);
    ctx.lineTo(left + w, top + h - r);
    ctx.quadraticCurveTo(left + w, top + h, left + w - r, top + h);
    ctx.lineTo(left + r, top + h);
    ctx.quadraticCurveTo(left, top + h, left, top + h - r);
    ctx.lineTo(left, top + r);
    ctx.quadraticCurveTo(left, top, left + r, top);
    ctx.closePath();
  };
  page();
  ctx.fillStyle = '#F4F4F6';
  ctx.fill();
  ctx.shadowColor = 'transparent';
  ctx.shadowBlur = 0;
  ctx.shadowOffsetY = 0;
  ctx.fillStyle = '#D5D6DB';
  ctx.beginPath();
  ctx.moveTo(left + w - cut, top);
  ctx.lineTo(left + w - cut, top + cut);
  ctx.lineTo(left + w, top + cut);
  ctx.closePath();
  ctx.fill();
  const lines = [[0.3, 0.42, false], [0.43, 0.64, true], [0.54, 0.64, false], [0.65, 0.5, true], [0.76, 0.38, false]];
  for (const [at, len, secret] of lines) {
    const ly = top + at * h;
    const burnt = secret && f.dropped && sweepY > ly;
    if (burnt) {
      const th = Math.max(2.6, 0.09 * h);
      ctx.fillStyle = '#F28A1E';
      ctx.strokeStyle = '#B33A2E';
      ctx.lineWidth = 0.6;
      ctx.fillRect(left + 0.15 * w, ly - th / 2, (len + 0.06) * w, th);
      ctx.strokeRect(left + 0.15 * w, ly - th / 2, (len + 0.06) * w, th);
      const below = sweepY - ly;
      if (below < 0.82 * (h - 6 * s)) {
        const k = 1 - below / (0.82 * (h - 6 * s));
        glow(ctx, left + 0.45 * w, ly, 10 * s, pal.mid, 0.5 * k);
        for (let j = 0; j < 3; j++) ember(ctx, left + (0.25 + 0.25 * j) * w, ly - below * 0.5 - j * 2 * s, 1.6 * s, 1 - k, pal);
      }
    } else {
      ctx.fillStyle = '#B4B9C3';
      ctx.fillRect(left + 0.18 * w, ly - Math.max(1, 0.05 * h) / 2, len * w, Math.max(1, 0.05 * h));
    }
  }
  if (b > 0.02 && f.sweep < 1) {
    ctx.save();
    page();
    ctx.clip();
    ctx.fillStyle = `rgba(242,138,30,${0.12 * b})`;
    ctx.fillRect(left, top, w, sweepY - top);
    ctx.restore();
    const pts = [];
    for (let i = 0; i < 9; i++) pts.push([left - 2 + ((w + 4) * i) / 8, sweepY]);
    ribbon(ctx, pts, ribbonWidths(9, 2.6 * s), time, pal, b, 8);
    glow(ctx, d.x, sweepY, 0.7 * w, pal.mid, 0.35 * b);
    for (let j = 0; j < 7; j++) {
      const ph = (time * 1.8 + j * 0.37) % 1;
      ember(ctx, left + ((j + 0.5) / 7) * w, sweepY - 14 * s * ph, 1.4 * s, ph, pal);
    }
  } else if (!f.dropped && f.beam > 0) {
    ctx.strokeStyle = rgba(mix(m.col, WHITE, 0.35));
    ctx.shadowColor = rgba(mix(m.col, WHITE, 0.35));
    ctx.shadowBlur = 6;
    ctx.lineWidth = 1.8;
    ctx.beginPath();
    ctx.moveTo(left, sweepY);
    ctx.lineTo(left + w, sweepY);
    ctx.stroke();
    ctx.shadowBlur = 0;
  }
  if (f.badge > 0.01) drawShield(ctx, left + w, top + h, 8.5 * s * f.badge, time);
  ctx.restore();
}

function drawShield(ctx, x, y, size, time) {
  ctx.save();
  ctx.translate(x, y);
  ctx.scale(size, size);
  const tip = 0.08 * Math.sin(5 * time);
  for (const [color, k] of [['#F05A14', 1], ['#FFC24D', 0.6]]) {
    ctx.beginPath();
    ctx.save();
    ctx.translate(0, -0.8);
    tonguePath(ctx, 0.9 * k, 1.15 * k * (1.15 + 0.12 * Math.sin(9 * time)), tip);
    ctx.restore();
    ctx.fillStyle = color;
    ctx.fill();
  }
  ctx.beginPath();
  ctx.moveTo(-0.64, -0.86);
  ctx.lineTo(0.64, -0.86);
  ctx.arcTo(1, -0.86, 1, -0.5, 0.36);
  ctx.bezierCurveTo(1, 0.24, 0.58, 0.74, 0.16, 0.94);
  ctx.quadraticCurveTo(0, 1.02, -0.16, 0.94);
  ctx.bezierCurveTo(-0.58, 0.74, -1, 0.24, -1, -0.5);
  ctx.arcTo(-1, -0.86, -0.64, -0.86, 0.36);
  ctx.closePath();
  ctx.lineJoin = 'round';
  ctx.lineWidth = Math.max(1 / size, 0.3);
  ctx.strokeStyle = '#2B1D1A';
  ctx.stroke();
  const g = ctx.createLinearGradient(0, -0.86, 0, 1);
  g.addColorStop(0, '#FFB347');
  g.addColorStop(1, '#E0561A');
  ctx.fillStyle = g;
  ctx.fill();
  ctx.strokeStyle = '#FFF6E6';
  ctx.lineWidth = Math.max(1 / size, 0.24);
  ctx.lineCap = 'round';
  ctx.beginPath();
  ctx.moveTo(-0.42, -0.04);
  ctx.lineTo(-0.1, 0.28);
  ctx.lineTo(0.46, -0.36);
  ctx.stroke();
  ctx.restore();
}
