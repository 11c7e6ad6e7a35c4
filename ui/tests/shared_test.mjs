// The shared page layer's pure logic: the command client, drop dedupe, the store and its guard,
// and the text helpers.
import assert from 'node:assert/strict';
import { afterEach, describe, mock, test } from 'node:test';
import { callHard, callSoft, commands, errorText } from '../src/shared/commands.js';
import { listenFileDrops } from '../src/shared/events.js';
import { maskGatewayUrl, modelFor, noticeText, relativeTime } from '../src/shared/format.js';
import { approvalHeight, mascotPose, panelSize } from '../src/island/geometry.js';
import { IslandStore, RubberStamp } from '../src/island/store.js';
import { DEFAULT_SETTINGS, impactChips, mergeSettings, verdictStyle } from '../src/shared/tables.js';

// A stand-in for the shell's page interface that records calls and delivers events.
function fakeHost({ label = 'settings', answer = async () => null } = {}) {
  const calls = [];
  const handlers = new Map();
  globalThis.__MIRQ__ = {
    label,
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: async (name, h) => {
      handlers.set(name, h);
      return () => handlers.delete(name);
    },
  };
  return { calls, fire: (name, payload) => handlers.get(name)?.(payload) };
}

afterEach(() => {
  delete globalThis.__MIRQ__;
  mock.restoreAll();
});

describe('command client', () => {
  test('approvalDecision sends elapsedMs rounded, never negative, and only when given', async () => {
    const host = fakeHost();
    for (const [elapsed, want] of [[undefined, undefined], [-5.4, 0], [812.6, 813], [0, 0]]) {
      host.calls.length = 0;
      await commands.approvalDecision('42-1', 'allow', elapsed);
      const { args } = host.calls[0];
      assert.equal(host.calls[0].cmd, 'approval_decision');
      assert.equal('elapsedMs' in args, want !== undefined, `elapsed ${elapsed}`);
      assert.equal(args.elapsedMs, want);
    }
  });

  test('optional arguments go out as null', async () => {
    const host = fakeHost();
    await commands.focusTerminal();
    await commands.openFile('/a/b.txt');
    await commands.localaiStatus();
    assert.deepEqual(host.calls.map((c) => c.args), [{ sessionId: null, cwd: null }, { path: '/a/b.txt', cwd: null }, { config: null }]);
  });

  test('soft calls give null on failure after one console line; hard calls pass the error on', async () => {
    fakeHost({ answer: async () => { throw new Error('The vault is locked.'); } });
    const warn = mock.method(console, 'warn', () => {});
    assert.equal(await callSoft('vault_list', {}), null);
    assert.equal(warn.mock.callCount(), 1);
    assert.equal(warn.mock.calls[0].arguments[0], '[mirq] vault_list failed');
    await assert.rejects(callHard('vault_add', {}), { message: 'The vault is locked.' });
  });

  test('outside the application soft calls give null and hard calls fail', async () => {
    assert.equal(await commands.vaultList(), null);
    await assert.rejects(commands.maskText('x'), { message: 'not running inside Mirq' });
  });

  test('errorText drops a leading "Error:"', () => {
    assert.equal(errorText(new Error('Error:  disk full')), 'disk full');
    assert.equal(errorText('Error: nope'), 'nope');
    assert.equal(errorText({ message: 'plain' }), 'plain');
    assert.equal(errorText(42), '42');
  });
});

describe('file drops', () => {
  test('the same file dropped again within a second reaches the handler once', async () => {
    const host = fakeHost({ label: 'island' });
    let now = 0;
    const seen = [];
    await listenFileDrops((p) => seen.push(`${p.type}:${p.paths?.join(',') ?? ''}@${now}`), () => now);
    const drop = (path, at) => {
      now = at;
      host.fire('file-drag', { label: 'island', type: 'drop', paths: [path] });
    };
    drop('/tmp/a.txt', 0);
    drop('/tmp/a.txt', 500);
    drop('/tmp/a.txt', 2000);
    drop('/tmp/b.txt', 2100);
    now = 2200;
    host.fire('file-drag', { label: 'settings', type: 'drop', paths: ['/tmp/c.txt'] });
    host.fire('file-drag', { label: 'island', type: 'over' });
    host.fire('file-drag', { label: 'island', type: 'bogus' });
    assert.deepEqual(seen, ['drop:/tmp/a.txt@0', 'drop:/tmp/a.txt@2000', 'drop:/tmp/b.txt@2100', 'over:@2200']);
  });
});

describe('fast-approval guard', () => {
  const run = (answers) => {
    const g = new RubberStamp();
    return answers.map(([tier, decision, ms]) => g.record(tier, decision, ms)).concat(g.armed);
  };

  test('three fast approvals of medium or higher arm it', () => {
    assert.deepEqual(run([['medium', 'allow', 100], ['high', 'allow', 799], ['critical', 'allow', 0]]), [false, false, true, true]);
  });
  test('a low-tier approval in between changes nothing', () => {
    assert.deepEqual(run([['medium', 'allow', 100], ['low', 'allow', 100], ['medium', 'allow', 100], ['medium', 'allow', 100]]),
      [false, false, false, true, true]);
  });
  test('a denial or a slow approval breaks the streak', () => {
    assert.deepEqual(run([['medium', 'allow', 100], ['medium', 'allow', 100], ['medium', 'deny', 100], ['medium', 'allow', 100], ['medium', 'allow', 100]]),
      [false, false, false, false, false, false]);
    assert.deepEqual(run([['medium', 'allow', 100], ['medium', 'allow', 800], ['medium', 'allow', 100]]), [false, false, false, false]);
  });
  test('once armed, the next medium-or-higher approval disarms it whatever its speed', () => {
    const g = new RubberStamp();
    for (let i = 0; i < 3; i++) g.record('high', 'allow', 10);
    assert.ok(g.applies('medium'));
    assert.ok(!g.applies('low'));
    assert.equal(g.record('low', 'allow', 5000), false);
    assert.ok(g.armed);
    assert.equal(g.record('medium', 'allow', 5000), false);
    assert.ok(!g.armed);
    assert.equal(g.streak, 0);
  });
});

describe('island store', () => {
  test('pushActivity keeps ids unique and the newest 200', () => {
    const s = new IslandStore(() => 0);
    let notified = 0;
    s.subscribe(() => notified++);
    for (let i = 1; i <= 201; i++) s.pushActivity({ id: `a${i}`, ts: i });
    assert.equal(s.activity.length, 200);
    assert.equal(s.activity[0].id, 'a201');
    assert.equal(s.activity.at(-1).id, 'a2');
    notified = 0;
    s.pushActivity({ id: 'a150', ts: 999 });
    assert.equal(notified, 0);
  });

  test('seedActivity keeps the present entry of an id and sorts newest first', () => {
    const s = new IslandStore(() => 0);
    s.pushActivity({ id: 'x', ts: 5, headline: 'live' });
    s.seedActivity([{ id: 'x', ts: 5, headline: 'seeded' }, { id: 'y', ts: 9 }, { id: 'z', ts: 1 }]);
    assert.deepEqual(s.activity.map((e) => `${e.id}:${e.headline ?? ''}`), ['y:', 'x:live', 'z:']);
  });

  test('external agents sit after Claude Code, once; removing the focused last task focuses Claude Code', () => {
    const s = new IslandStore(() => 0);
    s.loadSurfaces();
    s.upsertExternalAgent('agent_1', 'Codex', '#fff');
    s.upsertExternalAgent('agent_1', 'Codex again', '#000');
    assert.deepEqual(s.tasks.map((t) => t.id), ['surface_claude', 'agent_1', 'surface_gateway', 'surface_browser', 'surface_policy']);
    assert.equal(s.task('agent_1').name, 'Codex');

    const lone = new IslandStore(() => 0);
    lone.upsertExternalAgent('agent_9', 'Solo', '#fff');
    assert.equal(lone.focusId, 'agent_9');
    lone.removeTask('agent_9');
    assert.equal(lone.focusId, 'surface_claude');
    assert.equal(lone.effectiveState(), 'idle');
  });

  test('appendStep keeps the last 20 steps and counts them all', () => {
    const s = new IslandStore(() => 0);
    s.loadSurfaces();
    for (let i = 0; i < 25; i++) s.appendStep('surface_claude', { n: i });
    const t = s.task('surface_claude');
    assert.equal(t.steps.length, 20);
    assert.equal(t.steps[0].n, 5);
    assert.equal(t.stepIndex, 19);
    assert.equal(t.stepCount, 25);
  });

  test('protection pills', () => {
    const s = new IslandStore(() => 0);
    s.loadSurfaces();
    const pill = (id) => [s.task(id).pillMeta, s.task(id).pillTitle, s.task(id).state];
    assert.deepEqual(pill('surface_gateway'), ['off', 'Gateway status unknown', 'sleeping']);
    s.setProtection({ gatewayConfigured: true, gatewayRunning: true, maskedTotal: 1, extensionConnected: true, mode: 'enforce', blockedTotal: 2, hooksInstalled: true, askedTotal: 0 });
    assert.deepEqual(pill('surface_gateway'), ['1', 'Gateway on · 1 value masked today', 'idle']);
    assert.deepEqual(pill('surface_browser'), ['on', 'Browser extension connected', 'idle']);
    assert.deepEqual(pill('surface_policy'), ['2', '2 actions blocked today', 'idle']);
    assert.deepEqual(pill('surface_claude'), [undefined, '0 approvals asked today', 'idle']);
    s.task('surface_gateway').state = 'working';
    s.setProtection({ gatewayConfigured: true, gatewayRunning: false, mode: 'monitor', hooksInstalled: false });
    assert.deepEqual(pill('surface_gateway'), ['down', 'Gateway configured but not running', 'working']);
    assert.deepEqual(pill('surface_policy'), ['monitor', 'Monitor mode — nothing is blocked, everything is logged', 'idle']);
    assert.deepEqual(pill('surface_claude').slice(0, 2), ['off', 'Hooks not installed']);
  });

  // Listeners see the whole change at once: each operation notifies once, after all its fields.
  test('an operation of several fields notifies once, with all of them set', () => {
    const s = new IslandStore(() => 0);
    s.chatHistory = [{ id: 0, role: 'user', content: 'old' }];
    const seen = [];
    s.subscribe((st) => seen.push([st.droppedFile?.name, st.chatHistory.length, st.uploadProgress, st.stateOverride, st.isPinned, st.privacyOpen]));
    s.uploadProgress = 0.5;
    s.privacyOpen = true;
    s.dropFile({ name: 'a.txt', path: '/a.txt' });
    s.askChat('hello');
    s.showPrivacy(true);
    assert.deepEqual(seen, [
      ['a.txt', 0, 0, null, false, true],
      ['a.txt', 1, 0, 'thinking', false, true],
      ['a.txt', 1, 0, 'thinking', true, false],
    ]);
  });

  test('an answer after the chat was emptied stays out; the thinking ends either way', () => {
    const s = new IslandStore(() => 0);
    const q = s.askChat('one');
    s.answerChat(q, { provider: 'ollama' }, 'reply');
    assert.deepEqual(s.chatHistory.map((m) => [m.id, m.role]), [[1, 'user'], [2, 'assistant']]);
    assert.equal(q.sent.provider, 'ollama');
    const late = s.askChat('two');
    assert.equal(s.clearChat(), true);
    assert.equal(s.clearChat(), false);
    s.answerChat(late, {}, 'too late');
    assert.deepEqual(s.chatHistory, []);
    assert.equal(s.stateOverride, null);
    assert.equal(s.askChat('three').id, 4);
  });

  test('leaving the expanded island drops the pin; the pointer and an unchanged upload notify nobody', () => {
    const s = new IslandStore(() => 0);
    let notified = 0;
    s.subscribe(() => notified++);
    s.enterMode('expanded');
    s.showApproval({ requestId: 'r' });
    s.enterMode('expanded');
    assert.equal(s.isPinned, true);
    s.enterMode('compact');
    assert.equal(s.isPinned, false);
    notified = 0;
    s.movePointer({ x: 1, y: 2 }, { x: 3, y: 4 });
    s.setUploadProgress(0);
    assert.equal(notified, 0);
    s.setUploadProgress(0.25);
    assert.equal(notified, 1);
  });
});

describe('texts', () => {
  test('relativeTime', () => {
    const now = 1_000_000_000;
    const cases = [[44, 'just now'], [45, '1m'], [90, '2m'], [3599, '60m'], [3600, '1h'], [86399, '23h'], [86400, '1d']];
    for (const [s, want] of cases) assert.equal(relativeTime(now - s * 1000, now), want, `${s} s`);
    assert.equal(relativeTime(Number.NaN, now), '');
  });

  test('relativeTime reads the clock when no time is given', () => {
    mock.timers.enable({ apis: ['Date'], now: 5_000_000 });
    assert.equal(relativeTime(5_000_000 - 120_000), '2m');
    mock.timers.reset();
  });

  test('noticeText', () => {
    const five = noticeText({ direction: 'masked', count: 5, keys: ['A_1', 'B_1', 'C_1', 'D_1', 'E_1'], labels: ['a', 'b', 'c', 'd', 'e'] });
    assert.deepEqual(five, { title: 'Masked 5 secrets before they left', detail: 'a, b, c +2' });
    assert.deepEqual(noticeText({ direction: 'rehydrated', count: 1, keys: ['API_KEY_1'], labels: [''] }),
      { title: 'Restored 1 value on your machine', detail: 'The model only ever saw placeholders.' });
    assert.deepEqual(noticeText({ direction: 'masked', count: 0, keys: [], labels: [' x ', 'x'] }),
      { title: 'Masked 1 secret before it left', detail: 'x' });
    assert.deepEqual(noticeText({ direction: 'blocked_prompt', count: 1, keys: ['K_1'], labels: ['OpenAI key'], maskedPrompt: 'use {{K_1}}' }),
      { title: 'Blocked a prompt containing a secret', detail: 'Masked copy ready · OpenAI key' });
    assert.equal(noticeText({ direction: 'blocked_prompt', maskedPrompt: null }).detail, 'Nothing was sent.');
  });

  test('maskGatewayUrl hides only the token', () => {
    assert.equal(maskGatewayUrl('http://127.0.0.1:47822/t/549a8a25b1cb'), 'http://127.0.0.1:47822/t/••••••');
    assert.equal(maskGatewayUrl('http://127.0.0.1:1/t/abc/v1/messages'), 'http://127.0.0.1:1/t/••••••/v1/messages');
    assert.equal(maskGatewayUrl(''), '—');
    assert.equal(maskGatewayUrl(null), '—');
  });

  test('modelFor falls back to the default of the provider key', () => {
    assert.equal(modelFor({ chatProvider: 'openai', openaiModel: '  gpt-x ' }), 'gpt-x');
    assert.equal(modelFor({ chatProvider: 'ollama', ollamaModel: '   ' }), 'gemma3:4b');
    assert.equal(modelFor({ model: '' }, 'anthropic'), 'claude-opus-5');
  });
});

describe('tables', () => {
  test('mergeSettings takes known keys of the right type only', () => {
    const s = { ...DEFAULT_SETTINGS };
    mergeSettings(s, { autoCloseInterval: '30', chatProvider: 'gemini', screen: 'cursor', soundVolume: Number.NaN, model: 'm', extra: 1 });
    assert.equal(s.autoCloseInterval, 15);
    assert.equal(s.chatProvider, 'anthropic');
    assert.equal(s.screen, 'cursor');
    assert.equal(s.soundVolume, 0.12);
    assert.equal(s.model, 'm');
    assert.ok(!('extra' in s));
    assert.equal(mergeSettings(s, null), s);
  });

  test('verdictStyle of an unknown verdict', () => {
    assert.deepEqual([verdictStyle('').label, verdictStyle('weird').label, verdictStyle('weird').group], ['Event', 'weird', 'other']);
    assert.equal(verdictStyle('toString').label, 'toString');
  });

  test('impactChips keeps the four keyed chips and adds the flags', () => {
    const chips = impactChips({ reversibility: 'irreversible', blastRadius: 'odd', egress: 'unknown_host', sensitivity: 'public', privilege: true });
    assert.deepEqual(chips.map((c) => [c.key, c.value, c.level]),
      [['Undo', 'no', 'bad'], ['Scope', 'odd', 'warn'], ['Network', 'unknown host', 'bad'], ['Data', 'public', 'ok'], ['', 'Admin rights', 'bad']]);
  });

  test('island geometry', () => {
    assert.equal(approvalHeight(), 160);
    assert.equal(approvalHeight(-3), 210);
    assert.equal(approvalHeight(10), 308);
    assert.deepEqual(panelSize('expanded', 'prompt', 2), { width: 640, height: 300 });
    assert.deepEqual(panelSize('expanded', 'privacy', 0, undefined, false), { width: 640, height: 206 });
    assert.deepEqual(mascotPose('expanded', 'uploading', 176, 0.5), { x: 299, y: 103, diameter: 20, opacity: 1 });
    assert.deepEqual(mascotPose('expanded', 'overview', 160), { x: 68, y: 101, diameter: 58, opacity: 1 });
  });
});
