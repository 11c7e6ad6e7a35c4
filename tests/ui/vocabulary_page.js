// A page of the island's drawing vocabulary on its own, for pixel checks and pictures: the mascot
// in every state and emote, minis, an aura approval, the greeting and the drop scene, each drawn
// for a time the test asks for (window.vocab.show).
import { Mascot, STATES } from '/ui/src/island/mascot.js';
import { FileDropLayer, FileDropSequence, GreetingSequence } from '/ui/src/island/scenes.js';
import { SoundBank } from '/ui/src/island/sounds.js';

const ratio = Math.min(2, window.devicePixelRatio || 1);

function canvas(parent, id, w, h, caption) {
  const fig = document.createElement('figure');
  const c = document.createElement('canvas');
  c.id = id;
  c.width = Math.round(w * ratio);
  c.height = Math.round(h * ratio);
  c.style.width = `${w}px`;
  c.style.height = `${h}px`;
  fig.append(c);
  const cap = document.createElement('figcaption');
  cap.textContent = caption;
  fig.append(cap);
  parent.append(fig);
  return c;
}

const clock = { t: 0 };
const now = () => clock.t;
const figures = [];

// The main mascot canvas as the island sizes it: s x (s + 40) for a 97 px box.
function figure(id, caption, setup, { w = 97, h = 137, mini = false, color = null } = {}) {
  const c = canvas(document.getElementById('states'), id, w, h, caption);
  const m = new Mascot({ now, isMini: mini, bodyColor: color });
  m.t0 = 0;
  m.flickerSeed = 0;
  m.nextBlink = Infinity;
  m.later = () => {};
  m.particleOverhang = mini || h < 100 ? 0 : 40;
  setup(m);
  figures.push({ c, m, w, h });
}

figure('bot-canvas', 'idle', (m) => m.setState('idle', true));
const settled = (s) => (m) => {
  m.setState(s, true);
  m.snapToState();
};
for (const s of Object.keys(STATES).filter((n) => n !== 'idle')) figure(`state-${s}`, s, settled(s));
figure('emote-love', 'love', (m) => m.triggerEmote('love', 100));
figure('emote-happy', 'happy', (m) => m.triggerEmote('happy', 100));
figure('aura', 'approval, fire aura', (m) => {
  m.setFireAura(true);
  settled('approval')(m);
});
figure('ring', 'working, ring', (m) => {
  m.setFireRing(true);
  settled('working')(m);
});
figure('level1', 'R 12', (m) => m.setState('idle', true), { w: 40, h: 60 });
figure('level0', 'R 7.9', (m) => m.setState('idle', true), { w: 26.3, h: 40 });
for (const [i, [color, state]] of [['#F5A524', 'working'], ['#22C55E', 'finished'], ['#F4505E', 'error'], ['#2DD4BF', 'sleeping']].entries()) {
  figure(`mini-${i}`, `mini ${state}`, settled(state), { w: 40, h: 40, mini: true, color });
}
figure('empty', 'size 0', (m) => m.setState('idle', true), { w: 0, h: 0 });

const scenes = document.getElementById('scenes');
const greetCanvas = canvas(scenes, 'greeting-canvas', 640, 150, 'greeting');
const trace = [];
const greeting = new GreetingSequence({ sounds: { play: (n) => trace.push(n) }, now });
greeting.mascot.flickerSeed = 0;
const seq = new FileDropSequence({ now });
const layer = new FileDropLayer({ onAsk: () => (window.asked = true), onCancel: () => {} });
layer.mascot.now = now;
layer.mascot.flickerSeed = 0;
const fig = document.createElement('figure');
fig.append(layer.el);
scenes.append(fig);
let dropName = 'notes.md';

// Draws every figure, the greeting at `greetAt` and the drop scene `dropAt` seconds after a drop
// (or hovering when negative), all with the clock at `t`.
function show({ t = 0.5, greetAt = 0.4, dropAt = 10, name = 'notes.md', frames = 30 } = {}) {
  dropName = name;
  for (const f of figures) {
    for (let i = 0; i < frames; i++) {
      clock.t = t - (frames - i) / 60;
      f.m.update(1 / 60);
    }
    clock.t = t;
    const ctx = f.c.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, f.w, f.h);
    f.m.draw(ctx, f.w, f.h);
    if (f.m.fxActive) f.m.drawFx(ctx);
  }
  clock.t = 1000;
  greeting.start();
  clock.t = 1000 + greetAt;
  const g = greetCanvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  greeting.draw(g);
  greeting.interrupt();
  clock.t = 2000;
  seq.enterZone(240, 80);
  for (let i = 0; i < 60; i++) {
    clock.t += 1 / 60;
    seq.updateCursor(240, 80);
    seq.frame();
  }
  if (dropAt >= 0) {
    seq.performDrop(2.4);
    clock.t += dropAt;
  }
  layer.draw(seq.frame(), dropName);
  return { trace: [...trace], overlay: !layer.overlay.hidden };
}

// The pixel at CSS (x, y) of a canvas, as [r, g, b, a].
function pixel(id, x, y) {
  const c = document.getElementById(id);
  const d = c.getContext('2d').getImageData(Math.floor(x * ratio), Math.floor(y * ratio), 1, 1).data;
  return [...d];
}

// The sound bank on the browser's own Web Audio: what preload makes, and what play does before
// and with sound off or on once the output was suspended.
async function sounds() {
  const bank = new SoundBank();
  bank.play('tick');
  const began = performance.now();
  const first = bank.preload();
  const same = bank.preload() === first;
  await first;
  const total = performance.now() - began;
  const made = bank.buffers.size;
  await bank.preload();
  const buffers = [...bank.buffers.values()];
  const again = bank.buffers.size === made && [...bank.buffers.values()].every((b, i) => b === buffers[i]);
  await bank.ctx?.suspend();
  bank.setEnabled(false);
  bank.play('approval');
  await new Promise((r) => setTimeout(r, 50));
  const off = bank.ctx?.state ?? null;
  bank.setEnabled(true);
  const resumed = new Promise((r) => bank.ctx?.addEventListener('statechange', () => bank.ctx.state === 'running' && r()));
  bank.play('approval');
  await Promise.race([resumed, new Promise((r) => setTimeout(r, 5000))]);
  const on = bank.ctx?.state ?? null;
  const [longestCue, longest] = bank.timings.reduce((a, b) => (b[1] > a[1] ? b : a), ['', 0]);
  return { same, made, again, off, on, longest, longestCue, total };
}

window.vocab = { show, pixel, ratio, greeting, seq, layer, sounds };
window.vocabReady = true;
