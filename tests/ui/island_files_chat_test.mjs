// Files dropped on the island and the chat, with mirq-testhost's real intake, vault and chat
// behind the page, a real keyring for the API keys and a local stand-in for the model services.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import {
  appLog, deliver, islandAfterGreeting, islandSize, pauseSoon, readJson, shownView, stepUntil, suite, until,
} from './harness.mjs';

const s = suite({ after, afterEach, before });
const MARKUP = '<img src=x onerror="window.__owned=1">';

// The Anthropic and OpenAI services (outside this machine): a reply that repeats the question's
// placeholders and carries markup, and a model list without the models the island knows.
async function modelServices() {
  const requests = [];
  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      requests.push({ method: req.method, path: req.url, body: raw });
      const json = (status, v) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(v));
      if (req.url === '/v1/models') return json(200, { object: 'list', data: ['o3'].map((id) => ({ id, object: 'model' })) });
      if (req.url === '/v1/messages') {
        const body = JSON.parse(raw);
        const last = body.messages.at(-1);
        const text = typeof last.content === 'string' ? last.content : last.content.map((b) => b.text ?? '').join('\n');
        const seen = text.match(/\{\{[A-Z0-9_]+\}\}/g) ?? [];
        return json(200, {
          id: 'msg_1', type: 'message', role: 'assistant', model: body.model, stop_reason: 'end_turn', usage: { input_tokens: 1, output_tokens: 1 },
          content: [{ type: 'text', text: `You wrote ${seen.join(' ')} ${MARKUP}` }],
        });
      }
      return json(404, { type: 'error', error: { type: 'not_found_error', message: 'Not found' } });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, requests, close: () => new Promise((r) => server.close(r)) };
}

const drag = (page, b, type, paths) => deliver(page, b, 'file-drag', { label: 'island', type, paths });

test('a file dropped on the island: the upload card, the inbox copy, then the prompt with its chip and the file as context', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const file = join(svc.dirs.root, 'notes.md');
  writeFileSync(file, 'Call jane.doe@acme-mail.net about the budget.\n');
  await drag(page, b, 'enter', [file]);
  await until(async () => (await shownView(page)) === 'upload', 'the upload card');
  await page.locator('section.view-upload .upload-card.over').waitFor();
  await drag(page, b, 'leave');
  await page.locator('section.view-upload .upload-card:not(.over)').waitFor();
  await drag(page, b, 'enter', [file]);
  await drag(page, b, 'drop', [file]);
  await until(async () => (await shownView(page)) === 'uploading', 'uploading');
  await page.locator('#upload-layer.on').waitFor();
  const ingest = await b.waitCall('ingest_file');
  assert.deepEqual(ingest.args, { path: file });
  await until(() => readdirSync(join(svc.dirs.data, 'inbox')).length === 1, 'the inbox copy');
  const [copy] = readdirSync(join(svc.dirs.data, 'inbox'));
  assert.ok(b.callsOf('chat_reset').length >= 1);
  await until(async () => (await shownView(page)) === 'prompt', 'the prompt', 15_000);
  const chip = page.locator('section.view-prompt .file-chip');
  assert.equal(await chip.textContent(), copy);
  await b.waitCall((c) => c.cmd === 'focus_window' && c.args.focused === true);
  assert.deepEqual(appLog(svc).filter((l) => l.startsWith('ui  drag')), ['ui  drag enter 1 file(s)', 'ui  drag leave 0 file(s)', 'ui  drag enter 1 file(s)', 'ui  drag drop 1 file(s)']);

  // The first message of the conversation carries the file, the next one does not.
  const input = page.getByRole('textbox', { name: 'Message' });
  await until(async () => page.evaluate(() => document.activeElement?.classList.contains('chat-input')), 'the input focused');
  await input.fill('what is in it?');
  await input.press('Enter');
  const first = await b.waitCall('chat_send');
  assert.deepEqual(first.args.context, { kind: 'file', name: copy, path: join(svc.dirs.data, 'inbox', copy) });
  await page.locator('section.view-note').waitFor({ state: 'attached' });
  await until(async () => (await shownView(page)) === 'note', 'the note');
  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  await input.fill('and now?');
  await input.press('Enter');
  await until(() => b.callsOf('chat_send').length === 2, 'the second send');
  assert.equal(b.callsOf('chat_send')[1].args.context, null);
  assert.deepEqual(problems, []);
});

test('a folder: "Folders can\'t be dropped yet." and the default view 2.4 s later; while paused a drop is only logged', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const folder = join(svc.dirs.root, 'a folder');
  mkdirSync(folder);
  await pauseSoon(page);
  await drag(page, b, 'drop', [folder]);
  await stepUntil(page, async () => (await shownView(page)) === 'note', 'the note');
  assert.equal(await page.locator('section.view-note .note-text').textContent(), "Folders can't be dropped yet.");
  await page.clock.runFor(2300);
  assert.equal(await shownView(page), 'note');
  await page.clock.runFor(200);
  assert.equal(await shownView(page), 'overview');
  await page.clock.resume();

  b.emit('tray', 'pause');
  await islandSize(page, 184, 0);
  const before = b.callsOf('ingest_file').length;
  await drag(page, b, 'enter', [join(svc.dirs.root, 'x.md')]);
  await drag(page, b, 'drop', [join(svc.dirs.root, 'x.md')]);
  await drag(page, b, 'drop', []);
  await page.waitForTimeout(300);
  await islandSize(page, 184, 0);
  assert.equal(b.callsOf('ingest_file').length, before);
  await until(() => appLog(svc).filter((l) => l === 'ui  drag drop 1 file(s)').length === 2, 'the drop line');
  await drag(page, b, 'drop', [42, null]);
  await deliver(page, b, 'file-drag', { label: 'settings', type: 'drop', paths: ['/etc/passwd'] });
  assert.equal(b.callsOf('ingest_file').length, before);
  assert.deepEqual(problems, []);
});

test('chat: no key shows chat_send\'s error; an answer shows what was sent; a model switch keeps the log, a provider switch resets it', async () => {
  const models = await modelServices();
  try {
    const svc = await s.services({ env: { MIRQ_TEST_ANTHROPIC_URL: models.url, MIRQ_TEST_OPENAI_URL: `${models.url}/v1` } });
    const b = svc.bridge;
    const { page, problems } = await islandAfterGreeting(s, svc);
    b.emit('tray', 'open');
    await islandSize(page, 640, 160);
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    const view = page.locator('section.view-prompt');
    const input = view.getByRole('textbox', { name: 'Message' });
    // The view fills its input once the chat's status has answered; a loaded machine may take a
    // moment after the click.
    await until(async () => (await input.getAttribute('placeholder')) !== null, 'the prompt input');
    assert.equal(await input.getAttribute('placeholder'), 'Ask Claude anything…');
    assert.equal(await view.locator('.chat-head').textContent(), 'Claude·claude-opus-5·masked');

    const expected = await b.call('chat_send', { query: 'x', context: null });
    await b.call('chat_reset');
    await input.fill('mail jane.doe@acme-mail.net please');
    await input.press('Escape');
    assert.equal(await shownView(page), 'prompt', 'Escape in the input stays in the input');
    await input.press('Enter');
    await until(async () => (await shownView(page)) === 'note', 'the error note');
    assert.equal(await page.locator('section.view-note .note-text').textContent(), expected.err.replace(/^Error:\s*/, ''));

    await b.call('secret_set', { key: 'anthropic-api-key', value: 'sk-ant-api03-mirq-ui-test-key' });
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    assert.equal(await view.locator('.msg.user').count(), 1, 'the failed message stays, without a sent box');
    assert.equal(await view.locator('.sent').count(), 0);
    await input.fill('and jane.doe@acme-mail.net?');
    await input.press('Enter');
    await view.locator('.msg.assistant .reply').waitFor();
    assert.equal(await view.locator('.reply').textContent(), `You wrote jane.doe@acme-mail.net ${MARKUP}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    const sent = view.locator('.sent');
    assert.equal(await sent.locator('.sent-head').textContent(), 'What Claude received1 masked');
    assert.equal(await sent.locator('.sent-text').textContent(), 'and {{EMAIL_1}}?');
    assert.equal(await sent.locator('.sent-text .ph').textContent(), '{{EMAIL_1}}');
    assert.ok(!models.requests.some((r) => r.body.includes('jane.doe@acme-mail.net')), 'the address never left');
    assert.equal(await input.getAttribute('placeholder'), 'Continue with Claude…');
    await islandSize(page, 640, 300);

    // Within Anthropic: the log stays and nothing is reset.
    const resets = b.callsOf('chat_reset').length;
    await view.locator('.chat-head').click();
    const row = (p) => view.locator(`.sw-row[data-provider="${p}"]`);
    await until(async () => (await row('anthropic').locator('.model-btn').count()) === 3, 'the Anthropic models');
    assert.deepEqual(await row('anthropic').locator('.model-btn').allTextContents(), ['Opus 5', 'Sonnet 5', 'Haiku 4.5']);
    await until(async () => (await row('openai').locator('.sw-note').count()) === 1, 'the OpenAI error');
    await row('openai').getByRole('button', { name: 'Settings' }).waitFor();
    await row('anthropic').getByRole('button', { name: 'Sonnet 5' }).click();
    await until(() => readJson(join(svc.dirs.config, 'settings.json')).model === 'claude-sonnet-5', 'the model saved');
    assert.equal(await view.locator('.msg').count(), 3);
    assert.equal(b.callsOf('chat_reset').length, resets);
    assert.equal(await view.locator('.chat-head .model').textContent(), 'claude-sonnet-5');

    // To OpenAI: the log empties and the chat resets.
    await b.call('secret_set', { key: 'openai-api-key', value: 'sk-mirq-ui-test-openai-key' });
    // The services keep model ids plain; one that looks like markup is added on the way.
    b.overrides.set('chat_models', async (args, real) => {
      const r = await real();
      if (args.provider === 'openai' && r.ok) r.ok.models.push(MARKUP);
      return r;
    });
    await view.locator('.chat-head').click();
    await until(async () => (await row('openai').locator('.model-btn').count()) === 2, 'the OpenAI models');
    assert.deepEqual(await row('openai').locator('.model-btn').allTextContents(), ['o3', MARKUP]);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await row('openai').getByRole('button', { name: 'o3', exact: true }).click();
    await until(() => b.callsOf('chat_reset').length === resets + 1, 'the reset');
    await until(() => {
      const saved = readJson(join(svc.dirs.config, 'settings.json'));
      return saved.chatProvider === 'openai' && saved.openaiModel === 'o3';
    }, 'the provider saved');
    await until(async () => (await view.locator('.msg').count()) === 0, 'the log cleared');
    assert.equal(await input.getAttribute('placeholder'), 'Ask OpenAI anything…');
    assert.deepEqual(problems, []);
  } finally {
    await models.close();
  }
});
