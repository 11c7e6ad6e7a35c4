// Held permission requests on the island, from the real mirq-hook through the relay of
// mirq-testhost: the card, Allow, Deny, the hold button, the fast-approval guard, requests that
// are declined at once, pausing with a card on screen, blocked requests, a PreToolUse denial, and
// hook payloads that are broken or hostile.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import {
  appLog, deliver, islandAfterGreeting, islandSize, pauseSoon, permissionAnswer, receipts, runHook, shownView, stepUntil, suite, until,
} from './harness.mjs';

const s = suite({ after, afterEach, before });

const card = (page) => page.locator('section.view-approval');
const codeLine = (page) => card(page).locator('.ap-code');
const ask = (svc, command, opts) => runHook(svc, 'PermissionRequest', { tool_name: 'Bash', tool_input: { command } }, opts);
// The requests the relay gave to the terminal because the island acknowledged them too late.
const lateRequests = (svc) => appLog(svc).filter((l) => l.includes('island never acknowledged')).length;
// The island's decisions after the bridge's `after`-th call.
const decisionCalls = (b, after = 0) => b.calls.slice(after).filter((c) => c.cmd === 'approval_decision');
const decisions = (b, after = 0) => decisionCalls(b, after).map((c) => [c.args.decision, c.args.requestId]);

// The relay gives a request to the terminal when the island has not acknowledged it within 0.8 s,
// and mirq-hook then prints nothing: on a machine that busy a round proves nothing. `round` gets
// whether its request came late and answers false for such a round, which is run again once its
// card is gone.
async function inTime(svc, page, round) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const late = lateRequests(svc);
    if (await round(() => lateRequests(svc) > late)) return;
    await until(async () => (await shownView(page)) !== 'approval', 'the late card to go');
  }
  assert.fail('the island acknowledged none of three requests in time');
}

async function showsRequest(page, text) {
  await until(async () => (await shownView(page)) === 'approval' && (await codeLine(page).textContent()) === text, `the card for ${text}`);
}

test('Allow: the card reads "Bash · make clean", mirq-hook prints allow and the receipt says approved', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  let ack;
  await inTime(svc, page, async (late) => {
    const calls = b.calls.length;
    const hook = ask(svc, 'make clean');
    await showsRequest(page, 'Bash · make clean');
    ack = await b.waitCall('approval_ack', { after: calls });
    assert.match(ack.args.requestId, /^\d+-\d+$/);
    assert.equal(await card(page).locator('.who-row .who-label').first().textContent(), 'needs permission');
    assert.equal(await card(page).locator('.tier-pill').textContent(), 'LOW0');
    await islandSize(page, 640, 210);
    await card(page).getByRole('button', { name: 'Allow' }).click();
    const answer = permissionAnswer((await hook.done).out);
    if (answer === null && late()) return false;
    assert.equal(answer, 'allow');
    assert.deepEqual(decisions(b, calls), [['allow', ack.args.requestId]]);
    return true;
  });
  await until(() => receipts(svc).some((x) => x.event === 'PermissionRequest' && x.verdict === 'approved'), 'the receipt');
  await until(() => appLog(svc).some((l) => new RegExp(`^ui  decide allow req=${ack.args.requestId} elapsed=\\d+ms$`).test(l)), 'the decide line');
  await until(async () => (await shownView(page)) === 'overview', 'back to the overview');
  assert.deepEqual(problems, []);
});

test('Deny: mirq-hook gets "Denied in Mirq" and the feed shows a "Denied" row', async () => {
  const svc = await s.services();
  const { page, problems } = await islandAfterGreeting(s, svc);
  await inTime(svc, page, async (late) => {
    const hook = ask(svc, 'make clean');
    await showsRequest(page, 'Bash · make clean');
    // The card is pinned: Escape does not fold it.
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    assert.equal(await shownView(page), 'approval');
    await card(page).getByRole('button', { name: 'Deny' }).click();
    const answer = permissionAnswer((await hook.done).out);
    if (answer === null && late()) return false;
    assert.equal(answer, 'deny: Denied in Mirq');
    return true;
  });
  await page.getByRole('button', { name: 'Activity', exact: true }).click();
  const row = page.locator('section.view-activity .feed-row').first();
  await until(async () => ((await row.getAttribute('title')) ?? '').startsWith('Denied · '), 'the Denied row');
  assert.deepEqual(problems, []);
});

test('a hold: releasing early sends nothing, a full hold sends allow once', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  await b.call('policy_set', { policy: { approvals: { holdToApproveFrom: 'low' } } });
  const { page, problems } = await islandAfterGreeting(s, svc);
  await inTime(svc, page, async (late) => {
    const calls = b.calls.length;
    const hook = ask(svc, 'make clean');
    await showsRequest(page, 'Bash · make clean');
    const hold = card(page).getByRole('button', { name: /Hold to allow/ });
    assert.equal(await card(page).getByRole('button', { name: 'Allow', exact: true }).count(), 0);
    assert.equal(await hold.locator('.hold-time').textContent(), '1.5s');
    // The button stands still once the island has its size and the card has faded in.
    await islandSize(page, 640, 210);
    await page.waitForTimeout(600);
    await pauseSoon(page);
    const box = await hold.boundingBox();
    await page.mouse.move(box.x + 20, box.y + box.height / 2);
    await page.mouse.down();
    await page.clock.runFor(1000);
    assert.equal(await hold.locator('.hold-time').textContent(), '0.5s');
    await page.mouse.up();
    await page.clock.runFor(100);
    assert.equal(await hold.locator('.hold-time').textContent(), '1.5s', 'back to the full time');
    await page.waitForTimeout(300);
    assert.deepEqual(decisions(b, calls), []);

    await page.mouse.down();
    await page.clock.runFor(1600);
    await page.mouse.up();
    await page.clock.runFor(2000);
    await page.clock.resume();
    const answer = permissionAnswer((await hook.done).out);
    if (answer === null && late()) return false;
    assert.equal(answer, 'allow');
    await page.waitForTimeout(300);
    const made = decisionCalls(b, calls);
    assert.deepEqual(made.map((c) => c.args.decision), ['allow']);
    assert.ok(made[0].args.elapsedMs >= 1600);
    return true;
  });
  assert.deepEqual(problems, []);
});

test('three fast approvals arm the guard: its note for 4.2 s, then a 1.2 s hold with the guard note', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  // On a stopped clock each card is answered 100 ms after it was drawn.
  await pauseSoon(page);
  const take = async (i) => {
    const acks = b.callsOf('approval_ack').length;
    const late = lateRequests(svc);
    const hook = ask(svc, `curl https://example.com/${i}`);
    await until(() => b.callsOf('approval_ack').length > acks, 'the acknowledgement');
    await page.clock.runFor(100);
    assert.equal(await codeLine(page).textContent(), `Bash · curl https://example.com/${i}`);
    // What the island makes of the answer does not depend on the relay: a request the relay gave
    // to the terminal (acknowledged too late on a busy machine) has no answer, and the log says so.
    const answered = async (expected) => {
      const answer = permissionAnswer((await hook.done).out);
      if (answer !== null || lateRequests(svc) === late) assert.equal(answer, expected);
    };
    return answered;
  };
  for (let i = 0; i < 3; i++) {
    const answered = await take(i);
    await card(page).getByRole('button', { name: 'Allow', exact: true }).dispatchEvent('click');
    await answered('allow');
  }
  assert.ok(b.callsOf('approval_decision').every((c) => c.args.elapsedMs <= 100), JSON.stringify(b.callsOf('approval_decision').map((c) => c.args.elapsedMs)));
  await page.clock.runFor(100);
  const note = page.locator('section.view-note .note-text');
  assert.equal(await note.textContent(), 'That was 3 risky approvals in under a second each. Take a breath — the next one needs a short hold.');
  assert.equal(await shownView(page), 'note');
  await page.clock.runFor(3900);
  assert.equal(await shownView(page), 'note');
  await page.clock.runFor(300);
  assert.equal(await shownView(page), 'overview');

  const answered = await take(4);
  assert.equal(await card(page).locator('.ap-note.guard').textContent(), 'You approved the last few in a blink — hold Allow for a moment this time.');
  assert.equal(await card(page).locator('.hold-time').textContent(), '1.2s');
  assert.equal(await card(page).getByRole('button', { name: 'Allow', exact: true }).count(), 0);
  await card(page).getByRole('button', { name: 'Deny' }).dispatchEvent('click');
  await answered('deny: Denied in Mirq');
  assert.deepEqual(problems, []);
});

test('paused, a second card or an outside agent: "decline id=" at once and mirq-hook prints nothing', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const lateBefore = lateRequests(svc);
  const first = ask(svc, 'make clean');
  await showsRequest(page, 'Bash · make clean');
  const firstId = (await b.waitCall('approval_ack')).args.requestId;

  let seen = 0;
  const declined = async (hook) => {
    const r = await hook.done;
    assert.equal(r.out, '');
    // Declined at once: far sooner than the 108 s a card waits, whatever the machine's load.
    assert.ok(r.ms < 30000, `mirq-hook took ${r.ms} ms`);
    const id = (await until(() => b.callsOf('approval_decline')[seen], 'the decline')).args.requestId;
    seen += 1;
    await until(() => appLog(svc).includes(`decline id=${id}`), 'the decline in the log');
    return id;
  };
  const secondId = await declined(ask(svc, 'make all'));
  assert.notEqual(secondId, firstId);
  await declined(ask(svc, 'make test', { args: ['--agent', 'codex'] }));
  assert.equal(await codeLine(page).textContent(), 'Bash · make clean', 'the first card stays');
  await card(page).getByRole('button', { name: 'Allow' }).click();
  // Unless the relay gave the first request to the terminal, acknowledged too late on a busy
  // machine (the island's declines of the others are its own).
  const answer = permissionAnswer((await first.done).out);
  if (answer !== null || lateRequests(svc) === lateBefore) assert.equal(answer, 'allow');

  b.emit('tray', 'pause');
  await islandSize(page, 184, 0);
  await declined(ask(svc, 'make clean'));
  assert.equal(b.callsOf('approval_ack').length, 1);
  assert.deepEqual(problems, []);
});

test('pausing with a card on screen declines it: mirq-hook ends at once', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  await inTime(svc, page, async (late) => {
    const calls = b.calls.length;
    const hook = ask(svc, 'make clean');
    await showsRequest(page, 'Bash · make clean');
    const id = (await b.waitCall('approval_ack', { after: calls })).args.requestId;
    const pausedAt = performance.now();
    b.emit('tray', 'pause');
    const r = await hook.done;
    assert.equal(r.out, '');
    // The pause declines the card: mirq-hook ends as soon as that reaches the relay (well within
    // a second on a quiet machine), not after the card's 108 s.
    assert.ok(performance.now() - pausedAt < 30000, `${performance.now() - pausedAt} ms after the pause`);
    const decline = await b.waitCall('approval_decline', { after: calls });
    assert.equal(decline.args.requestId, id);
    await islandSize(page, 184, 0);
    if (late()) {
      b.emit('tray', 'open');
      await until(async () => (await shownView(page)) === 'overview', 'the overview');
      return false;
    }
    await until(() => appLog(svc).includes(`hook id=${id} released without a decision`), 'the release', 30000);
    return true;
  });
  // Unpaused, the island has no card left.
  b.emit('tray', 'open');
  await until(async () => (await shownView(page)) === 'overview', 'the overview');
  assert.deepEqual(problems, []);
});

test('a Write to the policy file: only Deny and "Edit policy…", "Mirq blocks this: "', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const target = join(svc.dirs.config, 'policy.json');
  // The relay gives a request to the terminal when the island has not acknowledged it within
  // 0.8 s, and mirq-hook prints nothing; on a machine that busy the Deny proves nothing. The Deny
  // has taken the late card away (kept, it would decline the next request), and it is asked again.
  await inTime(svc, page, async (late) => {
    const calls = b.calls.length;
    const hook = runHook(svc, 'PermissionRequest', { tool_name: 'Write', tool_input: { file_path: target, content: '{}' } });
    await showsRequest(page, `Write · ${target}`);
    const c = card(page);
    assert.deepEqual(await c.locator('.ap-actions button').allTextContents(), ['Deny', 'Edit policy…']);
    assert.match(await c.locator('.ap-note.block').textContent(), /^Mirq blocks this: config\/policy\.json is one of Mirq's or Claude Code's protected files/);
    assert.equal(await c.locator('.approval-card').getAttribute('data-tier'), 'low');
    await c.getByRole('button', { name: 'Edit policy…' }).click();
    await b.waitCall('open_settings_window', { after: calls });
    await c.getByRole('button', { name: 'Deny' }).click();
    const answer = permissionAnswer((await hook.done).out);
    await until(async () => (await shownView(page)) !== 'approval', 'the card to go');
    if (answer === null && late()) return false;
    assert.equal(answer, 'deny: Denied in Mirq');
    return true;
  });
  assert.deepEqual(problems, []);
});

test('a PreToolUse denial: "Blocked · " in the ticker, the Policy pill "denied" for 8 s', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await pauseSoon(page);
  const r = await runHook(svc, 'PreToolUse', { tool_name: 'Bash', tool_input: { command: 'rm -rf /' } }).done;
  assert.equal(JSON.parse(r.out).hookSpecificOutput.permissionDecision, 'deny');
  const ticker = page.locator('section.view-overview .ticker .tk-row').nth(1).locator('.tk-dim');
  await stepUntil(page, async () => (await ticker.count()) === 1 && (await ticker.textContent()) === 'Blocked · DELETES / and everything inside it', 'the ticker');
  const badge = page.locator('.pill[data-task="surface_policy"] .pill-badge[data-badge="denied"]');
  assert.equal(await badge.count(), 1);
  await page.clock.runFor(7800);
  assert.equal(await badge.count(), 1);
  await page.clock.runFor(300);
  assert.equal(await badge.count(), 0);
  assert.deepEqual(problems, []);
});

test('hostile and broken hook payloads are shown as text or ignored; the same id twice is one card, acknowledged twice', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  for (const bad of [null, 'PermissionRequest', [1, 2], 42, { hook_event_name: 'Bogus', request_id: '9-9' }, { hook_event_name: 7 },
    { hook_event_name: 'PreToolUse', tool_input: 'rm -rf /', mirq: 'deny' }, { hook_event_name: 'Stop', message: { a: 1 } }]) {
    await deliver(page, b, 'hook', bad);
  }
  await page.waitForTimeout(300);
  assert.equal(b.callsOf('approval_ack').length + b.callsOf('approval_decline').length, 0);

  const markup = '<img src=x onerror="window.__owned=1">';
  const long = `echo ${'x'.repeat(2000)}`;
  const request = (id, command, mirq = null, extra = {}) => ({
    hook_event_name: 'PermissionRequest', request_id: id, tool_name: 'Bash', tool_input: { command }, mirq, cwd: `/tmp/${markup}`, ...extra,
  });
  await deliver(page, b, 'hook', request('1-1', markup, { verdict: 'banana', tier: 'extreme', score: 'x', headline: markup, friction: { type: 'none' }, factors: [{ weight: 1, text: markup }] }));
  await showsRequest(page, `Bash · ${markup}`);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await card(page).locator('.tier-pill').textContent(), 'EXTREME?');
  assert.equal(await card(page).locator('.ap-headline').textContent(), markup);
  assert.equal(await card(page).locator('.who-row .n').first().textContent(), markup.slice(markup.lastIndexOf('/') + 1));
  await deliver(page, b, 'hook', request('1-1', long));
  await until(async () => (await codeLine(page).textContent()) === `Bash · ${long}`, 'the long command');
  assert.ok(await codeLine(page).evaluate((e) => e.scrollWidth > e.clientWidth), 'cut on one line');
  assert.deepEqual(b.callsOf('approval_ack').map((c) => c.args.requestId), ['1-1', '1-1']);
  await deliver(page, b, 'hook', request('1-2', 'make clean'));
  await b.waitCall((c) => c.cmd === 'approval_decline' && c.args.requestId === '1-2');
  await card(page).getByRole('button', { name: 'Deny' }).click();
  await until(() => decisions(b).length === 1, 'the decision');

  // Direction controls in the command and in the project's name, and a tool input that is not
  // an object.
  await deliver(page, b, 'hook', request('1-3', 'cat \u202Etxt.exe\u202C', null, { cwd: '/tmp/app\u202Egnp.exe\u200F\u2066x\u2069' }));
  await showsRequest(page, 'Bash · cat [U+202E]txt.exe[U+202C]');
  assert.equal(await card(page).locator('.who-row .n').first().textContent(), 'app[U+202E]gnp.exe[U+200F][U+2066]x[U+2069]');
  await card(page).getByRole('button', { name: 'Deny' }).click();
  await deliver(page, b, 'hook', { hook_event_name: 'PermissionRequest', request_id: '1-4', tool_name: 'Bash', tool_input: 'make clean', mirq: null });
  await showsRequest(page, 'Bash');
  assert.equal(await card(page).locator('.tier-pill').count(), 0);
  await islandSize(page, 640, 160);
  await card(page).getByRole('button', { name: 'Allow' }).click();
  await until(() => decisions(b).length === 3, 'three decisions');
  assert.deepEqual(decisions(b), [['deny', '1-1'], ['deny', '1-3'], ['allow', '1-4']]);
  assert.deepEqual(problems, []);
});

test('a window over the card: a high card takes no hold while covered, a low one keeps its Allow', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const note = card(page).locator('.ap-covered');
  const high = { verdict: 'ask', tier: 'high', score: 70, headline: 'PUSHES CODE', friction: { type: 'hold', ms: 1500 } };
  await deliver(page, b, 'hook', { hook_event_name: 'PermissionRequest', request_id: '5-1', tool_name: 'Bash', tool_input: { command: 'git push --force' }, mirq: high });
  await showsRequest(page, 'Bash · git push --force');
  const hold = card(page).getByRole('button', { name: /Hold to allow/ });
  assert.equal(await hold.isDisabled(), false);
  await deliver(page, b, 'card-covered', { covered: true });
  await until(async () => (await hold.isDisabled()) && (await note.isVisible()), 'the hold disabled');
  assert.equal(await note.textContent(), 'Another window covers this card');
  await deliver(page, b, 'card-covered', { covered: false });
  await until(async () => !(await hold.isDisabled()) && !(await note.isVisible()), 'the hold enabled again');
  await deliver(page, b, 'card-covered', { covered: true });
  await card(page).getByRole('button', { name: 'Deny' }).click();
  await until(() => decisions(b).length === 1, 'the denial');

  const low = { verdict: 'ask', tier: 'low', score: 10, headline: 'RUNS A COMMAND', friction: { type: 'none' } };
  await deliver(page, b, 'hook', { hook_event_name: 'PermissionRequest', request_id: '5-2', tool_name: 'Bash', tool_input: { command: 'make' }, mirq: low });
  await showsRequest(page, 'Bash · make');
  const allow = card(page).getByRole('button', { name: 'Allow' });
  assert.equal(await allow.isDisabled(), false);
  assert.equal(await note.isVisible(), false);
  await allow.click();
  await until(() => decisions(b).length === 2, 'the allow');
  assert.deepEqual(decisions(b), [['deny', '5-1'], ['allow', '5-2']]);
  assert.deepEqual(problems, []);
});

test('a card nobody answers is dropped after 110 s without a word to the services', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  await pauseSoon(page);
  await deliver(page, b, 'hook', { hook_event_name: 'PermissionRequest', request_id: '7-7', tool_name: 'Bash', tool_input: { command: 'make' } });
  await page.clock.runFor(500);
  assert.equal(await codeLine(page).textContent(), 'Bash · make');
  await page.clock.runFor(109_000);
  assert.equal(await shownView(page), 'approval');
  await page.clock.runFor(1000);
  assert.notEqual(await shownView(page), 'approval');
  assert.equal(b.callsOf('approval_decision').length + b.callsOf('approval_decline').length, 0);
  assert.deepEqual(problems, []);
});

test('the services stop with a card on screen: Allow still clears it', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page } = await islandAfterGreeting(s, svc);
  const hook = ask(svc, 'make clean');
  await showsRequest(page, 'Bash · make clean');
  await b.kill();
  await hook.done;
  await card(page).getByRole('button', { name: 'Allow' }).click();
  await until(async () => (await shownView(page)) === 'overview', 'the card gone');
});
