// The settings page's pure logic: item and policy checks, small texts and the status rules.
// No DOM, so the unit tests import it as it is.
import { plural } from '../shared/format.js';
import { TIERS, tierIndex } from '../shared/tables.js';

const chars = (s) => Array.from(String(s)).length;

// Example entries of the domain editors.
export const DOMAIN_EXAMPLES = ['pastebin.com', '*.ngrok.io'];
export const ALLOWED_DOMAIN_EXAMPLE = 'github.com';
export const NEVER_MASK_EXAMPLE = 'example.com';

const DOMAIN_RE = /^(\*\.)?([a-z0-9]([a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}$/i;
const IPV4_RE = /^\d{1,3}(\.\d{1,3}){3}$/;

export function checkDomain(item) {
  const s = String(item);
  if (/^[a-z]+:\/\//i.test(s)) return 'Just the host — drop the http:// part.';
  if (/[/\s]/.test(s)) return `A domain has no path or spaces (e.g. ${DOMAIN_EXAMPLES.join(' or ')}).`;
  if (DOMAIN_RE.test(s) || s.toLowerCase() === 'localhost' || IPV4_RE.test(s)) return null;
  return `"${s}" doesn't look like a domain.`;
}

export function checkPath(item) {
  const s = String(item);
  if (chars(s) > 400) return 'That path is too long.';
  if (/[\n\r"<>|]/.test(s)) return "Paths can't contain quotes, <, > or |.";
  return null;
}

export function checkCommandPattern(item) {
  return chars(item) >= 300 ? 'Keep command patterns under 300 characters.' : null;
}

export function checkToolName(item) {
  return /^[A-Za-z0-9_*.-]+$/.test(String(item))
    ? null
    : 'Tool names use letters, digits, _ . - and * (e.g. mcp__github__*).';
}

export function checkCustomTerm(item) {
  return chars(item) < 3 ? 'Custom terms need at least 3 characters.' : null;
}

// The pieces of a chip editor's input: split at commas and line breaks, trimmed, empties dropped.
function splitChipInput(text) {
  return String(text)
    .split(/[,\r\n]/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
}

// What adding `text` to `items` does: {items} with the pieces appended, or {error, invalid}.
export function chipAddition(items, text, validator) {
  const pieces = splitChipInput(text);
  for (const piece of pieces) {
    if (items.includes(piece)) return { error: `"${piece}" is already in the list.`, invalid: false };
  }
  if (validator) {
    for (const piece of pieces) {
      const message = validator(piece);
      if (message) return { error: message, invalid: true };
    }
  }
  return { items: [...items, ...pieces] };
}

const get = (obj, path) => path.split('.').reduce((o, k) => (o && typeof o === 'object' ? o[k] : undefined), obj);
const list = (v) => (Array.isArray(v) ? v : []);

export function checkPolicy(policy) {
  const out = [];
  const hold = get(policy, 'approvals.holdMs');
  if (typeof hold !== 'number' || !Number.isFinite(hold) || hold < 300 || hold > 10000) {
    out.push('Hold duration must be between 300 and 10,000 ms.');
  }
  if (tierIndex(get(policy, 'approvals.blockFrom')) < tierIndex(get(policy, 'approvals.holdToApproveFrom'))) {
    out.push('“Block from” can\'t be a lower tier than “Hold to approve from”.');
  }
  const allowed = new Set(list(get(policy, 'network.allowed')).map((d) => String(d).toLowerCase()));
  const both = list(get(policy, 'network.blocked')).filter((d) => allowed.has(String(d).toLowerCase()));
  if (both.length) out.push(`${both.join(', ')} is both blocked and allowed.`);
  return out;
}

export const TIER_OPTIONS = TIERS.map((t) => [t, t[0].toUpperCase() + t.slice(1)]);

// Every gateway token in a diff hidden: "/t/" and six or more token characters.
export const hideGatewayTokens = (text) => String(text).replace(/\/t\/[A-Za-z0-9_-]{6,}/g, '/t/••••••');

export const diffLineClass = (line) => {
  if (line.startsWith('+') && !line.startsWith('+++')) return 'add';
  if (line.startsWith('-') && !line.startsWith('---')) return 'del';
  return 'ctx';
};

export const DEFAULT_PROTECTION_STATUS = Object.freeze({
  hooksInstalled: false,
  hookReady: false,
  gatewayConfigured: false,
  gatewayRunning: false,
  gatewayUrl: null,
  gatewayPort: 0,
  denyRulesInstalled: false,
  mode: 'enforce',
  vaultSize: 0,
  maskedTotal: 0,
  blockedTotal: 0,
  askedTotal: 0,
  autoAllowedTotal: 0,
  extensionConnected: false,
  policyPath: '',
  auditPath: '',
  hooksMismatch: '',
  gatewayMismatch: '',
});

// A status text of what Claude Code's settings name that differs from what runs, or null when
// they agree.
export const mismatchText = (t) => (typeof t === 'string' && t !== '' ? t : null);

// Those texts, hooks first.
export const protectionMismatches = (s) => [s.hooksMismatch, s.gatewayMismatch].filter((t) => mismatchText(t) !== null);

export function overallLevel(s) {
  if (!s.hookReady || !s.hooksInstalled || (s.gatewayConfigured && !s.gatewayRunning)) return 'err';
  if (protectionMismatches(s).length) return 'err';
  if (!s.gatewayConfigured || s.mode === 'monitor') return 'warn';
  return 'ok';
}

export function agoText(ms, now = Date.now()) {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '—';
  const s = (now - ms) / 1000;
  if (s < 45) return 'just now';
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)}d ago`;
  return new Date(ms).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

const two = (n) => String(n).padStart(2, '0');
export function clockText(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function footerText(chatProvider) {
  if (chatProvider === 'openai') {
    return 'No telemetry. Mirq only talks to the Claude API through your own login or key, to the OpenAI API with your key for the island chat (masked text only), and, if you use it, to Ollama on this computer.';
  }
  return 'No telemetry. Mirq only talks to the Claude API, through your own login or key (and, if you use it, to Ollama on this computer).';
}

// ---- Local AI

export const LOCAL_ONLY =
  'Local only: http://127.0.0.1:11434, http://localhost:11434 or http://[::1]:11434.';
const LOCAL_ENDPOINT_RE = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?\/?$/i;

export function checkLocalEndpoint(endpoint) {
  return LOCAL_ENDPOINT_RE.test(String(endpoint ?? '').trim()) ? null : LOCAL_ONLY;
}

export function checkLocalTimeout(timeoutMs) {
  return typeof timeoutMs === 'number' && Number.isFinite(timeoutMs) && timeoutMs >= 500 && timeoutMs <= 120000
    ? null
    : 'The timeout must be between 0.5 and 120 seconds.';
}

export const secondsText = (ms) => (Number(ms) / 1000).toFixed(1);

// ---- General

export function autoCloseValue(text) {
  const n = Number(text);
  if (!n || !Number.isFinite(n)) return 15;
  return Math.min(120, Math.max(5, n));
}

// ---- Browser bridge

function joinNames(names) {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// The bridge block's dot, title and button label for a `native_host_status` reply. `registered`
// means every browser that needs the link has it; names registered without that are a part.
export function bridgeView(status) {
  if (!status) return { dot: 'off', title: 'Browser bridge: status unknown', button: null };
  const browsers = Array.isArray(status.browsers) ? status.browsers : [];
  const names = browsers.filter((b) => b && b.registered).map((b) => String(b.name));
  let dot = 'off';
  let title = 'Browser bridge: not registered';
  if (status.registered) {
    dot = status.hostPresent ? 'ok' : 'warn';
    title = `Browser bridge: registered for ${joinNames(names)}`;
  } else if (names.length) {
    dot = 'warn';
    title = `Browser bridge: only partly registered (${joinNames(names)})`;
  }
  return { dot, title, button: status.enabled && status.registered ? 'Unregister' : 'Register' };
}

// ---- Documents

// A path as typed or pasted: trimmed, one pair of surrounding double quotes removed.
export function cleanPath(text) {
  let p = String(text ?? '').trim();
  if (p.length >= 2 && p.startsWith('"') && p.endsWith('"')) p = p.slice(1, -1);
  return p;
}

export const fileName = (path) => String(path).split(/[\\/]/).pop();

export function maskStatusText(report) {
  const count = report?.count ?? 0;
  if (!(count > 0)) return 'Nothing to mask.';
  const keys = Array.isArray(report.keys) ? report.keys : [];
  const newKeys = Array.isArray(report.newKeys) ? report.newKeys : [];
  let text = `${plural(count, 'value')} masked`;
  if (keys.length) text += `: ${keys.map((k) => `{{${k}}}`).join(', ')}`;
  if (newKeys.length) text += ` (${newKeys.length} new)`;
  return text;
}

export function unmaskStatusText(keys) {
  const k = Array.isArray(keys) ? keys : [];
  return k.length ? `Restored ${k.map((x) => `{{${x}}}`).join(', ')}` : 'No known placeholders found.';
}

export function fileKindText(result) {
  if (result?.kind === 'pdf') {
    return Number.isFinite(result.pages) ? `PDF · ${plural(result.pages, 'page')}` : 'PDF';
  }
  return String(result?.kind ?? '');
}

export function findingsTotal(findings) {
  return (Array.isArray(findings) ? findings : []).reduce((sum, f) => sum + (Number(f?.count) || 0), 0);
}

export function deepScanLine(scan) {
  if (!scan || !(scan.items > 0 || !scan.error)) return null;
  return `AI deep scan: +${plural(scan.items ?? 0, 'item')} (${scan.model}, ${secondsText(scan.ms)} s)`;
}
