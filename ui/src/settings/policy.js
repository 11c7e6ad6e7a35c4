// The Policy section: a form over the policy of `policy_get`. Every control edits `edited`; the
// keys the form does not show pass through unchanged. Nothing is stored without "Save policy".
import { commands } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import {
  ALLOWED_DOMAIN_EXAMPLE, DOMAIN_EXAMPLES, NEVER_MASK_EXAMPLE, TIER_OPTIONS, checkCommandPattern,
  checkCustomTerm, checkDomain, checkPath, checkPolicy, checkToolName,
} from './checks.js';
import {
  chipEditor, chipRow, confirmButton, feedbackLine, fieldRow, hintLine, sectionCard, segmented,
  selectBox, subhead, switchButton,
} from './widgets.js';

export const clone = (v) => JSON.parse(JSON.stringify(v));

function getPath(obj, path) {
  return path.split('.').reduce((o, k) => (o && typeof o === 'object' ? o[k] : undefined), obj);
}

function setPath(obj, path, value) {
  const keys = path.split('.');
  let o = obj;
  for (const k of keys.slice(0, -1)) {
    if (!o[k] || typeof o[k] !== 'object' || Array.isArray(o[k])) o[k] = {};
    o = o[k];
  }
  o[keys[keys.length - 1]] = value;
}

const DETECTOR_SWITCHES = [
  ['secrets', 'Secrets & API keys'],
  ['genericEntropy', 'Random-looking tokens'],
  ['pii', 'Personal data'],
  ['emails', 'Emails'],
  ['phones', 'Phone numbers'],
  ['cards', 'Card numbers'],
  ['ibans', 'IBANs'],
  ['nationalIds', 'National IDs'],
  ['ips', 'Public IPs'],
];

export function PolicySection(policy) {
  if (!policy || typeof policy !== 'object') {
    return sectionCard('policy', 'Policy', [
      hintLine('The policy is loaded from Mirq. Open this window from the running app to edit it.'),
    ]);
  }
  let saved = clone(policy);
  let edited = clone(policy);
  const feedback = feedbackLine();
  const errors = el('div', { class: 'policy-errors notice err', role: 'alert', hidden: true });
  const form = el('div', { class: 'policy-form' });
  const save = el('button', { type: 'button', class: 'pill primary', text: 'Save policy' });
  const discard = el('button', { type: 'button', class: 'pill', text: 'Discard changes' });
  const dirtyHint = el('span', { class: 'hint dirty' });

  const refresh = ({ afterSave = false } = {}) => {
    const dirty = JSON.stringify(edited) !== JSON.stringify(saved);
    const messages = checkPolicy(edited);
    errors.textContent = messages.join(' ');
    errors.hidden = messages.length === 0;
    save.disabled = !dirty || messages.length > 0;
    discard.disabled = !dirty;
    dirtyHint.textContent = dirty ? 'Unsaved changes' : '';
    if (dirty && !afterSave) feedback.clear();
  };
  const edit = (path, value) => {
    setPath(edited, path, value);
    refresh();
  };

  const list = (path) => {
    const v = getPath(edited, path);
    return Array.isArray(v) ? v.map(String) : [];
  };
  const chips = (title, path, { placeholder, validator, hint, mono } = {}) =>
    chipRow(title, chipEditor(list(path), { label: title, placeholder, validator, mono, onChange: (items) => edit(path, items) }), hint);
  const toggle = (title, path, hint) =>
    el('div', { class: 'option' },
      el('div', { class: 'option-text' }, el('div', { class: 'option-title', text: title }), hint ? hintLine(hint) : null),
      switchButton(!!getPath(edited, path), (v) => edit(path, v), title));

  const build = () => {
    clearChildren(form);
    const hold = el('input', { type: 'number', min: '300', max: '10000', step: '100', class: 'num', style: 'width:92px', 'aria-label': 'Hold duration' });
    const holdMs = getPath(edited, 'approvals.holdMs');
    hold.value = typeof holdMs === 'number' && Number.isFinite(holdMs) ? String(holdMs) : '';
    hold.addEventListener('input', () => edit('approvals.holdMs', hold.value.trim() === '' ? NaN : Number(hold.value)));

    const detector = el('div', { class: 'switch-grid' },
      ...DETECTOR_SWITCHES.map(([key, title]) =>
        el('label', { class: 'grid-switch' },
          switchButton(!!getPath(edited, `privacy.detector.${key}`), (v) => edit(`privacy.detector.${key}`, v), title),
          el('span', { text: title }))));

    form.append(
      fieldRow('Mode', segmented([['enforce', 'Enforce'], ['monitor', 'Monitor']], getPath(edited, 'mode') === 'monitor' ? 'monitor' : 'enforce', (v) => edit('mode', v), 'Mode'),
        hintLine('Monitor logs every decision but blocks nothing.')),
      subhead('Network'),
      chips('Blocked domains', 'network.blocked', { placeholder: DOMAIN_EXAMPLES.join(', '), validator: checkDomain }),
      chips('Allowed domains', 'network.allowed', { placeholder: ALLOWED_DOMAIN_EXAMPLE, validator: checkDomain, hint: 'Known hosts lower the risk score.' }),
      fieldRow('Unknown hosts', selectBox([['allow', 'Allow (scored)'], ['ask', 'Ask'], ['deny', 'Block']], getPath(edited, 'network.unknown') ?? 'allow', (v) => edit('network.unknown', v), 'Unknown hosts')),
      subhead('Files'),
      chips('Blocked from reading', 'filesystem.blockedRead', { placeholder: '~/.ssh/**', validator: checkPath }),
      chips('Blocked from writing', 'filesystem.blockedWrite', { placeholder: '/etc/**', validator: checkPath }),
      chips('Sensitive files', 'filesystem.sensitive', { placeholder: '**/.env', validator: checkPath, hint: 'Reading these taints the session: sending data out afterwards is asked or blocked.' }),
      subhead('Commands and tools'),
      chips('Blocked commands', 'commands.blocked', { placeholder: 'git push --force*', validator: checkCommandPattern }),
      chips('Always ask for', 'commands.ask', { placeholder: 'npm publish*', validator: checkCommandPattern }),
      chips('Blocked tools', 'tools.blocked', { placeholder: 'mcp__browser__*', validator: checkToolName }),
      chips('Ask before tools', 'tools.ask', { placeholder: 'mcp__*', validator: checkToolName }),
      subhead('Approvals'),
      toggle('Auto-allow low risk', 'approvals.autoAllowLowRisk', 'Low-risk actions go through without a prompt. Unknown commands are never low risk.'),
      fieldRow('Hold to approve from', selectBox(TIER_OPTIONS, getPath(edited, 'approvals.holdToApproveFrom'), (v) => edit('approvals.holdToApproveFrom', v), 'Hold to approve from')),
      fieldRow('Block from', selectBox(TIER_OPTIONS, getPath(edited, 'approvals.blockFrom'), (v) => edit('approvals.blockFrom', v), 'Block from')),
      fieldRow('Hold duration', hold, el('span', { class: 'unit', text: 'ms' })),
      subhead('Privacy'),
      detector,
      chips('Custom terms', 'privacy.detector.customTerms', { placeholder: 'Project Falcon', validator: checkCustomTerm, hint: 'Client names, codenames — masked like secrets.', mono: false }),
      chips('Never mask', 'privacy.detector.allowlist', { placeholder: NEVER_MASK_EXAMPLE }),
      toggle('Block secret prompts without the gateway', 'privacy.blockSecretPromptsWithoutGateway', "Hooks-only mode can't rewrite a prompt, so it holds it back and offers a masked copy."),
      toggle('Mask command output', 'privacy.maskToolOutput', 'Secrets printed by Bash are masked before Claude reads them.'),
    );
    refresh();
  };

  save.addEventListener('click', async () => {
    save.disabled = true;
    try {
      // The Local AI section saves its own part meanwhile; keep what it stored.
      const stored = await commands.policyGet();
      if (stored && typeof stored === 'object' && 'localAi' in stored) edited.localAi = stored.localAi;
      await commands.policySet(edited);
      saved = clone(edited);
      feedback.show('ok', 'Saved. Applies from the next tool call.');
    } catch (err) {
      feedback.error(err, 'Not saved');
    }
    refresh({ afterSave: true });
  });
  discard.addEventListener('click', () => {
    edited = clone(saved);
    build();
  });
  const reset = confirmButton('Reset to defaults', 'Click again to reset', async () => {
    try {
      const defaults = await commands.policyReset();
      saved = clone(defaults);
      edited = clone(defaults);
      build();
      feedback.show('ok', 'Policy reset to the defaults and saved.');
    } catch (err) {
      feedback.error(err, "Couldn't reset");
    }
  });

  build();
  // The save bar sticks to the window's bottom edge within this body only: never over the
  // section's heading nor over another section.
  return sectionCard('policy', 'Policy', [
    el('div', { class: 'section-body' },
      form,
      errors,
      el('div', { class: 'save-row' }, save, discard, dirtyHint, el('span', { class: 'spacer' }), reset),
      feedback.node),
  ]);
}
