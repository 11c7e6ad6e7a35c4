// The island's sound cues. No audio file ships: every cue is synthesized at start from a small
// recipe of tones and band-passed noise bursts into a mono sample buffer, and played through one
// master gain. `synthesize` is a pure function of recipe and sample rate; `SoundBank` wraps it over
// Web Audio and stays silent (never throwing) where there is no audio output.
import { mulberry32 } from './random.js';

const midi = (n) => 440 * 2 ** ((n - 69) / 12);
const C5 = midi(72);
const E5 = midi(76);
const G4 = midi(67);
const G5 = midi(79);
const A5 = midi(81);
const B4 = midi(71);
const B5 = midi(83);
const C6 = midi(84);
const D6 = midi(86);
const E6 = midi(88);
const G6 = midi(91);

// The cues in the order they are made. Tones: f, f2, at, dur, wave, gain, attack, curve, bell,
// vib [rate Hz, depth]; noise: band, band2, q, at, dur, gain, attack, curve; crackle: seed, count,
// from, spread, gain.
export const RECIPES = [
  ['peek', { tones: [{ f: 520, f2: 780, dur: 0.09, bell: 0.15 }, { f: 1040, at: 0.05, dur: 0.07, gain: 0.3 }] }],
  ['open', {
    tones: [{ f: 360, f2: 760, dur: 0.16, wave: 'triangle', curve: 1.6 }],
    noise: [{ band: 900, band2: 3200, q: 1.2, dur: 0.14, gain: 0.25 }],
  }],
  ['close', {
    tones: [{ f: 720, f2: 340, dur: 0.15, wave: 'triangle', curve: 1.6 }],
    noise: [{ band: 2800, band2: 800, q: 1.2, dur: 0.12, gain: 0.22 }],
    peak: 0.55,
  }],
  ['hover', { tones: [{ f: 1900, dur: 0.028, curve: 3 }], noise: [{ band: 5000, q: 2, dur: 0.012, gain: 0.3 }], peak: 0.35 }],
  ['blip', { tones: [{ f: 640, f2: 470, dur: 0.08, wave: 'triangle', curve: 2 }], peak: 0.55 }],
  ['slap', {
    tones: [{ f: 190, f2: 85, dur: 0.12, curve: 2.4 }],
    noise: [{ band: 1100, q: 0.8, dur: 0.05, gain: 0.8, curve: 3 }],
  }],
  ['annoyed', {
    tones: [
      { f: 340, f2: 300, dur: 0.08, wave: 'square', gain: 0.5 },
      { f: 300, f2: 240, at: 0.1, dur: 0.12, wave: 'square', gain: 0.5 },
    ],
    peak: 0.45,
  }],
  ['dizzy', { tones: [{ f: 760, f2: 380, dur: 0.6, wave: 'triangle', curve: 1.3, vib: [11, 0.08] }], peak: 0.45 }],
  ['greet', {
    tones: [
      { f: 120, f2: 70, at: 0.5, dur: 0.16, gain: 0.8, curve: 2.2 },
      { f: E6, at: 0.72, dur: 0.32, gain: 0.35, curve: 2.8, bell: 0.3 },
      { f: G6, at: 0.8, dur: 0.36, gain: 0.25, curve: 3 },
    ],
    noise: [
      { band: 300, band2: 2200, q: 0.8, dur: 0.55, gain: 0.9, attack: 0.3, curve: 1.6 },
      { band: 500, q: 0.8, at: 0.48, dur: 0.12, gain: 0.5, curve: 3 },
    ],
    crackle: { seed: 41, count: 9, from: 0.55, spread: 0.45, gain: 0.35 },
  }],
  ['work', { tones: [{ f: C5, dur: 0.09, bell: 0.2 }, { f: E5, at: 0.07, dur: 0.14, bell: 0.2 }], peak: 0.5 }],
  ['finish', {
    tones: [
      { f: C5, dur: 0.12, bell: 0.3 },
      { f: E5, at: 0.065, dur: 0.12, bell: 0.3 },
      { f: G5, at: 0.13, dur: 0.12, bell: 0.3 },
      { f: C6, at: 0.195, dur: 0.45, curve: 2.6, bell: 0.35 },
      { f: G6, at: 0.195, dur: 0.3, gain: 0.1, curve: 3 },
    ],
    peak: 0.65,
  }],
  ['error', {
    tones: [
      { f: 330, f2: 220, dur: 0.14, wave: 'square', gain: 0.6, curve: 1.6 },
      { f: 247, f2: 156, at: 0.15, dur: 0.2, wave: 'square', gain: 0.6, curve: 1.8 },
    ],
    peak: 0.55,
  }],
  ['approval', {
    tones: [
      { f: E5, dur: 0.32, curve: 2.6, bell: 0.35 },
      { f: B5, at: 0.13, dur: 0.42, curve: 2.6, bell: 0.35 },
      { f: E6, at: 0.13, dur: 0.3, gain: 0.12, curve: 3 },
    ],
    peak: 0.7,
  }],
  ['approve', { tones: [{ f: G5, dur: 0.07, bell: 0.25 }, { f: D6, at: 0.06, dur: 0.16, curve: 2.4, bell: 0.25 }] }],
  ['tick', { tones: [{ f: 2600, dur: 0.02, curve: 3 }], noise: [{ band: 7000, q: 2, dur: 0.008, gain: 0.4 }], peak: 0.32 }],
  ['send', {
    tones: [{ f: 520, f2: 1240, dur: 0.18, curve: 1.8, bell: 0.1 }],
    noise: [{ band: 700, band2: 4200, q: 1.4, dur: 0.2, gain: 0.35, attack: 0.04 }],
    peak: 0.55,
  }],
  ['love', {
    tones: [
      { f: E5, dur: 0.16, bell: 0.2, vib: [6, 0.012] },
      { f: A5, at: 0.13, dur: 0.32, curve: 2.2, bell: 0.2, vib: [6, 0.012] },
    ],
    peak: 0.55,
  }],
  ['rate', {
    tones: [
      { f: B4, f2: 466, dur: 0.2, wave: 'triangle' },
      { f: G4, f2: 370, at: 0.18, dur: 0.32, wave: 'triangle', curve: 1.6 },
    ],
    peak: 0.5,
  }],
  ['fire', {
    tones: [{ f: 90, f2: 160, dur: 0.3, wave: 'triangle', gain: 0.35, attack: 0.08, curve: 1.6 }],
    noise: [{ band: 400, band2: 1600, q: 0.7, dur: 0.34, gain: 1, attack: 0.08, curve: 1.8 }],
    crackle: { seed: 7, count: 8, from: 0.04, spread: 0.3, gain: 0.5 },
    peak: 0.5,
  }],
  ['fireball', {
    tones: [{ f: 220, f2: 90, dur: 0.22, wave: 'triangle', gain: 0.4, curve: 1.8 }],
    noise: [{ band: 700, band2: 3600, q: 1.1, dur: 0.3, gain: 1, attack: 0.02, curve: 1.5 }],
    crackle: { seed: 13, count: 5, from: 0.05, spread: 0.2, gain: 0.35 },
    peak: 0.55,
  }],
  ['burst', {
    tones: [
      { f: 150, f2: 55, dur: 0.22, gain: 1, curve: 2.4 },
      { f: 1400, f2: 700, dur: 0.06, gain: 0.25, curve: 2.6 },
    ],
    noise: [{ band: 1400, band2: 400, q: 0.7, dur: 0.3, gain: 0.9, curve: 2.2 }],
    crackle: { seed: 29, count: 10, from: 0.05, spread: 0.35, gain: 0.45 },
  }],
];

const finite = (v, what) => {
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new Error(`bad ${what}`);
  return v;
};

// The crackle's bursts, each drawn as start, length, band and gain from a generator of its own.
function crackleBursts({ seed, count, from, spread, gain }) {
  const rnd = mulberry32(seed);
  const out = [];
  for (let i = 0; i < count; i++) {
    const at = from + rnd() * spread;
    const dur = 0.006 + rnd() * 0.012;
    const band = 1800 + rnd() * 4200;
    out.push({ band, q: 2.5, at, dur, gain: gain * (0.5 + rnd() * 0.5), curve: 3 });
  }
  return out;
}

const noiseOf = (recipe) => [...(recipe.noise ?? []), ...(recipe.crackle ? crackleBursts(recipe.crackle) : [])];

// The seconds a recipe lasts: its latest end plus 0.01 s.
export function recipeSeconds(recipe) {
  let end = 0;
  for (const p of [...(recipe.tones ?? []), ...noiseOf(recipe)]) end = Math.max(end, finite(p.at ?? 0, 'start') + finite(p.dur, 'length'));
  return end + 0.01;
}

function envelope(t, attack, dur, curve) {
  if (t < attack) return t / attack;
  const x = 1 - (t - attack) / Math.max(0.0001, dur - attack);
  return x > 0 ? x ** curve : 0;
}

function wave(kind, phi) {
  if (kind === 'triangle') return (2 / Math.PI) * Math.asin(Math.sin(phi));
  if (kind === 'square') return 0.9 * (Math.sin(phi) + Math.sin(3 * phi) / 3 + Math.sin(5 * phi) / 5 + Math.sin(7 * phi) / 7);
  return Math.sin(phi);
}

function addTone(out, tone, rate) {
  const f = finite(tone.f, 'frequency');
  const f2 = tone.f2 ?? f;
  const attack = tone.attack ?? 0.004;
  const curve = tone.curve ?? 2;
  const gain = tone.gain ?? 1;
  const bell = tone.bell ?? 0;
  const [vibRate, vibDepth] = tone.vib ?? [0, 0];
  const start = Math.round((tone.at ?? 0) * rate);
  const n = Math.round(tone.dur * rate);
  const end = Math.min(out.length, start + n);
  let phi = 0;
  for (let i = start; i < end; i++) {
    const j = i - start;
    const t = j / rate;
    let freq = f * (f2 / f) ** (j / n);
    if (vibDepth) freq *= 1 + vibDepth * Math.sin(2 * Math.PI * vibRate * t);
    const v = wave(tone.wave, phi) + bell * Math.sin(2 * phi);
    out[i] += v * gain * envelope(t, attack, tone.dur, curve);
    phi += (2 * Math.PI * freq) / rate;
  }
}

function addNoise(out, burst, rate, rnd) {
  const band = finite(burst.band, 'band');
  const band2 = burst.band2 ?? band;
  const q = burst.q ?? 1;
  const attack = burst.attack ?? 0.002;
  const curve = burst.curve ?? 2;
  const gain = burst.gain ?? 1;
  const start = Math.round((burst.at ?? 0) * rate);
  const n = Math.round(burst.dur * rate);
  const end = Math.min(out.length, start + n);
  let x1 = 0;
  let x2 = 0;
  let y1 = 0;
  let y2 = 0;
  for (let i = start; i < end; i++) {
    const j = i - start;
    const t = j / rate;
    const x = rnd() * 2 - 1;
    const centre = Math.min(0.45 * rate, band * (band2 / band) ** (j / n));
    const w = (2 * Math.PI * centre) / rate;
    const alpha = Math.sin(w) / (2 * q);
    const y = (alpha * x - alpha * x2 + 2 * Math.cos(w) * y1 - (1 - alpha) * y2) / (1 + alpha);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] += y * gain * envelope(t, attack, burst.dur, curve);
  }
}

// One cue's samples at the given rate, normalised so that it peaks at the recipe's level.
// The synthesis in steps, one tone or noise burst each, so that a caller can give the page its
// frames back in between; the generator's value is the finished buffer.
function* synthesisSteps(name, recipe, rate) {
  const out = new Float32Array(Math.ceil(recipeSeconds(recipe) * finite(rate, 'rate')));
  for (const tone of recipe.tones ?? []) {
    addTone(out, tone, rate);
    yield;
  }
  const rnd = mulberry32(name.length * 7919 + name.charCodeAt(0));
  for (const burst of noiseOf(recipe)) {
    addNoise(out, burst, rate, rnd);
    yield;
  }
  let m = 0;
  for (const v of out) m = Math.max(m, Math.abs(v));
  if (m > 0) {
    const k = (recipe.peak ?? 0.6) / m;
    for (let i = 0; i < out.length; i++) out[i] *= k;
  }
  return out;
}

export function synthesize(name, recipe, rate) {
  const steps = synthesisSteps(name, recipe, rate);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

const MAX_VOLUME = 0.2;

function makeContext() {
  const Ctor = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  return Ctor ? new Ctor() : null;
}

const quiet = (p) => {
  if (p && typeof p.catch === 'function') p.catch(() => {});
};

// The island's player: the cues made once in small steps (`timings`: each step's cue and ms),
// then played through one master gain. `createContext` and `recipes` stand in for the page's Web
// Audio and the cue table in tests; `trace`, when an array, collects the name of every cue asked for while sound is on.
export class SoundBank {
  constructor({ createContext = makeContext, recipes = RECIPES, trace = null } = {}) {
    this.enabled = true;
    this.volume = 0.12;
    this.ctx = null;
    this.master = null;
    this.buffers = new Map();
    this.pending = null;
    this.idleTimer = null;
    this.playing = 0;
    this.createContext = createContext;
    this.recipes = recipes;
    this.trace = trace;
    this.timings = [];
  }

  preload() {
    this.pending ??= this.load();
    return this.pending;
  }

  async load() {
    let ctx = null;
    try {
      ctx = this.createContext();
      if (!ctx) return;
      const master = ctx.createGain();
      master.gain.value = this.volume;
      master.connect(ctx.destination);
      this.ctx = ctx;
      this.master = master;
    } catch {
      this.ctx = null;
      this.master = null;
      return;
    }
    const breath = () => new Promise((resolve) => setTimeout(resolve, 0));
    for (const [name, recipe] of this.recipes) {
      try {
        const steps = synthesisSteps(name, recipe, ctx.sampleRate);
        for (;;) {
          const began = performance.now();
          const r = steps.next();
          if (r.done) {
            const buffer = ctx.createBuffer(1, r.value.length, ctx.sampleRate);
            buffer.getChannelData(0).set(r.value);
            this.buffers.set(name, buffer);
          }
          this.timings.push([name, performance.now() - began]);
          if (r.done) break;
          await breath();
        }
      } catch {
        // this cue stays silent; the others are still made
      }
      await breath();
    }
  }

  cancelIdle() {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  play(name) {
    if (!this.enabled) return;
    this.trace?.push(name);
    const buffer = this.buffers.get(name);
    if (!this.ctx || !this.master || !buffer) return;
    this.cancelIdle();
    try {
      if (this.ctx.state === 'suspended') quiet(this.ctx.resume());
      const source = this.ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(this.master);
      source.start();
      // The output stops once the last cue has ended: a running context costs a steady share of
      // a core, and a card can wait minutes with its frames running and nothing to hear.
      this.playing += 1;
      source.onended = () => {
        this.playing = Math.max(0, this.playing - 1);
        this.idle();
      };
    } catch {
      // no output: silent
    }
  }

  setVolume(v) {
    const n = Number(v);
    if (Number.isNaN(n)) return;
    this.volume = Math.min(MAX_VOLUME, Math.max(0, n));
    if (this.master) this.master.gain.value = this.volume;
  }

  setEnabled(on) {
    this.enabled = !!on;
  }

  resume() {
    this.cancelIdle();
    try {
      const resumed = this.ctx?.resume();
      quiet(resumed?.then?.(() => this.idle()));
    } catch {
      // no output: silent
    }
  }

  idle() {
    if (!this.ctx || this.ctx.state !== 'running' || this.idleTimer !== null || this.playing > 0) return;
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      try {
        quiet(this.ctx?.suspend());
      } catch {
        // no output: silent
      }
    }, 1500);
  }
}
