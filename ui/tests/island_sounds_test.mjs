// The island's cue synthesis and its player over a stand-in audio context.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';
import { RECIPES, SoundBank, recipeSeconds, synthesize } from '../src/island/sounds.js';

const RATE = 48000;

test('the table holds the 21 cues, each made the same twice, peaking at its level, as long as its latest end', () => {
  assert.equal(RECIPES.length, 21);
  assert.equal(new Set(RECIPES.map(([n]) => n)).size, 21);
  const peaks = { tick: 0.32, approval: 0.7, peek: 0.6, hover: 0.35, finish: 0.65, burst: 0.6 };
  for (const [name, recipe] of RECIPES) {
    const a = synthesize(name, recipe, RATE);
    const b = synthesize(name, recipe, RATE);
    assert.deepEqual(a, b, name);
    let m = 0;
    for (const v of a) m = Math.max(m, Math.abs(v));
    assert.ok(Math.abs(m - (recipe.peak ?? 0.6)) < 1e-6, `${name} peaks at ${m}`);
    if (name in peaks) assert.ok(Math.abs(m - peaks[name]) < 1e-6, name);
    const latest = Math.max(...[...(recipe.tones ?? []), ...(recipe.noise ?? [])].map((p) => (p.at ?? 0) + p.dur));
    assert.ok(Math.abs(a.length - Math.ceil((latest + 0.01) * RATE)) <= 1 || recipe.crackle, `${name} length ${a.length}`);
    assert.ok(Math.abs(a.length - Math.ceil(recipeSeconds(recipe) * RATE)) <= 1, name);
  }
});

test('no cue is cut: its buffer covers its latest end, crackle included, plus 0.01 s', () => {
  // "greet": its last tone ends at 1.16 s, its crackle may end later; the buffer covers both.
  const [, greet] = RECIPES.find(([n]) => n === 'greet');
  assert.ok(recipeSeconds(greet) >= 1.17 - 1e-9);
  const long = { tones: [{ f: 440, dur: 0.05 }, { f: 220, at: 0.5, dur: 0.3 }] };
  const s = synthesize('x', long, 8000);
  assert.equal(s.length, Math.ceil(0.81 * 8000));
  assert.ok(Math.abs(s[Math.round(0.55 * 8000)]) > 0, 'the late tone is not cut');
});

// A stand-in for the page's audio context: gains, buffers and sources that record what happens.
function fakeContext(log) {
  return {
    sampleRate: 8000,
    state: 'suspended',
    destination: {},
    createGain() {
      return { gain: { value: 1 }, connect() {} };
    },
    createBuffer(channels, length, rate) {
      log.buffers += 1;
      const data = new Float32Array(length);
      return { length, rate, getChannelData: () => data };
    },
    createBufferSource() {
      return { connect() {}, start: () => log.started.push(this.buffer) };
    },
    resume() {
      log.resumes += 1;
      this.state = 'running';
      return Promise.resolve();
    },
    suspend() {
      this.state = 'suspended';
      return Promise.resolve();
    },
  };
}

test('preload makes each cue once; a failing recipe is skipped; sound off leaves the output suspended', async () => {
  const log = { buffers: 0, started: [], resumes: 0 };
  const recipes = [RECIPES[0], ['broken', { tones: [{ f: 'loud', dur: 0.1 }] }], RECIPES[4]];
  const bank = new SoundBank({ createContext: () => fakeContext(log), recipes });
  bank.play('peek');
  assert.equal(log.started.length, 0, 'before its buffer a cue is silent');
  const first = bank.preload();
  assert.equal(bank.preload(), first);
  await first;
  await bank.preload();
  assert.equal(log.buffers, 2);
  assert.deepEqual([...bank.buffers.keys()], ['peek', 'blip']);
  bank.setEnabled(false);
  bank.play('peek');
  assert.equal(bank.ctx.state, 'suspended');
  assert.equal(log.resumes, 0);
  bank.setEnabled(true);
  bank.play('blip');
  bank.play('blip');
  assert.equal(log.started.length, 2, 'the same cue twice is heard twice');
  assert.equal(log.resumes, 1);
  bank.play('broken');
  assert.equal(log.started.length, 2);
});

test('the volume stays within 0..0.2 and reaches the master gain', async () => {
  const bank = new SoundBank({ createContext: () => fakeContext({ buffers: 0, started: [] }), recipes: [] });
  for (const [asked, set] of [[0.5, 0.2], [-1, 0], [0.2, 0.2], [0.05, 0.05], ['0.1', 0.1]]) {
    bank.setVolume(asked);
    assert.equal(bank.volume, set, `asked ${asked}`);
  }
  bank.setVolume(NaN);
  assert.equal(bank.volume, 0.1);
  await bank.preload();
  assert.equal(bank.master.gain.value, 0.1);
  bank.setVolume(1);
  assert.equal(bank.master.gain.value, 0.2);
});

test('without Web Audio, or with a context that cannot be made, every call is silent', async () => {
  for (const createContext of [() => null, () => { throw new Error('no device'); }]) {
    const bank = new SoundBank({ createContext });
    await bank.preload();
    bank.play('peek');
    bank.resume();
    bank.idle();
    bank.setVolume(0.1);
    assert.equal(bank.ctx, null);
    assert.equal(bank.buffers.size, 0);
  }
});

test('the output is suspended 1.5 s after the last cue ended, and not while one still plays', async () => {
  const sources = [];
  const log = { buffers: 0, started: [], resumes: 0 };
  const bank = new SoundBank({
    createContext: () => ({ ...fakeContext(log), createBufferSource: () => { const s = { connect() {}, start() {} }; sources.push(s); return s; } }),
    recipes: [RECIPES[4]],
  });
  await bank.preload();
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    bank.play('blip');
    bank.play('blip');
    assert.equal(bank.ctx.state, 'running');
    sources[0].onended();
    mock.timers.tick(5000);
    assert.equal(bank.ctx.state, 'running', 'a cue still plays');
    sources[1].onended();
    mock.timers.tick(1400);
    assert.equal(bank.ctx.state, 'running');
    mock.timers.tick(200);
    assert.equal(bank.ctx.state, 'suspended');
  } finally {
    mock.timers.reset();
  }
});
