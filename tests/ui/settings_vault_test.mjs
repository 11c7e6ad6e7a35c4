// The settings page's Vault, Documents, Activity and Chat sections against the real services
// and a real keyring.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { pauseClock, section, suite, until } from './harness.mjs';

const s = suite({ after, afterEach, before });

const API_KEY = 'sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-Z9yX8wVu';

// Every file under a folder that holds the text.
function filesHolding(root, text) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && readFileSync(p).includes(text)) out.push(p);
    }
  };
  walk(root);
  return out;
}

test('Vault: an added value gets its placeholder, is revealed for 10 s and forgotten', async () => {
  const svc = await s.services();
  const { page, problems } = await s.open({ bridge: svc.bridge, clock: {} });
  const vault = section(page, 'vault');
  await vault.getByText('Nothing in the vault yet. Values appear here the first time Mirq masks them.').waitFor();
  const secret = 'correct-horse-battery-staple-42';
  await vault.getByRole('textbox', { name: 'Label (optional)' }).fill('  made-up password ');
  const value = vault.getByPlaceholder('Value to protect');
  await value.fill(secret);
  await value.press('Enter');
  await vault.getByText('Added as {{SECRET_1}}. It is masked everywhere from now on.').waitFor();
  const row = vault.locator('tr.vault-row', { hasText: '{{SECRET_1}}' });
  await row.getByText('made-up password').waitFor();
  assert.deepEqual((await row.locator('td').allInnerTexts()).slice(2, 5), ['Added', '1', 'just now']);
  assert.equal(await vault.locator('h2 .count').innerText(), '1');
  assert.equal(await value.inputValue(), '');
  await svc.bridge.call('vault_list'); // the vault file is written by then
  assert.ok(!readFileSync(join(svc.dirs.data, 'vault.bin')).includes(secret));

  await pauseClock(page);
  const preview = row.locator('td.preview');
  const masked = await preview.innerText();
  assert.notEqual(masked, secret);
  await row.getByRole('button', { name: 'Reveal' }).click();
  await row.getByRole('button', { name: 'Hide' }).waitFor();
  assert.equal(await preview.innerText(), secret);
  await page.clock.runFor(9900);
  assert.equal(await preview.innerText(), secret);
  await page.clock.runFor(200);
  await row.getByRole('button', { name: 'Reveal' }).waitFor();
  assert.equal(await preview.innerText(), masked);

  await row.getByRole('button', { name: 'Inspect' }).click();
  await row.getByRole('button', { name: 'Close' }).waitFor();
  assert.ok(await vault.locator('tr.insights-row dt').count() > 0);

  await row.getByRole('button', { name: 'Forget' }).click();
  await vault.getByText('Forgot {{SECRET_1}}. It will get a new placeholder if it shows up again.').waitFor();
  assert.equal(await vault.locator('tr.vault-row').count(), 0);
  assert.equal((await svc.bridge.call('vault_list')).ok.length, 0);
  assert.deepEqual(problems, []);
});

test('Vault: a "privacy" event while a value is revealed reloads only once it is hidden', async () => {
  const svc = await s.services();
  await svc.bridge.call('vault_add', { value: 'first-made-up-value-1', kind: 'SECRET', label: 'one' });
  const { page } = await s.open({ bridge: svc.bridge, clock: {} });
  await pauseClock(page);
  const vault = section(page, 'vault');
  await vault.getByRole('button', { name: 'Reveal' }).click();
  await vault.getByRole('button', { name: 'Hide' }).waitFor();
  const masked = await svc.bridge.call('mask_text', { text: `key ${API_KEY}` });
  assert.deepEqual(masked.ok.report.keys, ['API_KEY_1']);
  await svc.bridge.waitEvent('privacy');
  await page.clock.runFor(1000);
  assert.equal(await vault.locator('tr.vault-row').count(), 1);
  await vault.getByRole('button', { name: 'Hide' }).click();
  await vault.locator('tr.vault-row', { hasText: '{{API_KEY_1}}' }).waitFor();
  assert.equal(await vault.locator('h2 .count').innerText(), '2');
});

// Masks a new value and waits until the page's Vault has heard its "privacy" event (a listener
// added after the section's own runs after it).
async function maskHeard(page, bridge, text, key) {
  await page.evaluate(() => window.__MIRQ__.listen('privacy', (p) => {
    window.__privacyKeys = [...(window.__privacyKeys ?? []), ...(p?.keys ?? [])];
  }));
  assert.deepEqual((await bridge.call('mask_text', { text })).ok.report.keys, [key]);
  await until(() => page.evaluate((k) => (window.__privacyKeys ?? []).includes(k), key), `the ${key} event heard`);
}

// A reload held back for open rows runs once none is open, however they closed: a Forget that
// rebuilds the table, or a Close after Inspect was clicked twice while its call was out.
test('Vault: a reload held back for open rows runs once no row is open', async () => {
  const cases = [
    ['Forget of an open row beside another open one', async (vault) => {
      for (const key of ['{{SECRET_1}}', '{{SECRET_2}}']) {
        const row = vault.locator('tr.vault-row', { hasText: key });
        await row.getByRole('button', { name: 'Inspect' }).click();
        await row.getByRole('button', { name: 'Close' }).waitFor();
      }
    }, async (vault) => {
      await vault.locator('tr.vault-row', { hasText: '{{SECRET_2}}' }).getByRole('button', { name: 'Forget' }).click();
      await vault.getByText('Forgot {{SECRET_2}}.', { exact: false }).waitFor();
    }, 1],
    ['Close after a double click on Inspect', async (vault, page) => {
      await page.evaluate(() => {
        const button = document.querySelector('#vault tr.vault-row button');
        button.click();
        button.click();
      });
      await vault.getByRole('button', { name: 'Close' }).waitFor();
      assert.equal(await vault.locator('tr.insights-row:not([hidden])').count(), 1);
    }, async (vault) => {
      await vault.getByRole('button', { name: 'Close' }).click();
    }, 2],
  ];
  for (const [what, openRows, closeRows, left] of cases) {
    const svc = await s.services();
    await svc.bridge.call('vault_add', { value: 'first-made-up-value-1', kind: 'SECRET', label: 'one' });
    await svc.bridge.call('vault_add', { value: 'second-made-up-value-2', kind: 'SECRET', label: 'two' });
    const { page, problems } = await s.open({ bridge: svc.bridge });
    const vault = section(page, 'vault');
    await vault.locator('tr.vault-row', { hasText: '{{SECRET_2}}' }).waitFor();
    await openRows(vault, page);
    await maskHeard(page, svc.bridge, `key ${API_KEY}`, 'API_KEY_1');
    assert.equal(await vault.locator('tr.vault-row').count(), 2, what);
    await closeRows(vault);
    await vault.locator('tr.vault-row', { hasText: '{{API_KEY_1}}' }).waitFor();
    assert.equal(await vault.locator('tr.vault-row').count(), left + 1, what);
    assert.deepEqual(problems, [], what);
  }
});

test('Vault: "Forget all" clicked once does nothing, twice clears', async () => {
  const svc = await s.services();
  await svc.bridge.call('vault_add', { value: 'another-made-up-value', kind: 'PASSWORD', label: '' });
  const { page } = await s.open({ bridge: svc.bridge, clock: {} });
  await pauseClock(page);
  const vault = section(page, 'vault');
  await vault.getByRole('button', { name: 'Forget all' }).click();
  await page.clock.runFor(4100);
  await vault.getByRole('button', { name: 'Forget all' }).click();
  await vault.getByRole('button', { name: 'Click again to forget everything' }).click();
  await vault.getByText('Vault cleared. Placeholders already sent can no longer be restored.').waitFor();
  await vault.getByText('Nothing in the vault yet.', { exact: false }).waitFor();
  assert.deepEqual((await svc.bridge.call('vault_list')).ok, []);
});

test('Vault: a value of blanks only is not sent', async () => {
  const svc = await s.services();
  const { page } = await s.open({ bridge: svc.bridge });
  const vault = section(page, 'vault');
  await vault.getByPlaceholder('Value to protect').fill('   ');
  await vault.getByRole('button', { name: 'Add value' }).click();
  await vault.getByText('Type or paste the value first.').waitFor();
  assert.deepEqual((await svc.bridge.call('vault_list')).ok, []);
});

test('Documents: masking text lists the placeholder, the vault reloads, unmasking restores', async () => {
  const svc = await s.services();
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const docs = section(page, 'documents');
  const text = `deploy with ${API_KEY} today`;
  await docs.getByRole('textbox', { name: 'Text to mask or unmask' }).fill(text);
  await docs.getByRole('button', { name: 'Mask', exact: true }).click();
  await docs.getByText('1 value masked: {{API_KEY_1}} (1 new)').waitFor();
  const result = docs.getByRole('textbox', { name: 'Result' });
  assert.equal(await result.inputValue(), 'deploy with {{API_KEY_1}} today');
  await section(page, 'vault').locator('tr.vault-row', { hasText: '{{API_KEY_1}}' }).waitFor();

  await docs.getByRole('textbox', { name: 'Text to mask or unmask' }).fill(await result.inputValue());
  await docs.getByRole('button', { name: 'Unmask', exact: true }).click();
  await docs.getByText('Restored {{API_KEY_1}}').waitFor();
  assert.equal(await result.inputValue(), text);
  assert.deepEqual(problems, []);
});

test('Documents: a .env file by path and by a drop on the window becomes a masked copy in the inbox', async () => {
  const svc = await s.services();
  const file = join(svc.dirs.root, 'service.env');
  writeFileSync(file, `ANTHROPIC_API_KEY=${API_KEY}\nDEBUG=1\n`);
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const docs = section(page, 'documents');
  const path = docs.getByRole('textbox', { name: '…or paste a full path' });
  await path.fill(`  "${file}" `);
  await path.press('Enter');
  const card = docs.locator('.result-card');
  await card.getByText('service.env', { exact: true }).waitFor();
  await card.getByText('1 value masked').waitFor();
  const output = await card.locator('.path-line').innerText();
  assert.equal(join(output, '..'), join(svc.dirs.data, 'inbox'));
  assert.ok(output.endsWith('.mirq.md'), output);
  const copy = readFileSync(output, 'utf8');
  assert.ok(copy.includes('{{API_KEY_1}}') && !copy.includes(API_KEY));
  assert.ok(await docs.getByRole('button', { name: 'Sanitize' }).isEnabled());

  // A drop on this window arrives as "file-drag"; one on another window is not this page's.
  await svc.bridge.call('mask_text', { text: 'warm' });
  const other = join(svc.dirs.root, 'notes.md');
  writeFileSync(other, 'mail jane.doe@acme-mail.net\n');
  svc.bridge.emit('file-drag', { label: 'island', type: 'drop', paths: [file] });
  svc.bridge.emit('file-drag', { label: 'settings', type: 'drop', paths: [other] });
  await card.getByText('notes.md', { exact: true }).waitFor();
  await card.locator('.finding-chips').getByText('{{EMAIL_1}}').waitFor();

  await path.fill(join(svc.dirs.root, 'missing.txt'));
  await docs.getByRole('button', { name: 'Sanitize' }).click();
  await docs.getByText(/^Couldn't sanitize: ./).waitFor();
  assert.equal(await card.count(), 0);
  assert.deepEqual(problems, []);
});

test('Activity: the audit log verifies, and one edited byte fails it', async () => {
  const svc = await s.services();
  await svc.bridge.call('mask_text', { text: `key ${API_KEY}` });
  await svc.bridge.call('policy_set', { policy: { mode: 'monitor' } });
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const activity = section(page, 'activity');
  await activity.locator('.activity-row', { hasText: 'Masked' }).first().waitFor();
  await activity.getByRole('button', { name: 'Privacy' }).click();
  assert.ok(await activity.locator('.activity-row').count() >= 1);
  await activity.getByRole('button', { name: 'Blocked' }).click();
  await activity.getByText('Nothing matches this filter.').waitFor();

  const verify = activity.getByRole('button', { name: 'Verify audit log' });
  await verify.click();
  await activity.getByText(/^PASS · \d+ receipts, chain intact$/).waitFor();

  const log = join(svc.dirs.data, 'audit', 'audit.jsonl');
  const bytes = readFileSync(log);
  const at = bytes.indexOf('"summary":"') + '"summary":"'.length;
  bytes[at] = bytes[at] === 0x58 ? 0x59 : 0x58;
  writeFileSync(log, bytes);
  await verify.click();
  await activity.locator('.verdict.fail').waitFor();
  assert.match(await activity.locator('.verdict').innerText(), /^FAIL · ./);
  assert.ok(await verify.isEnabled());
  assert.deepEqual(problems, []);
});

test('Without a window: copying a value and the clipboard rows show the command\'s error', async () => {
  const svc = await s.services();
  await svc.bridge.call('vault_add', { value: 'yet-another-made-up-value', kind: 'TOKEN', label: '' });
  const { page } = await s.open({ bridge: svc.bridge });
  await section(page, 'vault').getByRole('button', { name: 'Copy value' }).click();
  await section(page, 'vault').getByText("Couldn't copy: The command vault_copy needs the Mirq desktop window.").waitFor();
  const docs = section(page, 'documents');
  await docs.getByRole('button', { name: 'Mask clipboard', exact: true }).click();
  await docs.getByText('The command clipboard_mask needs the Mirq desktop window.', { exact: true }).waitFor();
  assert.ok(await docs.getByRole('button', { name: 'Mask clipboard', exact: true }).isEnabled());
});

test('Chat: an API key is stored in the keyring, never on disk, and removed', async () => {
  const svc = await s.services();
  const { page, problems } = await s.open({ bridge: svc.bridge });
  const chat = section(page, 'chat');
  const key = 'sk-ant-api03-madeUpKeyForThePageTest-0123456789abcdef';
  const field = chat.getByRole('textbox', { name: 'Claude API key' });
  assert.equal(await field.getAttribute('placeholder'), 'sk-ant-...');
  await field.fill(`  ${key}  `);
  await chat.getByRole('button', { name: 'Save key' }).first().click();
  await chat.getByText('Saved.', { exact: true }).waitFor();
  assert.equal(await field.getAttribute('placeholder'), '••••••••••••  (stored)');
  assert.equal(await field.inputValue(), '');
  await chat.getByText('Stored in the system keyring, never on disk. Mirq never shows it again.').waitFor();
  assert.equal((await svc.bridge.call('secret_present', { key: 'anthropic-api-key' })).ok, true);
  assert.match(await chat.locator('.status-text').innerText(), /^Claude answers the island chat with claude-opus-5\.$/);
  assert.deepEqual(filesHolding(svc.dirs.root, key), []);
  assert.deepEqual(filesHolding(process.env.HOME, key), []);

  await chat.getByRole('button', { name: 'Remove' }).first().click();
  await chat.getByText('Key removed.').waitFor();
  assert.equal(await field.getAttribute('placeholder'), 'sk-ant-...');
  assert.equal((await svc.bridge.call('secret_present', { key: 'anthropic-api-key' })).ok, false);
  assert.deepEqual(problems, []);
});

test('Chat: with the keyring locked the key row shows the command\'s error', async () => {
  const svc = await s.services();
  const { page } = await s.open({ bridge: svc.bridge });
  const chat = section(page, 'chat');
  const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', ...args], { encoding: 'utf8' });
  gdbus('--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.Lock',
    "[objectpath '/org/freedesktop/secrets/aliases/default']");
  try {
    await chat.getByRole('textbox', { name: 'OpenAI API key' }).fill('sk-madeup-000');
    await chat.getByRole('button', { name: 'Save key' }).nth(1).click();
    await chat.getByText("Couldn't save: the system keyring is locked").waitFor();
    assert.ok(await chat.getByRole('button', { name: 'Save key' }).nth(1).isEnabled());
  } finally {
    spawnSync('gnome-keyring-daemon', ['--replace', '--unlock', '--components=secrets'],
      { input: process.env.MIRQ_TEST_KEYRING_PASSWORD ?? '' });
  }
});
