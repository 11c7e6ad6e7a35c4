// The widgets every settings section uses.
import { errorText } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import { chipAddition, diffLineClass } from './checks.js';

const STATUS_COLORS = { ok: '#22c55e', warn: '#f5a524', err: '#f4505e', off: '#5f646d' };
const kindOf = (kind) => (kind === true ? 'ok' : kind === false ? 'err' : kind);

export function setDotState(dot, kind) {
  const k = kindOf(kind);
  dot.style.background = STATUS_COLORS[k] ?? STATUS_COLORS.off;
  dot.dataset.state = k;
}

export function statusDot(kind) {
  const dot = el('i', { class: 'dot', 'aria-hidden': 'true' });
  setDotState(dot, kind);
  return dot;
}

let nextId = 0;
const uniqueId = (prefix) => `${prefix}-${++nextId}`;

export function switchButton(on, onChange, label) {
  const b = el('button', { type: 'button', class: 'switch', 'aria-label': label });
  b.setOn = (v) => {
    b.classList.toggle('on', !!v);
    b.setAttribute('aria-pressed', v ? 'true' : 'false');
  };
  b.setOn(on);
  b.addEventListener('click', () => {
    const v = b.getAttribute('aria-pressed') !== 'true';
    b.setOn(v);
    onChange(v);
  });
  return b;
}

export function diffView(text) {
  const box = el('div', { class: 'diff', role: 'region', 'aria-label': 'Changes' });
  for (const line of String(text).split('\n')) {
    box.append(el('div', { class: diffLineClass(line), text: line === '' ? ' ' : line }));
  }
  return box;
}

export const noticeBox = (kind, text) => el('div', { class: `notice ${kind}`, role: kind === 'err' ? 'alert' : 'status', text });

export function feedbackLine() {
  const node = el('div', { class: 'feedback', 'aria-live': 'polite' });
  return {
    node,
    show(kind, text) {
      clearChildren(node);
      node.append(noticeBox(kind, text));
    },
    error(err, prefix) {
      this.show('err', prefix ? `${prefix}: ${errorText(err)}` : errorText(err));
    },
    clear() {
      clearChildren(node);
    },
  };
}

// A section card; its heading may carry a status dot before the text and a count after it.
export function sectionCard(id, title, children, { dot, count } = {}) {
  const h2 = el('h2', { id: `${id}-title` }, dot ?? null, el('span', { text: title }), count ?? null);
  return el('section', { id, class: 'card', 'aria-labelledby': h2.id }, h2, ...children);
}

export const headingCount = () => el('span', { class: 'count' });

export const subhead = (title, hint) =>
  el('div', { class: 'subhead' }, el('h3', { text: title }), hint ? el('span', { class: 'hint', text: hint }) : null);

export const hintLine = (text) => el('p', { class: 'hint', text });

// A labelled row: the label names the control for assistive technology too.
export function fieldRow(label, control, ...after) {
  const id = control.id || uniqueId('f');
  if (!control.id && control.matches?.('input,select,textarea')) control.id = id;
  const labelNode = control.matches?.('input,select,textarea')
    ? el('label', { for: control.id, text: label })
    : el('span', { class: 'label', text: label });
  return el('div', { class: 'row' }, labelNode, el('div', { class: 'control' }, control, ...after));
}

export function segmented(options, current, onChange, label) {
  const group = el('div', { class: 'segmented', role: 'group', 'aria-label': label });
  const buttons = options.map(([value, text]) => {
    const b = el('button', { type: 'button', text, 'aria-pressed': value === current ? 'true' : 'false' });
    b.classList.toggle('on', value === current);
    b.addEventListener('click', () => {
      group.select(value);
      onChange(value);
    });
    b.dataset.value = value;
    return b;
  });
  group.select = (value) => {
    for (const b of buttons) {
      b.classList.toggle('on', b.dataset.value === value);
      b.setAttribute('aria-pressed', b.dataset.value === value ? 'true' : 'false');
    }
  };
  group.append(...buttons);
  return group;
}

function fillOptions(select, options, current) {
  clearChildren(select);
  for (const [value, text] of options) select.append(el('option', { value, text }));
  select.value = current;
}

export function selectBox(options, current, onChange, label) {
  const s = el('select', { 'aria-label': label });
  fillOptions(s, options, current);
  s.addEventListener('change', () => onChange(s.value));
  return s;
}

const ARM_MS = 4000;

export function confirmButton(label, armedLabel, action, cls = 'danger') {
  const b = el('button', { type: 'button', class: `pill ${cls}`, text: label });
  let timer = null;
  const disarm = () => {
    clearTimeout(timer);
    timer = null;
    b.classList.remove('armed');
    b.textContent = label;
  };
  b.addEventListener('click', async () => {
    if (timer === null) {
      b.classList.add('armed');
      b.textContent = armedLabel;
      timer = setTimeout(disarm, ARM_MS);
      return;
    }
    disarm();
    b.disabled = true;
    try {
      await action();
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

export function tileRow(tiles) {
  const row = el('div', { class: 'tiles' });
  row.paint = (next) => {
    clearChildren(row);
    for (const t of next) {
      row.append(
        el('div', { class: 'tile' },
          el('div', { class: 'tile-value', style: t.color ? `color:${t.color}` : null, text: t.value }),
          el('div', { class: 'tile-label', text: t.label })),
      );
    }
  };
  row.paint(tiles);
  return row;
}

// Removable chips, an input and an "Add" button. `onChange` gets the new list after each change.
export function chipEditor(values, { label, placeholder, validator, onChange, mono = true }) {
  let items = [...values];
  const chips = el('div', { class: `chips${mono ? ' mono' : ''}`, role: 'list', 'aria-label': label });
  const input = el('input', { type: 'text', placeholder: placeholder ?? '', 'aria-label': label, spellcheck: 'false' });
  const error = el('div', { class: 'chip-error', role: 'alert' });
  const setError = (text, invalid) => {
    error.textContent = text ?? '';
    input.classList.toggle('invalid', !!invalid);
  };
  const paint = () => {
    clearChildren(chips);
    if (!items.length) chips.append(el('em', { class: 'none', text: 'None' }));
    for (const item of items) {
      const remove = el('button', { type: 'button', class: 'chip-x', title: `Remove ${item}`, 'aria-label': `Remove ${item}`, text: '×' });
      remove.addEventListener('click', () => {
        items = items.filter((x) => x !== item);
        paint();
        onChange([...items]);
      });
      chips.append(el('span', { class: 'chip', role: 'listitem' }, el('span', { text: item }), remove));
    }
  };
  const add = () => {
    const r = chipAddition(items, input.value, validator);
    if (r.error) {
      setError(r.error, r.invalid);
      return;
    }
    if (r.items.length === items.length) return; // nothing typed
    items = r.items;
    input.value = '';
    setError(null, false);
    paint();
    onChange([...items]);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ',') {
      e.preventDefault();
      add();
    }
  });
  input.addEventListener('input', () => {
    if (input.value === '') setError(null, false);
  });
  const addButton = el('button', { type: 'button', class: 'pill small', text: 'Add', onClick: add });
  paint();
  const node = el('div', { class: 'chip-editor' }, chips, el('div', { class: 'chip-input' }, input, addButton), error);
  return {
    node,
    set(next) {
      items = [...next];
      input.value = '';
      setError(null, false);
      paint();
    },
  };
}

// A labelled chip editor row with an optional hint below.
export function chipRow(title, editor, hint) {
  return el('div', { class: 'field' }, el('div', { class: 'field-title', text: title }), editor.node, hint ? hintLine(hint) : null);
}

// Shows `text` on the button for `ms`, then its own label again.
export function flashLabel(button, text, ms) {
  const label = button.dataset.label ?? button.textContent;
  button.dataset.label = label;
  button.textContent = text;
  clearTimeout(button.flashTimer);
  button.flashTimer = setTimeout(() => {
    button.textContent = label;
  }, ms);
}
