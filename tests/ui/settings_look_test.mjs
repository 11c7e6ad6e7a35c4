// Both pages load under the release policy without a console error or a refused load, and the
// settings window, filled with a little of everything, is pictured section by section in
// build/test-artifacts/ui.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { SECTION_IDS, screenshotSections, section, suite, until } from './harness.mjs';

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

// Resolves once the page has not scrolled for three frames in a row (a smooth scroll is over).
const scrollSettled = (page) => page.evaluate(() => new Promise((resolve) => {
  let last = NaN;
  let same = 0;
  const frame = () => {
    if (window.scrollY === last) same += 1;
    else same = 0;
    last = window.scrollY;
    if (same >= 3) resolve();
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}));

const fits = (locator) => locator.evaluate((e) => e.scrollWidth <= e.clientWidth);

test('at the window\'s own width: one row of tabs, an opaque header, headings below it, rows and diffs that fit', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  await b.call('vault_add', { value: 'correct-horse-battery-staple-42', kind: 'PASSWORD', label: 'staging database' });
  await b.call('mask_text', { text: 'mail jane.doe@acme-mail.net, key sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-Z9yX8wVu' });
  const { page, problems } = await s.open({ bridge: b, viewport: { width: 560, height: 680 } });
  const nav = page.getByRole('navigation', { name: 'Sections' });
  const tops = await nav.locator('a').evaluateAll((links) => links.map((a) => a.getBoundingClientRect().top));
  assert.equal(new Set(tops).size, 1, `the tabs stand in ${new Set(tops).size} rows`);
  assert.ok(await fits(nav), 'a tab is cut off');
  const header = page.locator('.page-header');
  assert.deepEqual(await header.evaluate((h) => [getComputedStyle(h).backgroundColor, getComputedStyle(h).backgroundImage]), ['rgb(11, 12, 14)', 'none']);

  for (const id of [...SECTION_IDS.slice(1), SECTION_IDS[0]]) {
    await nav.locator(`a[href="#${id}"]`).click();
    await scrollSettled(page);
    const [below, headingTop] = await page.evaluate((sid) => [
      document.querySelector('.page-header').getBoundingClientRect().bottom,
      document.getElementById(sid).querySelector('h2').getBoundingClientRect().top,
    ], id);
    assert.ok(headingTop >= below && headingTop < 680, `${id}: its heading at ${headingTop}, the header ends at ${below}`);
  }

  const vault = section(page, 'vault');
  assert.ok(await fits(vault.locator('.table-wrap')), 'the vault table is cut off');
  for (const row of await vault.locator('tr.vault-row').all()) {
    const buttonTops = await row.getByRole('button').evaluateAll((bs) => bs.map((x) => x.getBoundingClientRect().top));
    assert.equal(new Set(buttonTops).size, 1, `${await row.locator('.ph').innerText()}: its buttons wrap`);
    assert.ok(await fits(row.locator('.ph')), 'a placeholder is cut');
  }

  const protection = section(page, 'protection');
  await protection.getByRole('button', { name: 'Hooks', exact: true }).click();
  await protection.getByRole('button', { name: 'Review changes…' }).click();
  const diff = protection.getByRole('region', { name: 'Changes' });
  await diff.waitFor();
  assert.match(await diff.innerText(), /mirq-hook/);
  assert.ok(await fits(diff), 'the diff runs out of its box');
  await screenshotSections(page, ARTIFACTS, 'settings-560');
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

test('a click on the last tabs lights only the section it went to, until the user scrolls', async () => {
  const { page, problems } = await s.open({});
  const nav = page.getByRole('navigation', { name: 'Sections' });
  const lit = () => page.locator('nav a.on').allInnerTexts();
  // General is too short to reach the top: at the page's end Chat's top stands above it too.
  for (const name of ['General', 'Chat', 'General']) {
    await nav.getByRole('link', { name, exact: true }).click();
    await until(async () => JSON.stringify(await lit()) === JSON.stringify([name]), `only ${name} lit`, 10000);
    // Past the smooth scroll's end, it stays so.
    await page.waitForTimeout(800);
    assert.deepEqual(await lit(), [name]);
  }
  // The user's own scroll lights by position again.
  await page.mouse.wheel(0, -5000);
  await until(async () => JSON.stringify(await lit()) !== JSON.stringify(['General']), 'the highlight following the wheel');
  assert.equal((await lit()).length, 1);
  assert.deepEqual(problems, []);
});
