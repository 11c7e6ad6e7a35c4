// The settings page's Protection, Policy and General sections against the real services.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { ARTIFACTS, pauseClock, readJson, section, settledValue, suite } from './harness.mjs';

const s = suite({ after, afterEach, before });

test('General: an auto-close of 30 reaches settings.json and is shown after a reload', async () => {
  const svc = await s.services();
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const field = section(page, 'general').getByRole('spinbutton', { name: 'Auto-close' });
  await field.fill('30');
  await field.press('Tab');
  await svc.bridge.waitEvent('settings-changed');
  assert.equal(readJson(join(svc.dirs.config, 'settings.json')).autoCloseInterval, 30);
  await page.reload();
  assert.equal(await section(page, 'general').getByRole('spinbutton', { name: 'Auto-close' }).inputValue(), '30');

  // Out of range and not a number: limited, or the default. Each is saved before the next is
  // typed; the field shows what the page hears back, which on a loaded machine can be the save
  // before for a moment.
  for (const [typed, shown] of [['200', '120'], ['2', '5'], ['', '15']]) {
    await field.fill(typed);
    await field.press('Tab');
    await svc.bridge.waitEvent('settings-changed');
    assert.equal(await settledValue(field, shown), shown, typed);
  }
  assert.deepEqual(problems, []);
});

test('Policy: a hold of 299 is refused, 300 reaches policy.json', async () => {
  const svc = await s.services();
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const policy = section(page, 'policy');
  const hold = policy.getByRole('spinbutton', { name: 'Hold duration' });
  const save = policy.getByRole('button', { name: 'Save policy' });
  assert.ok(await save.isDisabled());
  await hold.fill('299');
  await policy.getByText('Hold duration must be between 300 and 10,000 ms.').waitFor();
  assert.ok(await save.isDisabled());
  await hold.fill('300');
  await policy.getByText('Unsaved changes').waitFor();
  assert.ok(await policy.getByText('Hold duration must be between').isHidden());
  await save.click();
  await policy.getByText('Saved. Applies from the next tool call.').waitFor();
  assert.equal(readJson(join(svc.dirs.config, 'policy.json')).approvals.holdMs, 300);
  assert.ok(await save.isDisabled());

  // Tiers that contradict each other keep the policy from being saved.
  await policy.getByRole('combobox', { name: 'Block from' }).selectOption('medium');
  await policy.getByText('“Block from” can\'t be a lower tier than “Hold to approve from”.').waitFor();
  assert.ok(await save.isDisabled());
  await policy.getByRole('button', { name: 'Discard changes' }).click();
  assert.equal(await policy.getByRole('combobox', { name: 'Block from' }).inputValue(), 'critical');
  assert.deepEqual(problems, []);
});

test('Policy: chip editors add, refuse and name what they refuse', async () => {
  const svc = await s.services();
  const { page } = await s.open({ bridge: svc.bridge });
  const policy = section(page, 'policy');
  const blocked = policy.getByRole('textbox', { name: 'Blocked domains' });
  await blocked.fill('evil.example, *.bad.example');
  await blocked.press('Enter');
  await policy.getByRole('listitem').filter({ hasText: '*.bad.example' }).waitFor();
  await blocked.fill('pastebin.com');
  await blocked.press('Enter');
  await policy.getByText('"pastebin.com" is already in the list.').waitFor();
  await blocked.fill('https://x.example');
  await blocked.press(',');
  await policy.getByText('Just the host — drop the http:// part.').waitFor();
  assert.match(await blocked.getAttribute('class'), /invalid/);
  await blocked.fill('');
  assert.ok(await policy.getByText('Just the host').isHidden());

  const allowed = policy.getByRole('textbox', { name: 'Allowed domains' });
  await allowed.fill('evil.example');
  await allowed.press('Enter');
  await policy.getByText('evil.example is both blocked and allowed.').waitFor();
  await policy.getByRole('button', { name: 'Remove evil.example' }).first().click();
  await policy.getByRole('button', { name: 'Save policy' }).click();
  await policy.getByText('Saved. Applies from the next tool call.').waitFor();
  const saved = readJson(join(svc.dirs.config, 'policy.json')).network;
  assert.ok(saved.blocked.includes('*.bad.example'));
  assert.ok(!saved.blocked.includes('evil.example'));
  assert.ok(saved.allowed.includes('evil.example'));
});

test('Policy: "Reset to defaults" once resets nothing, twice resets', async () => {
  const svc = await s.services();
  await svc.bridge.call('policy_set', { policy: { approvals: { holdMs: 4200 } } });
  const { page, problems } = await s.open({ bridge: svc.bridge, clock: {} });
  await pauseClock(page);
  const policy = section(page, 'policy');
  const reset = policy.getByRole('button', { name: 'Reset to defaults' });
  await reset.click();
  const armed = policy.getByRole('button', { name: 'Click again to reset' });
  await armed.waitFor();
  await page.clock.runFor(3900);
  assert.ok(await armed.isVisible());
  await page.clock.runFor(200);
  await reset.waitFor();
  assert.equal(readJson(join(svc.dirs.config, 'policy.json')).approvals.holdMs, 4200);

  await reset.click();
  await page.clock.runFor(1000);
  await armed.click();
  await policy.getByText('Policy reset to the defaults and saved.').waitFor();
  assert.equal(readJson(join(svc.dirs.config, 'policy.json')).approvals.holdMs, 1500);
  assert.equal(await policy.getByRole('spinbutton', { name: 'Hold duration' }).inputValue(), '1500');
  assert.ok(await reset.isEnabled());
  assert.deepEqual(problems, []);
});

test('Policy: saving keeps what the Local AI section saved meanwhile', async () => {
  const svc = await s.services();
  const { page } = await s.open({ bridge: svc.bridge });
  const policy = section(page, 'policy');
  await policy.getByRole('spinbutton', { name: 'Hold duration' }).fill('2000');
  const local = section(page, 'localai');
  await local.getByRole('spinbutton', { name: 'Timeout' }).fill('7.5');
  await local.getByRole('button', { name: 'Save' }).click();
  await local.getByText('Saved. The local AI is off.').waitFor();
  await policy.getByRole('button', { name: 'Save policy' }).click();
  await policy.getByText('Saved. Applies from the next tool call.').waitFor();
  const saved = readJson(join(svc.dirs.config, 'policy.json'));
  assert.equal(saved.approvals.holdMs, 2000);
  assert.equal(saved.localAi.timeoutMs, 7500);
});

test('Protection: review and apply edit Claude Code\'s settings with a backup, tokens hidden', async () => {
  const svc = await s.services();
  writeFileSync(svc.dirs.claude, '{\n  "model": "opus"\n}\n');
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const protection = section(page, 'protection');
  await protection.getByText('mirq-hook in place').waitFor();
  await protection.getByRole('button', { name: 'Hooks', exact: true }).click();
  await protection.getByRole('button', { name: 'Gateway', exact: true }).click();
  await protection.getByRole('button', { name: 'Review changes…' }).click();
  await protection.getByText('Exactly what will change in your settings.json. Your own hooks and settings are left alone.').waitFor();
  const diff = await protection.getByRole('region', { name: 'Changes' }).innerText();
  const token = readJson(join(svc.dirs.data, 'gateway.json')).token;
  assert.ok(diff.includes('/t/••••••'), diff.slice(0, 400));
  assert.ok(!diff.includes(token));
  assert.ok(!(await page.content()).includes(token));

  const named = (await protection.getByText(/^Backup → /).innerText()).slice('Backup → '.length);
  // The review's backup is the apply's, however long the review stays open.
  await new Promise((r) => setTimeout(r, 1100));
  await protection.getByRole('button', { name: 'Apply' }).click();
  const applied = protection.getByText(/^Applied\. Backup saved as /);
  await applied.waitFor();
  const text = await applied.innerText();
  assert.ok(text.endsWith('. Restart Claude Code to pick up the gateway change.'), text);
  const backup = text.slice('Applied. Backup saved as '.length, text.indexOf('. Restart'));
  assert.equal(backup, named);
  assert.equal(dirname(backup), dirname(svc.dirs.claude));
  assert.equal(readFileSync(backup, 'utf8'), '{\n  "model": "opus"\n}\n');
  const edited = readJson(svc.dirs.claude);
  assert.equal(edited.model, 'opus');
  assert.ok(edited.hooks.PreToolUse);
  assert.ok(edited.env.ANTHROPIC_BASE_URL.includes(`/t/${token}`));
  await protection.getByText('Installed in Claude Code').waitFor();
  assert.deepEqual(problems, []);
});

test('Protection: a second preview finds nothing to change', async () => {
  const svc = await s.services();
  const { page } = await s.open({ bridge: svc.bridge });
  const protection = section(page, 'protection');
  await protection.getByRole('button', { name: 'Hooks', exact: true }).click();
  await protection.getByRole('button', { name: 'Review changes…' }).click();
  await protection.getByRole('button', { name: 'Apply' }).waitFor();
  // There is no settings file: the review names no backup.
  assert.equal(await protection.getByText(/^Backup → /).count(), 0);
  await protection.getByRole('button', { name: 'Apply' }).click();
  // There was no settings file: nothing was backed up, and the page says no backup.
  await protection.getByText('Applied.', { exact: true }).waitFor();
  const backups = () => readdirSync(dirname(svc.dirs.claude)).filter((f) => f.startsWith('settings.json.bak-'));
  const before = backups();
  await protection.getByRole('button', { name: 'Review changes…' }).click();
  await protection.getByText('Nothing to change — settings.json already matches.').waitFor({ timeout: 5000 });
  await protection.getByText('(no changes)').waitFor();
  assert.ok(existsSync(svc.dirs.claude));
  assert.deepEqual(backups(), before);
});

test('Protection: settings that name another hook program and gateway say so and are applied again', async () => {
  const svc = await s.services();
  const { port, token } = readJson(join(svc.dirs.data, 'gateway.json'));
  const other = 'b'.repeat(64);
  writeFileSync(svc.dirs.claude, JSON.stringify({
    hooks: { PreToolUse: [{ hooks: [{ type: 'command', command: '"/elsewhere/bin/mirq-hook" PreToolUse' }] }] },
    env: { ANTHROPIC_BASE_URL: `http://127.0.0.1:${port + 1}/t/${other}` },
  }));
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const protection = section(page, 'protection');
  const ours = join(svc.dirs.data, 'bin', 'mirq-hook');
  await protection.getByText(`Claude Code runs /elsewhere/bin/mirq-hook, not ${ours}`).waitFor();
  await protection.getByText(new RegExp(`^Claude Code sends to port ${port + 1}, but the gateway (listens on|is set to) port ${port}$`)).waitFor();
  assert.equal(await protection.getByText('Installed in Claude Code').count(), 0);
  assert.equal(await page.locator('section#protection h2 .dot').first().getAttribute('data-state'), 'err');
  await protection.screenshot({ path: join(ARTIFACTS(), 'settings-protection-differs.png'), animations: 'disabled' });

  await protection.getByRole('button', { name: 'Apply protection again' }).click();
  await protection.getByRole('button', { name: 'Apply', exact: true }).click();
  await protection.getByText(/^Applied\. Backup saved as /).waitFor();
  await protection.getByText('Installed in Claude Code').waitFor();
  await protection.getByRole('button', { name: 'Apply protection again' }).waitFor({ state: 'hidden' });
  const edited = readJson(svc.dirs.claude);
  assert.equal(edited.env.ANTHROPIC_BASE_URL, `http://127.0.0.1:${port}/t/${token}`);
  const commands = Object.values(edited.hooks).flat().flatMap((g) => g.hooks.map((h) => h.command));
  assert.equal(commands.length, 12);
  assert.ok(commands.every((c) => c.startsWith(`"${ours}" `)), commands[0]);
  assert.deepEqual(problems, []);
});
