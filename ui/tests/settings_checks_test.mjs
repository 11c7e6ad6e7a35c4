// The settings page's checks at their bounds, and its small texts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  agoText, autoCloseValue, bridgeView, checkCommandPattern, checkCustomTerm, checkDomain,
  checkLocalEndpoint, checkLocalTimeout, checkPath, checkPolicy, checkToolName, chipAddition,
  deepScanLine, fileKindText, hideGatewayTokens, LOCAL_ONLY, maskStatusText, overallLevel,
} from '../src/settings/checks.js';

const policy = (approvals = {}, network = {}) => ({
  approvals: { holdMs: 1500, holdToApproveFrom: 'high', blockFrom: 'critical', ...approvals },
  network: { blocked: [], allowed: [], ...network },
});
const HOLD = 'Hold duration must be between 300 and 10,000 ms.';
const TIERS = '“Block from” can\'t be a lower tier than “Hold to approve from”.';

describe('policy check', () => {
  test('hold duration bounds', () => {
    for (const [hold, ok] of [[299, false], [300, true], [10000, true], [10001, false], [Number.NaN, false], [null, false]]) {
      assert.deepEqual(checkPolicy(policy({ holdMs: hold })), ok ? [] : [HOLD], String(hold));
    }
  });
  test('tiers', () => {
    assert.deepEqual(checkPolicy(policy({ blockFrom: 'medium', holdToApproveFrom: 'high' })), [TIERS]);
    assert.deepEqual(checkPolicy(policy({ blockFrom: 'high', holdToApproveFrom: 'high' })), []);
  });
  test('domains both blocked and allowed, in the blocked order, in one message', () => {
    const p = policy({ holdMs: 1 }, { blocked: ['b.io', 'a.io', 'c.io'], allowed: ['a.io', 'B.io'] });
    assert.deepEqual(checkPolicy(p), [HOLD, 'b.io, a.io is both blocked and allowed.']);
  });
});

describe('item checks', () => {
  test('domains', () => {
    const cases = [
      ['https://x.com', 'Just the host — drop the http:// part.'],
      ['example.com/path', 'A domain has no path or spaces (e.g. pastebin.com or *.ngrok.io).'],
      ['exa mple.com', 'A domain has no path or spaces (e.g. pastebin.com or *.ngrok.io).'],
      ['*.ngrok.io', null],
      ['LOCALHOST', null],
      ['10.0.0.1', null],
      ['sub.my-host.co.uk', null],
      ['intranet', '"intranet" doesn\'t look like a domain.'],
      ['-bad.com', '"-bad.com" doesn\'t look like a domain.'],
      ['x.c0m', '"x.c0m" doesn\'t look like a domain.'],
    ];
    for (const [item, want] of cases) assert.equal(checkDomain(item), want, item);
  });
  test('lengths at their limits', () => {
    assert.equal(checkCommandPattern('x'.repeat(299)), null);
    assert.equal(checkCommandPattern('x'.repeat(300)), 'Keep command patterns under 300 characters.');
    assert.equal(checkPath('p'.repeat(400)), null);
    assert.equal(checkPath('p'.repeat(401)), 'That path is too long.');
    assert.equal(checkPath('/a|b'), "Paths can't contain quotes, <, > or |.");
    assert.equal(checkCustomTerm('ab'), 'Custom terms need at least 3 characters.');
    assert.equal(checkCustomTerm('abc'), null);
    assert.equal(checkCustomTerm('日本'), 'Custom terms need at least 3 characters.');
    assert.equal(checkToolName('mcp__github__*'), null);
    assert.equal(checkToolName('mcp github'), 'Tool names use letters, digits, _ . - and * (e.g. mcp__github__*).');
  });
  test('chip additions', () => {
    assert.deepEqual(chipAddition(['a.com'], ' b.com, c.com\nd.com ,', checkDomain), { items: ['a.com', 'b.com', 'c.com', 'd.com'] });
    assert.deepEqual(chipAddition(['a.com'], 'b.com, a.com', checkDomain), { error: '"a.com" is already in the list.', invalid: false });
    assert.deepEqual(chipAddition([], 'ok.com, http://x.com', checkDomain), { error: 'Just the host — drop the http:// part.', invalid: true });
  });
});

describe('local AI', () => {
  test('endpoint', () => {
    const cases = [
      ['http://127.0.0.1:11434', true], [' http://localhost:11434/ ', true], ['HTTPS://[::1]', true],
      ['http://localhost:11434/api', false], ['http://10.0.0.2:11434', false], ['http://localhost:114340', false],
      ['ftp://localhost', false], ['', false],
    ];
    for (const [endpoint, ok] of cases) assert.equal(checkLocalEndpoint(endpoint), ok ? null : LOCAL_ONLY, endpoint);
  });
  test('timeout', () => {
    for (const [ms, ok] of [[500, true], [120000, true], [400, false], [121000, false], [Number.NaN, false]]) {
      assert.equal(checkLocalTimeout(ms) === null, ok, String(ms));
    }
  });
});

describe('texts and rules', () => {
  test('auto-close entry', () => {
    for (const [text, want] of [['200', 120], ['2', 5], ['', 15], ['0', 15], ['abc', 15], ['30', 30]]) {
      assert.equal(autoCloseValue(text), want, text);
    }
  });
  test('gateway tokens in a diff', () => {
    assert.equal(hideGatewayTokens('+ "ANTHROPIC_BASE_URL": "http://127.0.0.1:4/t/Ab_9-zzzz"\n  /t/short'),
      '+ "ANTHROPIC_BASE_URL": "http://127.0.0.1:4/t/••••••"\n  /t/short');
  });
  test('bridge titles', () => {
    const b = (registered, names, extra = {}) => bridgeView({ enabled: true, registered, hostPresent: true, browsers: names.map((name) => ({ name, registered: true })).concat([{ name: 'Brave', registered: false }]), ...extra });
    assert.equal(b(true, ['Chrome', 'Edge', 'Chromium']).title, 'Browser bridge: registered for Chrome, Edge and Chromium');
    assert.deepEqual(b(true, ['Chrome']), { dot: 'ok', title: 'Browser bridge: registered for Chrome', button: 'Unregister' });
    assert.deepEqual(b(false, ['Chrome']), { dot: 'warn', title: 'Browser bridge: only partly registered (Chrome)', button: 'Register' });
    assert.equal(b(true, ['Chrome'], { hostPresent: false }).dot, 'warn');
    assert.deepEqual(b(false, []), { dot: 'off', title: 'Browser bridge: not registered', button: 'Register' });
    assert.deepEqual(bridgeView(null), { dot: 'off', title: 'Browser bridge: status unknown', button: null });
  });
  test('overall protection level', () => {
    const ok = { hookReady: true, hooksInstalled: true, gatewayConfigured: true, gatewayRunning: true, mode: 'enforce' };
    assert.equal(overallLevel(ok), 'ok');
    assert.equal(overallLevel({ ...ok, mode: 'monitor' }), 'warn');
    assert.equal(overallLevel({ ...ok, gatewayConfigured: false, gatewayRunning: false }), 'warn');
    assert.equal(overallLevel({ ...ok, gatewayRunning: false }), 'err');
    assert.equal(overallLevel({ ...ok, hookReady: false }), 'err');
  });
  test('agoText', () => {
    const now = Date.UTC(2026, 5, 20, 12);
    assert.equal(agoText(null, now), '—');
    assert.equal(agoText(now - 44_000, now), 'just now');
    assert.equal(agoText(now - 90_000, now), '2m ago');
    assert.equal(agoText(now - 6 * 86_400_000, now), '6d ago');
    assert.equal(agoText(now - 30 * 86_400_000, now), new Date(now - 30 * 86_400_000).toLocaleDateString('en-US', { month: 'short', day: 'numeric' }));
  });
  test('document texts', () => {
    assert.equal(maskStatusText({ count: 2, keys: ['API_KEY_1', 'EMAIL_1'], newKeys: ['EMAIL_1'] }), '2 values masked: {{API_KEY_1}}, {{EMAIL_1}} (1 new)');
    assert.equal(maskStatusText({ count: 0, keys: [], newKeys: [] }), 'Nothing to mask.');
    assert.equal(fileKindText({ kind: 'pdf', pages: 1 }), 'PDF · 1 page');
    assert.equal(fileKindText({ kind: 'pdf', pages: null }), 'PDF');
    assert.equal(deepScanLine({ items: 0, error: 'timed out', model: 'm', ms: 10 }), null);
    assert.equal(deepScanLine({ items: 2, error: null, model: 'gemma3:4b', ms: 1234 }), 'AI deep scan: +2 items (gemma3:4b, 1.2 s)');
  });
});

describe('protection preview', () => {
  test('a blank diff and the installer\'s no-change answer change nothing', async () => {
    const { diffHasChanges } = await import('../src/settings/protection.js');
    for (const [diff, changes] of [['', false], ['  \n', false], [null, false], ['No change.', false],
      ['No change.\n', false], ['+ "hooks": {}', true], ['No change. + x', true]]) {
      assert.equal(diffHasChanges(diff), changes, JSON.stringify(diff));
    }
  });
});
