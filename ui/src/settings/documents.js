// The Documents section: a masked copy of a dropped or named file, and masking or unmasking of
// pasted text and of the clipboard.
import { commands, errorText } from '../shared/commands.js';
import { clearChildren, copyText, el, svgIcon } from '../shared/dom.js';
import { listenFileDrops, onPageHidden } from '../shared/events.js';
import { placeholderText, plural } from '../shared/format.js';
import { inApp } from '../shared/host.js';
import { ICONS } from '../shared/icons.js';
import {
  cleanPath, deepScanLine, fileKindText, fileName, findingsTotal, maskStatusText, unmaskStatusText,
} from './checks.js';
import { feedbackLine, flashLabel, hintLine, noticeBox, sectionCard, subhead } from './widgets.js';

const ACCEPTED_TYPES = [
  '.txt', '.md', '.markdown', '.pdf', '.json', '.csv', '.log', '.env', '.yaml', '.yml', '.toml', '.ini',
  '.ts', '.tsx', '.js', '.jsx', '.py', '.rs', '.go', '.java', '.cs', '.rb', '.php', '.sh', '.ps1', '.sql',
];

const COPY_FLASH_MS = 1600;

function resultCard(r) {
  const total = findingsTotal(r.findings);
  const badge = total > 0
    ? el('span', { class: 'badge teal', text: `${plural(total, 'value')} masked` })
    : el('span', { class: 'badge green', text: 'Nothing sensitive found' });
  const chips = el('div', { class: 'finding-chips' },
    ...(Array.isArray(r.findings) ? r.findings : []).map((f) =>
      el('span', { class: 'chip', title: f?.kind ?? '' },
        el('span', { text: f?.label ?? '' }), el('span', { class: 'ph', text: placeholderText(f?.key ?? '') }),
        f?.count > 1 ? el('span', { class: 'times', text: `×${f.count}` }) : null)));
  const scan = deepScanLine(r.aiDeepScan);
  const copy = el('button', { type: 'button', class: 'pill small', text: 'Copy preview' });
  copy.addEventListener('click', async () => {
    flashLabel(copy, (await copyText(String(r.preview ?? ''))) ? 'Copied' : 'Copy failed', COPY_FLASH_MS);
  });
  return el('div', { class: 'result-card' },
    el('div', { class: 'result-head' }, el('strong', { text: r.name ?? '' }), el('span', { class: 'kind', text: fileKindText(r) }), badge),
    chips,
    scan ? hintLine(scan) : null,
    ...(Array.isArray(r.warnings) ? r.warnings : []).map((w) => noticeBox('warn', String(w))),
    el('pre', { class: 'preview-box', text: r.preview ?? '' }),
    el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'pill small', text: 'Show file', onClick: () => commands.revealPath(r.outputPath) }),
      copy),
    el('div', { class: 'path-line', text: r.outputPath ?? '' }));
}

export function DocumentsSection() {
  const feedback = feedbackLine();
  const results = el('div', { class: 'results', 'aria-live': 'polite' });
  const pathField = el('input', { type: 'text', placeholder: '…or paste a full path', 'aria-label': '…or paste a full path', spellcheck: 'false' });
  const sanitize = el('button', { type: 'button', class: 'pill primary', text: 'Sanitize' });
  const chooser = el('input', { type: 'file', accept: ACCEPTED_TYPES.join(','), hidden: true, tabindex: '-1' });
  const zone = el('div', { class: 'drop-zone', role: 'button', tabindex: '0', 'aria-label': 'Drop a file here or choose one' },
    svgIcon(ICONS.doc, 22, 1.6),
    el('div', { class: 'zone-title', text: 'Drop a file here or choose one' }),
    el('div', { class: 'hint', text: '.txt, .md, .pdf or code — up to a few MB' }));

  const run = async (raw) => {
    const path = cleanPath(raw);
    if (path === '') return;
    feedback.clear();
    results.replaceChildren(el('p', { class: 'hint', text: `Scanning ${fileName(path)}…` }));
    sanitize.disabled = true;
    try {
      const r = await commands.sanitizeFile(path);
      results.replaceChildren(resultCard(r ?? {}));
    } catch (err) {
      clearChildren(results);
      feedback.error(err, "Couldn't sanitize");
    } finally {
      sanitize.disabled = false;
    }
  };

  sanitize.addEventListener('click', () => run(pathField.value));
  pathField.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') run(pathField.value);
  });
  zone.addEventListener('click', () => chooser.click());
  zone.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      chooser.click();
    }
  });
  const fromFile = (file) => {
    if (!file) return;
    if (typeof file.path === 'string' && file.path !== '') run(file.path);
    else if (inApp()) feedback.show('warn', 'Drag the file onto this box, or paste its full path.');
    else run(file.name);
  };
  chooser.addEventListener('change', () => {
    fromFile(chooser.files?.[0]);
    chooser.value = '';
  });
  // In the app drops arrive as "file-drag" events; a plain browser hands the zone the file itself.
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    if (!inApp()) fromFile(e.dataTransfer?.files?.[0]);
  });

  let section;
  listenFileDrops((p) => {
    zone.classList.toggle('over', p.type === 'enter' || p.type === 'over');
    if (p.type === 'drop' && p.paths?.[0]) {
      section?.scrollIntoView({ behavior: 'smooth', block: 'start' });
      run(p.paths[0]);
    }
  });

  // Text and clipboard.
  const input = el('textarea', { rows: '5', placeholder: 'Paste text with secrets to mask — or an answer with {{PLACEHOLDERS}} to restore.', 'aria-label': 'Text to mask or unmask', spellcheck: 'false' });
  const output = el('textarea', { rows: '5', readonly: true, placeholder: 'Result', 'aria-label': 'Result', class: 'result' });
  const status = el('p', { class: 'hint status', 'aria-live': 'polite' });
  const textFeedback = feedbackLine();
  const act = (button, fn, prefix) => async () => {
    if (input.value === '') return;
    button.disabled = true;
    textFeedback.clear();
    try {
      await fn(input.value);
    } catch (err) {
      textFeedback.error(err, prefix);
    } finally {
      button.disabled = false;
    }
  };
  // Whether the result holds restored values, which go once the page is hidden.
  let unmasked = false;
  const mask = el('button', { type: 'button', class: 'pill primary', text: 'Mask' });
  mask.addEventListener('click', act(mask, async (text) => {
    const r = await commands.maskText(text);
    unmasked = false;
    output.value = r?.text ?? '';
    status.textContent = maskStatusText(r?.report);
  }, "Couldn't mask"));
  const unmask = el('button', { type: 'button', class: 'pill', text: 'Unmask' });
  unmask.addEventListener('click', act(unmask, async (text) => {
    const r = await commands.unmaskText(text);
    output.value = r?.text ?? '';
    unmasked = output.value !== '';
    status.textContent = unmaskStatusText(r?.keys);
  }, "Couldn't unmask"));
  onPageHidden(() => {
    if (!unmasked) return;
    unmasked = false;
    output.value = '';
    status.textContent = '';
  });
  const copyResult = el('button', { type: 'button', class: 'pill', text: 'Copy result' });
  copyResult.addEventListener('click', async () => {
    if (output.value === '') return;
    flashLabel(copyResult, (await copyText(output.value)) ? 'Copied' : 'Copy failed', COPY_FLASH_MS);
  });
  const clip = (label, call, verb) => {
    const b = el('button', { type: 'button', class: 'pill small', text: label });
    b.addEventListener('click', async () => {
      b.disabled = true;
      textFeedback.clear();
      try {
        const r = await call();
        const n = Number(r?.count ?? r) || 0;
        if (n > 0) textFeedback.show('ok', `${verb} ${plural(n, 'value')} on the clipboard.`);
        else textFeedback.show('warn', 'Nothing to change on the clipboard.');
      } catch (err) {
        textFeedback.show('err', errorText(err));
      } finally {
        b.disabled = false;
      }
    });
    return b;
  };

  section = sectionCard('documents', 'Documents', [
    hintLine('Share a document without its secrets: Mirq writes a masked copy you can paste or upload anywhere.'),
    zone,
    chooser,
    el('div', { class: 'path-row' }, pathField, sanitize),
    results,
    feedback.node,
    subhead('Mask or unmask text', 'Works with any chat app'),
    input,
    el('div', { class: 'actions' }, mask, unmask, copyResult, el('span', { class: 'spacer' }),
      clip('Mask clipboard', commands.clipboardMask, 'Masked'), clip('Unmask clipboard', commands.clipboardUnmask, 'Restored')),
    output,
    status,
    textFeedback.node,
  ]);
  return section;
}
