// The island's mascot: a small fire character drawn from code every frame. It shows the focused
// task's state through colour, eyes, mouth, badge and motion, follows the pointer with its eyes,
// blinks, can be slapped, plays short emotes, emits particles and punches fire (flames.js). The
// island owns one full-size instance; the scenes drive their own; pills and the compact island
// show tinted "minis" (MiniMascots).
// Its looks are in mascot_looks.js, the drawing of its figure and face in mascot_figure.js and
// mascot_face.js, the minis in minis.js.
import { clamp, easeBack, easeInOut, easeOut, linear } from './easing.js';
import {
  blendedPalette, drawEffects, fireFlick, gloveFire, punchPose, shootFire, smooth, stepEffects,
} from './flames.js';
import { springStep } from './spring.js';
import { COLORS, EMOTE_EYES, STATES, TAU, toColor } from './mascot_looks.js';
import { MascotFigure } from './mascot_figure.js';

export { FONT, MARK_SCALE, STATES, detailLevel, starPath } from './mascot_looks.js';

const SLAP_WINDOW = 2.2;
const TRIPLE_WINDOW = 1.2;
const seconds = () => performance.now() / 1000;
const sanitizeDt = (dt) => (Number.isFinite(dt) && dt > 0 ? Math.min(dt, 0.05) : 0);

export class Mascot extends MascotFigure {
  constructor({ isMini = false, bodyColor = null, sounds = null, now = seconds } = {}) {
    super();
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

  // Something on its way that wants every frame: a tween, particles, an effect, a value not yet
  // at its target.
  get moving() {
    if (this.tweens.size || this.particles.length || this.effects.length) return true;
    const t = this.targets ?? {};
    const away = (v, target, eps) => target !== undefined && Math.abs(v - target) > eps;
    if (['yaw', 'pitch', 'tilt', 'sx', 'sy', 'es'].some((k) => away(this[k], t[k], 0.002))) return true;
    if (['flameLevel', 'ringLevel', 'glow'].some((k) => away(this[k], t[k], 0.004))) return true;
    if (Math.abs(this.hairV) > 0.03 || this.slotH > 0.001 || Math.abs(this.slotV) > 0.001) return true;
    return this.col.some((v, i) => Math.abs(v - this.colT[i]) > 0.003);
  }

  // A state's endless motion drawn from the clock (a bounce, a scan, breathing, a sleeper's or a
  // sweater's particles to come): a few pixels' swing that the slow frames draw well enough.
  get restless() {
    const c = this.cfg;
    return !!(c.bounce || c.scan || this.isScanning || c.breathe || c.z || c.sweat || this.isMini);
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
    ({ value: this.slotH, velocity: this.slotV } = springStep(this.slotH, this.slotV, this.slotHTarget, dt, 0.25, 0.6));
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
}
