// The island window pictured in each of its views, filled by the events the shell and the
// services send, in build/test-artifacts/ui.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import {
  ARTIFACTS, deliver, islandAfterGreeting, islandBox, islandSize, openIsland, shownView, suite,
  until,
} from './harness.mjs';

const s = suite({ after, afterEach, before });

const DECISION = {
  verdict: 'ask',
  tier: 'high',
  score: 72,
  headline: 'DELETES FILES outside the project',
  factors: [
    { id: 'destructive', weight: 40, text: 'Deletes ~/old-builds and everything in it' },
    { id: 'outside', weight: 25, text: 'Writes or deletes outside your project' },
    { id: 'secret', weight: 10, text: 'Uses a value from your vault' },
  ],
  vector: { reversibility: 'irreversible', blastRadius: 'user', egress: 'none', sensitivity: 'internal', privilege: false, obfuscated: false },
  reasonUser: 'HIGH RISK — Deletes files outside the project',
  friction: { type: 'hold', ms: 1500 },
  rules: [],
  violations: [],
  rehydrated: ['API_KEY_1'],
};

async function picture(page, name) {
  const dir = ARTIFACTS();
  mkdirSync(dir, { recursive: true });
  await page.waitForTimeout(700);
  await page.screenshot({ path: join(dir, `island-${name}.png`) });
}

const view = async (page, id) => until(async () => (await shownView(page)) === id, id);

test('the greeting and the compact bar', async () => {
  const svc = await s.services();
  const { page, problems } = await openIsland(s, svc, { paused: true });
  await page.clock.runFor(1500);
  await picture(page, 'greeting');
  await page.clock.runFor(5000);
  await islandSize(page, 288, 32);
  await picture(page, 'compact');
  assert.deepEqual(problems, []);
});

// Where each mini mascot's box and canvas are, relative to what holds it (a pill, a grid slot).
const miniPlaces = (page, selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((box) => {
  const holder = box.closest('.pill') ?? box;
  const h = holder.getBoundingClientRect();
  const b = box.getBoundingClientRect();
  const c = box.querySelector('canvas').getBoundingClientRect();
  const r = (v) => Math.round(v * 10) / 10;
  return {
    left: r(b.left - h.left), middle: r(b.top + b.height / 2 - (h.top + h.height / 2)), width: r(b.width), height: r(b.height),
    canvasOff: [r(c.left + c.width / 2 - (b.left + b.width / 2)), r(c.top + c.height / 2 - (b.top + b.height / 2))],
  };
}), selector);

test('the mini mascots sit in their pills and in the compact bar\'s slots', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const hook = (p) => deliver(page, b, 'hook', { session_id: 's-1', cwd: '/home/me/projects/shop-api', ...p });
  await hook({ hook_event_name: 'SessionStart' });
  await hook({ hook_event_name: 'SessionStart', mirq_agent: 'codex', session_id: 's-2', cwd: '/home/me/projects/site' });
  await islandSize(page, 288, 32);
  await until(async () => (await page.locator('#mini-grid .mini').count()) >= 1, 'the compact bar\'s minis');
  await picture(page, 'compact-minis');
  const slots = await miniPlaces(page, '#mini-grid .mini');
  for (const m of slots) assert.deepEqual([m.width, m.height, m.canvasOff], [13, 13, [0, 0]], JSON.stringify(slots));

  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await deliver(page, b, 'cursor', { x: 600, y: 20 });
  await until(async () => (await page.locator('.pill .mini').count()) >= 1, 'the pills');
  await picture(page, 'pills');
  const pills = await miniPlaces(page, '.pill .mini');
  for (const m of pills) {
    assert.deepEqual(m, { left: 7, middle: 0, width: 24, height: 24, canvasOff: [0, 0] }, JSON.stringify(pills));
  }
  assert.deepEqual(problems, []);
});

test('every view, pictured', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  await b.call('mask_text', { text: 'mail jane.doe@acme-mail.net, key sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-Z9yX8wVu' });
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  // Keep the pointer on the island, so that nothing folds while pictures are taken.
  await deliver(page, b, 'cursor', { x: 600, y: 20 });
  await picture(page, 'overview-surface');

  const hook = (p) => deliver(page, b, 'hook', { session_id: 's-1', cwd: '/home/me/projects/shop-api', ...p });
  await hook({ hook_event_name: 'UserPromptSubmit', prompt: 'Clean up the old build folders and rerun the tests' });
  for (const command of ['rm -rf ~/old-builds', 'npm test', 'git status']) {
    await hook({ hook_event_name: 'PreToolUse', tool_name: 'Bash', tool_input: { command }, mirq: { verdict: 'allow', tier: 'low', headline: '', rehydrated: [] } });
  }
  await hook({ hook_event_name: 'SessionStart', mirq_agent: 'codex', cwd: '/home/me/projects/site' });
  await hook({ hook_event_name: 'PreToolUse', mirq_agent: 'codex', tool_name: 'Read', tool_input: { file_path: '/home/me/projects/site/index.html' } });
  await page.waitForTimeout(1000);
  await picture(page, 'overview-ticker');

  await hook({ hook_event_name: 'PermissionRequest', request_id: 'look-1', tool_name: 'Bash', tool_input: { command: 'rm -rf ~/old-builds && API_KEY={{API_KEY_1}} npm run deploy' }, mirq: DECISION });
  await view(page, 'approval');
  const shorter = (await islandBox(page)).height;
  await deliver(page, b, 'ai-explain', { requestId: 'look-1', activityId: null, text: 'This removes a folder in your home directory for good, then deploys with your real API key.' });
  // The explanation's lines make the card taller, up to what the window allows (how many lines
  // depends on the fonts at hand).
  await until(async () => {
    const { width, height } = await islandBox(page);
    return width === 640 && height > shorter && height <= 308;
  }, 'the island grown by the explanation');
  await picture(page, 'approval-hold');
  await page.locator('section.view-approval').getByRole('button', { name: 'Deny' }).click();
  await hook({ hook_event_name: 'PermissionRequest', request_id: 'look-2', tool_name: 'Write', tool_input: { file_path: '/home/me/.config/Mirq/policy.json' },
    mirq: { ...DECISION, tier: 'critical', score: 95, headline: 'Edits Mirq’s own policy', friction: { type: 'blocked' }, violations: [{ id: 'SELF_PROTECT', reason: 'policy.json is one of Mirq’s protected files' }], factors: [], rehydrated: [] } });
  await view(page, 'approval');
  await picture(page, 'approval-blocked');
  await page.locator('section.view-approval').getByRole('button', { name: 'Deny' }).click();
  await hook({ hook_event_name: 'PermissionRequest', request_id: 'look-3', tool_name: 'Bash', tool_input: { command: 'make clean' },
    mirq: { verdict: 'allow', tier: 'low', score: 0, headline: 'Run make clean', factors: [], vector: {}, friction: { type: 'none' }, rehydrated: [] } });
  await view(page, 'approval');
  await picture(page, 'approval-plain');
  await page.locator('section.view-approval').getByRole('button', { name: 'Allow' }).click();

  await hook({ hook_event_name: 'Stop', message: 'Removed 3 old build folders; all 214 tests pass.' });
  await view(page, 'finished');
  await picture(page, 'finished');
  await hook({ hook_event_name: 'StopFailure' });
  await view(page, 'error');
  await picture(page, 'error');

  await deliver(page, b, 'privacy', {
    source: 'gateway', direction: 'masked', count: 6, keys: ['API_KEY_1', 'EMAIL_1', 'PHONE_1', 'IBAN_1', 'CARD_1', 'TOKEN_1'],
    labels: ['Anthropic API key', 'Email address', 'Phone number', 'IBAN', 'Payment card number', 'GitHub token'], newKeys: ['IBAN_1'],
    sessionId: null, maskedPrompt: 'Deploy with {{API_KEY_1}} and mail {{EMAIL_1}} when done.',
  });
  await view(page, 'privacy');
  await picture(page, 'privacy');
  await page.locator('section.view-privacy').getByRole('button', { name: 'See what was sent' }).click();
  await islandSize(page, 640, 300);
  await picture(page, 'privacy-open');
  await deliver(page, b, 'privacy', { source: 'hook', direction: 'blocked_prompt', count: 1, keys: ['API_KEY_1'], labels: ['Anthropic API key'], newKeys: [], sessionId: 's-1', maskedPrompt: 'deploy with {{API_KEY_1}} please' });
  await until(async () => (await page.locator('section.view-privacy .pv-masked').count()) === 1, 'the blocked prompt');
  await picture(page, 'privacy-blocked');
  await page.locator('section.view-privacy').getByRole('button', { name: 'OK' }).click();

  await page.getByRole('button', { name: 'Activity', exact: true }).click();
  await view(page, 'activity');
  await picture(page, 'activity');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await view(page, 'settings');
  await picture(page, 'settings');
  await page.getByRole('button', { name: 'Drop', exact: true }).click();
  await view(page, 'upload');
  await picture(page, 'upload');
  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  await view(page, 'prompt');
  await page.getByRole('textbox', { name: 'Message' }).fill('What does the deploy script do?');
  await page.getByRole('textbox', { name: 'Message' }).press('Enter');
  await view(page, 'note');
  await picture(page, 'note');

  const file = join(svc.dirs.root, 'quarterly-report.md');
  writeFileSync(file, 'Revenue grew. Contact jane.doe@acme-mail.net.\n');
  await deliver(page, b, 'file-drag', { label: 'island', type: 'enter', paths: [file] });
  await deliver(page, b, 'file-drag', { label: 'island', type: 'drop', paths: [file] });
  await view(page, 'uploading');
  await page.waitForTimeout(1800);
  await page.screenshot({ path: join(ARTIFACTS(), 'island-uploading.png') });
  await view(page, 'prompt');
  await picture(page, 'prompt');

  // Six quick slaps on the mascot.
  await page.getByRole('button', { name: 'Overview', exact: true }).click();
  await view(page, 'overview');
  await page.waitForTimeout(600);
  for (let i = 0; i < 6; i++) await page.mouse.click(108, 101);
  await view(page, 'confused');
  await picture(page, 'confused');
  await until(async () => (await shownView(page)) === 'overview', 'back from the dizzy spell');
  assert.deepEqual(problems, []);
});
