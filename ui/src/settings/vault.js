// The Vault section: every masked value with its placeholder, and the actions on one or all.
import { commands } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import { listenEvent, onPageHidden } from '../shared/events.js';
import { placeholderText } from '../shared/format.js';
import { PLACEHOLDER_KINDS, sourceLabel } from '../shared/tables.js';
import { agoText } from './checks.js';
import { confirmButton, feedbackLine, headingCount, hintLine, sectionCard } from './widgets.js';

const REVEAL_MS = 10000;
const CLIPBOARD_CLEAR_S = 30;

const gone = (key) => `${placeholderText(key)} is no longer in the vault.`;

export function VaultSection(initial) {
  let entries = Array.isArray(initial) ? initial : [];
  const count = headingCount();
  const feedback = feedbackLine();
  const body = el('tbody');
  const table = el('table', { class: 'vault-table' },
    el('thead', null, el('tr', null,
      el('th', { text: 'Placeholder · label' }), el('th', { text: 'Preview' }), el('th', { text: 'Source' }),
      el('th', { class: 'num', text: 'Hits' }), el('th', { text: 'Used' }), el('th', { 'aria-label': 'Actions' }))),
    body);
  const empty = hintLine('Nothing in the vault yet. Values appear here the first time Mirq masks them.');

  // Open reveals and insights hold a reload back until the last one closes.
  let open = 0;
  let reloadWaiting = false;
  let timers = [];
  // Each row's way to put its revealed value and its insights away.
  let shut = [];
  // Rows of an earlier paint are gone: their late answers and closes must not count.
  let generation = 0;
  const closed = (gen) => {
    if (gen !== generation) return;
    open = Math.max(0, open - 1);
    if (open === 0 && reloadWaiting) reload();
  };

  const row = (entry) => {
    const gen = generation;
    const current = () => gen === generation;
    const key = String(entry.key);
    const preview = el('td', { class: 'preview', text: entry.preview ?? '' });
    const insightsList = el('dl', { class: 'insights' });
    const insightsRow = el('tr', { class: 'insights-row', hidden: true }, el('td', { colspan: '6' }, insightsList));

    const inspect = el('button', { type: 'button', class: 'pill small', text: 'Inspect' });
    const closeInsights = () => {
      insightsRow.hidden = true;
      clearChildren(insightsList);
      inspect.textContent = 'Inspect';
      closed(gen);
    };
    // A second click while the call is out would open the row twice.
    let inspecting = false;
    inspect.addEventListener('click', async () => {
      if (inspecting) return;
      if (!insightsRow.hidden) {
        closeInsights();
        return;
      }
      let items;
      inspecting = true;
      try {
        items = await commands.vaultInsights(key);
      } catch (err) {
        feedback.error(err, "Couldn't inspect");
        return;
      } finally {
        inspecting = false;
      }
      if (!current()) return;
      if (items === null) {
        feedback.show('warn', gone(key));
        return;
      }
      clearChildren(insightsList);
      for (const it of Array.isArray(items) ? items : []) {
        insightsList.append(el('dt', { text: it?.label ?? '' }), el('dd', { text: it?.text ?? '' }));
      }
      insightsRow.hidden = false;
      inspect.textContent = 'Close';
      open += 1;
    });

    const reveal = el('button', { type: 'button', class: 'pill small', text: 'Reveal' });
    let revealTimer = null;
    const hide = () => {
      clearTimeout(revealTimer);
      revealTimer = null;
      preview.textContent = entry.preview ?? '';
      preview.classList.remove('revealed');
      reveal.textContent = 'Reveal';
      closed(gen);
    };
    let revealing = false;
    reveal.addEventListener('click', async () => {
      if (revealing) return;
      if (revealTimer !== null) {
        hide();
        return;
      }
      let value;
      revealing = true;
      try {
        value = await commands.vaultReveal(key);
      } catch (err) {
        feedback.error(err, "Couldn't reveal");
        return;
      } finally {
        revealing = false;
      }
      if (!current()) return;
      if (value === null) {
        feedback.show('warn', gone(key));
        return;
      }
      preview.textContent = String(value);
      preview.classList.add('revealed');
      reveal.textContent = 'Hide';
      open += 1;
      revealTimer = setTimeout(hide, REVEAL_MS);
      timers.push(() => clearTimeout(revealTimer));
    });

    shut.push(() => {
      if (revealTimer !== null) hide();
      if (!insightsRow.hidden) closeInsights();
    });

    const copy = el('button', { type: 'button', class: 'pill small', text: 'Copy value', title: `Copies to the clipboard; cleared after ${CLIPBOARD_CLEAR_S} s` });
    copy.addEventListener('click', async () => {
      try {
        const ok = await commands.vaultCopy(key);
        if (!ok) feedback.show('warn', gone(key));
        else feedback.show('ok', `Copied ${placeholderText(key)} — clipboard clears in ${CLIPBOARD_CLEAR_S} s`);
      } catch (err) {
        feedback.error(err, "Couldn't copy");
      }
    });

    const forget = el('button', { type: 'button', class: 'pill small danger', text: 'Forget' });
    forget.addEventListener('click', async () => {
      forget.disabled = true;
      try {
        const ok = await commands.vaultForget(key);
        if (ok === false) {
          feedback.show('warn', gone(key));
        } else {
          feedback.show('ok', `Forgot ${placeholderText(key)}. It will get a new placeholder if it shows up again.`);
        }
        entries = entries.filter((e) => e.key !== entry.key);
        paint();
      } catch (err) {
        feedback.error(err, "Couldn't forget");
      } finally {
        forget.disabled = false;
      }
    });

    const label = [entry.label ?? '', entry.hint ? ` · ${entry.hint}` : ''].join('');
    const source = entry.source === 'manual' ? 'Added' : sourceLabel(entry.source);
    return [
      el('tr', { class: 'vault-row', 'data-key': key },
        el('td', null, el('div', { class: 'ph', text: placeholderText(key) }), el('div', { class: 'label', text: label })),
        preview,
        el('td', { text: source }),
        el('td', { class: 'num', text: String(entry.hits ?? 0) }),
        el('td', { text: agoText(entry.lastUsed ? entry.lastUsed * 1000 : null) }),
        el('td', { class: 'row-actions' }, inspect, reveal, copy, forget)),
      insightsRow,
    ];
  };

  const forgetAll = confirmButton('Forget all', 'Click again to forget everything', async () => {
    try {
      await commands.vaultClear();
      entries = [];
      paint();
      feedback.show('ok', 'Vault cleared. Placeholders already sent can no longer be restored.');
    } catch (err) {
      feedback.error(err, "Couldn't clear");
    }
  });

  // Rebuilds the table with every row closed; a reload held back for rows that are now gone runs.
  function paint() {
    for (const stop of timers) stop();
    timers = [];
    shut = [];
    open = 0;
    generation += 1;
    clearChildren(body);
    for (const entry of entries) body.append(...row(entry));
    const none = entries.length === 0;
    table.hidden = none;
    forgetAll.hidden = none;
    empty.hidden = !none;
    count.textContent = none ? '' : String(entries.length);
    if (reloadWaiting) reload();
  }

  // `force`: the user's own change shows at once, closing what is open.
  async function reload({ force = false } = {}) {
    reloadWaiting = false;
    let next;
    try {
      next = await commands.vaultList();
    } catch (err) {
      feedback.error(err, "Couldn't reload the vault");
      return;
    }
    // A row opened while the list was out keeps the table; the reload waits for it to close.
    if (open > 0 && !force) {
      reloadWaiting = true;
      return;
    }
    entries = Array.isArray(next) ? next : [];
    paint();
  }

  const value = el('input', { type: 'password', placeholder: 'Value to protect', 'aria-label': 'Value to protect', autocomplete: 'off' });
  const kind = el('select', { 'aria-label': 'Kind' }, ...PLACEHOLDER_KINDS.map((k) => el('option', { value: k, text: k })));
  kind.value = 'SECRET';
  const label = el('input', { type: 'text', placeholder: 'Label (optional)', 'aria-label': 'Label (optional)' });
  const add = el('button', { type: 'button', class: 'pill primary', text: 'Add value' });
  add.addEventListener('click', async () => {
    if (value.value.trim() === '') {
      feedback.show('warn', 'Type or paste the value first.');
      return;
    }
    add.disabled = true;
    try {
      const key = await commands.vaultAdd(value.value, kind.value, label.value.trim());
      value.value = '';
      label.value = '';
      await reload({ force: true });
      feedback.show('ok', `Added as ${placeholderText(key)}. It is masked everywhere from now on.`);
    } catch (err) {
      feedback.error(err, "Couldn't add");
    } finally {
      add.disabled = false;
    }
  });
  value.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') add.click();
  });

  listenEvent('privacy', () => {
    if (open > 0) reloadWaiting = true;
    else reload();
  });

  onPageHidden(() => {
    for (const put of shut) put();
  });

  paint();
  return sectionCard('vault', 'Vault', [
    hintLine('Each value Mirq masks gets a stable placeholder. The model only ever sees the placeholder; your machine fills the real value back in.'),
    el('div', { class: 'table-wrap' }, table),
    empty,
    el('div', { class: 'add-row' }, value, kind, label, add),
    el('div', { class: 'actions' }, forgetAll),
    feedback.node,
  ], { count });
}
