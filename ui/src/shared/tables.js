// The tables both pages share: tiers, placeholder kinds, surfaces, chat providers, default
// settings, island geometry, colours and the labels of verdicts, impacts and sources.

export const TIERS = ['low', 'medium', 'high', 'critical'];
export const tierIndex = (tier) => TIERS.indexOf(tier);

export const PLACEHOLDER_KINDS = [
  'API_KEY', 'TOKEN', 'PRIVATE_KEY', 'PASSWORD', 'SECRET', 'CONN_STRING', 'JWT',
  'EMAIL', 'PHONE', 'CARD', 'IBAN', 'IP', 'NID', 'TERM',
];

export const SURFACES = [
  { id: 'surface_claude', name: 'Claude Code', color: '#E8875B', source: 'claudeCode' },
  { id: 'surface_gateway', name: 'Gateway', color: '#2DD4BF', source: 'mirq' },
  { id: 'surface_browser', name: 'Browser', color: '#60A5FA', source: 'mirq' },
  { id: 'surface_policy', name: 'Policy', color: '#A78BFA', source: 'mirq' },
];

export const CHAT_PROVIDERS = ['anthropic', 'openai', 'ollama'];
export const PROVIDER_NAMES = { anthropic: 'Claude', openai: 'OpenAI', ollama: 'Ollama' };
export const PROVIDER_MODEL_KEYS = { anthropic: 'model', openai: 'openaiModel', ollama: 'ollamaModel' };

export const DEFAULT_SETTINGS = Object.freeze({
  soundEnabled: true,
  soundVolume: 0.12,
  autoCloseInterval: 15,
  absenceInterval: 180,
  screen: 'primary',
  autostart: false,
  hooksInstalled: false,
  chatProvider: 'anthropic',
  model: 'claude-opus-5',
  openaiModel: 'gpt-5-mini',
  ollamaModel: 'gemma3:4b',
  browserBridge: true,
  islandOffset: 0,
});

const SETTING_CHOICES = { screen: ['primary', 'cursor'], chatProvider: CHAT_PROVIDERS };

// Merges the members of `incoming` into `target` key by key. Only the known keys are taken, each
// only with the type of its default (and a known value where there is a list of them), so a
// mistyped member from the native side leaves the page's value as it was.
export function mergeSettings(target, incoming) {
  if (!incoming || typeof incoming !== 'object' || Array.isArray(incoming)) return target;
  for (const key of Object.keys(DEFAULT_SETTINGS)) {
    if (!Object.prototype.hasOwnProperty.call(incoming, key)) continue;
    const v = incoming[key];
    const want = typeof DEFAULT_SETTINGS[key];
    if (typeof v !== want) continue;
    if (want === 'number' && !Number.isFinite(v)) continue;
    if (SETTING_CHOICES[key] && !SETTING_CHOICES[key].includes(v)) continue;
    target[key] = v;
  }
  return target;
}

// Island geometry, in logical pixels.
export const ISLAND_WIDTH = 720;
export const ISLAND_HEIGHT = 320;
export const HIDDEN_WIDTH = 184;
export const COMPACT_WIDTH = 288;
export const EXPANDED_WIDTH = 640;
export const CORNER_RADIUS_EXPANDED = 22;
export const CORNER_RADIUS_COLLAPSED = 14;

const view = (height, botX, botY, botDiameter, agentMode) => ({ height, botX, botY, botDiameter, agentMode });
export const VIEW_LAYOUT = {
  overview: view(160, 68, null, 58, 'pills'),
  empty: view(160, 70, null, 62, 'none'),
  approval: view(160, 62, null, 56, 'column'),
  question: view(160, 62, null, 56, 'column'),
  error: view(160, 62, null, 58, 'column'),
  finished: view(160, 62, null, 58, 'column'),
  confused: view(160, 76, null, 66, 'column'),
  upload: view(176, 140, 104, 62, 'column'),
  uploading: view(176, 46, 103, 20, 'none'),
  prompt: view(160, 52, null, 44, 'column'),
  note: view(160, 60, null, 50, 'column'),
  settings: view(160, 54, null, 46, 'none'),
  greeting: view(150, 320, 90, 0, 'none'),
  activity: view(284, 52, 90, 44, 'none'),
  privacy: view(206, 62, null, 54, 'column'),
};

// Colours.
export const COLORS = {
  green: '#34D399',
  amber: '#F5A524',
  red: '#F4505E',
  teal: '#2DD4BF',
  blue: '#60A5FA',
  grey: '#6B7079',
};

const TIER_COLORS = { low: '#34D399', medium: '#F5A524', high: '#FF6B6B', critical: '#F4505E' };
export const tierColor = (tier) => TIER_COLORS[tier] ?? COLORS.grey;
export function tierTone(tier) {
  if (tier === 'low') return 'green';
  if (tier === 'high' || tier === 'critical') return 'red';
  return 'amber';
}

const TONE_GLOWS = {
  red: 'rgba(244,80,94,0.55)',
  green: 'rgba(52,211,153,0.5)',
  pink: 'rgba(244,114,182,0.55)',
  amber: 'rgba(245,165,36,0.42)',
  cyan: 'rgba(34,211,238,0.38)',
  indigo: 'rgba(99,102,241,0.5)',
};
export const toneGlow = (tone) => TONE_GLOWS[tone] ?? 'rgba(0,0,0,0)';

const STATE_ACCENTS = {
  working: '#F28A1E',
  thinking: '#FFB95E',
  approval: '#FFC93C',
  question: '#FFC93C',
  error: '#FF4A26',
  finished: '#FFD866',
  ratelimit: '#FF8A2A',
};
export const stateAccent = (state) => STATE_ACCENTS[state] ?? '#F28A1E';
export function stateGlow(state) {
  if (state === 'idle' || state === 'sleeping') return 0.15;
  if (state === 'dizzy') return 0;
  return 0.65;
}

const verdictRow = (label, color, icon, stroke, group) => ({ label, color, icon, stroke, group });
const VERDICT_STYLES = {
  allow: verdictRow('Allowed', COLORS.green, 'check', true, 'allowed'),
  approved: verdictRow('Approved', COLORS.green, 'check', true, 'allowed'),
  ask: verdictRow('Asked', COLORS.amber, 'bang', false, 'asked'),
  deny: verdictRow('Blocked', COLORS.red, 'nosign', true, 'blocked'),
  denied: verdictRow('Denied', COLORS.red, 'xmark', false, 'blocked'),
  blocked_prompt: verdictRow('Prompt blocked', COLORS.red, 'nosign', true, 'blocked'),
  masked: verdictRow('Masked', COLORS.teal, 'shield', false, 'privacy'),
  rehydrated: verdictRow('Restored', COLORS.blue, 'restore', true, 'privacy'),
  defer: verdictRow('No opinion', COLORS.grey, 'ellipsis', false, 'allowed'),
  notice: verdictRow('Notice', COLORS.amber, 'bang', true, 'other'),
};
export function verdictStyle(verdict) {
  const known = Object.prototype.hasOwnProperty.call(VERDICT_STYLES, verdict) ? VERDICT_STYLES[verdict] : null;
  if (known) return known;
  const label = typeof verdict === 'string' && verdict !== '' ? verdict : 'Event';
  return verdictRow(label, COLORS.grey, 'ellipsis', false, 'other');
}

const chip = (key, value, level, title) => ({ key, value, level, title });
const IMPACTS = {
  Undo: {
    field: 'reversibility',
    rows: {
      reversible: ['easy', 'ok', 'This can be undone.'],
      partial: ['partly', 'warn', 'Only part of this can be undone.'],
      irreversible: ['no', 'bad', 'This cannot be undone.'],
    },
    other: 'Reversibility unknown.',
  },
  Scope: {
    field: 'blastRadius',
    rows: {
      none: ['none', 'ok', 'Touches no files.'],
      project: ['project', 'ok', 'Stays inside the project folder.'],
      user: ['your files', 'warn', 'Reaches files outside the project, in your user folder.'],
      system: ['system', 'bad', 'Reaches system locations.'],
    },
    other: 'Blast radius unknown.',
  },
  Network: {
    field: 'egress',
    rows: {
      none: ['none', 'ok', 'No network access.'],
      known_host: ['known host', 'ok', 'Talks to a host you allow.'],
      unknown_host: ['unknown host', 'bad', "Talks to a host Mirq doesn't know."],
    },
    other: 'Network use unknown.',
  },
  Data: {
    field: 'sensitivity',
    rows: {
      public: ['public', 'ok', 'No sensitive data involved.'],
      internal: ['internal', 'warn', 'Involves internal project data.'],
      secret: ['secret', 'bad', 'Involves secrets or sensitive files.'],
    },
    other: 'Sensitivity unknown.',
  },
};

// The impact chips of a risk assessment: the four keyed ones always, the two flags when set.
export function impactChips(risk) {
  const r = risk && typeof risk === 'object' ? risk : {};
  const out = [];
  for (const [key, impact] of Object.entries(IMPACTS)) {
    const v = r[impact.field];
    const row = typeof v === 'string' && Object.prototype.hasOwnProperty.call(impact.rows, v) ? impact.rows[v] : null;
    out.push(row ? chip(key, ...row) : chip(key, v === undefined || v === null ? '' : String(v), 'warn', impact.other));
  }
  if (r.privilege === true) out.push(chip('', 'Admin rights', 'bad', 'Asks for elevated privileges.'));
  if (r.obfuscated === true) {
    out.push(chip('', 'Obfuscated', 'bad', "Mirq can't read what this really does — unknown is not safe."));
  }
  return out;
}

const SOURCE_LABELS = {
  gateway: 'Gateway',
  hook: 'Claude Code',
  chat: 'Chat',
  file: 'File',
  browser: 'Browser',
  clipboard: 'Clipboard',
};
export function sourceLabel(source) {
  if (Object.prototype.hasOwnProperty.call(SOURCE_LABELS, source)) return SOURCE_LABELS[source];
  return source === undefined || source === null ? '' : String(source);
}
