// Privacy notices and the activity feed on the island: a real Claude Code turn through the in-app
// gateway (to a local stand-in for the Messages API), a prompt held back by the real mirq-hook,
// notices deferred by a card or by typing, the feed's filters and a flood of entries.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import {
  deliver, islandAfterGreeting, islandSize, runHook, shownView, suite, until,
} from './harness.mjs';

const s = suite({ after, afterEach, before });

// Six values with six different labels.
const SECRETS = [
  'sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-Z9yX8wVu',
  'ghp_Wd4Fy6Hg1Js0Ka2PeQZq8Rk2Lm5Nx7Vb3Ct9',
  'jane.doe@acme-mail.net',
  '+44 20 7946 0958',
  'DE89370400440532013000',
  '4111 1111 1111 1111',
];
const PROMPT = `Check the deploy notes: key ${SECRETS[0]}, token ${SECRETS[1]}, contact ${SECRETS[2]} or ${SECRETS[3]}, refunds to ${SECRETS[4]}, test card ${SECRETS[5]}. Reply with one word.`;

// A stand-in for the Messages API (outside this machine): every turn ends with a short text,
// streamed or whole; it keeps the bodies it was sent.
async function messagesApi() {
  const bodies = [];
  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {
        // answered below as not found
      }
      bodies.push(raw);
      const path = req.url.replace(/^\/t\/[^/]+/, '');
      if (req.method !== 'POST' || !path.startsWith('/v1/messages') || !body) {
        res.writeHead(404, { 'content-type': 'application/json' }).end('{"type":"error","error":{"type":"not_found_error","message":"not here"}}');
        return;
      }
      if (path.includes('count_tokens')) {
        res.writeHead(200, { 'content-type': 'application/json' }).end('{"input_tokens":10}');
        return;
      }
      const message = { id: `msg_${bodies.length}`, type: 'message', role: 'assistant', model: body.model ?? 'claude-sonnet-4-5', usage: { input_tokens: 20, output_tokens: 1 } };
      const text = 'Noted.';
      if (!body.stream) {
        res.writeHead(200, { 'content-type': 'application/json' })
          .end(JSON.stringify({ ...message, content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null }));
        return;
      }
      const events = [
        ['message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null, stop_sequence: null } }],
        ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
        ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }],
        ['content_block_stop', { type: 'content_block_stop', index: 0 }],
        ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 2 } }],
        ['message_stop', { type: 'message_stop' }],
      ];
      res.writeHead(200, { 'content-type': 'text/event-stream' })
        .end(events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join(''));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, bodies, close: () => new Promise((r) => server.close(r)) };
}

// One print-mode turn of the pinned Claude Code, pointed at the gateway.
function claudeTurn(home, project, baseUrl, prompt) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    ANTHROPIC_BASE_URL: baseUrl,
    ANTHROPIC_API_KEY: 'sk-ant-api03-mirq-ui-placeholder',
    DISABLE_TELEMETRY: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    XDG_CONFIG_HOME: join(home, '.config'),
  };
  return new Promise((resolve) => {
    const p = spawn(process.env.MIRQ_CLAUDE, ['-p', prompt], { cwd: project, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { out += d; });
    p.on('exit', (code) => resolve({ code, out }));
  });
}

const privacy = (page) => page.locator('section.view-privacy');

test('a Claude Code turn through the gateway: the notice with 4 chips and "+2"; the same notice again within 60 s shows nothing',
  { skip: process.env.MIRQ_CLAUDE ? false : 'MIRQ_CLAUDE names no Claude Code' }, async () => {
    const api = await messagesApi();
    const home = mkdtempSync(join(tmpdir(), 'mirq-ui-claude-'));
    const project = join(home, 'project');
    mkdirSync(project);
    try {
      const svc = await s.services({ upstream: api.url });
      const b = svc.bridge;
      const { page, problems } = await islandAfterGreeting(s, svc);
      await until(async () => (await b.call('protection_status')).ok?.gatewayRunning, 'the gateway');
      const turn = await claudeTurn(home, project, svc.gatewayUrl, PROMPT);
      assert.equal(turn.code, 0, turn.out);
      assert.match(turn.out, /Noted\./);
      const sent = api.bodies.join('\n');
      for (const secret of SECRETS) assert.ok(!sent.includes(secret), `${secret} reached the API`);
      assert.match(sent, /\{\{API_KEY_1\}\}/);

      await until(async () => (await shownView(page)) === 'privacy', 'the notice');
      const view = privacy(page);
      assert.equal(await view.locator('.who-row .n').textContent(), 'Gateway');
      assert.equal(await view.locator('.pv-title').textContent(), 'Masked 6 secrets before they left:');
      assert.deepEqual(await view.locator('.pv-chip').allTextContents(), [
        'Anthropic API key{{API_KEY_1}}', 'GitHub token{{TOKEN_1}}', 'Email address{{EMAIL_1}}', 'Phone number{{PHONE_1}}', '+2',
      ]);
      await view.getByRole('button', { name: 'OK' }).click();
      await until(async () => (await shownView(page)) === 'overview', 'dismissed');
      await page.keyboard.press('Escape');
      await islandSize(page, 288, 32);

      // The same notice again within 60 s (as the gateway sends it for a repeated prompt) shows
      // nothing; one with a new key shows.
      const first = b.events.find((e) => e.event === 'privacy').payload;
      assert.equal(first.source, 'gateway');
      await deliver(page, b, 'privacy', { ...first, newKeys: [] });
      await page.waitForTimeout(500);
      await islandSize(page, 288, 32);
      await deliver(page, b, 'privacy', { ...first, keys: [...first.keys, 'EMAIL_2'], labels: [...first.labels, 'Email address'], newKeys: ['EMAIL_2'] });
      await until(async () => (await shownView(page)) === 'privacy', 'the notice with a new key');
      assert.deepEqual(problems, []);
    } finally {
      await api.close();
      rmSync(home, { recursive: true, force: true });
    }
  });

test('a prompt held back by mirq-hook: the pinned red notice with the masked copy; Escape leaves it; OK dismisses it', async () => {
  const svc = await s.services();
  const { page, problems } = await islandAfterGreeting(s, svc);
  const r = await runHook(svc, 'UserPromptSubmit', { prompt: `deploy with ${SECRETS[0]} please` }).done;
  assert.equal(JSON.parse(r.out).decision, 'block');
  await until(async () => (await shownView(page)) === 'privacy', 'the notice');
  const view = privacy(page);
  assert.equal(await view.locator('.pv-title').textContent(), 'Blocked a prompt containing a secret — masked copy ready');
  assert.equal(await view.locator('.who-label').textContent(), 'prompt held back');
  assert.equal(await view.locator('.pv-masked').textContent(), 'deploy with {{API_KEY_1}} please');
  await page.keyboard.press('Escape');
  await page.waitForTimeout(300);
  assert.equal(await shownView(page), 'privacy');
  const copy = view.locator('.actions .btn.primary');
  assert.equal(await copy.textContent(), 'Copy masked prompt');
  await copy.click();
  await until(async () => /Copied — paste it back|Copy failed/.test(await copy.textContent()), 'the copy note');
  await page.clock.fastForward(2300);
  await until(async () => (await copy.textContent()) === 'Copy masked prompt', 'the label back');
  await view.getByRole('button', { name: 'OK' }).click();
  await until(async () => (await shownView(page)) === 'overview', 'dismissed');
  assert.deepEqual(problems, []);
});

test('notices wait for a decision, stay out of the way of typing, and show what was sent', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  const { page, problems } = await islandAfterGreeting(s, svc);
  const notice = (keys, extra = {}) => ({
    source: 'hook', direction: 'masked', count: keys.length, keys, labels: keys.map((k) => `label ${k}`), newKeys: keys, sessionId: null,
    maskedPrompt: `send {{${keys[0]}}} and <b>bold</b>`, ...extra,
  });
  await deliver(page, b, 'hook', { hook_event_name: 'PermissionRequest', request_id: '5-1', tool_name: 'Bash', tool_input: { command: 'make' } });
  await until(async () => (await shownView(page)) === 'approval', 'the card');
  await deliver(page, b, 'privacy', notice(['EMAIL_1']));
  await page.waitForTimeout(300);
  assert.equal(await shownView(page), 'approval', 'the card stays');
  await page.locator('section.view-approval').getByRole('button', { name: 'Deny' }).click();
  await until(async () => (await shownView(page)) === 'privacy', 'the notice after the decision');
  const view = privacy(page);
  await view.getByRole('button', { name: 'See what was sent' }).click();
  await islandSize(page, 640, 300);
  assert.equal(await view.locator('.pv-sent').textContent(), 'send {{EMAIL_1}} and <b>bold</b>');
  assert.equal(await view.locator('.pv-sent .ph').textContent(), '{{EMAIL_1}}');
  assert.equal(await view.locator('.pv-sent b').count(), 0);
  await view.getByRole('button', { name: 'Hide what was sent' }).click();
  await islandSize(page, 640, 206);

  // Typing in the chat: a masking notice waits, a held-back prompt does not.
  await page.getByRole('button', { name: 'Ask', exact: true }).click();
  await until(async () => (await shownView(page)) === 'prompt', 'the prompt');
  await deliver(page, b, 'privacy', notice(['PHONE_1']));
  await page.waitForTimeout(300);
  assert.equal(await shownView(page), 'prompt');
  await deliver(page, b, 'privacy', notice(['PHONE_1'], { direction: 'blocked_prompt' }));
  await until(async () => (await shownView(page)) === 'privacy', 'the blocked prompt');
  for (const bad of [null, 'masked', { direction: 'rehydrated', keys: ['X_1'] }, { direction: 'masked', keys: 'EMAIL_1', labels: [7, null] }]) {
    await deliver(page, b, 'privacy', bad);
  }
  assert.deepEqual(problems, []);
});

test('the feed: counts, filters, "Nothing in this filter.", and 10,000 entries shown as 60 rows', async () => {
  const svc = await s.services();
  const b = svc.bridge;
  await b.call('mask_text', { text: `mail ${SECRETS[2]}` });
  const { page, problems } = await islandAfterGreeting(s, svc);
  b.emit('tray', 'open');
  await islandSize(page, 640, 160);
  await page.getByRole('button', { name: 'Activity', exact: true }).click();
  await islandSize(page, 640, 284);
  const view = page.locator('section.view-activity');
  const rows = view.locator('.feed-row');
  await until(async () => (await rows.count()) === 1, 'the masked entry');
  assert.match(await rows.first().getAttribute('title'), /^Masked · /);
  assert.equal(await view.locator('.today .count .num').nth(2).textContent(), '1');
  await view.getByRole('button', { name: 'Blocked' }).click();
  await view.getByText('Nothing in this filter.').waitFor();
  await view.getByRole('button', { name: 'Privacy' }).click();
  await until(async () => (await rows.count()) === 1, 'the privacy row');

  const markup = '<img src=x onerror="window.__owned=1">';
  const entry = (i) => ({ id: `flood-${i}`, ts: Date.now() - i, event: 'PreToolUse', tool: 'Bash', summary: `${markup} ${i}`, verdict: i % 3 ? 'allow' : 'deny', tier: 'high', score: 70, project: markup, path: `/tmp/${i}.txt` });
  await page.evaluate(() => { window.__mirqDelivered = 0; });
  for (let i = 0; i < 10_000; i++) b.emit('activity', entry(i));
  b.emit('activity', entry(9999));
  await until(() => page.evaluate(() => window.__mirqDelivered >= 10_001), 'the flood', 30_000);
  await view.getByRole('button', { name: 'All' }).click();
  await until(async () => (await rows.count()) === 60, '60 rows');
  assert.equal(await view.locator('.feed-total').textContent(), '200');
  assert.equal(await rows.first().locator('.fr-text').textContent(), `${markup} 9999`);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  await rows.first().getByRole('button', { name: 'Open file' }).click();
  const open = await b.waitCall('open_file');
  assert.deepEqual(open.args, { path: '/tmp/9999.txt', cwd: null });
  assert.deepEqual(problems, []);
});
