// The settings page with bad or odd input: outside the application, mistyped settings, markup
// and controls in outside text, very long answers, the services gone mid-run.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { readJson, section, suite, until } from './harness.mjs';

const s = suite({ after, afterEach, before });
const MARKUP = '<img src=x onerror="window.__pwned=1">';

test('outside the application the page renders and says what it cannot do', async () => {
  const { page, problems } = await s.open();
  const docs = section(page, 'documents');
  await docs.getByRole('textbox', { name: 'Text to mask or unmask' }).fill('mail jane.doe@acme-mail.net');
  await docs.getByRole('button', { name: 'Mask', exact: true }).click();
  await docs.getByText("Couldn't mask: not running inside Mirq").waitFor();
  await section(page, 'browser').getByText('Browser bridge: status unknown').waitFor();
  await section(page, 'policy').getByText('The policy is loaded from Mirq. Open this window from the running app to edit it.').waitFor();
  await section(page, 'localai').getByText('Open this window from the running app to set up the local AI.').waitFor();
  await section(page, 'vault').getByText('Nothing in the vault yet.', { exact: false }).waitFor();
  await section(page, 'protection').getByText('mirq-hook missing — reinstall Mirq').waitFor();
  assert.ok(await section(page, 'protection').getByRole('button', { name: 'Review changes…' }).isEnabled());
  assert.equal(await page.locator('h1').innerText(), 'Mirq');
  assert.deepEqual(problems, []);
});

test('mistyped members of boot and "settings-changed" leave the page\'s values as they were', async () => {
  const svc = await s.services();
  svc.bridge.overrides.set('boot', async () => ({
    ok: { settings: { autoCloseInterval: '30', chatProvider: 'gemini', soundEnabled: 'yes', islandOffset: 3 }, version: 7 },
  }));
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const general = section(page, 'general');
  assert.equal(await general.getByRole('spinbutton', { name: 'Auto-close' }).inputValue(), '15');
  assert.equal(await general.getByRole('button', { name: 'Sound' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await general.getByRole('button', { name: 'Reset island position' }).getAttribute('title'), 'Back to the top centre of the display');
  assert.equal(await section(page, 'chat').getByRole('button', { name: 'Claude', exact: true }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('h1 .version').count(), 0);

  svc.bridge.emit('settings-changed', { autoCloseInterval: {}, chatProvider: 'openai', islandOffset: 0 });
  await page.getByText(/to the OpenAI API with your key for the island chat/).waitFor();
  assert.equal(await general.getByRole('button', { name: 'Reset island position' }).getAttribute('title'), 'The island is at the top centre.');
  assert.ok(await general.getByRole('button', { name: 'Reset island position' }).isDisabled());
  assert.equal(await general.getByRole('spinbutton', { name: 'Auto-close' }).inputValue(), '15');
  svc.bridge.emit('settings-changed', null);
  svc.bridge.emit('settings-changed', 'nonsense');
  await general.getByRole('spinbutton', { name: 'Auto-close' }).fill('25');
  await general.getByRole('spinbutton', { name: 'Auto-close' }).press('Tab');
  await svc.bridge.waitEvent('settings-changed');
  assert.equal(readJson(join(svc.dirs.config, 'settings.json')).autoCloseInterval, 25);
  assert.deepEqual(problems, []);
});

test('labels, file names and entries with markup, bidi controls or 10 KB show as text', async () => {
  const svc = await s.services();
  const long = `${'x'.repeat(10_000)}-end`;
  await svc.bridge.call('vault_add', { value: 'made-up-value-with-markup', kind: 'SECRET', label: MARKUP });
  await svc.bridge.call('vault_add', { value: 'made-up-value-with-bidi', kind: 'SECRET', label: '\u202Egnp.exe\u202C and more' });
  await svc.bridge.call('vault_add', { value: 'made-up-value-long-label', kind: 'SECRET', label: long });
  const file = join(svc.dirs.root, `${MARKUP}.txt`);
  writeFileSync(file, 'nothing here\n');
  svc.bridge.overrides.set('activity_recent', async (args, real) => {
    const entries = (await real()).ok ?? [];
    return { ok: [{ id: 'x-1', ts: Date.now(), verdict: MARKUP, tier: 'low', score: 1, headline: MARKUP, summary: MARKUP, project: MARKUP, event: 'PreToolUse', tool: 'Bash', rules: [MARKUP], keys: [], aiExplanation: MARKUP }, ...entries] };
  });
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const vault = section(page, 'vault');
  await vault.getByText(MARKUP, { exact: true }).waitFor();
  await vault.getByText('\u202Egnp.exe\u202C and more').waitFor();
  await vault.getByText(long).waitFor();
  const docs = section(page, 'documents');
  await docs.getByRole('textbox', { name: '…or paste a full path' }).fill(file);
  await docs.getByRole('button', { name: 'Sanitize' }).click();
  await docs.locator('.result-card strong', { hasText: MARKUP }).waitFor();
  await section(page, 'activity').locator('.activity-row .title', { hasText: MARKUP }).waitFor();
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const box = await vault.boundingBox();
  assert.ok(box.width <= 760, `the vault card is ${box.width} px wide`);
  assert.deepEqual(problems, []);
});

test('a 1 MB preview diff and 10,000 activity entries', async () => {
  const svc = await s.services();
  const line = `+   "x": "${'y'.repeat(40)}",`;
  const diff = Array.from({ length: 20_000 }, () => line).join('\n');
  assert.ok(diff.length > 1_000_000);
  svc.bridge.overrides.set('protection_preview', async () => ({ ok: { diff, backup: '/tmp/settings.json.bak-1', settingsPath: '/tmp/settings.json', fingerprint: '0000000000000000' } }));
  const now = Date.now();
  const seeded = Array.from({ length: 10_000 }, (_, i) => ({ id: `s-${i}`, ts: now - i * 1000, verdict: i % 2 ? 'allow' : 'deny', tier: 'medium', score: 40, headline: `entry ${i}`, summary: '', project: 'p', event: 'PreToolUse', tool: 'Bash', rules: [], keys: [] }));
  svc.bridge.overrides.set('activity_recent', async () => ({ ok: seeded }));
  const { page, problems } = await s.open({ bridge: svc.bridge });

  const activity = section(page, 'activity');
  assert.equal(await activity.locator('h2 .count').innerText(), '200');
  assert.equal(await activity.locator('.activity-row').count(), 200);
  svc.bridge.emit('activity', { ...seeded[0], id: 'new-1', headline: 'the newest' });
  svc.bridge.emit('activity', { ...seeded[5] });
  await activity.locator('.activity-row').first().getByText('the newest').waitFor();
  assert.equal(await activity.locator('.activity-row').count(), 200);
  svc.bridge.emit('ai-explain', { requestId: null, activityId: 's-1', text: 'It pushes to a remote.', model: 'm' });
  await activity.getByText('It pushes to a remote.').waitFor();
  await activity.getByRole('button', { name: 'Blocked' }).click();
  assert.ok((await activity.locator('.activity-row').count()) <= 200);
  assert.ok(await activity.locator('.activity-row', { hasText: 'Asked' }).count() === 0);

  const protection = section(page, 'protection');
  await protection.getByRole('button', { name: 'Review changes…' }).click();
  await protection.getByRole('region', { name: 'Changes' }).waitFor();
  assert.equal(await protection.locator('.diff > div').count(), 20_000);
  const height = (await protection.getByRole('region', { name: 'Changes' }).boundingBox()).height;
  assert.ok(height <= 262, `the diff is ${height} px high`);
  await protection.getByRole('button', { name: 'Cancel' }).click();
  await protection.getByRole('button', { name: 'Review changes…' }).waitFor();
  assert.deepEqual(problems, []);
});

test('Local AI: a refused endpoint or timeout keeps "Save" off and calls nothing', async () => {
  const svc = await s.services();
  let statusCalls = 0;
  svc.bridge.overrides.set('localai_status', async (args, real) => {
    statusCalls += 1;
    return real();
  });
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const local = section(page, 'localai');
  await local.locator('.status-text', { hasText: /Ollama is not reachable|not reachable/ }).waitFor();
  const calls = statusCalls;
  const endpoint = local.getByRole('textbox', { name: 'Endpoint' });
  const message = 'Local only: http://127.0.0.1:11434, http://localhost:11434 or http://[::1]:11434.';
  await endpoint.fill('http://10.0.0.2:11434');
  await endpoint.press('Tab');
  await local.locator('.status-text', { hasText: message }).waitFor();
  assert.ok(await local.getByRole('button', { name: 'Save' }).isDisabled());
  assert.equal(statusCalls, calls);
  await endpoint.fill(' http://localhost:11434/ ');
  await local.getByRole('spinbutton', { name: 'Timeout' }).fill('0.4');
  await local.getByText('The timeout must be between 0.5 and 120 seconds.').waitFor();
  assert.ok(await local.getByRole('button', { name: 'Save' }).isDisabled());
  await local.getByRole('spinbutton', { name: 'Timeout' }).fill('120');
  await local.getByText('Unsaved changes').waitFor();
  await local.getByRole('button', { name: 'Save' }).click();
  await local.getByText('Saved. The local AI is off.').waitFor();
  const saved = readJson(join(svc.dirs.config, 'policy.json')).localAi;
  assert.deepEqual([saved.endpoint, saved.timeoutMs], ['http://localhost:11434/', 120000]);
  assert.deepEqual(problems, []);
});

test('Chat: switching to OpenAI with a stored key lists its models once', async () => {
  const svc = await s.services();
  await svc.bridge.call('secret_set', { key: 'openai-api-key', value: 'sk-madeup-for-the-page-test' });
  let listed = 0;
  svc.bridge.overrides.set('chat_models', async (args, real) => {
    if (args.provider !== 'openai') return real();
    listed += 1;
    return { ok: { provider: 'openai', models: ['gpt-4.1', 'gpt-5-mini'], selected: 'gpt-5-mini', error: null } };
  });
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const chat = section(page, 'chat');
  await chat.getByText('Press Refresh to list the models this key can use.').waitFor();
  assert.equal(listed, 0);
  await chat.getByRole('button', { name: 'OpenAI', exact: true }).click();
  await chat.getByText('2 chat models available with this key.').waitFor();
  await page.getByText(/to the OpenAI API with your key for the island chat/).waitFor();
  await chat.getByRole('button', { name: 'Claude', exact: true }).click();
  await chat.getByRole('button', { name: 'OpenAI', exact: true }).click();
  await chat.locator('.status-text', { hasText: 'OpenAI answers the island chat with gpt-5-mini.' }).waitFor();
  assert.equal(listed, 1);
  // Three switches each write settings.json in turn: the last one's write is the one to wait for.
  await until(() => readJson(join(svc.dirs.config, 'settings.json')).chatProvider === 'openai', 'settings.json');
  assert.equal(await chat.locator('.chat-provider.active h3').innerText(), 'OPENAI');
  assert.deepEqual(problems, []);
});

test('the services gone mid-run: soft queries give nothing, hard commands show why, no button stays off', async () => {
  const svc = await s.services();
  const { page, problems } = await s.open({ bridge: svc.bridge });
  await svc.bridge.kill();

  const activity = section(page, 'activity');
  await activity.getByRole('button', { name: 'Verify audit log' }).click();
  await activity.getByText("Couldn't verify: Mirq stopped.").waitFor();
  assert.ok(await activity.getByRole('button', { name: 'Verify audit log' }).isEnabled());

  const policy = section(page, 'policy');
  await policy.getByRole('spinbutton', { name: 'Hold duration' }).fill('2500');
  await policy.getByRole('button', { name: 'Save policy' }).click();
  await policy.getByText('Not saved: Mirq stopped.').waitFor();
  assert.ok(await policy.getByRole('button', { name: 'Save policy' }).isEnabled());

  const vault = section(page, 'vault');
  await vault.getByPlaceholder('Value to protect').fill('made-up-value');
  await vault.getByRole('button', { name: 'Add value' }).click();
  await vault.getByText("Couldn't add: Mirq stopped.").waitFor();
  assert.ok(await vault.getByRole('button', { name: 'Add value' }).isEnabled());

  const protection = section(page, 'protection');
  await protection.getByRole('button', { name: 'Review changes…' }).click();
  await protection.getByText("Can't prepare the change: Mirq stopped.").waitFor();
  assert.ok(await protection.getByRole('button', { name: 'Review changes…' }).isEnabled());

  const chat = section(page, 'chat');
  await chat.getByRole('textbox', { name: 'Claude API key' }).fill('sk-ant-made-up');
  await chat.getByRole('button', { name: 'Save key' }).first().click();
  await chat.getByText("Couldn't save: Mirq stopped.").waitFor();

  const browser = section(page, 'browser');
  const button = browser.locator('.bridge-head button');
  await button.click();
  await browser.getByText("Couldn't change the browser bridge: Mirq stopped.").waitFor();
  assert.ok(await button.isEnabled());

  // A page opened now gets null from every query and still builds.
  await page.reload();
  await section(page, 'browser').getByText('Browser bridge: status unknown').waitFor();
  assert.deepEqual(problems.filter((p) => !p.startsWith('console: [mirq]')), []);
});
