// The building blocks the island's views share: cards and washes, stacks, buttons, who rows,
// icons and the view groups the shell's rules use.
import { el, svgIcon } from '../shared/dom.js';
import { ICONS } from '../shared/icons.js';
import { toneGlow, verdictStyle } from '../shared/tables.js';
import { showControls } from './rules.js';

export const UPLOAD_VIEWS = new Set(['upload', 'uploading']);
export const HELD_VIEWS = new Set(['prompt', 'upload', 'uploading']);

// Elements inside which a press never drags the island.
export const NO_DRAG = [
  'button', 'a', 'input', 'textarea', 'select', 'label', '[contenteditable]', "[role='button']",
  '.pill', '.switch', '.seg', '.chat-log', '.feed-list', '.bubble', '.reply', '.code', '.upload-hit',
  '[data-nodrag]',
].join(',');

const FILLED = new Set(['gearFill', 'bang', 'xmark']);

export function icon(name, size = 14, stroke = 2) {
  return svgIcon(ICONS[name] ?? ICONS.ellipsis, size, FILLED.has(name) ? undefined : stroke);
}

// A verdict's icon, as the feed and the surface cards draw it.
export function verdictIcon(verdict, size) {
  const v = verdictStyle(verdict);
  const node = svgIcon(ICONS[v.icon] ?? ICONS.ellipsis, size, v.stroke ? 3 : undefined);
  node.style.color = v.color;
  return node;
}

export function card({ wash = null, extra = '' } = {}, ...children) {
  const node = el('div', { class: `card${wash ? ' wash' : ''}${extra ? ` ${extra}` : ''}` }, ...children);
  if (wash) node.style.setProperty('--wash', toneGlow(wash));
  return node;
}

export function setWash(node, tone) {
  node.classList.add('wash');
  node.style.setProperty('--wash', toneGlow(tone));
}

// A stack with its padding given as (top, right, bottom, left) pixels.
export function stack([top, right, bottom, left], ...children) {
  return el('div', { class: 'stack', style: `padding:${top}px ${right}px ${bottom}px ${left}px` }, ...children);
}

export function button(kind, label, onClick, hint = null) {
  const b = el('button', { type: 'button', class: `btn ${kind}` }, label, hint ? el('span', { class: 'kbd', 'aria-hidden': 'true', text: hint }) : null);
  if (hint) b.setAttribute('aria-label', label);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    onClick(e);
  });
  return b;
}

export function linkButton(label, onClick, title = null) {
  const b = el('button', { type: 'button', class: 'link-btn', text: label, title });
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    onClick(e);
  });
  return b;
}

export function iconButton(name, title, onClick, { size = 14, cls = 'icon-btn' } = {}) {
  const b = el('button', { type: 'button', class: cls, title, 'aria-label': title }, icon(name, size));
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    onClick(e);
  });
  return b;
}

export function dot(color, size = 8) {
  const d = el('i', { class: 'dot', 'aria-hidden': 'true' });
  d.style.width = `${size}px`;
  d.style.height = `${size}px`;
  d.style.background = color;
  return d;
}

// A who row: the task's dot and name, and a label.
export function whoRow(task, label) {
  return el('div', { class: 'who-row' },
    task ? dot(task.color, 8) : null,
    // The name comes from outside (a project's folder): its direction controls are shown, not obeyed.
    el('span', { class: 'n', text: showControls(task?.name ?? '') }),
    el('span', { class: 'who-label', text: label }));
}

export const fromAgent = (task) => task?.source === 'agent';

// A view object's root.
export const viewRoot = (id, ...children) => el('section', { class: `view view-${id}`, 'data-view': id }, ...children);

// A #rrggbb colour with an alpha, as an rgba() text.
export function rgba(hex, alpha) {
  const m = /^#([0-9a-f]{6})$/i.exec(String(hex));
  if (!m) return `rgba(107,112,121,${alpha})`;
  const n = parseInt(m[1], 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${alpha})`;
}
