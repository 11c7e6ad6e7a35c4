// The Local AI section: the `localAi` part of the policy, Ollama's status and a test scan.
import { commands } from '../shared/commands.js';
import { clearChildren, copyText, el } from '../shared/dom.js';
import { checkLocalEndpoint, checkLocalTimeout, secondsText } from './checks.js';
import { clone } from './policy.js';
import {
  feedbackLine, fieldRow, flashLabel, hintLine, sectionCard, setDotState, statusDot, subhead, switchButton,
} from './widgets.js';

const USES = [
  ['deepScanPrompts', 'Deep scan prompts', 'Scans what you type in the background. A new name is masked from the next request on: the very first send can go out before the scan finishes.'],
  ['waitForPromptScan', 'Wait for AI scan on prompts', 'The gateway holds each prompt until the scan is done (up to the timeout), so even the first mention is masked. Adds the model’s delay to every prompt.'],
  ['deepScanDocuments', 'Deep scan documents', 'Dropped files are scanned before the sanitized copy is written.'],
  ['explainRisk', 'Explain risky actions', 'Adds a short “AI explanation” to approval cards and blocked actions. Mirq’s own verdict and headline stay as they are.'],
];

// A row that shows a command to copy, with its "Copy" button.
export function commandRow(flashMs) {
  const code = el('code');
  const copy = el('button', { type: 'button', class: 'pill small', text: 'Copy' });
  copy.addEventListener('click', async () => {
    flashLabel(copy, (await copyText(code.textContent)) ? 'Copied' : 'Copy failed', flashMs);
  });
  const node = el('div', { class: 'command-row', hidden: true }, code, copy);
  return {
    node,
    show(text) {
      code.textContent = text;
      node.hidden = false;
    },
    hide() {
      node.hidden = true;
    },
  };
}

// The options of a model select: the offered names, the configured one first when missing.
function modelOptions(models, current, missingSuffix) {
  const names = Array.isArray(models) ? models.map(String) : [];
  const out = names.map((m) => [m, m]);
  if (current && !names.includes(current)) out.unshift([current, `${current} (${missingSuffix})`]);
  return out;
}

export function LocalAiSection(policy) {
  const dot = statusDot('off');
  if (!policy || typeof policy !== 'object' || !policy.localAi || typeof policy.localAi !== 'object') {
    return sectionCard('localai', 'Local AI', [hintLine('Open this window from the running app to set up the local AI.')], { dot });
  }
  let saved = clone(policy.localAi);
  const edited = clone(policy.localAi);
  const feedback = feedbackLine();
  const statusText = el('p', { class: 'status-text', 'aria-live': 'polite' });
  const copyRow = commandRow(1400);
  const endpointError = el('div', { class: 'chip-error', role: 'alert' });
  const stateHint = el('span', { class: 'hint dirty' });
  const save = el('button', { type: 'button', class: 'pill primary', text: 'Save' });

  const endpoint = el('input', { type: 'text', 'aria-label': 'Endpoint', spellcheck: 'false', value: String(edited.endpoint ?? '') });
  const refreshButton = el('button', { type: 'button', class: 'pill small', text: 'Refresh' });
  const model = el('select', { 'aria-label': 'Model' });
  const timeout = el('input', { type: 'number', min: '0.5', max: '120', step: '0.5', 'aria-label': 'Timeout', class: 'num' });
  timeout.value = Number.isFinite(edited.timeoutMs) ? String(edited.timeoutMs / 1000) : '';

  const refresh = ({ afterSave = false } = {}) => {
    const dirty = JSON.stringify(edited) !== JSON.stringify(saved);
    const endpointMessage = checkLocalEndpoint(edited.endpoint);
    const timeoutMessage = checkLocalTimeout(edited.timeoutMs);
    endpointError.textContent = endpointMessage ?? '';
    save.disabled = !dirty || !!endpointMessage || !!timeoutMessage;
    stateHint.textContent = dirty ? endpointMessage ?? timeoutMessage ?? 'Unsaved changes' : '';
    if (dirty && !afterSave) feedback.clear();
  };

  const paintModels = (models) => {
    const current = String(edited.model ?? '');
    clearChildren(model);
    for (const [value, text] of modelOptions(models, current, 'not installed')) model.append(el('option', { value, text }));
    model.value = current;
  };

  const paint = (reply) => {
    copyRow.hide();
    paintModels(reply?.models);
    const m = String(edited.model ?? '');
    if (!reply) {
      setDotState(dot, 'off');
      statusText.textContent = 'Status unavailable.';
    } else if (reply.endpointOk === false) {
      setDotState(dot, 'err');
      statusText.textContent = reply.error || 'That endpoint is not allowed.';
    } else if (!reply.reachable) {
      setDotState(dot, edited.enabled ? 'err' : 'off');
      statusText.textContent = `${reply.error || 'Ollama is not reachable.'} ${reply.hint ?? ''}`.trim();
    } else if (reply.modelPresent) {
      setDotState(dot, saved.enabled ? 'ok' : 'off');
      statusText.textContent = saved.enabled
        ? `Ollama is running with ${m}. The local AI is on.`
        : `Ollama is running with ${m}. Turn the local AI on to use it.`;
    } else {
      setDotState(dot, 'warn');
      statusText.textContent = `Ollama is running, but ${m} is not installed. Run this in a terminal:`;
      copyRow.show(reply.hint || `ollama pull ${m}`);
    }
  };

  let checkSeq = 0;
  const check = async () => {
    const refused = checkLocalEndpoint(edited.endpoint);
    if (refused) {
      paint({ endpointOk: false, reachable: false, modelPresent: false, models: [], error: refused });
      return;
    }
    const seq = ++checkSeq;
    statusText.textContent = 'Checking Ollama…';
    try {
      const reply = await commands.localaiStatus(clone(edited));
      if (seq === checkSeq) paint(reply);
    } catch (err) {
      if (seq !== checkSeq) return;
      paint(null);
      feedback.error(err, 'Status check failed');
    }
  };

  endpoint.addEventListener('input', () => {
    edited.endpoint = endpoint.value.trim();
    refresh();
  });
  endpoint.addEventListener('change', check);
  refreshButton.addEventListener('click', check);
  model.addEventListener('change', () => {
    edited.model = model.value;
    refresh();
    check();
  });
  timeout.addEventListener('input', () => {
    edited.timeoutMs = timeout.value.trim() === '' ? NaN : Math.round(Number(timeout.value) * 1000);
    refresh();
  });
  const flag = (key, title, hint) =>
    el('div', { class: 'option' },
      el('div', { class: 'option-text' }, el('div', { class: 'option-title', text: title }), hint ? hintLine(hint) : null),
      switchButton(!!edited[key], (v) => { edited[key] = v; refresh(); }, title));

  save.addEventListener('click', async () => {
    save.disabled = true;
    try {
      const stored = await commands.policyGet();
      if (!stored) throw new Error('Mirq is not running');
      await commands.policySet({ ...stored, localAi: clone(edited) });
      saved = clone(edited);
      feedback.show('ok', saved.enabled ? 'Saved. The local AI is on.' : 'Saved. The local AI is off.');
      check();
    } catch (err) {
      feedback.error(err, 'Not saved');
    }
    refresh({ afterSave: true });
  });

  const testButton = el('button', { type: 'button', class: 'pill', text: 'Test' });
  const testArea = el('div', { class: 'test-area', 'aria-live': 'polite' });
  testButton.addEventListener('click', async () => {
    testButton.disabled = true;
    testArea.replaceChildren(hintLine('Scanning a made-up sentence… (the first call loads the model and can take a while)'));
    try {
      const r = await commands.localaiTest(clone(edited));
      const parts = [el('p', { class: 'sample', text: `Sample: “${r?.sample ?? ''}”` })];
      const secs = secondsText(r?.ms ?? 0);
      const findings = Array.isArray(r?.findings) ? r.findings : [];
      if (r?.error) {
        parts.push(el('p', { class: 'chip-error', text: `${r.error} (after ${secs} s)` }));
      } else if (findings.length) {
        parts.push(el('p', { text: `Found ${findings.length} in ${secs} s — each one verified to be in the text:` }),
          el('ul', { class: 'findings' }, ...findings.map((f) => el('li', { text: `${f?.label ?? ''} · ${f?.value ?? ''}` }))));
      } else {
        parts.push(el('p', { text: `No findings (${secs} s). Try a larger model.` }));
      }
      testArea.replaceChildren(...parts);
    } catch (err) {
      clearChildren(testArea);
      feedback.error(err, 'Test failed');
    } finally {
      testButton.disabled = false;
    }
  });

  paintModels([]);
  refresh();
  check();
  return sectionCard('localai', 'Local AI', [
    statusText,
    copyRow.node,
    hintLine('Runs a model in Ollama on this computer to catch what patterns miss — names, street addresses, organisations, internal hostnames — and to explain risky actions in plain English. Nothing leaves your machine: only a local address is accepted.'),
    hintLine('It can only make Mirq stricter. It adds masks and explanations; it never removes a mask, never changes a verdict, and its answers are checked word for word against your text.'),
    flag('enabled', 'Use local AI', 'Off by default. Everything else in Mirq works the same without it.'),
    fieldRow('Endpoint', endpoint, refreshButton),
    endpointError,
    fieldRow('Model', model, el('span', { class: 'hint', text: 'From Ollama’s installed models' })),
    fieldRow('Timeout', timeout, el('span', { class: 'hint', text: 'seconds per call; slower answers are ignored' })),
    subhead('Uses'),
    ...USES.map(([key, title, hint]) => flag(key, title, hint)),
    el('div', { class: 'actions' }, testButton, hintLine('Scans a sample sentence with a fake name and address. Nothing is saved.')),
    testArea,
    el('div', { class: 'save-row' }, save, stateHint),
    feedback.node,
  ], { dot });
}
