// Text helpers of both pages. Pure: no DOM.
import { DEFAULT_SETTINGS, PROVIDER_MODEL_KEYS } from './tables.js';

export function relativeTime(ts, now = Date.now()) {
  const s = (now - ts) / 1000;
  if (!Number.isFinite(s)) return '';
  if (s < 45) return 'just now';
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export function plural(count, word, pluralWord = `${word}s`) {
  return `${count} ${count === 1 ? word : pluralWord}`;
}

const US_DIGITS = new Intl.NumberFormat('en-US');
export const formatCount = (n) => US_DIGITS.format(Number(n) || 0);

export const upper = (text) => String(text ?? '').toUpperCase();

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

export function activityTitle(entry) {
  const e = entry ?? {};
  const headline = trimmed(e.headline);
  if (headline) return headline;
  const summary = trimmed(e.summary);
  if (summary) return summary;
  return [e.event, e.tool].filter((x) => typeof x === 'string' && x !== '').join(' · ').trim();
}

export function noticeLabels(notice) {
  const seen = new Set();
  const out = [];
  for (const label of Array.isArray(notice?.labels) ? notice.labels : []) {
    const t = trimmed(label);
    if (t === '' || seen.has(t)) continue;
    seen.add(t);
    out.push(t);
  }
  return out;
}

export function noticeText(notice) {
  const n = notice ?? {};
  const keys = Array.isArray(n.keys) ? n.keys.length : 0;
  const count = Math.max(Number.isFinite(n.count) ? n.count : 0, keys, 1);
  const labels = noticeLabels(n);
  const labelText =
    labels.length > 3 ? `${labels.slice(0, 3).join(', ')} +${labels.length - 3}` : labels.join(', ');
  if (n.direction === 'blocked_prompt') {
    const detail = n.maskedPrompt
      ? `Masked copy ready${labelText ? ` · ${labelText}` : ''}`
      : labelText || 'Nothing was sent.';
    return { title: 'Blocked a prompt containing a secret', detail };
  }
  if (n.direction === 'rehydrated') {
    return {
      title: `Restored ${plural(count, 'value')} on your machine`,
      detail: labelText || 'The model only ever saw placeholders.',
    };
  }
  return {
    title: `Masked ${plural(count, 'secret')} before ${count === 1 ? 'it' : 'they'} left`,
    detail: labelText || 'Replaced with placeholders.',
  };
}

export function maskGatewayUrl(url) {
  if (typeof url !== 'string' || url === '') return '—';
  return url.replace(/\/t\/[^/]+/, '/t/••••••');
}

export const placeholderText = (key) => `{{${key}}}`;

export function modelFor(settings, provider = settings?.chatProvider) {
  const key = PROVIDER_MODEL_KEYS[provider] ?? PROVIDER_MODEL_KEYS.anthropic;
  const model = trimmed(settings?.[key]);
  return model || DEFAULT_SETTINGS[key];
}
