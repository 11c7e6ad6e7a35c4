// The command client: one wrapper per page command. "soft" wrappers never fail (null on any
// failure, after one console line); "hard" wrappers pass the command's error text on.
import { host } from './host.js';

const NOT_IN_APP = 'not running inside Mirq';

export async function callSoft(cmd, args) {
  const h = host();
  if (!h) return null;
  try {
    const result = await h.invoke(cmd, args ?? {});
    return result === undefined ? null : result;
  } catch (err) {
    console.warn(`[mirq] ${cmd} failed`, err);
    return null;
  }
}

export async function callHard(cmd, args) {
  const h = host();
  if (!h) throw new Error(NOT_IN_APP);
  const result = await h.invoke(cmd, args ?? {});
  return result === undefined ? null : result;
}

// The text to show for an error: its message, without a leading "Error:".
export function errorText(err) {
  let text;
  if (err instanceof Error) text = err.message;
  else if (err && typeof err === 'object' && typeof err.message === 'string') text = err.message;
  else text = String(err);
  return text.replace(/^Error:\s*/, '');
}

// Whole milliseconds, never negative; absent when not given.
function elapsedArg(elapsedMs) {
  if (elapsedMs === undefined || elapsedMs === null) return undefined;
  const n = Number(elapsedMs);
  if (!Number.isFinite(n)) return undefined;
  return Math.max(0, Math.round(n));
}

const soft = (cmd, build = () => ({})) => (...a) => callSoft(cmd, build(...a));
const hard = (cmd, build = () => ({})) => (...a) => callHard(cmd, build(...a));
const orNull = (v) => (v === undefined ? null : v);

export const commands = {
  boot: soft('boot'),
  saveSettings: soft('save_settings', (settings) => ({ settings })),
  setCollapsed: soft('set_collapsed', (collapsed) => ({ collapsed })),
  setIslandRect: soft('set_island_rect', (r) => ({ x: r.x, y: r.y, width: r.width, height: r.height })),
  focusWindow: soft('focus_window', (focused) => ({ focused })),
  reposition: soft('reposition'),
  islandDrag: soft('island_drag', (phase, dx) => ({ phase, dx })),
  resetIslandPosition: soft('reset_island_position'),
  openUrl: soft('open_url', (url) => ({ url })),
  openInVSCode: soft('open_in_vscode', (path) => ({ path: orNull(path) })),
  focusTerminal: soft('focus_terminal', (sessionId, cwd) => ({
    sessionId: orNull(sessionId),
    cwd: orNull(cwd),
  })),
  openFile: soft('open_file', (path, cwd) => ({ path, cwd: orNull(cwd) })),
  quit: soft('quit_app'),
  openSettingsWindow: soft('open_settings_window'),
  log: soft('log_line', (message) => ({ message })),
  setPaused: soft('set_paused', (paused) => ({ paused })),
  hooksStatus: soft('hooks_status'),
  hooksPreview: hard('hooks_preview', (install) => ({ install })),
  hooksApply: hard('hooks_apply', (install, fingerprint) => ({ install, fingerprint })),
  approvalDecision: soft('approval_decision', (requestId, decision, elapsedMs) => {
    const args = { requestId, decision };
    const ms = elapsedArg(elapsedMs);
    if (ms !== undefined) args.elapsedMs = ms;
    return args;
  }),
  approvalAck: soft('approval_ack', (requestId) => ({ requestId })),
  approvalDecline: soft('approval_decline', (requestId) => ({ requestId })),
  protectionStatus: soft('protection_status'),
  protectionPreview: hard('protection_preview', (options) => ({ options })),
  protectionApply: hard('protection_apply', (options, fingerprint) => ({ options, fingerprint })),
  policyGet: soft('policy_get'),
  policySet: hard('policy_set', (policy) => ({ policy })),
  policyReset: hard('policy_reset'),
  localaiStatus: hard('localai_status', (config) => ({ config: orNull(config) })),
  localaiTest: hard('localai_test', (config) => ({ config: orNull(config) })),
  vaultList: soft('vault_list'),
  vaultAdd: hard('vault_add', (value, kind, label) => ({ value, kind, label })),
  vaultForget: hard('vault_forget', (key) => ({ key })),
  vaultClear: hard('vault_clear'),
  vaultReveal: hard('vault_reveal', (key) => ({ key })),
  vaultInsights: hard('vault_insights', (key) => ({ key })),
  vaultCopy: hard('vault_copy', (key) => ({ key })),
  nativeHostStatus: soft('native_host_status'),
  nativeHostSet: hard('native_host_set', (enabled) => ({ enabled })),
  activityRecent: soft('activity_recent', (limit) => ({ limit })),
  auditVerify: hard('audit_verify'),
  auditOpenFolder: soft('audit_open_folder'),
  maskText: hard('mask_text', (text) => ({ text })),
  unmaskText: hard('unmask_text', (text) => ({ text })),
  sanitizeFile: hard('sanitize_file', (path) => ({ path })),
  revealPath: soft('reveal_path', (path) => ({ path })),
  clipboardMask: hard('clipboard_mask'),
  clipboardUnmask: hard('clipboard_unmask'),
  chatSend: hard('chat_send', (query, context) => ({ query, context: orNull(context) })),
  chatReset: soft('chat_reset'),
  chatModels: hard('chat_models', (provider) => ({ provider })),
  chatStatus: hard('chat_status', (provider) => ({ provider: orNull(provider) })),
  ingestFile: hard('ingest_file', (path) => ({ path })),
  secretPresent: soft('secret_present', (key) => ({ key })),
  secretSet: hard('secret_set', (key, value) => ({ key, value })),
  secretClear: hard('secret_clear', (key) => ({ key })),
};
