// Both pages load under the release policy without a console error or a refused load, and the
// settings window, filled with a little of everything, is pictured section by section in
// build/test-artifacts/ui.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { screenshotSections, section, suite } from './harness.mjs';

const s = suite({ after, afterEach, before });
const ARTIFACTS = process.env.MIRQ_UI_ARTIFACTS || join(process.cwd(), 'test-artifacts', 'ui');

test('the island page loads its script, its styles and the shared chunk', async () => {
  const svc = await s.services();
  const { page, problems } = await s.open({ bridge: svc.bridge, path: '/index.html', ready: '#island' });
  assert.equal(await page.title(), 'Mirq');
  assert.deepEqual(problems, []);
});

test('every section, pictured', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  await b.call('vault_add', { value: 'correct-horse-battery-staple-42', kind: 'PASSWORD', label: 'staging database' });
  await b.call('mask_text', { text: 'mail jane.doe@acme-mail.net, key sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-Z9yX8wVu' });
  await b.call('policy_set', { policy: { privacy: { detector: { customTerms: ['Project Falcon'] } } } });
  const { page, problems } = await s.open({ bridge: b });
  const file = join(svc.dirs.root, 'notes.md');
  writeFileSync(file, 'Ask jane.doe@acme-mail.net about the Project Falcon budget.\n');
  const docs = section(page, 'documents');
  await docs.getByRole('textbox', { name: '…or paste a full path' }).fill(file);
  await docs.getByRole('button', { name: 'Sanitize' }).click();
  await docs.locator('.result-card').waitFor();
  await section(page, 'activity').getByRole('button', { name: 'Verify audit log' }).click();
  await section(page, 'activity').getByText(/^PASS/).waitFor();
  await screenshotSections(page, ARTIFACTS, 'settings');

  const protection = section(page, 'protection');
  await protection.getByRole('button', { name: 'Gateway', exact: true }).click();
  await protection.getByRole('button', { name: 'Review changes…' }).click();
  await protection.getByRole('region', { name: 'Changes' }).waitFor();
  await protection.screenshot({ path: join(ARTIFACTS, 'settings-protection-preview.png') });
  assert.deepEqual(problems, []);
});

test('a fragment in the address scrolls its section up at once, and the menu follows the scroll', async () => {
  const { page, problems } = await s.open({ path: '/settings.html#activity' });
  const top = await section(page, 'activity').evaluate((e) => e.getBoundingClientRect().top);
  assert.ok(top >= 0 && top < 120, `Activity starts ${top} px from the top`);
  await page.locator('nav a.on', { hasText: 'Activity' }).waitFor();
  await page.getByRole('navigation', { name: 'Sections' }).getByRole('link', { name: 'Chat' }).click();
  await page.locator('nav a.on', { hasText: 'Chat' }).waitFor();
  assert.equal(await page.locator('nav a.on').count(), 1);
  assert.deepEqual(problems, []);
});
