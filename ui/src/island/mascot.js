// The island's mascot: a small fire character drawn from code every frame. It shows the focused
// task's state through colour, eyes, mouth, badge and motion, follows the pointer with its eyes,
// blinks, can be slapped, plays short emotes, emits particles and punches fire (flames.js). The
// island owns one full-size instance; the scenes drive their own; pills and the compact island
// show tinted "minis" (MiniMascots).
import {
  BLACK, PALETTES, WHITE, blendedPalette, clamp, drawAura, drawEffects, drawRing, easeBack, easeInOut, easeOut,
  fireFlick, gloveFire, glow, hex, linear, mix, punchPose, rgba, shootFire, smooth, stepEffects, tonguePath,
} from './flames.js';

export const FONT = 'system-ui, "Segoe UI Variable Text", "Segoe UI", sans-serif';
const TAU = Math.PI * 2;

const COLORS = {
  ember: hex('#FFA63D'), amber: hex('#FFC93C'), red: hex('#FF5533'), gold: hex('#FFD866'),
  sun: hex('#FFB95E'), orange: hex('#FF8A2A'), rose: hex('#FF7A8A'), dim: hex('#E88F3A'),
};
const INK = hex('#2B1D1A');
const EYE_DARK = hex('#4A2C22');
const EYE_RIM = hex('#B5400E');
const HEART = hex('#FF5C7A');
const STAR = hex('#FFD166');
const GOLD_TRIM = '#E0A030';
const HEAD_LIGHT = '#F7F3EE';
const HEAD_SHADE = '#E8D5C4';
const HEAD_RIM = '#CBAE96';
const WARM = hex('#F28A1E');

const S = (color, tint, eye, mouth, badge, extra = {}) => ({
  color: COLORS[color], tint, eye, mouth, badge: badge ? { kind: badge[0], color: COLORS[badge[1]] } : null,
  bounce: false, scan: false, breathe: false, z: false, sweat: false, look: null, tilt: 0, glow: 1, aura: 0,
  fire: 'ember', pulse: false, ...extra,
});
export const STATES = {
  idle: S('ember', 0.35, 'pill', 'none', null),
  working: S('ember', 0.55, 'pill', 'none', ['dots', 'ember']),
  thinking: S('sun', 0.5, 'think', 'wavy', ['question', 'sun'], { look: [0.5, 0.55] }),
  approval: S('amber', 0.8, 'wide', 'none', ['bang', 'amber'], { bounce: true, pulse: true }),
  question: S('amber', 0.7, 'pill', 'none', ['question', 'amber'], { tilt: 0.15, pulse: true }),
  error: S('red', 0.85, 'angry', 'frown', ['dot', 'red'], { aura: 0.85, fire: 'danger' }),
  finished: S('gold', 0.6, 'happy', 'grin', ['dot', 'gold'], { fire: 'success' }),
  ratelimit: S('orange', 0.6, 'tired', 'flat', ['dot', 'orange'], { sweat: true }),
  sleeping: S('dim', 0.2, 'closed', 'none', null, { breathe: true, z: true, glow: 0.5 }),
  dizzy: S('rose', 0.5, 'spiral', 'wavy', null),
};
const EMOTE_EYES = { love: 'heart', happy: 'happy' };
const OVERRIDE_MOUTH = {
  happy: 'smile', heart: 'smile', wink: 'smile', star: 'grin', dot: 'o', line: 'frown', angry: 'frown',
  flat: 'frown', spiral: 'wavy', think: 'wavy', tired: 'flat',
};
// eye width, eye height, horizontal offset, vertical offset, by detail level (head radii)
const FACE = [[0.35, 0.47, 0.39, 0.09], [0.32, 0.44, 0.38, 0.07], [0.31, 0.44, 0.37, 0.07]];
// control points, width, lowest level, flex
const STRANDS = [
  [[0, 0, 0.05, -0.55, 0.78, -0.66, 1.02, 0.38], 0.21, 0, 1],
  [[0, 0, -0.02, -0.62, 0.52, -0.84, 0.88, -0.36], 0.15, 1, 0.75],
  [[0.02, 0, 0.2, -0.42, 0.86, -0.5, 1.14, 0.1], 0.13, 1, 1.1],
  [[0.02, 0, 0.36, -0.24, 0.86, -0.2, 0.9, 0.62], 0.1, 1, 1.25],
  [[0, -0.02, -0.18, -0.26, -0.14, -0.5, 0.1, -0.6], 0.09, 1, 0.5],
  [[0.94, 0.06, 1.16, 0.2, 1.22, 0.46, 1.06, 0.8], 0.055, 2, 1.4],
];
// lid arcs (degrees): from the second angle clockwise to the first
const LIDS = { pill: [193, -47], angry: [186, -28], wide: [228, -100], cup: [214, -34], soft: [216, -84] };

export const SLAP_WINDOW = 2.2;
export const TRIPLE_WINDOW = 1.2;

// Detail level and head geometry for a figure of size R.
export function detailLevel(R, isMini = false) {
  if (isMini || R < 8) return 0;
  return R < 18 ? 1 : 2;
}

const toColor = (c) => (Array.isArray(c) ? c : typeof c === 'string' && /^#?[0-9a-f]{6}$/i.test(c) ? hex(c) : null);
const seconds = () => performance.now() / 1000;
// The mark around the right eye: a flat patch with two small peaks along its upper edge, 0.7 wide
// and 0.67 high around its centre, drawn scaled by 1.32 e (about 0.9 e across). Its outline and
// crescent never change, so they are built once and only transformed when drawn.
export const MARK_SCALE = 1.32;
export const MARK_OUTLINE = [
  ['M', -0.336, 0.046],
  ['Q', -0.346, -0.202, -0.173, -0.275],
  ['L', -0.096, -0.367],
  ['L', -0.019, -0.275],
  ['Q', 0.077, -0.303, 0.134, -0.275],
  ['L', 0.23, -0.312],
  ['L', 0.25, -0.202],
  ['Q', 0.355, -0.046, 0.288, 0.129],
  ['Q', 0.173, 0.303, -0.019, 0.275],
  ['Q', -0.288, 0.257, -0.336, 0.046],
];
const MARK_CRESCENT = [0, -0.239, 0.168, 0.032];
let markCache = null;

export function markPaths(makePath = () => new Path2D()) {
  if (markCache) return markCache;
  const outline = makePath();
  for (const [op, ...a] of MARK_OUTLINE) {
    if (op === 'M') outline.moveTo(...a);
    else if (op === 'L') outline.lineTo(...a);
    else outline.quadraticCurveTo(...a);
  }
  outline.closePath();
  const crescent = makePath();
  const [x, y, rx, ry] = MARK_CRESCENT;
  crescent.ellipse(x, y, rx, ry, 0, Math.PI, TAU);
  markCache = { outline, crescent };
  return markCache;
}

const sanitizeDt = (dt) => (Number.isFinite(dt) && dt > 0 ? Math.min(dt, 0.05) : 0);

export class Mascot {
  constructor({ isMini = false, bodyColor = null, sounds = null, now = seconds } = {}) {
    this.now = now;
    this.sounds = sounds;
    this.isMini = isMini;
    this.bodyColor = toColor(bodyColor);
    this.lookX = 0;
    this.lookY = 0;
    this.tgEs = 1;
    this.fxOrigin = { x: 0, y: 0 };
    this.particleOverhang = 0;
    this.clock = null;
    this.morph = 0;
    this.slotHTarget = 0;
    this.onDizzy = null;
    this.onTripleSlap = null;
    // pose
    Object.assign(this, {
      yaw: 0, pitch: 0, tilt: 0, roll: 0, ox: 0, oy: 0, sx: 1, sy: 1, open: 1, es: 1, tint: 0.35, glow: 1,
      boost: 0, flare: 0, boot: 1, flameLevel: 0, ringLevel: 0, dangerMix: 0, successMix: 0, slotH: 0, slotV: 0,
      isScanning: false, punch: 0, punchAngle: 0, fistFire: 0, hairA: 0, hairV: 0, badge: null, badgeS: 0,
    });
    this.col = COLORS.ember;
    this.colT = COLORS.ember;
    this.state = 'idle';
    this.cfg = STATES.idle;
    this.tiltT = 0;
    this.override = null;
    this.tweens = new Map();
    this.particles = [];
    this.effects = [];
    this.fxSeed = 1;
    this.aura = false;
    this.ring = false;
    this.slaps = [];
    this.badgeKey = 'none';
    this.badgeTimer = null;
    this.t0 = this.now() - Math.random() * 5;
    this.flickerSeed = Math.random() * 100;
    this.nextBlink = this.now() + 1.5 + Math.random() * 2;
    this.lastAmbient = -Infinity;
    this.nextGaze = 0;
    this.gaze = [0, 0];
    this.fists = { '-1': null, 1: null };
    this.anchor = null;
    this.lastHead = null;
    this.level = 2;
  }

  // --- tweens -------------------------------------------------------------------------------

  anim(prop, keys, done = null) {
    this.tweens.set(prop, { keys, i: 0, from: this[prop], elapsed: 0, done });
    this.wake?.();
  }

  stopAnim(prop) {
    this.tweens.delete(prop);
  }

  advanceTweens(dt) {
    for (const [prop, tw] of [...this.tweens]) {
      let left = dt;
      for (;;) {
        const [target, ms, ease] = tw.keys[tw.i];
        const dur = ms / 1000;
        tw.elapsed += left;
        const p = dur > 0 ? clamp(tw.elapsed / dur) : 1;
        this[prop] = tw.from + (target - tw.from) * ease(p);
        if (p < 1) break;
        left = tw.elapsed - dur;
        tw.i += 1;
        tw.from = target;
        tw.elapsed = 0;
        if (tw.i >= tw.keys.length) {
          if (this.tweens.get(prop) === tw) this.tweens.delete(prop);
          tw.done?.();
          break;
        }
      }
    }
  }

  later(ms, fn) {
    setTimeout(() => {
      fn();
      this.wake?.();
    }, ms);
  }

  // --- states and reactions -----------------------------------------------------------------

  setState(state, force = false) {
    const cfg = STATES[state];
    if (!cfg) return;
    if (state === this.state && !force) return;
    const old = this.state;
    this.state = state;
    this.cfg = cfg;
    this.colT = cfg.color;
    if (!this.tweens.has('tint')) this.tint = cfg.tint;
    if (!this.tweens.has('tilt')) this.tiltT = cfg.tilt;
    this.setBadge(cfg.badge);
    switch (state) {
      case 'finished':
        this.doRoll(950, 1);
        this.anim('oy', [[-0.35, 300, easeOut], [0, 450, easeBack]]);
        this.flareUp(0.6);
        this.later(450, () => this.emit('star', 4));
        break;
      case 'error':
        this.anim('ox', [[0.08, 50, easeOut], [-0.08, 70, easeInOut], [0.05, 70, easeInOut], [0, 90, easeOut]]);
        this.flareUp(1);
        break;
      case 'approval':
        this.anim('oy', [[-0.2, 150, easeOut], [0, 300, easeBack]]);
        this.flareUp(0.8);
        break;
      case 'dizzy':
        this.doRoll(1300, 2);
        break;
      case 'question':
        this.blink();
        this.flareUp(0.4);
        break;
      case 'ratelimit':
        this.emit('sweat', 1);
        break;
      default:
        if (!(old === 'idle' && state === 'idle')) this.blink();
    }
  }

  setBadge(badge) {
    const key = badge ? `${badge.kind}:${badge.color.join(',')}` : 'none';
    if (key === this.badgeKey) return;
    this.badgeKey = key;
    this.anim('badgeS', [[0, 90, easeInOut]]);
    if (this.badgeTimer) clearTimeout(this.badgeTimer);
    this.badgeTimer = setTimeout(() => {
      this.badgeTimer = null;
      this.badge = badge;
      if (badge) this.anim('badgeS', [[1, 280, easeBack]]);
      this.wake?.();
    }, 100);
  }

  snapToState() {
    this.tweens.clear();
    if (this.badgeTimer) clearTimeout(this.badgeTimer);
    this.badgeTimer = null;
    const c = this.cfg;
    Object.assign(this, {
      col: c.color, colT: c.color, tint: c.tint, tilt: c.tilt, tiltT: c.tilt, flameLevel: this.aura ? 1 : c.aura,
      ringLevel: this.ring ? 1 : 0, glow: c.glow, dangerMix: c.fire === 'danger' ? 1 : 0, successMix: c.fire === 'success' ? 1 : 0,
      badge: c.badge, badgeS: c.badge ? 1 : 0, roll: 0, open: 1, ox: 0, oy: 0, sx: 1, sy: 1, boot: 1, flare: 0, boost: 0,
      hairA: 0, hairV: 0,
    });
    this.badgeKey = c.badge ? `${c.badge.kind}:${c.badge.color.join(',')}` : 'none';
  }

  blink() {
    if (this.tweens.has('open')) return;
    this.anim('open', [[0.06, 70, easeInOut], [1, 130, easeOut]]);
  }

  squash() {
    this.anim('sy', [[0.8, 70, easeOut], [1.1, 130, easeOut], [1, 170, easeInOut]]);
    this.anim('sx', [[1.14, 70, easeOut], [0.95, 130, easeOut], [1, 170, easeInOut]]);
  }

  gulp() {
    this.slotHTarget = 0.42;
    this.later(460, () => {
      this.slotHTarget = 0;
      this.isScanning = true;
      this.later(800, () => (this.isScanning = false));
    });
    this.anim('sy', [[0.84, 80, easeOut], [1.1, 130, easeOut], [1, 220, easeBack]]);
    this.anim('sx', [[1.15, 80, easeOut], [0.95, 130, easeOut], [1, 220, easeBack]]);
    this.flareUp(0.6);
    this.blink();
  }

  // A click on the figure. Six within 2.2 s make it dizzy; three within 1.2 s ask for fire.
  slap() {
    if (this.state === 'dizzy') return;
    const now = this.now();
    this.slaps = this.slaps.filter((t) => now - t <= SLAP_WINDOW);
    this.slaps.push(now);
    this.sounds?.play('slap');
    this.squash();
    const n = this.slaps.length;
    if (n >= 6 || (n >= 3 && !this.onTripleSlap)) {
      this.slaps = [];
      this.onDizzy?.();
    } else if (n === 3 && now - this.slaps[0] < TRIPLE_WINDOW) {
      this.onTripleSlap?.();
    } else {
      this.override = { eye: 'line', until: now + 0.8 };
      this.later(60, () => this.sounds?.play('annoyed'));
    }
  }

  doRoll(ms, turns) {
    this.roll = 0;
    this.anim('roll', [[turns * TAU, ms, easeInOut]], () => (this.roll = 0));
  }

  flareUp(level = 1) {
    this.anim('flare', [[level, 140, easeOut], [0, 900, easeInOut]]);
  }

  triggerEmote(emote, secs = 1.8) {
    const eye = EMOTE_EYES[emote];
    if (!eye) return;
    this.override = { eye, until: this.now() + secs };
    if (emote === 'love') {
      this.anim('boost', [[1, 300, easeOut], [1, Math.max(0, secs - 0.6) * 1000, linear], [0, 300, easeInOut]]);
      this.emit('heart', 4);
      this.anim('oy', [[-0.1, 160, easeOut], [0, 300, easeBack]]);
    } else {
      this.anim('boost', [[0.6, 200, easeOut], [0, 600, easeInOut]]);
      this.anim('oy', [[-0.12, 140, easeOut], [0, 320, easeBack]]);
    }
  }

  emit(kind, count = 1) {
    for (let i = 0; i < count; i++) {
      const z = kind === 'z';
      this.particles.push({
        kind,
        x: (Math.random() - 0.5) * 0.9 + (z ? 0.55 : 0),
        y: -0.7 - Math.random() * 0.2,
        vx: (Math.random() - 0.5) * 0.35 + (z ? 0.18 : 0),
        vy: -(0.45 + Math.random() * 0.35),
        life: 1.3 + Math.random() * 0.5,
        rot: Math.random() * TAU,
        size: 0.15 + Math.random() * 0.08,
        age: -i * 0.14,
      });
    }
    this.wake?.();
  }

  animateMorph(target, ms) {
    this.anim('morph', [[target, ms ?? (target > 0.5 ? 450 : 550), easeInOut]]);
  }

  resetMorph() {
    this.stopAnim('morph');
    this.morph = 0;
  }

  // --- fire ---------------------------------------------------------------------------------

  fxNow() {
    return this.clock ?? this.now();
  }

  shootFire(target, options) {
    return shootFire(this, target, options);
  }

  fireFlick(target, options) {
    return fireFlick(this, target, options);
  }

  setFireAura(on) {
    this.aura = !!on;
  }

  setFireRing(on) {
    this.ring = !!on;
  }

  get fxActive() {
    if (this.effects.length) return true;
    const pose = punchPose(this.effects, this.fxNow(), this);
    return gloveFire(this, pose, -1) > 0.02 || gloveFire(this, pose, 1) > 0.02;
  }

  fistPosition(side) {
    return this.fists[side] ?? null;
  }

  get fxAnchor() {
    return this.anchor;
  }

  drawFx(ctx) {
    drawEffects(ctx, this);
  }

  palette() {
    return blendedPalette(this.dangerMix, this.successMix);
  }

  // --- frame-loop queries -------------------------------------------------------------------

  get moving() {
    const c = this.cfg;
    if (this.tweens.size || this.particles.length || this.effects.length) return true;
    if (c.bounce || c.scan || this.isScanning || c.breathe || c.z || c.sweat || this.isMini) return true;
    const t = this.targets ?? {};
    const away = (v, target, eps) => target !== undefined && Math.abs(v - target) > eps;
    if (['yaw', 'pitch', 'tilt', 'sx', 'sy', 'es'].some((k) => away(this[k], t[k], 0.002))) return true;
    if (['flameLevel', 'ringLevel', 'glow'].some((k) => away(this[k], t[k], 0.004))) return true;
    if (Math.abs(this.hairV) > 0.03 || this.slotH > 0.001 || Math.abs(this.slotV) > 0.001) return true;
    return this.col.some((v, i) => Math.abs(v - this.colT[i]) > 0.003);
  }

  get ambient() {
    return this.glow > 0.01;
  }

  get busy() {
    return this.ambient || this.moving;
  }

  get ambientOnly() {
    return this.ambient && !this.moving;
  }

  // Drawn from the clock although no value moves: a pulsing badge, the floating ring, the aura's
  // flames, an eye flare or boost, an emote's eyes until their time ends.
  get lively() {
    return !!this.cfg.pulse || this.ringLevel > 0.001 || this.flameLevel > 0.01 || this.flare > 0.01 ||
      this.boost > 0.01 || this.override !== null;
  }

  // Seconds until the figure changes by itself while nothing moves: its next blink, and for a
  // mini that glances about, its next glance.
  get nextChangeIn() {
    const next = this.glancing ? Math.min(this.nextBlink, this.nextGaze) : this.nextBlink;
    return Math.max(0, next - this.now());
  }

  get glancing() {
    const c = this.cfg;
    return this.isMini && !c.look && !c.scan && !this.isScanning && this.state !== 'sleeping' && this.state !== 'dizzy';
  }

  // A mini changes visibly by itself only with these: a blink or other tween, particles, a bouncing
  // or scanning state, a pulsing badge, a glance or a colour on its way. Its breathing and the
  // sway of its ponytail, less than a pixel at its size, are drawn with the frames that run anyway.
  get miniChanging() {
    const c = this.cfg;
    if (this.tweens.size || this.particles.length || this.effects.length) return true;
    if (c.bounce || c.scan || this.isScanning || c.z || c.pulse || this.badge?.kind === 'dots') return true;
    const t = this.targets ?? {};
    // 0.03 of a glance moves the eyes of a 24 px mini by less than a tenth of a pixel.
    if (['yaw', 'pitch'].some((k) => t[k] !== undefined && Math.abs(this[k] - t[k]) > 0.03)) return true;
    if (this.state === 'dizzy' || this.override !== null) return true;
    return this.col.some((v, i) => Math.abs(v - this.colT[i]) > 0.003);
  }

  // --- per-frame update ---------------------------------------------------------------------

  update(rawDt) {
    const dt = sanitizeDt(rawDt);
    const now = this.now();
    const t = now - this.t0;
    const c = this.cfg;
    // Tweens keep to their durations however far apart frames are; only physics is capped.
    this.advanceTweens(Number.isFinite(rawDt) && rawDt > 0 ? rawDt : 0);

    // gaze
    let yaw = this.lookX * 0.62;
    let pitch = this.lookY * 0.5;
    if (c.look) {
      yaw = yaw * 0.35 + c.look[0] * 0.55;
      pitch = pitch * 0.3 + c.look[1] * 0.5;
    } else if (c.scan || this.isScanning) {
      yaw = Math.sin(2.6 * t) * 0.6;
      pitch = -0.06;
    } else if (this.state === 'sleeping') {
      yaw = 0;
      pitch = -0.14;
    } else if (this.state === 'dizzy') {
      yaw = Math.sin(9 * t) * 0.25;
    } else if (this.isMini) {
      if (now >= this.nextGaze) {
        this.gaze = [(Math.random() * 2 - 1) * 0.88, -0.55 + Math.random()];
        this.nextGaze = now + 0.5 + Math.random() * 1.5;
      }
      yaw = this.gaze[0] * 0.62;
      pitch = this.gaze[1] * 0.5;
    }
    const oy = c.bounce ? -Math.abs(Math.sin(5.2 * t)) * 0.07 : 0;
    let sx = 1;
    let sy = 1;
    if (c.breathe) {
      const g = this.isMini ? 0.06 : 0.03;
      sy = 1 + Math.sin(1.8 * t) * g;
      sx = 1 - Math.sin(1.8 * t) * g * 0.57;
    } else if (this.isMini) {
      sy = 1 + Math.sin(2.2 * t) * 0.035;
      sx = 1 - Math.sin(2.2 * t) * 0.02;
    }
    const targets = {
      oy, tilt: this.tiltT, sy, sx, es: this.tgEs, yaw, pitch, glow: c.glow,
      flameLevel: this.aura ? 1 : c.aura, ringLevel: this.ring ? 1 : 0,
      dangerMix: c.fire === 'danger' ? 1 : 0, successMix: c.fire === 'success' ? 1 : 0,
    };
    this.targets = targets;
    const rates = { oy: 0.0008, tilt: 0.0008, sy: 0.0008, sx: 0.0008, es: 0.0008, yaw: 0.0025, pitch: 0.0025 };
    for (const [k, target] of Object.entries(targets)) {
      if (this.tweens.has(k)) continue;
      this[k] += (target - this[k]) * smooth(rates[k] ?? 0.004, dt);
    }
    const kc = smooth(0.002, dt);
    this.col = this.col.map((v, i) => v + (this.colT[i] - v) * kc);

    // blinking
    if (now >= this.nextBlink) {
      if (this.state !== 'sleeping' && this.state !== 'dizzy') {
        this.blink();
        if (Math.random() < 0.22) this.later(230, () => this.blink());
      }
      this.nextBlink = now + 2.2 + Math.random() * 3.2;
    }
    if (this.override && now >= this.override.until) this.override = null;

    // ambient particles
    if (now - this.lastAmbient >= 1.3) {
      if (c.z) {
        this.emit('z', 1);
        this.lastAmbient = now;
      } else if (c.sweat && !this.isMini) {
        if (Math.random() < 0.5) this.emit('sweat', 1);
        this.lastAmbient = now;
      }
    }
    for (const p of this.particles) p.age += dt;
    this.particles = this.particles.filter((p) => p.age < p.life);

    // the catching slot: a damped spring that never goes below 0
    const w = TAU / 0.25;
    this.slotV += (w * w * (this.slotHTarget - this.slotH) - 2 * 0.6 * w * this.slotV) * dt;
    this.slotH += this.slotV * dt;
    if (this.slotH < 0) {
      this.slotH = 0;
      if (this.slotV < 0) this.slotV = 0;
    }

    // fire effects and the ponytail spring
    const fxT = this.fxNow();
    this.effects = stepEffects(this.effects, fxT, this.sounds);
    const pose = punchPose(this.effects, fxT, this);
    const hx = this.ox + this.tilt * 0.8 + (pose?.lunge ?? 0) + (pose?.lean ?? 0) * 0.8;
    const hy = this.oy;
    const h = Math.min(dt, 0.033);
    if (this.lastHead && dt > 0) {
      const vx = (hx - this.lastHead[0]) / dt;
      const vy = (hy - this.lastHead[1]) / dt;
      const acc = -90 * this.hairA - 9 * this.hairV - clamp(vx, -8, 8) * 4 + clamp(vy, -8, 8) * 1.5;
      this.hairV += acc * h;
      this.hairA = clamp(this.hairA + this.hairV * h, -0.7, 0.7);
      if (Math.abs(this.hairA) < 0.0005 && Math.abs(this.hairV) < 0.005) {
        this.hairA = 0;
        this.hairV = 0;
      }
    }
    this.lastHead = [hx, hy];
  }

  // --- drawing ------------------------------------------------------------------------------

  draw(ctx, width, height) {
    const R = 0.3 * width;
    this.render(ctx, width / 2 + this.ox * R, height / 2 + this.particleOverhang / 2 + this.oy * R + 0.06 * R, R);
  }

  drawAt(ctx, x, y, R) {
    this.render(ctx, x + this.ox * R, y + this.oy * R + 0.06 * R, R);
  }

  time() {
    return (this.clock ?? this.now()) + this.flickerSeed;
  }

  eyeShown(pose) {
    let eye = this.override?.eye ?? this.cfg.eye;
    if (this.morph > 0.5) {
      if (this.isScanning) eye = 'happy';
      else if (this.slotHTarget > 0.05 || this.slotH > 0.1) eye = 'cup';
    }
    if (pose?.angry && this.state !== 'dizzy') eye = 'angry';
    return eye;
  }

  mouthShown(pose, eye) {
    if (pose?.angry && this.state !== 'dizzy') return 'grit';
    if (this.override || eye !== this.cfg.eye) return OVERRIDE_MOUTH[eye] ?? 'none';
    return this.cfg.mouth;
  }

  render(ctx, x, y, R) {
    if (!(R > 0.5) || !Number.isFinite(x) || !Number.isFinite(y)) return;
    const level = detailLevel(R, this.isMini);
    this.level = level;
    const e = (level === 0 ? 0.88 : 0.74) * R;
    const hy = (level === 0 ? 0.12 : -0.08) * R;
    const time = this.time();
    const pose = punchPose(this.effects, this.fxNow(), this);
    const pal = pose ? (pose.pal !== 'ember' && PALETTES[pose.pal] ? PALETTES[pose.pal] : this.palette()) : this.palette();
    const ring = level ? this.ringLevel : 0;
    const lift = ring > 0.001 ? (0.15 * R - 0.035 * R * Math.sin(2.4 * time)) * ring : 0;
    const base = ctx.getTransform ? ctx.getTransform() : null;
    this.fists = { '-1': null, 1: null };

    ctx.save();
    ctx.translate(x + (pose?.lunge ?? 0) * R, y);
    ctx.rotate(this.tilt + (pose?.lean ?? 0));
    const feet = hy + 1.5 * e;
    ctx.translate(0, feet);
    ctx.scale(this.sx, this.sy);
    ctx.translate(0, -feet);
    if (ring > 0.01) drawRing(ctx, 0, hy, e, ring, time, pal, false);
    ctx.save();
    ctx.translate(0, -lift);
    if (this.roll) {
      ctx.translate(0, hy + 0.35 * e);
      ctx.rotate(this.roll);
      ctx.translate(0, -(hy + 0.35 * e));
    }
    ctx.translate(0, hy);
    this.drawFigure(ctx, e, level, time, pose, pal, base);
    ctx.restore();
    if (ring > 0.01) drawRing(ctx, 0, hy, e, ring, time, pal, true);
    ctx.restore();
    this.anchor = { x: this.fxOrigin.x + x, y: this.fxOrigin.y + y, R };

    if (this.badge && this.badgeS > 0.01 && this.morph < 0.25) this.drawBadge(ctx, x - 0.8 * R * this.sx, y - 0.8 * R * this.sy, R, time);
    this.drawParticles(ctx, x, y, R);
  }

  drawFigure(ctx, e, level, time, pose, pal, base) {
    const yr = clamp(this.yaw / 0.62, -1.3, 1.3);
    const fsx = yr * 0.17 * e;
    const fsy = -clamp(this.pitch / 0.5, -1.3, 1.3) * 0.13 * e;
    if (level > 0) {
      const a = clamp(Math.max(this.flameLevel, this.flare * 0.55, pose?.aura ?? 0), 0, 1.3);
      if (a > 0.01) drawAura(ctx, 0, 0, e, a, level, time, pal);
    }
    this.drawPonytail(ctx, e, level, time, fsx * 0.35, fsy * 0.35);
    if (level > 0) this.drawBody(ctx, e, level, time, pose, base);
    else if (!this.isMini) {
      ctx.fillStyle = '#B33A2E';
      ctx.beginPath();
      ctx.arc(0, 0, 1.16 * e, 0.2 * Math.PI, 0.8 * Math.PI);
      ctx.arc(0, 0, 0.85 * e, 0.8 * Math.PI, 0.2 * Math.PI, true);
      ctx.closePath();
      ctx.fill();
    }
    this.drawHead(ctx, e, level);
    ctx.save();
    ctx.beginPath();
    ctx.arc(0, 0, e, 0, TAU);
    ctx.clip();
    this.drawFace(ctx, e, level, time, pose, fsx, fsy, yr);
    ctx.restore();
    this.drawHairTie(ctx, e, level, fsx * 0.35, fsy * 0.35);
  }

  drawPonytail(ctx, e, level, time, rx, ry) {
    const root = [rx, -1.28 * e + ry];
    const sway = this.hairA + 0.055 * Math.sin(1.3 * time) + 0.025 * Math.sin(2.9 * time + 1);
    const segs = level === 2 ? 12 : 8;
    const outlines = [];
    for (const [p, width, minLevel, flex] of STRANDS) {
      if (minLevel > level) continue;
      const pts = [];
      for (let i = 0; i <= segs; i++) {
        const M = i / segs;
        const u = 1 - M;
        const bx = u ** 3 * p[0] + 3 * u * u * M * p[2] + 3 * u * M * M * p[4] + M ** 3 * p[6];
        const by = u ** 3 * p[1] + 3 * u * u * M * p[3] + 3 * u * M * M * p[5] + M ** 3 * p[7];
        const a = sway * flex * M ** 1.4;
        const ca = Math.cos(a);
        const sa = Math.sin(a);
        pts.push([root[0] + (bx * ca - by * sa) * e, root[1] + (bx * sa + by * ca) * e, M]);
      }
      const left = [];
      const right = [];
      for (let i = 0; i <= segs; i++) {
        const a = pts[Math.max(0, i - 1)];
        const b = pts[Math.min(segs, i + 1)];
        const len = Math.hypot(b[0] - a[0], b[1] - a[1]) || 1;
        const nx = -(b[1] - a[1]) / len;
        const ny = (b[0] - a[0]) / len;
        const M = pts[i][2];
        const hw = width * (level === 0 ? 1.45 : 1) * e * (0.55 + 0.75 * Math.sin(0.85 * Math.PI * M)) * (1 - M ** 3);
        left.push([pts[i][0] + nx * hw, pts[i][1] + ny * hw]);
        right.push([pts[i][0] - nx * hw, pts[i][1] - ny * hw]);
      }
      outlines.push([...left, ...right.reverse()]);
      if (outlines.length === 1) this.firstStrand = pts;
    }
    const path = () => {
      ctx.beginPath();
      for (const o of outlines) {
        o.forEach(([px, py], i) => (i ? ctx.lineTo(px, py) : ctx.moveTo(px, py)));
        ctx.closePath();
      }
    };
    path();
    ctx.lineJoin = 'round';
    ctx.lineWidth = Math.max(0.8, (level === 0 ? 0.06 : 0.045) * e);
    ctx.strokeStyle = 'rgba(160,104,80,0.8)';
    ctx.stroke();
    const g = ctx.createLinearGradient(root[0], root[1] - 0.8 * e, root[0] + 1.1 * e, root[1] + 0.7 * e);
    g.addColorStop(0, '#4A322B');
    g.addColorStop(0.5, '#33221E');
    g.addColorStop(1, '#24170F');
    ctx.fillStyle = g;
    ctx.fill();
    if (level === 2 && this.firstStrand) {
      const s = this.firstStrand;
      ctx.beginPath();
      for (let i = 0; i < 7; i++) {
        const f = 0.13 + (0.43 * i) / 6;
        const k = f * segs;
        const j = Math.min(segs - 1, Math.floor(k));
        const m = k - j;
        const px = s[j][0] + (s[j + 1][0] - s[j][0]) * m - 0.05 * e;
        const py = s[j][1] + (s[j + 1][1] - s[j][1]) * m + 0.02 * e;
        if (i) ctx.lineTo(px, py);
        else ctx.moveTo(px, py);
      }
      ctx.strokeStyle = 'rgba(150,100,80,0.6)';
      ctx.lineWidth = Math.max(0.6, 0.035 * e);
      ctx.lineCap = 'round';
      ctx.stroke();
    }
  }

  drawBody(ctx, e, level, time, pose, base) {
    const L2 = level === 2;
    const px = 1 / e;
    ctx.save();
    ctx.scale(e, e);
    const rr = (x0, y0, w, h, r) => {
      ctx.beginPath();
      ctx.roundRect ? ctx.roundRect(x0, y0, w, h, r) : ctx.rect(x0, y0, w, h);
    };
    for (const s of [-1, 1]) {
      rr(0.2 * s - 0.1, 1.2, 0.2, 0.3, 0.08);
      ctx.fillStyle = rgba(INK);
      ctx.fill();
      ctx.fillStyle = '#3D2822';
      ctx.beginPath();
      ctx.ellipse(0.22 * s, 1.48, 0.135, 0.075, 0, 0, TAU);
      ctx.fill();
    }
    const jacket = () => {
      ctx.beginPath();
      ctx.moveTo(-0.56, 0.6);
      ctx.bezierCurveTo(-0.66, 0.66, -0.75, 0.74, -0.75, 0.88);
      ctx.bezierCurveTo(-0.75, 1.06, -0.7, 1.22, -0.64, 1.36);
      ctx.quadraticCurveTo(0, 1.54, 0.64, 1.36);
      ctx.bezierCurveTo(0.7, 1.22, 0.75, 1.06, 0.75, 0.88);
      ctx.bezierCurveTo(0.75, 0.74, 0.66, 0.66, 0.56, 0.6);
      ctx.closePath();
    };
    jacket();
    let g = ctx.createLinearGradient(0, 0.6, 0, 1.42);
    g.addColorStop(0, '#A3352A');
    g.addColorStop(0.5, '#7A2219');
    g.addColorStop(1, '#541712');
    ctx.fillStyle = g;
    ctx.fill();
    ctx.save();
    jacket();
    ctx.clip();
    if (L2) {
      g = ctx.createLinearGradient(-0.75, 0, 0.75, 0);
      g.addColorStop(0, 'rgba(30,6,4,0.35)');
      g.addColorStop(0.35, 'rgba(30,6,4,0)');
      g.addColorStop(0.7, 'rgba(30,6,4,0)');
      g.addColorStop(1, 'rgba(30,6,4,0.4)');
      ctx.fillStyle = g;
      ctx.fillRect(-0.8, 0.5, 1.6, 1.1);
      ctx.strokeStyle = GOLD_TRIM;
      ctx.lineWidth = Math.max(0.6, 0.045 * e) * px;
      ctx.beginPath();
      ctx.moveTo(-0.66, 1.32);
      ctx.quadraticCurveTo(0, 1.5, 0.66, 1.32);
      ctx.moveTo(0, 1.28);
      ctx.lineTo(0, 1.42);
      ctx.stroke();
    }
    ctx.fillStyle = '#C98A3A';
    ctx.fillRect(-0.8, 1.18, 1.6, 0.09);
    if (L2) {
      const edge = Math.max(0.5, 0.018 * e) * px;
      ctx.fillStyle = 'rgba(70,30,12,0.45)';
      ctx.fillRect(-0.8, 1.18, 1.6, edge);
      ctx.fillRect(-0.8, 1.27 - edge, 1.6, edge);
    }
    ctx.restore();
    if (L2) {
      for (const [s, len, turn] of [[-1, 0.2, 0.18], [1, 0.17, -0.1]]) {
        ctx.save();
        ctx.translate(0.035 * s, 1.25);
        ctx.rotate(turn + this.hairA * 0.5 + 0.04 * Math.sin(1.3 * time));
        rr(-0.02, 0, 0.04, len, 0.02);
        ctx.fillStyle = '#D9963A';
        ctx.fill();
        ctx.strokeStyle = 'rgba(90,40,14,0.8)';
        ctx.lineWidth = 0.6 * px;
        ctx.stroke();
        ctx.restore();
      }
    }
    rr(-0.075, 1.17, 0.15, 0.12, 0.035);
    ctx.fillStyle = '#E8A93A';
    ctx.fill();
    if (L2) {
      ctx.strokeStyle = 'rgba(110,60,20,0.9)';
      ctx.lineWidth = 0.6 * px;
      ctx.stroke();
    }
    ctx.fillStyle = '#5E1A14';
    ctx.beginPath();
    ctx.moveTo(-0.46, 0.96);
    ctx.lineTo(0, 1.19);
    ctx.lineTo(0.46, 0.96);
    ctx.closePath();
    ctx.fill();
    ctx.strokeStyle = GOLD_TRIM;
    ctx.lineJoin = 'round';
    ctx.lineWidth = Math.max(0.7, (L2 ? 0.065 : 0.08) * e) * px;
    ctx.beginPath();
    ctx.moveTo(-0.5, 0.94);
    ctx.lineTo(0, 1.19);
    ctx.lineTo(0.5, 0.94);
    ctx.stroke();
    ctx.beginPath();
    ctx.arc(0, 0, 1.13, 0.17 * Math.PI, 0.83 * Math.PI);
    ctx.arc(0, 0, 0.88, 0.83 * Math.PI, 0.17 * Math.PI, true);
    ctx.closePath();
    g = ctx.createLinearGradient(0, 0.85, 0, 1.13);
    g.addColorStop(0, '#D04A3B');
    g.addColorStop(1, '#8E2A22');
    ctx.fillStyle = g;
    ctx.fill();
    const first = pose?.side === -1 ? 1 : -1;
    for (const s of [first, -first]) this.drawArm(ctx, s, e, level, time, pose, base);
    ctx.restore();
  }

  drawArm(ctx, s, e, level, time, pose, base) {
    const L2 = level === 2;
    const px = 1 / e;
    const m = clamp(this.morph);
    const a = 0.5 + 1.8 * m + 0.025 * Math.sin(1.1 * time + s);
    let dx = s * Math.sin(a);
    let dy = Math.cos(a);
    let reach = 0.38 - 0.04 * m;
    if (pose && pose.side === s && pose.aim > 0) {
      dx += (Math.cos(pose.ang) - dx) * pose.aim;
      dy += (Math.sin(pose.ang) - dy) * pose.aim;
      const len = Math.hypot(dx, dy) || 1;
      dx /= len;
      dy /= len;
      reach = 0.42 * pose.ext;
    }
    const sx0 = 0.66 * s;
    const sy0 = 0.78;
    const b = L2 ? 0.16 : 0.18;
    const sw = L2 ? 0.25 : 0.29;
    const gx = sx0 + dx * reach;
    const gy = sy0 + dy * reach;
    const ex = gx - dx * 0.6 * b;
    const ey = gy - dy * 0.6 * b;
    ctx.lineCap = 'round';
    const line = (x0, y0, x1, y1) => {
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      ctx.lineTo(x1, y1);
      ctx.stroke();
    };
    ctx.strokeStyle = '#3A120E';
    ctx.lineWidth = sw + Math.max(1, 0.05 * e) * px;
    line(sx0, sy0, ex, ey);
    ctx.strokeStyle = '#8E2A22';
    ctx.lineWidth = sw;
    line(sx0, sy0, ex, ey);
    if (L2) {
      ctx.strokeStyle = 'rgba(220,110,90,0.35)';
      ctx.lineWidth = 0.25 * sw;
      line(sx0 - dy * 0.05, sy0 + dx * 0.05, ex - dy * 0.05, ey + dx * 0.05);
    }
    ctx.lineCap = 'butt';
    ctx.strokeStyle = GOLD_TRIM;
    ctx.lineWidth = 1.06 * sw;
    line(ex - dx * 0.07, ey - dy * 0.07, ex + dx * 0.01, ey + dy * 0.01);
    const g = ctx.createRadialGradient(gx - 0.35 * b, gy - 0.4 * b, 0, gx - 0.2 * b, gy - 0.2 * b, 1.25 * b);
    g.addColorStop(0, '#FFFFFF');
    g.addColorStop(0.6, HEAD_LIGHT);
    g.addColorStop(1, HEAD_SHADE);
    ctx.beginPath();
    ctx.arc(gx, gy, b, 0, TAU);
    ctx.fillStyle = g;
    ctx.fill();
    ctx.save();
    ctx.clip();
    ctx.fillStyle = rgba(INK, 0.16);
    ctx.beginPath();
    ctx.arc(gx + dx * 0.95 * b, gy + dy * 0.95 * b, 0.62 * b, 0, TAU);
    ctx.fill();
    ctx.restore();
    ctx.strokeStyle = 'rgba(43,29,26,0.7)';
    ctx.lineWidth = Math.max(0.6, 0.03 * e) * px;
    ctx.beginPath();
    ctx.arc(gx, gy, b, 0, TAU);
    ctx.stroke();
    // where the glove is on the window, for the fire effects
    if (base && ctx.getTransform) {
      const M = base.inverse().multiply(ctx.getTransform());
      const p = M.transformPoint({ x: gx, y: gy });
      const q0 = M.transformPoint({ x: gx + dx, y: gy + dy });
      const ddx = q0.x - p.x;
      const ddy = q0.y - p.y;
      const len = Math.hypot(ddx, ddy) || 1;
      this.fists[s] = { x: this.fxOrigin.x + p.x, y: this.fxOrigin.y + p.y, dx: ddx / len, dy: ddy / len, r: b * len };
    }
  }

  drawHead(ctx, e, level) {
    const tinted = this.isMini && this.bodyColor;
    const g = ctx.createRadialGradient(-0.36 * e, -0.42 * e, 0.04 * e, -0.08 * e, -0.06 * e, 1.12 * e);
    if (tinted) {
      const c = this.bodyColor;
      g.addColorStop(0, rgba(mix(c, WHITE, 0.55)));
      g.addColorStop(0.42, rgba(mix(c, WHITE, 0.12)));
      g.addColorStop(0.8, rgba(mix(c, BLACK, 0.18)));
      g.addColorStop(1, rgba(mix(c, BLACK, 0.38)));
    } else {
      g.addColorStop(0, '#FFFFFF');
      g.addColorStop(0.42, HEAD_LIGHT);
      g.addColorStop(0.8, HEAD_SHADE);
      g.addColorStop(1, HEAD_RIM);
    }
    ctx.beginPath();
    ctx.arc(0, 0, e, 0, TAU);
    ctx.fillStyle = g;
    ctx.fill();
    if (level > 0) {
      const f = clamp(this.tint * this.glow + this.flameLevel * 0.5 + this.flare * 0.3, 0, 1.2);
      const warm = mix(this.col, WARM, 0.5);
      const rim = ctx.createLinearGradient(-e, -e, e, e);
      rim.addColorStop(0, rgba(warm, 0));
      rim.addColorStop(0.55, rgba(warm, 0.08 * f));
      rim.addColorStop(1, rgba(warm, 0.42 * f));
      ctx.save();
      ctx.beginPath();
      ctx.arc(0, 0, e, 0, TAU);
      ctx.clip();
      ctx.strokeStyle = rim;
      ctx.lineWidth = 0.2 * e;
      ctx.beginPath();
      ctx.arc(0, 0, 0.95 * e, 0, TAU);
      ctx.stroke();
      ctx.restore();
    }
    ctx.save();
    ctx.translate(-0.4 * e, -0.5 * e);
    ctx.rotate(-0.65);
    ctx.scale(1, 0.56);
    const hl = ctx.createRadialGradient(0, 0, 0, 0, 0, 0.3 * e);
    hl.addColorStop(0, 'rgba(255,255,255,0.95)');
    hl.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.fillStyle = hl;
    ctx.beginPath();
    ctx.arc(0, 0, 0.3 * e, 0, TAU);
    ctx.fill();
    ctx.restore();
    if (level === 2) {
      ctx.fillStyle = 'rgba(255,255,255,0.9)';
      ctx.beginPath();
      ctx.arc(-0.46 * e, -0.5 * e, 0.08 * e, 0, TAU);
      ctx.fill();
    }
    ctx.lineWidth = Math.max(0.6, [0.075, 0.05, 0.032][level] * e);
    ctx.strokeStyle = tinted ? rgba(mix(this.bodyColor, BLACK, 0.62), 0.85) : 'rgba(43,29,26,0.6)';
    ctx.beginPath();
    ctx.arc(0, 0, e, 0, TAU);
    ctx.stroke();
  }

  drawFace(ctx, e, level, time, pose, fsx, fsy, yr) {
    const [fw, fh, fo, fv] = FACE[level];
    const w = fw * e * this.es;
    const h = fh * e * this.es;
    const eyeY = fsy + fv * e;
    const eye = this.eyeShown(pose);
    if (!this.isMini) this.drawMark(ctx, fsx + fo * e + 0.05 * e, eyeY - 0.07 * e, e, level);
    let k = this.glow * (1 + 0.3 * this.boost + 0.25 * this.flare);
    k *= this.cfg.pulse ? 0.82 + 0.22 * Math.sin(6.3 * time) : 0.97 + 0.03 * Math.sin(3.1 * time);
    for (const side of [-1, 1]) {
      const ex = fsx + side * fo * e * (1 - 0.08 * side * yr);
      const ew = w * (1 - 0.2 * clamp(side * yr, 0, 1));
      const light = this.boot < 1 ? smoothstep((this.boot - (side < 0 ? 0 : 0.3)) / 0.55) : 1;
      this.drawEye(ctx, eye, ex, eyeY, ew, h, side, light, clamp(k * light, 0, 1.4), level, time);
    }
    if (!this.isMini) {
      const mouth = this.mouthShown(pose, eye);
      if (level > 0 || mouth === 'grin' || mouth === 'o') this.drawMouth(ctx, mouth, fsx, 0.52 * e + fsy, e, level);
    }
  }

  drawMark(ctx, cx, cy, e, level) {
    const s = MARK_SCALE * e;
    const { outline, crescent } = markPaths();
    ctx.save();
    ctx.translate(cx, cy);
    ctx.scale(s, s);
    ctx.fillStyle = 'rgba(168,50,38,0.55)';
    ctx.fill(outline);
    if (level > 0) {
      ctx.strokeStyle = 'rgba(122,32,22,0.5)';
      ctx.lineWidth = Math.max(0.5, 0.02 * e) / s;
      ctx.stroke(outline);
    }
    if (level === 2) {
      ctx.fillStyle = 'rgba(255,214,200,0.22)';
      ctx.fill(crescent);
    }
    ctx.restore();
  }

  drawEye(ctx, eye, cx, cy, w, h, side, u, g, level, time) {
    const flat = this.isMini && !!this.bodyColor;
    const color = eye === 'heart' ? HEART : eye === 'star' ? STAR : this.col;
    const iris = mix(EYE_DARK, color, u);
    if (!flat && eye !== 'closed') glow(ctx, cx, cy + 0.05 * h, (level === 0 ? 0.95 : 1.1) * h, color, 0.42 * Math.min(1, g));
    const rimColor = rgba(mix(EYE_RIM, EYE_DARK, 1 - u), 0.9);
    const rimW = Math.max(0.55, w * (level === 0 ? 0.12 : 0.08));
    ctx.save();
    ctx.translate(cx, cy);
    if (side < 0) ctx.scale(-1, 1);
    const fillShape = (path) => {
      path();
      if (flat) {
        ctx.fillStyle = rgba(INK);
        ctx.fill();
        return;
      }
      const gr = ctx.createRadialGradient(-0.06 * w, 0.14 * h, 0, 0, 0.05 * h, 0.66 * Math.max(w, h));
      const m = Math.min(1, g);
      gr.addColorStop(0, rgba(mix(iris, WHITE, 0.85 * m)));
      gr.addColorStop(0.42, rgba(mix(iris, WHITE, 0.32 * m)));
      gr.addColorStop(0.82, rgba(iris));
      gr.addColorStop(1, rgba(mix(iris, EYE_RIM, 0.5)));
      ctx.fillStyle = gr;
      ctx.fill();
      ctx.strokeStyle = rimColor;
      ctx.lineWidth = rimW;
      ctx.stroke();
    };
    const strokeShape = (path, width, strength = 1) => {
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      if (flat) {
        path();
        ctx.strokeStyle = rgba(INK);
        ctx.lineWidth = width;
        ctx.stroke();
        return;
      }
      path();
      ctx.strokeStyle = rimColor;
      ctx.lineWidth = width + 1.3 * rimW;
      ctx.stroke();
      const c = mix(mix(iris, INK, 1 - strength), WHITE, 0.15);
      ctx.strokeStyle = rgba(c);
      ctx.lineWidth = width;
      ctx.stroke();
      if (width > 1.6 && strength > 0.6) {
        ctx.strokeStyle = rgba(mix(iris, WHITE, 0.75));
        ctx.lineWidth = 0.38 * width;
        ctx.stroke();
      }
    };
    const lid = (name, lw, lh, dy = 0, blinks = true) => {
      const [a1, a2] = LIDS[name];
      ctx.save();
      ctx.translate(0, dy);
      if (blinks) {
        const o = Math.max(this.open, 0.08);
        ctx.translate(0, 0.2 * lh);
        ctx.scale(1, o);
        ctx.translate(0, -0.2 * lh);
      }
      fillShape(() => {
        const r1 = (a1 * Math.PI) / 180;
        const r2 = (a2 * Math.PI) / 180;
        ctx.beginPath();
        ctx.ellipse(0, 0, lw / 2, lh / 2, 0, r2, r1, false);
        const sx = (Math.cos(r2) * lw) / 2;
        const sy = (Math.sin(r2) * lh) / 2;
        const ex = (Math.cos(r1) * lw) / 2;
        const ey = (Math.sin(r1) * lh) / 2;
        const mx = (sx + ex) / 2;
        const my = (sy + ey) / 2;
        const ml = Math.hypot(mx, my) || 1;
        const len = Math.hypot(sx - ex, sy - ey);
        ctx.quadraticCurveTo(mx + (mx / ml) * 0.16 * len, my + (my / ml) * 0.16 * len, sx, sy);
        ctx.closePath();
      });
      if (!flat && level === 2 && g > 0.5 && this.open > 0.5) {
        ctx.fillStyle = 'rgba(255,255,255,0.85)';
        ctx.beginPath();
        ctx.arc(0.12 * lw, 0.02 * lh, 0.09 * lw, 0, TAU);
        ctx.fill();
      }
      ctx.restore();
    };
    const brow = (y) => {
      if (level === 0) return;
      ctx.strokeStyle = rgba(INK);
      ctx.lineWidth = Math.max(0.6, 0.09 * w);
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.moveTo(-0.55 * w, y + 0.06 * w);
      ctx.quadraticCurveTo(0, y - 0.25 * w, 0.55 * w, y - 0.04 * w);
      ctx.stroke();
    };
    const happy = () => strokeShape(() => {
      ctx.beginPath();
      ctx.moveTo(-0.55 * w, 0.18 * h);
      ctx.quadraticCurveTo(0, -1.18 * h, 0.55 * w, 0.18 * h);
    }, Math.max(1, 0.36 * w));
    switch (eye) {
      case 'wide': lid('wide', 1.1 * w, 1.08 * h); break;
      case 'angry': lid('angry', 1.04 * w, 0.86 * h); break;
      case 'cup': lid('cup', 1.06 * w, 1.02 * h); break;
      case 'think':
        if (side > 0) {
          lid('pill', w, 0.42 * h, 0.14 * h, false);
          brow(-0.24 * h);
        } else lid('soft', 1.04 * w, 1.04 * h, -0.04 * h);
        break;
      case 'tired':
        lid('cup', w, 0.56 * h, 0.16 * h, false);
        brow(-0.33 * h);
        break;
      case 'happy': happy(); break;
      case 'closed':
        strokeShape(() => {
          ctx.beginPath();
          ctx.moveTo(-0.55 * w, -0.02 * h);
          ctx.quadraticCurveTo(0, 0.74 * h, 0.55 * w, -0.02 * h);
        }, Math.max(0.9, 0.24 * w), 0.55);
        break;
      case 'line':
      case 'flat': {
        const [turn, len, width] = eye === 'line' ? [-0.36, w, Math.max(1, 0.26 * h)] : [-0.22, 1.1 * w, Math.max(1, 0.32 * h)];
        strokeShape(() => {
          ctx.beginPath();
          ctx.moveTo((-Math.cos(turn) * len) / 2, (-Math.sin(turn) * len) / 2);
          ctx.lineTo((Math.cos(turn) * len) / 2, (Math.sin(turn) * len) / 2);
        }, width);
        break;
      }
      case 'dot':
        fillShape(() => {
          ctx.beginPath();
          ctx.arc(0, 0, 0.36 * Math.min(w, h), 0, TAU);
        });
        break;
      case 'spiral': {
        const rmax = Math.min(0.6 * w, 0.55 * h);
        const turns = 2.2 * TAU;
        strokeShape(() => {
          ctx.beginPath();
          for (let a = 0; a <= turns; a += 0.25) {
            const r = rmax * (0.1 + (0.9 * a) / turns);
            const ang = a + 9 * time;
            if (a === 0) ctx.moveTo(Math.cos(ang) * r, Math.sin(ang) * r);
            else ctx.lineTo(Math.cos(ang) * r, Math.sin(ang) * r);
          }
        }, Math.max(0.8, 0.16 * w));
        break;
      }
      case 'heart':
        ctx.translate(0, 0.06 * h);
        fillShape(() => {
          ctx.beginPath();
          heartPath(ctx, Math.min(0.72 * w, 0.62 * h));
        });
        break;
      case 'star':
        ctx.rotate(1.5 * time);
        fillShape(() => {
          ctx.beginPath();
          starPath(ctx, Math.min(0.75 * w, 0.62 * h), 0.22);
        });
        break;
      case 'wink':
        if (side < 0) lid('pill', w, h);
        else happy();
        break;
      default: lid('pill', w, h);
    }
    ctx.restore();
  }

  drawMouth(ctx, mouth, x, y, e, level) {
    const h = 0.09 * e;
    ctx.save();
    ctx.translate(x, y);
    ctx.strokeStyle = rgba(INK);
    ctx.fillStyle = rgba(INK);
    ctx.lineWidth = Math.max(0.7, 0.042 * e);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    switch (mouth) {
      case 'smile':
        ctx.moveTo(-h, -0.01 * e);
        ctx.quadraticCurveTo(0, 0.19 * e, h, -0.01 * e);
        ctx.stroke();
        break;
      case 'grin':
        ctx.moveTo(-1.15 * h, -0.03 * e);
        ctx.quadraticCurveTo(0, 0.41 * e, 1.15 * h, -0.03 * e);
        ctx.closePath();
        ctx.fill();
        if (level === 2) {
          ctx.fillStyle = '#E0675A';
          ctx.beginPath();
          ctx.ellipse(0, 0.055 * e, 0.045 * e, 0.022 * e, 0, 0, TAU);
          ctx.fill();
        }
        break;
      case 'frown':
        ctx.moveTo(-0.85 * h, 0.045 * e);
        ctx.quadraticCurveTo(0, -0.125 * e, 0.85 * h, 0.045 * e);
        ctx.stroke();
        break;
      case 'wavy':
        ctx.moveTo(-h, 0);
        ctx.quadraticCurveTo(-h / 2, -0.09 * e, 0, 0);
        ctx.quadraticCurveTo(h / 2, 0.09 * e, h, 0);
        ctx.stroke();
        break;
      case 'o':
        ctx.ellipse(0, 0.02 * e, 0.045 * e, 0.058 * e, 0, 0, TAU);
        ctx.fill();
        break;
      case 'flat':
        ctx.moveTo(-0.75 * h, 0.01 * e);
        ctx.lineTo(0.75 * h, 0.01 * e);
        ctx.stroke();
        break;
      case 'grit':
        if (ctx.roundRect) ctx.roundRect(-1.1 * h, -0.035 * e, 2.2 * h, 0.085 * e, 0.03 * e);
        else ctx.rect(-1.1 * h, -0.035 * e, 2.2 * h, 0.085 * e);
        ctx.fill();
        if (level === 2) {
          ctx.strokeStyle = 'rgba(255,250,240,0.95)';
          ctx.lineWidth = Math.max(0.5, 0.022 * e);
          ctx.beginPath();
          ctx.moveTo(-0.85 * h, 0.007 * e);
          ctx.lineTo(0.85 * h, 0.007 * e);
          ctx.stroke();
        }
        break;
      default:
    }
    ctx.restore();
  }

  drawHairTie(ctx, e, level, rx, ry) {
    const L0 = level === 0;
    ctx.save();
    ctx.translate(rx, ry);
    ctx.fillStyle = rgba(INK);
    ctx.beginPath();
    ctx.ellipse(0, -0.965 * e, (L0 ? 0.2 : 0.17) * e, 0.07 * e, 0, 0, TAU);
    ctx.fill();
    const hw = (L0 ? 0.19 : 0.115) * e;
    const top = -1.3 * e;
    const bottom = -0.93 * e;
    ctx.beginPath();
    if (ctx.roundRect) ctx.roundRect(-hw, top, 2 * hw, bottom - top, 0.4 * hw);
    else ctx.rect(-hw, top, 2 * hw, bottom - top);
    const g = ctx.createLinearGradient(-hw, 0, hw, 0);
    g.addColorStop(0, '#7A2219');
    g.addColorStop(0.32, '#D4523F');
    g.addColorStop(0.6, '#B33A2E');
    g.addColorStop(1, '#5E1A14');
    ctx.fillStyle = g;
    ctx.fill();
    ctx.lineWidth = Math.max(0.6, (L0 ? 0.05 : 0.03) * e);
    ctx.strokeStyle = L0 ? 'rgba(43,29,26,0.5)' : 'rgba(43,29,26,0.85)';
    ctx.stroke();
    if (!L0) {
      const gh = Math.max(0.6, 0.036 * e);
      ctx.fillStyle = GOLD_TRIM;
      ctx.fillRect(-hw, top + 0.055 * e, 2 * hw, gh);
      ctx.fillRect(-hw, bottom - 0.07 * e - gh, 2 * hw, gh);
    }
    ctx.restore();
  }

  drawBadge(ctx, x, y, R, time) {
    const b = this.badge;
    const dark = '#1A100C';
    const mini = this.isMini;
    ctx.save();
    ctx.translate(x, y);
    const s = this.badgeS * (mini ? 1.25 : 1);
    ctx.scale(s, s);
    const disc = (r, color) => {
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(0, 0, r, 0, TAU);
      ctx.fill();
    };
    const col = b.color;
    if (b.kind === 'dots') {
      const p = 2.4 * time;
      if (mini) {
        disc(0.2 * R, dark);
        disc(0.22 * R * (1 + 0.25 * Math.sin(TAU * p)), rgba(col));
      } else {
        ctx.fillStyle = dark;
        ctx.beginPath();
        if (ctx.roundRect) ctx.roundRect(-0.41 * R, -0.22 * R, 0.82 * R, 0.44 * R, 0.22 * R);
        else ctx.rect(-0.41 * R, -0.22 * R, 0.82 * R, 0.44 * R);
        ctx.fill();
        for (let i = 0; i < 3; i++) {
          const yv = Math.max(0, Math.sin(TAU * (p - 0.22 * i)));
          ctx.fillStyle = rgba(mix(col, WHITE, 0.3 * yv));
          ctx.beginPath();
          ctx.arc((i - 1) * 0.2 * R, 0, 0.06 * R * (1 + 0.45 * yv), 0, TAU);
          ctx.fill();
        }
      }
    } else if (b.kind === 'question' && !mini) {
      ctx.rotate(-0.12 + 0.06 * Math.sin(2.2 * time));
      ctx.font = `900 ${0.62 * R}px ${FONT}`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.lineJoin = 'round';
      ctx.lineWidth = Math.max(1.5, 0.12 * R);
      ctx.strokeStyle = dark;
      ctx.strokeText('?', 0, 0);
      ctx.fillStyle = rgba(col);
      ctx.fillText('?', 0, 0);
    } else if (b.kind === 'bang' || b.kind === 'question') {
      disc(0.3 * R, dark);
      disc(0.23 * R, rgba(col));
      if (b.kind === 'bang' && !mini) {
        ctx.font = `900 ${0.32 * R}px ${FONT}`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillStyle = dark;
        ctx.fillText('!', 0, 0.02 * R);
      }
    } else if (b.kind === 'dot') {
      if (mini) {
        disc(0.2 * R, dark);
        disc(0.135 * R, rgba(col));
      } else {
        const p = 0.24 * R;
        ctx.translate(0, 0.35 * p);
        ctx.rotate(0.08 * Math.sin(3.3 * time));
        ctx.beginPath();
        tonguePath(ctx, 0.95 * p, 1.45 * p * (1 + 0.06 * Math.sin(9 * time)), 0.12 * p);
        ctx.lineJoin = 'round';
        ctx.lineWidth = Math.max(1.2, 0.08 * R);
        ctx.strokeStyle = dark;
        ctx.stroke();
        ctx.fillStyle = rgba(col);
        ctx.fill();
        ctx.beginPath();
        tonguePath(ctx, 0.45 * p, 0.7 * p, 0.05 * p);
        ctx.fillStyle = rgba(mix(col, WHITE, 0.6));
        ctx.fill();
      }
    }
    ctx.restore();
  }

  drawParticles(ctx, x, y, R) {
    for (const p of this.particles) {
      if (p.age <= 0) continue;
      const a = p.age / p.life;
      const alpha = a < 0.2 ? a / 0.2 : 1 - (a - 0.2) / 0.8;
      if (alpha <= 0) continue;
      const px = x + (p.x + p.vx * p.age) * 1.3 * R;
      const py = y + (p.y + p.vy * p.age) * 1.3 * R;
      const s = R * p.size * (1 + 0.4 * a);
      ctx.save();
      ctx.globalAlpha = clamp(alpha);
      ctx.translate(px, py);
      ctx.beginPath();
      if (p.kind === 'heart') {
        ctx.rotate(0.3 * Math.sin(6 * p.age));
        heartPath(ctx, s);
        ctx.fillStyle = '#FF5C7A';
        ctx.fill();
      } else if (p.kind === 'star') {
        ctx.rotate(0.2 * p.rot + 1.2 * p.age);
        starPath(ctx, 1.1 * s, 0.22);
        ctx.fillStyle = '#FFD166';
        ctx.fill();
      } else if (p.kind === 'sweat') {
        ctx.moveTo(0, -s);
        ctx.bezierCurveTo(0.2 * s, -0.5 * s, 0.6 * s, -0.1 * s, 0.6 * s, 0.25 * s);
        ctx.arc(0, 0.25 * s, 0.6 * s, 0, Math.PI);
        ctx.bezierCurveTo(-0.6 * s, -0.1 * s, -0.2 * s, -0.5 * s, 0, -s);
        ctx.fillStyle = '#7CC7FF';
        ctx.fill();
      } else {
        ctx.font = `700 ${1.9 * s}px ${FONT}`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillStyle = 'rgb(240,226,206)';
        ctx.fillText('z', 0, 0);
      }
      ctx.restore();
    }
  }
}

const smoothstep = (x) => {
  const t = clamp(x);
  return t * t * (3 - 2 * t);
};

export function heartPath(ctx, s) {
  ctx.moveTo(0, 0.38 * s);
  ctx.bezierCurveTo(-1.05 * s, -0.15 * s, -0.5 * s, -0.95 * s, 0, -0.38 * s);
  ctx.bezierCurveTo(0.5 * s, -0.95 * s, 1.05 * s, -0.15 * s, 0, 0.38 * s);
  ctx.closePath();
}

export function starPath(ctx, s, c = 0.22) {
  ctx.moveTo(0, -s);
  ctx.quadraticCurveTo(c * s, -c * s, s, 0);
  ctx.quadraticCurveTo(c * s, c * s, 0, s);
  ctx.quadraticCurveTo(-c * s, c * s, -s, 0);
  ctx.quadraticCurveTo(-c * s, -c * s, 0, -s);
  ctx.closePath();
}

const pixelRatio = () => Math.min(2, Math.max(1, globalThis.devicePixelRatio || 1));

// The small tinted mascots of the pills and the compact island, in one table.
export class MiniMascots {
  constructor() {
    this.entries = [];
    this.changing = false;
    this.nextChangeIn = Infinity;
  }

  create(task, size) {
    const box = document.createElement('span');
    box.className = 'mini';
    box.style.cssText = `position:relative;display:inline-block;width:${size}px;height:${size}px;pointer-events:none`;
    const canvas = document.createElement('canvas');
    const css = size / 0.6;
    const ratio = pixelRatio();
    canvas.width = Math.round(css * ratio);
    canvas.height = Math.round(css * ratio);
    canvas.style.cssText = `position:absolute;left:${(size - css) / 2}px;top:${(size - css) / 2}px;width:${css}px;height:${css}px;pointer-events:none`;
    box.append(canvas);
    const mascot = new Mascot({ isMini: true, bodyColor: task.color });
    mascot.setState(task.state, true);
    this.entries.push({ canvas, mascot, size: css, ratio, taskId: task.id, still: false });
    return box;
  }

  prune() {
    this.entries = this.entries.filter((e) => e.canvas.isConnected);
  }

  sync(store) {
    for (const e of this.entries) {
      const t = store.task(e.taskId);
      if (!t) continue;
      e.mascot.bodyColor = toColor(t.color);
      e.mascot.setState(t.state);
    }
  }

  // Updates the minis that `shown` accepts (those on screen) and draws those whose picture
  // changed; returns how many are shown. Afterwards `changing` tells whether one of them still
  // changes visibly by itself and `nextChangeIn` in how many seconds the next one will.
  frame(dt, shown = () => true) {
    let count = 0;
    this.changing = false;
    this.nextChangeIn = Infinity;
    for (const e of this.entries) {
      if (!shown(e.canvas)) continue;
      count += 1;
      e.mascot.update(dt);
      const changing = e.mascot.miniChanging;
      this.changing ||= changing;
      this.nextChangeIn = Math.min(this.nextChangeIn, e.mascot.nextChangeIn);
      // A still mini drawn at rest once is not drawn again: the picture would be the same.
      if (e.still && !changing) continue;
      e.still = !changing;
      const ctx = e.canvas.getContext('2d');
      if (!ctx) continue;
      ctx.setTransform(e.ratio, 0, 0, e.ratio, 0, 0);
      ctx.clearRect(0, 0, e.size, e.size);
      e.mascot.draw(ctx, e.size, e.size);
    }
    return count;
  }
}
