// Element builders and small page helpers. Nothing here touches the document at import.
const SVG_NS = 'http://www.w3.org/2000/svg';

// el('button', {class: 'pill', onClick: fn, text: 'Save'}, child, ...). Outside text goes through
// `text` or child strings (text nodes); `html` is for constant markup only.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = String(value);
    else if (name === 'html') node.innerHTML = value;
    else if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (name === 'style') node.setAttribute('style', value);
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// An inline icon: stroked with `strokeOrFill` as the width when it is a number, else filled.
export function svgIcon(d, size = 14, strokeOrFill) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', d);
  if (typeof strokeOrFill === 'number') {
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', String(strokeOrFill));
    path.setAttribute('stroke-linecap', 'round');
    path.setAttribute('stroke-linejoin', 'round');
  } else {
    path.setAttribute('fill', strokeOrFill || 'currentColor');
  }
  svg.append(path);
  return svg;
}

export function clearChildren(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

// A fragment with every {{KEY}} placeholder in a span of class `ph`.
export function highlightPlaceholders(text) {
  const frag = document.createDocumentFragment();
  const s = String(text ?? '');
  const re = /\{\{[A-Z0-9_]+\}\}/g;
  let at = 0;
  for (const m of s.matchAll(re)) {
    if (m.index > at) frag.append(document.createTextNode(s.slice(at, m.index)));
    const span = document.createElement('span');
    span.className = 'ph';
    span.textContent = m[0];
    frag.append(span);
    at = m.index + m[0].length;
  }
  if (at < s.length) frag.append(document.createTextNode(s.slice(at)));
  return frag;
}

export async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Falls back to the copy command below.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.left = '-9999px';
  area.style.top = '0';
  document.body.append(area);
  let ok = false;
  try {
    area.select();
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}
