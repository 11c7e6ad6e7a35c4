// Plain stand-ins for the island's drawing and sound vocabulary, with the interfaces the page
// uses: a mascot that is a disc in its state's colour, a silent sound bank, and the greeting and
// file-drop scenes with their real timing drawn as plain cards. Nothing here animates by itself,
// so the frame loop settles as soon as the island's own motion does.
import { clamp, easeIn, easeInOut, easeOut } from './motion.js';

const STATE_COLORS = {
  idle: '#FFA63D',
  working: '#FFA63D',
  thinking: '#FFB95E',
  approval: '#FFC93C',
  question: '#FFC93C',
  error: '#FF5533',
  finished: '#FFD866',
  ratelimit: '#FF8A2A',
  sleeping: '#E88F3A',
  dizzy: '#FF7A8A',
};
const SLAP_WINDOW_S = 2.2;
const TRIPLE_SLAP_S = 1.2;
const seconds = () => performance.now() / 1000;

// Draws a disc with two eyes: the whole of the stand-in figure.
function drawDisc(ctx, x, y, r, color) {
  if (r <= 0.5) return;
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, Math.PI * 2);
  ctx.fill();
  if (r < 4) return;
  ctx.fillStyle = 'rgba(43,29,26,0.85)';
  for (const side of [-1, 1]) {
    ctx.beginPath();
    ctx.ellipse(x + side * 0.36 * r, y - 0.05 * r, 0.11 * r, 0.16 * r, 0, 0, Math.PI * 2);
    ctx.fill();
  }
}

export class Mascot {
  constructor({ isMini = false, bodyColor = null, sounds = null } = {}) {
    this.isMini = isMini;
    this.bodyColor = bodyColor;
    this.sounds = sounds;
    this.lookX = 0;
    this.lookY = 0;
    this.tgEs = 1;
    this.fxOrigin = { x: 0, y: 0 };
    this.particleOverhang = 0;
    this.clock = null;
    this.morph = 0;
    this.slotHTarget = 0;
    this.slotH = 0;
    this.slotV = 0;
    this.onDizzy = null;
    this.onTripleSlap = null;
    this.state = 'idle';
    this.emote = null;
    this.slaps = [];
    this.anchor = null;
  }

  setState(state, force = false) {
    if (state === this.state && !force) return;
    this.state = state;
  }

  setBadge() {}
  snapToState() {}
  blink() {}
  squash() {}
  gulp() {}
  doRoll() {}
  flareUp() {}
  emit() {}

  triggerEmote(emote) {
    this.emote = emote;
  }

  animateMorph(target) {
    this.morph = target;
  }

  resetMorph() {
    this.morph = 0;
  }

  // A click on the figure: six slaps within 2.2 s make it dizzy, three within 1.2 s ask for fire.
  slap() {
    if (this.state === 'dizzy') return;
    const now = seconds();
    this.slaps = this.slaps.filter((t) => now - t <= SLAP_WINDOW_S);
    this.slaps.push(now);
    this.sounds?.play('slap');
    const n = this.slaps.length;
    if (n >= 6 || (n >= 3 && !this.onTripleSlap)) {
      this.slaps = [];
      this.onDizzy?.();
    } else if (n === 3 && now - this.slaps[0] < TRIPLE_SLAP_S) {
      this.onTripleSlap?.();
    } else {
      setTimeout(() => this.sounds?.play('annoyed'), 60);
    }
  }

  shootFire() {}
  fireFlick() {}
  setFireAura() {}
  setFireRing() {}

  get fxActive() {
    return false;
  }

  fistPosition() {
    return null;
  }

  get fxAnchor() {
    return this.anchor;
  }

  drawFx() {}

  get moving() {
    return false;
  }

  get ambient() {
    return false;
  }

  get busy() {
    return this.ambient || this.moving;
  }

  get ambientOnly() {
    return this.ambient && !this.moving;
  }

  update() {}

  color() {
    return this.bodyColor ?? STATE_COLORS[this.state] ?? STATE_COLORS.idle;
  }

  draw(ctx, width, height) {
    const R = 0.3 * width;
    this.drawAt(ctx, width / 2, height / 2 + this.particleOverhang / 2, R);
  }

  drawAt(ctx, x, y, R) {
    const cy = y + 0.06 * R;
    drawDisc(ctx, x, cy, 0.8 * R, this.color());
    this.anchor = { x: this.fxOrigin.x + x, y: this.fxOrigin.y + cy, R };
  }
}

// The small tinted mascots of the pills and the compact island: one table for all of them.
export class MiniMascots {
  constructor() {
    this.entries = [];
  }

  // A box of `size` pixels with the mini's canvas (size / 0.6 square) centred on it.
  create(task, size) {
    const box = document.createElement('span');
    box.className = 'mini';
    box.style.width = `${size}px`;
    box.style.height = `${size}px`;
    const canvas = document.createElement('canvas');
    const css = Math.round(size / 0.6);
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    canvas.width = Math.round(css * ratio);
    canvas.height = Math.round(css * ratio);
    canvas.style.width = `${css}px`;
    canvas.style.height = `${css}px`;
    box.append(canvas);
    const mascot = new Mascot({ isMini: true, bodyColor: task.color });
    mascot.setState(task.state, true);
    this.entries.push({ canvas, mascot, size: css, ratio, taskId: task.id });
    return box;
  }

  prune() {
    this.entries = this.entries.filter((e) => e.canvas.isConnected);
  }

  sync(store) {
    for (const e of this.entries) {
      const t = store.task(e.taskId);
      if (!t) continue;
      e.mascot.bodyColor = t.color;
      e.mascot.setState(t.state);
    }
  }

  frame(dt) {
    for (const e of this.entries) {
      e.mascot.update(dt);
      const ctx = e.canvas.getContext('2d');
      if (!ctx) continue;
      ctx.setTransform(e.ratio, 0, 0, e.ratio, 0, 0);
      ctx.clearRect(0, 0, e.size, e.size);
      e.mascot.draw(ctx, e.size, e.size);
    }
  }
}

export const shootFire = (mascot, target, options) => mascot.shootFire(target, options);
export const fireFlick = (mascot, target, options) => mascot.fireFlick(target, options);

// The silent sound bank.
export class SoundBank {
  constructor() {
    this.enabled = true;
    this.volume = 0.12;
  }

  preload() {
    this.ready ??= Promise.resolve();
    return this.ready;
  }

  play() {}

  setVolume(v) {
    const n = Number(v);
    this.volume = Number.isFinite(n) ? clamp(n, 0, 0.2) : this.volume;
  }

  setEnabled(on) {
    this.enabled = !!on;
  }

  resume() {}
  idle() {}
}

const q = (t, a, b) => clamp((t - a) / (b - a));

function roundedRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

export const GREETING_END_S = 4.6;
const GREETING_COMPLETE_MS = 4650;

// The start-up greeting: its sounds and its completion on the real timeline, a card and the
// falling figure drawn plainly.
export class GreetingSequence {
  constructor({ sounds = null } = {}) {
    this.sounds = sounds;
    this.onComplete = null;
    this.startedAt = null;
    this.timers = [];
    this.completed = false;
    this.mascot = new Mascot({ sounds });
  }

  cancelTimers() {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }

  start() {
    this.cancelTimers();
    this.startedAt = performance.now();
    this.completed = false;
    const at = (ms, fn) => this.timers.push(setTimeout(fn, ms));
    at(30, () => this.sounds?.play('greet'));
    at(1200, () => this.sounds?.play('fire'));
    at(1340, () => this.sounds?.play('fireball'));
    at(1660, () => this.sounds?.play('burst'));
    at(GREETING_COMPLETE_MS, () => this.complete());
  }

  complete() {
    if (this.completed || this.startedAt === null) return;
    this.completed = true;
    this.cancelTimers();
    this.onComplete?.();
  }

  interrupt() {
    this.cancelTimers();
    this.completed = true;
  }

  elapsed() {
    return this.startedAt === null ? 0 : (performance.now() - this.startedAt) / 1000;
  }

  draw(ctx) {
    const s = this.elapsed();
    if (s >= GREETING_END_S) this.complete();
    ctx.clearRect(0, 0, 640, 150);
    ctx.globalAlpha = q(s, 0.05, 0.3);
    ctx.fillStyle = '#121318';
    roundedRect(ctx, 10, 36, 620, 104, 20);
    ctx.fill();
    ctx.globalAlpha = 1;
    const y = -50 + 140 * easeIn(q(s, 0.12, 0.52));
    this.mascot.drawAt(ctx, 320, y, 33);
  }
}

const BAR_FROM = 46;
const BAR_TO = 520;
const DROP_AT = 1.95;
const ENTRY_AT = 1.55;
const BEFORE_DROP = DROP_AT - 1 / 240;
const REST = { x: 140, y: 104, size: 62 };

function progressCurve(x) {
  if (x < 0.4) return 0.6 * easeOut(x / 0.4);
  if (x < 0.85) return 0.6 + 0.32 * easeInOut((x - 0.4) / 0.45);
  return 0.92 + 0.08 * ((x - 0.85) / 0.15) ** 3;
}

// The file-drop scene's clock and choice, without its drawing: before the drop the figure
// follows the pointer, after it the timeline runs by the wall clock to the closing choice.
export class FileDropSequence {
  constructor() {
    this.isActive = false;
    this.pointer = { x: 0, y: 0 };
    this.speed = 0;
    this.lastCursorAt = 0;
    this.enteredAt = 0;
    this.droppedAt = null;
    this.duration = 2.4;
  }

  enterZone(x, y) {
    this.isActive = true;
    this.pointer = { x, y };
    this.speed = 0;
    this.enteredAt = performance.now();
    this.lastCursorAt = this.enteredAt;
    this.droppedAt = null;
  }

  updateCursor(x, y) {
    const now = performance.now();
    const gap = now - this.lastCursorAt;
    if (gap > 1) {
      this.speed = Math.hypot(x - this.pointer.x, y - this.pointer.y) / (gap / 1000);
      this.lastCursorAt = now;
    }
    this.pointer = { x, y };
  }

  exitZone() {}

  performDrop(duration) {
    this.duration = duration;
    this.droppedAt = performance.now();
  }

  deactivate() {
    this.isActive = false;
    this.droppedAt = null;
  }

  get dropped() {
    return this.droppedAt !== null;
  }

  sinceDrop() {
    return this.droppedAt === null ? null : (performance.now() - this.droppedAt) / 1000;
  }

  frame() {
    if (!this.isActive) return { active: false, t: 0, end: 0, progress: 0, choice: 0, mascot: REST };
    const end = 3.25 + this.duration;
    const t = this.dropped ? DROP_AT + this.sinceDrop() : Math.min(BEFORE_DROP, ENTRY_AT + (performance.now() - this.enteredAt) / 1000);
    const progress = t < 3.25 ? 0 : progressCurve(q(t, 3.25, end));
    let mascot;
    if (!this.dropped) {
      mascot = { x: clamp(this.pointer.x - 66, 60, 514), y: REST.y, size: REST.size };
    } else if (t < 3.25) {
      mascot = { x: REST.x, y: REST.y, size: REST.size };
    } else if (t < end + 0.25) {
      mascot = { x: BAR_FROM + (BAR_TO - BAR_FROM) * progress, y: 118, size: 14 };
    } else {
      const f = easeInOut(q(t, end + 0.25, end + 0.7));
      mascot = { x: BAR_TO + (60 - BAR_TO) * f, y: 118 + (101 - 118) * f, size: 14 + 48 * f };
    }
    return {
      active: true,
      t,
      end,
      progress,
      bar: t >= 3.0 && t < end + 0.45 ? q(t, 3.05, 3.25) : 0,
      zone: t < 2.88 ? 1 - q(t, 2.88, 3.08) : 0,
      choice: q(t, end + 0.4, end + 0.7),
      mascot,
    };
  }
}

// The file-drop layer: the scene's canvas and the two invisible buttons over its closing choice.
export class FileDropLayer {
  constructor({ onAsk, onCancel }) {
    this.canvas = document.createElement('canvas');
    this.canvas.id = 'upload-canvas';
    const hit = (label, left, width, fn) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'upload-hit';
      b.setAttribute('aria-label', label);
      b.style.left = `${left}px`;
      b.style.top = '113px';
      b.style.width = `${width}px`;
      b.addEventListener('click', () => fn());
      return b;
    };
    this.overlay = document.createElement('div');
    this.overlay.id = 'upload-overlay';
    this.overlay.hidden = true;
    this.overlay.append(hit('Ask a question about it', 114, 168, onAsk), hit('Cancel', 290, 120, onCancel));
    this.el = document.createElement('div');
    this.el.id = 'upload-layer';
    this.el.append(this.canvas, this.overlay);
    this.ratio = 0;
    this.mascot = new Mascot();
  }

  draw(frame, fileName) {
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    if (ratio !== this.ratio) {
      this.ratio = ratio;
      this.canvas.width = 640 * ratio;
      this.canvas.height = 176 * ratio;
    }
    const ctx = this.canvas.getContext('2d');
    if (!ctx) return;
    const name = fileName || 'file';
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.globalAlpha = 1;
    ctx.fillStyle = '#000000';
    ctx.fillRect(0, 0, 640, 176);
    ctx.fillStyle = '#0D0E10';
    roundedRect(ctx, 10, 42, 620, 124, 20);
    ctx.fill();
    ctx.textBaseline = 'alphabetic';
    if (frame.zone > 0) {
      ctx.globalAlpha = frame.zone;
      ctx.fillStyle = '#D5D7DB';
      ctx.font = '500 13px system-ui, sans-serif';
      ctx.fillText('Drop your files here', 196, 90);
    }
    if (frame.bar > 0) {
      ctx.globalAlpha = frame.bar;
      ctx.fillStyle = '#A9ADB5';
      ctx.font = '500 12.5px system-ui, sans-serif';
      ctx.fillText(`Scanning ${name}`, BAR_FROM, 88);
      ctx.fillStyle = 'rgba(255,255,255,0.08)';
      ctx.fillRect(BAR_FROM, 115, BAR_TO - BAR_FROM, 6);
      ctx.fillStyle = '#34D399';
      ctx.fillRect(BAR_FROM, 115, (BAR_TO - BAR_FROM) * frame.progress, 6);
    }
    if (frame.choice > 0) {
      ctx.globalAlpha = frame.choice;
      ctx.fillStyle = '#F5F6F8';
      ctx.font = '600 14px system-ui, sans-serif';
      ctx.fillText(`${name} is ready.`, 114, 80);
      ctx.fillStyle = '#9398A1';
      ctx.font = '400 12.5px system-ui, sans-serif';
      ctx.fillText('What do you want to do with it?', 114, 100);
      ctx.fillStyle = '#F5F6F8';
      roundedRect(ctx, 114, 113, 168, 26, 13);
      ctx.fill();
      ctx.fillStyle = 'rgba(255,255,255,0.09)';
      roundedRect(ctx, 290, 113, 120, 26, 13);
      ctx.fill();
      ctx.font = '500 12.5px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.fillStyle = '#0B0C0E';
      ctx.fillText('Ask a question about it', 198, 130);
      ctx.fillStyle = '#F1F2F4';
      ctx.fillText('Cancel', 350, 130);
      ctx.textAlign = 'start';
    }
    ctx.globalAlpha = 1;
    const m = frame.mascot;
    this.mascot.drawAt(ctx, m.x, m.y, 0.46 * m.size);
    this.overlay.hidden = !(frame.choice > 0.5);
  }
}
