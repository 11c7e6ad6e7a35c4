// The island's rules that need no page: agent names and colours, the texts of steps and
// approvals, the friction of a held request, the card's note and factors, notification and
// privacy-notice rules, the chat's model order. Pure functions of their arguments.
import { HOLD_MS } from './store.js';

const str = (v) => (typeof v === 'string' ? v : '');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// Cuts by characters (code points), so a pair of surrogates is never split.
export const firstChars = (text, n) => Array.from(text).slice(0, n).join('');

// An outside agent's name, from the hook program's --agent: 1 to 24 of a-z, 0-9 and "-", and not
// "claude"; anything else is no agent.
export function agentName(raw) {
  if (typeof raw !== 'string' || raw === 'claude') return null;
  return /^[a-z0-9-]{1,24}$/.test(raw) ? raw : null;
}

const AGENT_COLORS = ['#22C55E', '#EAB308', '#60A5FA', '#E879F9'];

export function agentColor(name) {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(31, h) + name.charCodeAt(i)) | 0;
  return AGENT_COLORS[Math.abs(h) % AGENT_COLORS.length];
}

// The last component of a path, at "/" or "\" (trailing separators dropped first).
export function lastComponent(path) {
  const p = str(path).replace(/[\\/]+$/, '');
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return p.slice(i + 1);
}

export const sessionName = (cwd) => lastComponent(cwd) || 'Session';

const VERBS = {
  Bash: 'Runs',
  PowerShell: 'Runs',
  Read: 'Reads',
  Write: 'Writes',
  Edit: 'Edits',
  MultiEdit: 'Edits',
  Glob: 'Finds',
  Grep: 'Searches',
  WebSearch: 'Web search',
  WebFetch: 'Fetches',
  TodoWrite: 'Tasks',
  Task: 'Agent',
  LS: 'Lists',
  NotebookEdit: 'Notebook',
};

const toolVerb = (tool) => (Object.prototype.hasOwnProperty.call(VERBS, tool) ? VERBS[tool] : tool);

const DETAILS = [
  ['command', (v) => firstChars(v, 40)],
  ['path', (v) => lastComponent(v) || v],
  ['file_path', (v) => lastComponent(v) || v],
  ['url', (v) => firstChars(v.replace(/^https?:\/\//, ''), 40)],
  ['query', (v) => firstChars(v, 40)],
];

const toolInput = (input) => (isObject(input) ? input : {});
export const decisionOf = (mirq) => (isObject(mirq) ? mirq : null);

// The ticker's text for a PreToolUse: verb and detail, or what the decision made of it.
export function toolStepText(tool, input, decision) {
  const inp = toolInput(input);
  const verb = toolVerb(tool);
  let base = verb;
  for (const [key, shorten] of DETAILS) {
    const v = inp[key];
    if (typeof v === 'string' && v !== '') {
      base = `${verb} · ${shorten(v)}`;
      break;
    }
  }
  const d = decisionOf(decision);
  if (!d) return base;
  const h = str(d.headline).trim();
  if (d.verdict === 'deny') return `Blocked · ${h || base}`;
  if (d.verdict === 'ask') return `Asks · ${h || base}`;
  const filled = Array.isArray(d.rehydrated) ? d.rehydrated.length : 0;
  return filled > 0 ? `${base} · filled ${filled}` : base;
}

const APPROVAL_KEYS = ['command', 'file_path', 'path', 'url', 'query', 'pattern', 'prompt'];

// The code line of an approval card: the tool and the first telling member, whole.
export function approvalText(tool, input) {
  const inp = toolInput(input);
  for (const key of APPROVAL_KEYS) {
    const v = inp[key];
    if (typeof v === 'string' && v.trim() !== '') return `${tool} · ${v.trim()}`;
  }
  return tool;
}

// Direction controls would let a command read differently from what runs; they are shown as
// their code points instead.
const BIDI = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
export const showControls = (text) =>
  str(text).replace(BIDI, (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}]`);

// What the approval card asks for: {type: "none"} (plain Allow), {type: "hold", ms, guard} or
// {type: "blocked"}. `applies` tells whether the armed fast-approval guard covers a tier.
export function frictionFor(decision, applies) {
  const d = decisionOf(decision);
  if (!d) return { type: 'none' };
  const f = isObject(d.friction) ? d.friction : null;
  const type = f ? f.type : 'none';
  if (type === 'blocked') return { type: 'blocked' };
  const g = !!applies(d.tier);
  if (type === 'hold') {
    const m = Number.isFinite(f.ms) && f.ms >= 0 ? f.ms : HOLD_MS;
    return { type: 'hold', ms: Math.max(m, g ? HOLD_MS : 0), guard: g && m < HOLD_MS };
  }
  if (type !== undefined && type !== null && type !== 'none') {
    // A kind of friction this page does not know: a deliberate hold, never a plain click.
    return { type: 'hold', ms: HOLD_MS, guard: false };
  }
  return g ? { type: 'hold', ms: HOLD_MS, guard: true } : { type: 'none' };
}

const GUARD_NOTE = 'You approved the last few in a blink — hold Allow for a moment this time.';

export function armedNote(streak) {
  return `That was ${streak} risky approval${streak === 1 ? '' : 's'} in under a second each. Take a breath — the next one needs a short hold.`;
}

export const approvalHeadline = (decision, tool) => str(decisionOf(decision)?.headline).trim() || `Wants to use ${tool}`;

// A leading run of capitalised words ("DELETES FILES"), and the rest.
export function headlineParts(headline) {
  const m = /^([A-Z'\u2019]{2,}(?: [A-Z'\u2019]{2,})*)(?![A-Za-z0-9_'\u2019])/.exec(headline);
  return m ? { lead: m[1], rest: headline.slice(m[1].length) } : { lead: '', rest: headline };
}

// At most three factors, weightiest first, none blank, repeated or equal to the headline.
export function approvalFactors(decision, headline) {
  const d = decisionOf(decision);
  const list = Array.isArray(d?.factors) ? d.factors.filter((f) => isObject(f) && str(f.text).trim() !== '') : [];
  const weight = (f) => (Number.isFinite(f.weight) ? f.weight : 0);
  const sorted = list.map((f, i) => ({ f, i })).sort((a, b) => weight(b.f) - weight(a.f) || a.i - b.i);
  const seen = new Set([str(headline).trim().toLowerCase()]);
  const out = [];
  for (const { f } of sorted) {
    const t = f.text.trim();
    const k = t.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(t);
    if (out.length === 3) break;
  }
  return out;
}

const LEADING_LABEL = /^[^\p{L}]*\p{Lu}+(?: RISK)?\s*[-\u2013\u2014]\s*/u;

// The note of a blocked request: the violations' reasons, else the user reason without its label.
export function blockReasons(decision) {
  const d = decisionOf(decision) ?? {};
  const reasons = (Array.isArray(d.violations) ? d.violations : [])
    .map((v) => (isObject(v) ? str(v.reason).trim() : ''))
    .filter((r) => r !== '');
  if (reasons.length) return reasons.join(' · ');
  const user = str(d.reasonUser).replace(LEADING_LABEL, '').trim();
  return user || 'This crosses one of your policy rules.';
}

// The card's note: {kind: "block" | "guard", text} or null.
export function approvalNote(decision, friction) {
  if (friction.type === 'blocked') return { kind: 'block', text: `Mirq blocks this: ${blockReasons(decision)}` };
  if (friction.type === 'hold' && friction.guard) return { kind: 'guard', text: GUARD_NOTE };
  return null;
}

// Extra lines of the approval card beyond its base height; none without a decision.
export function approvalLines(pending, friction) {
  if (!pending || !decisionOf(pending.mirq)) return undefined;
  const headline = approvalHeadline(pending.mirq, pending.tool);
  let lines = approvalFactors(pending.mirq, headline).length;
  if (approvalNote(pending.mirq, friction)) lines += 1;
  if (str(pending.aiExplanation).trim() !== '') lines += 2;
  return lines;
}

// What a Notification does to its task: a rate limit, a question (with its step) or nothing.
export function notificationEffect(message) {
  const m = str(message);
  const lower = m.toLowerCase();
  if (lower.includes('rate limit') || lower.includes('usage limit') || lower.includes('limit reached')) {
    return { state: 'ratelimit' };
  }
  if (m.endsWith('?')) return { state: 'question', step: m };
  return null;
}

export function privacySignature(notice) {
  const keys = Array.isArray(notice?.keys) ? notice.keys.map(String) : [];
  return `${str(notice?.direction)}|${[...keys].sort().join(',')}`;
}

// Whether a masking notice only repeats the last one shown, less than 60 s ago.
export function repeatsLastNotice(notice, memory, nowMs) {
  if (notice?.direction !== 'masked') return false;
  if (Array.isArray(notice.newKeys) && notice.newKeys.length > 0) return false;
  return privacySignature(notice) === memory.signature && nowMs - memory.time < 60_000;
}

// The countdown strip's width: it runs out over the last min(10 s, 0.6 × interval).
export function countdownWidth(secondsLeft, interval) {
  const w = Math.min(10, 0.6 * interval);
  if (!(secondsLeft < w) || w <= 0) return 0;
  return Math.min(1, Math.max(0, secondsLeft / w)) * 160;
}

// The upload's length on the progress bar, in seconds, and the time from the drop to the bar's start.
export const UPLOAD_SECONDS = 2.4;
export const UPLOAD_LEAD = 1.3;
export const uploadProgress = (sinceDrop, duration) => Math.min(1, Math.max(0, (sinceDrop - UPLOAD_LEAD) / duration));

const ANTHROPIC_ORDER = ['claude-opus-5', 'claude-sonnet-5', 'claude-haiku-4-5'];
const OPENAI_ORDER = ['gpt-5-mini', 'gpt-5', 'gpt-4.1-mini', 'gpt-4.1', 'gpt-4o-mini', 'gpt-4o'];
const MODEL_LABELS = { 'claude-opus-5': 'Opus 5', 'claude-sonnet-5': 'Sonnet 5', 'claude-haiku-4-5': 'Haiku 4.5' };

export const modelLabel = (id) => (Object.prototype.hasOwnProperty.call(MODEL_LABELS, id) ? MODEL_LABELS[id] : id);

// The model buttons of one provider's row, at most six, the current model among them when offered.
export function orderModels(provider, offered, current) {
  const models = (Array.isArray(offered) ? offered : []).filter((m) => typeof m === 'string' && m !== '');
  let list;
  if (provider === 'anthropic') {
    const rank = (m) => {
      const i = ANTHROPIC_ORDER.indexOf(m);
      return i < 0 ? ANTHROPIC_ORDER.length : i;
    };
    list = models.map((m, i) => ({ m, i })).sort((a, b) => rank(a.m) - rank(b.m) || a.i - b.i).map((x) => x.m);
  } else if (provider === 'openai') {
    const known = OPENAI_ORDER.filter((m) => models.includes(m));
    list = known.length ? known : models;
  } else {
    list = models;
  }
  let out = list.slice(0, 6);
  if (models.includes(current) && !out.includes(current)) {
    out = [current, ...list.filter((m) => m !== current).slice(0, 5)];
  }
  return out;
}
