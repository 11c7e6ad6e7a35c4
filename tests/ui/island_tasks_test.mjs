// Hook events as tasks on the island: steps beyond the store's twentieth, the sweep of the running
// step only, an outside agent's pill from its first event to 5.2 s after its Stop, questions and
// rate limits, and the settings window taking the focus.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { deliver, islandAfterGreeting, islandSize, shownView, suite, until } from './harness.mjs';

const s = suite({ after, afterEach, before });

// The island opened on its overview with the pointer over it; `current` is the ticker's current
// step.
async function openOverview() {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await deliver(page, b, 'cursor', { x: 600, y: 20 });
  const current = page.locator('section.view-overview .ticker .tk-row').nth(1).locator('.tk-dim');
  return { b, page, problems, current };
}

test('steps after the twentieth reach the ticker and its counter', async () => {
  const { b, page, problems, current } = await openOverview();
  for (let i = 1; i <= 25; i++) {
    await deliver(page, b, 'hook', { hook_event_name: 'PreToolUse', session_id: 's', cwd: '/w/shop', tool_name: 'Bash', tool_input: { command: `step ${i}` } });
    if (i === 3) await until(async () => (await current.textContent()) === 'Runs · step 3', 'step 3');
  }
  await until(async () => (await current.textContent()) === 'Runs · step 25', 'step 25');
  assert.equal(await page.locator('.tk-count').textContent(), '25/25');
  assert.equal(await page.locator('section.view-overview .ticker .tk-row').nth(0).locator('.tk-dim').textContent(), 'Runs · step 24');
  assert.equal(await page.locator('.tk-who .tk-name').textContent(), 'shop');

  // A new run after SessionEnd starts again without sliding.
  await deliver(page, b, 'hook', { hook_event_name: 'SessionEnd', session_id: 's' });
  await until(async () => (await page.locator('section.view-overview .surface-card').count()) === 1, 'the surface card');
  await deliver(page, b, 'hook', { hook_event_name: 'UserPromptSubmit', session_id: 't', cwd: '/w/site', prompt: 'x'.repeat(80) });
  await until(async () => (await current.textContent()) === 'x'.repeat(60), 'the prompt step');
  assert.equal(await page.locator('.tk-count').count(), 0, 'one step: no counter');
  assert.deepEqual(problems, []);
});

test('the first step takes the place of the placeholder of a task that was busy without steps', async () => {
  const { b, page, problems, current } = await openOverview();
  await deliver(page, b, 'hook', { hook_event_name: 'PostToolUse', session_id: 'p', cwd: '/w/shop', tool_name: 'Bash', tool_input: { command: 'ls' }, tool_response: { stdout: '' } });
  await until(async () => (await current.textContent()) === '\u2026', 'the placeholder');
  await deliver(page, b, 'hook', { hook_event_name: 'PreToolUse', session_id: 'p', cwd: '/w/shop', tool_name: 'Bash', tool_input: { command: 'step 1' } });
  await until(async () => (await current.textContent()) === 'Runs · step 1', 'the first step');
  assert.deepEqual(problems, []);
});

test('only the current step sweeps, not the done one above it', async () => {
  const { b, page, problems, current } = await openOverview();
  const sweeping = () => page.evaluate(() => document.getAnimations()
    .filter((a) => a.playState === 'running' && a.animationName === 'shimmer')
    .map((a) => a.effect.target.textContent));
  for (const step of ['step 1', 'step 2']) {
    await deliver(page, b, 'hook', { hook_event_name: 'PreToolUse', session_id: 'r', cwd: '/w/shop', tool_name: 'Bash', tool_input: { command: step } });
  }
  await until(async () => (await current.textContent()) === 'Runs · step 2', 'step 2');
  await until(async () => JSON.stringify(await sweeping()) === '["Runs · step 2"]', 'the current step alone sweeping');
  assert.deepEqual(problems, []);
});

test('an outside agent: its pill from its first event, its Stop as a badge, gone 5.2 s later', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await deliver(page, b, 'cursor', { x: 600, y: 20 });
  const pill = page.locator('.pill[data-task="agent_codex"]');
  for (const bad of ['claude', 'Codex', 'a b', `${'a'.repeat(25)}`]) {
    await deliver(page, b, 'hook', { hook_event_name: 'SessionStart', mirq_agent: bad, cwd: '/w/x' });
  }
  await deliver(page, b, 'hook', { hook_event_name: 'SessionStart', mirq_agent: 'codex', cwd: '/w/site', session_id: 'c-1' });
  await pill.waitFor();
  assert.equal(await page.locator('.pill[data-task^="agent_"]').count(), 1);
  assert.equal(await pill.locator('.pill-label').textContent(), 'codex');
  await deliver(page, b, 'hook', { hook_event_name: 'Stop', mirq_agent: 'codex', message: 'done' });
  await pill.locator('.pill-badge[data-badge="finished"]').waitFor();
  assert.equal(await shownView(page), 'overview', 'a task out of focus only gets a badge');
  await page.clock.fastForward(5300);
  await pill.waitFor({ state: 'detached' });

  // Focused, the agent's question is its step; a limit is only a state.
  await deliver(page, b, 'hook', { hook_event_name: 'SessionStart', mirq_agent: 'codex', cwd: '/w/site' });
  await pill.click();
  await deliver(page, b, 'hook', { hook_event_name: 'Notification', mirq_agent: 'codex', message: 'Which branch should I use?' });
  await until(async () => (await page.locator('.ticker .tk-row').nth(1).locator('.tk-dim').textContent()) === 'Which branch should I use?', 'the question');
  assert.equal(await page.locator('.tk-who .tk-tool').textContent(), 'Agent');
  await deliver(page, b, 'hook', { hook_event_name: 'StopFailure', mirq_agent: 'codex' });
  await until(async () => (await shownView(page)) === 'error', 'the error card');
  assert.equal(await page.locator('section.view-error .who-label').textContent(), 'Agent');
  assert.deepEqual(problems, []);
});

test('the settings window taking the focus folds the island, but not while a card waits', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  await deliver(page, b, 'hook', { hook_event_name: 'PermissionRequest', request_id: '3-1', tool_name: 'Bash', tool_input: { command: 'make' } });
  await until(async () => (await shownView(page)) === 'approval', 'the card');
  await deliver(page, b, 'settings-focused', null);
  await page.waitForTimeout(300);
  assert.equal(await shownView(page), 'approval');
  await page.locator('section.view-approval').getByRole('button', { name: 'Deny' }).click();
  await until(async () => (await shownView(page)) === 'overview', 'the overview');
  await deliver(page, b, 'settings-focused', null);
  await islandSize(page, 288, 32);
  await deliver(page, b, 'screen-changed', null);
  await b.waitCall('reposition');
  assert.deepEqual(problems, []);
});
