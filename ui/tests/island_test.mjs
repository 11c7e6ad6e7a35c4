// The island page's rules that need no page: the presence machine on a fake clock, the animated
// values, the friction of a held request, the step and approval texts, agent names and colours,
// notifications, privacy repeats and the chat's model order.
import assert from 'node:assert/strict';
import { describe, mock, test } from 'node:test';
import { scorch } from '../src/island/flows.js';
import { Animated, CURVE_MS, islandCurve } from '../src/island/motion.js';
import { IslandStateMachine } from '../src/island/statemachine.js';
import {
  agentColor, agentName, approvalFactors, approvalLines, approvalNote, approvalText, blockReasons, countdownWidth,
  frictionFor, headlineParts, notificationEffect, orderModels, repeatsLastNotice, sessionName, showControls,
  toolStepText, uploadProgress,
} from '../src/island/rules.js';

// One-shot timers on a clock that only moves when told.
function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimer: (fn, ms) => {
      const id = next++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimer: (id) => timers.delete(id),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
}

function machine() {
  const clock = fakeClock();
  const fsm = new IslandStateMachine(clock);
  const log = [];
  fsm.onTransition = (from, to) => log.push(`${from}>${to}`);
  return { fsm, clock, log };
}

describe('presence machine', () => {
  test('the greeting folds 0.6 s after it completes, 10 s after the pointer entered, or at once when it leaves', () => {
    const cases = [
      ['completes', (f, c) => { f.greetComplete(); c.advance(599); }, 'intro', (f, c) => c.advance(1)],
      ['hovered, then completes', (f, c) => { f.mouseEntered(); c.advance(5000); f.greetComplete(); c.advance(4999); }, 'intro', (f, c) => c.advance(1)],
      ['the pointer leaves', (f, c) => { f.mouseEntered(); c.advance(100); }, 'intro', (f) => f.mouseLeft()],
    ];
    for (const [name, before, still, fold] of cases) {
      const { fsm, clock, log } = machine();
      fsm.launch();
      before(fsm, clock);
      assert.equal(fsm.state, still, name);
      fold(fsm, clock);
      assert.equal(fsm.state, 'petit', name);
      assert.deepEqual(log, ['hidden>intro', 'intro>petit'], name);
    }
  });

  test('"petit" hides after 60 s outside; "home" folds after its delay unless pinned or held', () => {
    const { fsm, clock } = machine();
    fsm.reveal();
    clock.advance(59_999);
    assert.equal(fsm.state, 'petit');
    clock.advance(1);
    assert.equal(fsm.state, 'hidden');

    fsm.mouseEntered();
    fsm.click();
    assert.equal(fsm.state, 'home');
    fsm.homeToPetitDelay = 30;
    fsm.mouseLeft();
    clock.advance(29_999);
    assert.equal(fsm.state, 'home');
    clock.advance(1);
    assert.equal(fsm.state, 'petit');

    for (const flag of ['pinned', 'held']) {
      fsm.forceHome();
      fsm[flag] = true;
      fsm.mouseLeft();
      clock.advance(120_000);
      assert.equal(fsm.state, 'home', flag);
      fsm[flag] = false;
    }
  });

  test('holding cancels a pending fold; a fold scheduled in another state never fires', () => {
    const { fsm, clock } = machine();
    fsm.forceHome();
    fsm.mouseLeft();
    clock.advance(10_000);
    fsm.hold(true);
    clock.advance(60_000);
    assert.equal(fsm.state, 'home');

    const m = machine();
    m.fsm.reveal();
    m.clock.advance(30_000);
    m.fsm.forceHome();
    m.fsm.forcePetit();
    m.clock.advance(30_000);
    assert.equal(m.fsm.state, 'petit', 'the first petitHide was cancelled by the moves');
  });

  test('each input only acts in its states, and a move to the current state runs no callback', () => {
    const { fsm, clock, log } = machine();
    fsm.click();
    fsm.mouseLeft();
    fsm.greetComplete();
    assert.equal(fsm.state, 'hidden');
    fsm.forceHidden();
    assert.deepEqual(log, []);
    fsm.mouseEntered();
    assert.equal(fsm.state, 'petit');
    fsm.reveal();
    fsm.forcePetit();
    assert.deepEqual(log, ['hidden>petit']);
    fsm.click();
    fsm.click();
    assert.equal(fsm.state, 'home');
    fsm.launch();
    assert.equal(fsm.state, 'intro');
    clock.advance(600_000);
    assert.equal(fsm.state, 'intro', 'the greeting waits for its completion or the pointer');
  });
});

describe('animated values', () => {
  const run = (v, seconds, fps = 60) => {
    for (let t = 0; t < seconds; t += 1 / fps) v.step(1 / fps);
    return v;
  };

  test('a spring overshoots a little and settles on the target at any frame rate', () => {
    for (const fps of [30, 60, 144]) {
      const v = new Animated(0);
      v.springTo(100);
      let peak = 0;
      for (let t = 0; t < 3; t += 1 / fps) peak = Math.max(peak, v.step(1 / fps));
      assert.ok(peak > 100 && peak < 106, `peak ${peak} at ${fps} fps`);
      assert.equal(v.value, 100);
      assert.equal(v.animating, false);
    }
  });

  test('the curve takes 340 ms along its easing and ends on the target', () => {
    const v = new Animated(300);
    v.curveTowards(100);
    v.step(CURVE_MS / 2000);
    assert.ok(Math.abs(v.value - (300 - 200 * islandCurve(0.5))) < 1e-9);
    run(v, 0.2);
    assert.equal(v.value, 100);
    assert.equal(v.animating, false);
    assert.equal(islandCurve(0), 0);
    assert.equal(islandCurve(1), 1);
  });

  test('the curve keeps its 340 ms when frames come 0.2 s apart and the physics step is capped', () => {
    const v = new Animated(300);
    v.curveTowards(100);
    v.step(0.05, 0.2);
    assert.ok(Math.abs(v.value - (300 - 200 * islandCurve(200 / CURVE_MS))) < 1e-9);
    v.step(0.05, 0.2);
    assert.equal(v.value, 100);
    assert.equal(v.animating, false);
  });
});

describe('friction', () => {
  const decision = (tier, friction) => ({ verdict: 'ask', tier, friction });
  const armed = (tier) => tier === 'medium' || tier === 'high' || tier === 'critical';
  const calm = () => false;
  const cases = [
    ['no decision', null, armed, { type: 'none' }],
    ['none, guard calm', decision('high', { type: 'none' }), calm, { type: 'none' }],
    ['none, guard armed', decision('high', { type: 'none' }), armed, { type: 'hold', ms: 1200, guard: true }],
    ['no friction member, guard armed', decision('medium'), armed, { type: 'hold', ms: 1200, guard: true }],
    ['low tier, guard armed', decision('low', { type: 'none' }), (t) => t !== 'low' && armed(t), { type: 'none' }],
    ['hold 500, guard armed', decision('high', { type: 'hold', ms: 500 }), armed, { type: 'hold', ms: 1200, guard: true }],
    ['hold 3000, guard armed', decision('high', { type: 'hold', ms: 3000 }), armed, { type: 'hold', ms: 3000, guard: false }],
    ['hold 500, guard calm', decision('high', { type: 'hold', ms: 500 }), calm, { type: 'hold', ms: 500, guard: false }],
    ['hold without ms', decision('high', { type: 'hold' }), calm, { type: 'hold', ms: 1200, guard: false }],
    ['blocked', decision('critical', { type: 'blocked' }), armed, { type: 'blocked' }],
    ['an unknown kind', decision('high', { type: 'pray' }), calm, { type: 'hold', ms: 1200, guard: false }],
    ['mirq not an object', 'deny', armed, { type: 'none' }],
  ];
  test('by decision and guard', () => {
    for (const [name, d, applies, want] of cases) assert.deepEqual(frictionFor(d, applies), want, name);
  });

  test('the note: the violations, else the user reason without its label, or the guard', () => {
    const blocked = { type: 'blocked' };
    assert.equal(approvalNote({ violations: [{ reason: ' writes the policy ' }, { reason: '' }, { reason: 'self' }] }, blocked).text,
      'Mirq blocks this: writes the policy · self');
    assert.equal(blockReasons({ reasonUser: '⚠ HIGH RISK — Touches Mirq’s own files' }), 'Touches Mirq’s own files');
    assert.equal(blockReasons({ reasonUser: 'BLOCKED - nope' }), 'nope');
    assert.equal(blockReasons({ violations: 'x' }), 'This crosses one of your policy rules.');
    assert.deepEqual(approvalNote({}, { type: 'hold', ms: 1200, guard: true }),
      { kind: 'guard', text: 'You approved the last few in a blink — hold Allow for a moment this time.' });
    assert.equal(approvalNote({}, { type: 'hold', ms: 3000, guard: false }), null);
  });
});

describe('approval card texts', () => {
  test('factors: weightiest three, trimmed, without blanks, repeats or the headline', () => {
    const d = {
      factors: [
        { weight: 5, text: 'Deletes FILES' },
        { weight: 9, text: ' network ' },
        { weight: 1, text: 'fourth' },
        { weight: 7, text: 'NETWORK' },
        { weight: 8, text: '   ' },
        { weight: 6, text: 'outside the project' },
        { weight: 3, text: 'writes' },
        'junk',
      ],
    };
    assert.deepEqual(approvalFactors(d, 'deletes files'), ['network', 'outside the project', 'writes']);
  });

  test('the headline\'s leading capitals', () => {
    const cases = [
      ['DELETES FILES outside the project', 'DELETES FILES', ' outside the project'],
      ["CAN'T UNDO this", "CAN'T UNDO", ' this'],
      ['RM -rf', 'RM', ' -rf'],
      ['Deletes files', '', 'Deletes files'],
      ['A file', '', 'A file'],
      ['DELETESx', '', 'DELETESx'],
    ];
    for (const [h, lead, rest] of cases) assert.deepEqual(headlineParts(h), { lead, rest }, h);
  });

  test('the code line takes the first telling member whole; line counts', () => {
    const long = `rm -rf ${'x'.repeat(2000)}`;
    assert.equal(approvalText('Bash', { command: `  ${long} ` }), `Bash · ${long}`);
    assert.equal(approvalText('Write', { command: '  ', file_path: '/p/.mirq/policy.json', path: 'x' }), 'Write · /p/.mirq/policy.json');
    assert.equal(approvalText('Tool', 'make clean'), 'Tool');
    assert.equal(approvalText('WebFetch', { url: 42, prompt: 'read it' }), 'WebFetch · read it');
    const pending = { tool: 'Bash', mirq: { factors: [{ weight: 1, text: 'a' }, { weight: 2, text: 'b' }] }, aiExplanation: 'because' };
    assert.equal(approvalLines(pending, { type: 'blocked' }), 5);
    assert.equal(approvalLines({ ...pending, mirq: null }, { type: 'none' }), undefined);
  });

  test('direction controls are shown as code points', () => {
    assert.equal(showControls('rm \u202Efdp.exe\u202C x'), 'rm [U+202E]fdp.exe[U+202C] x');
    assert.equal(showControls('<img src=x onerror=alert(1)>'), '<img src=x onerror=alert(1)>');
  });
});

describe('step texts', () => {
  const forty = 'a'.repeat(45);
  const cases = [
    ['Bash', { command: 'make clean' }, null, 'Runs · make clean'],
    ['PowerShell', { command: forty }, null, `Runs · ${'a'.repeat(40)}`],
    ['Read', { file_path: '/home/me/project/src/main.rs' }, null, 'Reads · main.rs'],
    ['LS', { path: 'C:\\work\\proj\\' }, null, 'Lists · proj'],
    ['WebFetch', { url: `https://${forty}` }, null, `Fetches · ${'a'.repeat(40)}`],
    ['WebSearch', { query: 'weather' }, null, 'Web search · weather'],
    ['Glob', { pattern: '*.js' }, null, 'Finds'],
    ['mcp__db__query', { command: '' , query: 'select 1' }, null, 'mcp__db__query · select 1'],
    ['Bash', 'rm -rf /', null, 'Runs'],
    ['Bash', { command: 'rm -rf /' }, { verdict: 'deny', headline: ' Deletes everything ' }, 'Blocked · Deletes everything'],
    ['Bash', { command: 'rm -rf /' }, { verdict: 'deny', headline: '' }, 'Blocked · Runs · rm -rf /'],
    ['Bash', { command: 'curl x' }, { verdict: 'ask', headline: 'Talks to a host' }, 'Asks · Talks to a host'],
    ['Write', { file_path: 'a/b.env' }, { verdict: 'allow', rehydrated: ['API_KEY_1', 'EMAIL_2'] }, 'Writes · b.env · filled 2'],
    ['Write', { file_path: 'a/b.env' }, { verdict: 'banana', rehydrated: [] }, 'Writes · b.env'],
    ['Bash', { command: '😀'.repeat(41) }, null, `Runs · ${'😀'.repeat(40)}`],
  ];
  test('verbs, details and what the decision made of them', () => {
    for (const [tool, input, decision, want] of cases) assert.equal(toolStepText(tool, input, decision), want, `${tool} ${JSON.stringify(input)}`);
  });

  test('session names', () => {
    for (const [cwd, want] of [['/home/me/proj', 'proj'], ['C:\\Users\\me\\proj\\', 'proj'], ['/', 'Session'], ['', 'Session'], [null, 'Session']]) {
      assert.equal(sessionName(cwd), want, String(cwd));
    }
  });
});

describe('agents', () => {
  test('valid names', () => {
    for (const [raw, want] of [['codex', 'codex'], ['my-agent-2', 'my-agent-2'], ['claude', null], ['Codex', null], ['', null],
      ['a'.repeat(24), 'a'.repeat(24)], ['a'.repeat(25), null], ['x y', null], [7, null], ['<b>', null]]) {
      assert.equal(agentName(raw), want, String(raw));
    }
  });

  test('the colour hash wraps at 32 bits', () => {
    // The same hash in arbitrary precision, wrapped by hand.
    const reference = (name) => {
      let h = 0n;
      for (const ch of name) h = BigInt.asIntN(32, 31n * h + BigInt(ch.charCodeAt(0)));
      const i = Number((h < 0n ? -h : h) % 4n);
      return ['#22C55E', '#EAB308', '#60A5FA', '#E879F9'][i];
    };
    for (const name of ['a', 'b', 'codex', 'gemini-cli', 'z'.repeat(24), 'agent-with-long-name-9']) {
      assert.equal(agentColor(name), reference(name), name);
    }
    assert.ok(31n ** 23n * 122n > 2n ** 31n, 'the long name overflows 32 bits');
  });
});

describe('notifications and privacy repeats', () => {
  test('a limit, a question, or nothing', () => {
    const cases = [
      ['Claude usage limit reached|resets 5pm', { state: 'ratelimit' }],
      ['You hit the Rate Limit', { state: 'ratelimit' }],
      ['Daily LIMIT REACHED', { state: 'ratelimit' }],
      ['Claude needs your permission to use Bash', null],
      ['Which branch should I use?', { state: 'question', step: 'Which branch should I use?' }],
      ['Which branch? ', null],
      [undefined, null],
    ];
    for (const [message, want] of cases) assert.deepEqual(notificationEffect(message), want, String(message));
  });

  test('the same masking notice within 60 s is a repeat, a new key or another direction is not', () => {
    const memory = { signature: 'masked|API_KEY_1,EMAIL_1', time: 1000 };
    const n = { direction: 'masked', keys: ['EMAIL_1', 'API_KEY_1'], newKeys: [] };
    assert.equal(repeatsLastNotice(n, memory, 60_999), true);
    assert.equal(repeatsLastNotice(n, memory, 61_000), false);
    assert.equal(repeatsLastNotice({ ...n, newKeys: ['EMAIL_1'] }, memory, 2000), false);
    assert.equal(repeatsLastNotice({ ...n, direction: 'blocked_prompt' }, { ...memory, signature: 'blocked_prompt|API_KEY_1,EMAIL_1' }, 2000), false);
    assert.equal(repeatsLastNotice({ ...n, keys: ['EMAIL_1'] }, memory, 2000), false);
  });
});

describe('shell rules', () => {
  test('the countdown strip runs out over the last min(10 s, 0.6 × interval)', () => {
    for (const [left, interval, want] of [[9.5, 15, 0], [8.9, 15, 160 * (8.9 / 9)], [8, 15, 160 * (8 / 9)], [4.5, 15, 80], [5, 10, 160 * 5 / 6],
      [10, 30, 0], [9.999, 30, 159.984], [0, 15, 0], [-1, 15, 0]]) {
      assert.ok(Math.abs(countdownWidth(left, interval) - Math.min(160, want)) < 1e-6, `${left} of ${interval}`);
    }
  });

  test('upload progress starts 1.3 s after the drop and takes the upload duration', () => {
    assert.deepEqual([0, 1.3, 2.5, 3.7, 9].map((t) => uploadProgress(t, 2.4)), [0, 0, 0.5, 1, 1]);
  });
});

describe('model order', () => {
  test('by provider, at most six, the current model kept', () => {
    const cases = [
      ['anthropic', ['claude-haiku-4-5', 'x-1', 'claude-opus-5', 'claude-sonnet-5'], 'claude-opus-5', ['claude-opus-5', 'claude-sonnet-5', 'claude-haiku-4-5', 'x-1']],
      ['openai', ['gpt-4o', 'o9', 'gpt-5-mini', 'gpt-5'], 'gpt-5', ['gpt-5-mini', 'gpt-5', 'gpt-4o']],
      ['openai', ['o9', 'o8'], 'o8', ['o9', 'o8']],
      ['ollama', ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'], 'h', ['h', 'a', 'b', 'c', 'd', 'e']],
      ['ollama', ['a', 'b', 'c', 'd', 'e', 'f', 'g'], 'b', ['a', 'b', 'c', 'd', 'e', 'f']],
      ['ollama', null, 'a', []],
    ];
    for (const [provider, offered, current, want] of cases) assert.deepEqual(orderModels(provider, offered, current), want, `${provider} ${current}`);
  });
});

test('a second scorch of one element within 0.9 s glows its full 0.9 s; other elements keep their own time', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const chip = () => {
      const on = new Set();
      return { on, offsetWidth: 0, classList: { add: (c) => on.add(c), remove: (c) => on.delete(c) } };
    };
    const [a, b] = [chip(), chip()];
    scorch(a);
    scorch(b);
    mock.timers.tick(600);
    scorch(a);
    mock.timers.tick(400); // the first scorch's 0.9 s are over
    assert.equal(a.on.has('scorched'), true, 'the second scorch still glows');
    assert.equal(b.on.has('scorched'), false);
    mock.timers.tick(499);
    assert.equal(a.on.has('scorched'), true);
    mock.timers.tick(1);
    assert.equal(a.on.has('scorched'), false);
  } finally {
    mock.timers.reset();
  }
});
