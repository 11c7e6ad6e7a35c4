// The Protection section: what protects Claude Code now, today's counts, and the install choices
// with their preview and apply.
import { commands } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import { listenEvent } from '../shared/events.js';
import { formatCount, maskGatewayUrl } from '../shared/format.js';
import {
  DEFAULT_PROTECTION_STATUS, hideGatewayTokens, mismatchText, overallLevel, protectionMismatches,
} from './checks.js';
import {
  diffView, feedbackLine, hintLine, sectionCard, setDotState, statusDot, switchButton, tileRow,
} from './widgets.js';

function statusRows(s) {
  const gateway = mismatchText(s.gatewayMismatch)
    ? ['err', s.gatewayMismatch]
    : !s.gatewayConfigured
    ? ['off', 'Not configured · hooks-only mode']
    : s.gatewayRunning
      ? ['ok', `Running · ${maskGatewayUrl(s.gatewayUrl)}`]
      : ['err', "Configured but not running — Claude Code can't reach the API"];
  return [
    mismatchText(s.hooksMismatch)
      ? ['Hooks', 'err', s.hooksMismatch]
      : ['Hooks', s.hooksInstalled ? 'ok' : 'err', s.hooksInstalled ? 'Installed in Claude Code' : 'Not installed'],
    ['Relay', s.hookReady ? 'ok' : 'err', s.hookReady ? 'mirq-hook in place' : 'mirq-hook missing — reinstall Mirq'],
    ['Gateway', ...gateway],
    ['Deny rules', s.denyRulesInstalled ? 'ok' : 'off', s.denyRulesInstalled ? 'Mirrored into permissions.deny' : 'Not mirrored'],
    ['Mode', s.mode === 'monitor' ? 'warn' : 'ok', s.mode === 'monitor' ? 'Monitor — logs everything, blocks nothing' : 'Enforce'],
  ];
}

const tilesOf = (s) => [
  { value: formatCount(s.maskedTotal), label: 'masked today', color: '#2dd4bf' },
  { value: formatCount(s.blockedTotal), label: 'blocked today', color: '#f4505e' },
  { value: formatCount(s.askedTotal), label: 'asked today', color: '#f5a524' },
  { value: formatCount(s.autoAllowedTotal), label: 'auto-allowed today' },
  { value: formatCount(s.vaultSize), label: 'in vault' },
];

const withDefaults = (s) => ({ ...DEFAULT_PROTECTION_STATUS, ...(s ?? {}) });

// The installer's diff of a file that already matches.
const NO_CHANGE_DIFF = 'No change.';
// A preview changes nothing when its diff is blank or the installer's no-change answer.
export const diffHasChanges = (diff) => {
  const text = String(diff ?? '');
  return /\S/.test(text) && text.trim() !== NO_CHANGE_DIFF;
};

export function ProtectionSection(received) {
  let status = withDefaults(received);
  const dot = statusDot(overallLevel(status));
  const list = el('ul', { class: 'status-list' });
  const tiles = tileRow(tilesOf(status));
  const feedback = feedbackLine();

  // Settings that name another hook program or gateway: the same protection, written again with
  // what runs now (through the usual review).
  const again = el('button', { type: 'button', class: 'pill primary', text: 'Apply protection again' });
  const againRow = el('div', { class: 'actions' }, again);

  const paintStatus = () => {
    setDotState(dot, overallLevel(status));
    clearChildren(list);
    for (const [name, kind, text] of statusRows(status)) {
      list.append(el('li', null, statusDot(kind), el('span', { class: 'name', text: name }), el('span', { class: 'text', text })));
    }
    againRow.hidden = protectionMismatches(status).length === 0;
    tiles.paint(tilesOf(status));
  };

  const installedChoice = () => ({
    hooks: !!status.hooksInstalled,
    gateway: !!status.gatewayConfigured || !!mismatchText(status.gatewayMismatch),
    denyRules: !!status.denyRulesInstalled,
  });
  const choice = { ...installedChoice(), hooks: received ? !!status.hooksInstalled : true };
  const option = (key, title, hint) =>
    el('div', { class: 'option' },
      el('div', { class: 'option-text' }, el('div', { class: 'option-title', text: title }), hintLine(hint)),
      switchButton(choice[key], (v) => { choice[key] = v; }, title));

  const review = el('button', { type: 'button', class: 'pill primary', text: 'Review changes…' });
  const relayMissing = () => received && !status.hookReady;
  if (relayMissing()) {
    for (const button of [review, again]) {
      button.disabled = true;
      button.title = "The relay isn't installed yet.";
    }
  }
  const options = el('div', { class: 'options' },
    option('hooks', 'Hooks', 'Policy, risk scoring and approvals on every tool call.'),
    option('gateway', 'Gateway', 'Route Claude Code through Mirq so secrets are masked before they leave.'),
    option('denyRules', 'Deny rules', "Copy blocked paths and domains into Claude Code's own deny list — enforced even if Mirq is off."),
    hintLine('Gateway mode masks everything Claude Code sends — prompts, @files and tool output. Hooks-only mode still enforces your policy and approvals, but blocks prompts with secrets instead of masking them. Restart Claude Code after turning the gateway on or off.'),
    el('div', { class: 'actions' }, review));
  const pane = el('div', { class: 'protection-pane' }, options);
  const showOptions = () => pane.replaceChildren(options);

  const showPreview = (preview, kept) => {
    const diff = String(preview?.diff ?? '');
    const changes = diffHasChanges(diff);
    const apply = el('button', { type: 'button', class: 'pill primary', text: 'Apply' });
    const cancel = el('button', { type: 'button', class: 'pill', text: 'Cancel', onClick: showOptions });
    apply.addEventListener('click', async () => {
      apply.disabled = true;
      const before = status.gatewayConfigured;
      let backup;
      try {
        backup = await commands.protectionApply(kept, preview.fingerprint);
      } catch (err) {
        apply.disabled = false;
        feedback.error(err, 'Not written');
        return;
      }
      showOptions();
      // No backup when there was no file or nothing to change.
      let text = backup ? `Applied. Backup saved as ${backup}.` : 'Applied.';
      if (kept.gateway !== !!before) text += ' Restart Claude Code to pick up the gateway change.';
      feedback.show('ok', text);
      const next = await commands.protectionStatus();
      if (next) {
        status = withDefaults(next);
        paintStatus();
      }
    });
    pane.replaceChildren(...[
      hintLine(changes
        ? 'Exactly what will change in your settings.json. Your own hooks and settings are left alone.'
        : 'Nothing to change — settings.json already matches.'),
      changes ? diffView(hideGatewayTokens(diff)) : el('div', { class: 'diff empty', text: '(no changes)' }),
      preview?.backup ? el('div', { class: 'path-line', text: `Backup → ${preview.backup}` }) : null,
      el('div', { class: 'actions' }, apply, cancel)].filter(Boolean));
  };

  const reviewWith = async (button, kept) => {
    feedback.clear();
    let preview;
    button.disabled = true;
    try {
      preview = await commands.protectionPreview(kept);
    } catch (err) {
      feedback.error(err, "Can't prepare the change");
      return;
    } finally {
      button.disabled = relayMissing();
    }
    showPreview(preview, kept);
  };
  review.addEventListener('click', () => reviewWith(review, { ...choice }));
  again.addEventListener('click', () => reviewWith(again, installedChoice()));

  listenEvent('protection-changed', (next) => {
    if (!next || typeof next !== 'object') return;
    status = withDefaults(next);
    paintStatus();
  });

  paintStatus();
  return sectionCard('protection', 'Protection', [
    list,
    againRow,
    tiles,
    hintLine("Today's counts start at midnight and are read back from the audit log, so a restart keeps them. They match the Activity filters for today."),
    pane,
    feedback.node,
  ], { dot });
}
