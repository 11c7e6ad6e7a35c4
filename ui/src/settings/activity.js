// The Activity section: the newest decisions and maskings, a filter by verdict group, and the
// audit log's check.
import { commands } from '../shared/commands.js';
import { clearChildren, el, svgIcon } from '../shared/dom.js';
import { listenEvent } from '../shared/events.js';
import { activityTitle, formatCount, placeholderText } from '../shared/format.js';
import { ICONS } from '../shared/icons.js';
import { tierColor, verdictStyle } from '../shared/tables.js';
import { agoText, clockText } from './checks.js';
import { feedbackLine, headingCount, hintLine, sectionCard, segmented } from './widgets.js';

const MAX_ROWS = 200;

const FILTERS = [['all', 'All'], ['blocked', 'Blocked'], ['asked', 'Asked'], ['allowed', 'Allowed'], ['privacy', 'Privacy']];

// New entries go first unless their id is known; the list keeps MAX_ROWS.
function addEntry(list, entry) {
  if (!entry || typeof entry !== 'object' || list.some((e) => e.id === entry.id)) return list;
  return [entry, ...list].slice(0, MAX_ROWS);
}

function filterEntries(list, filter) {
  return filter === 'all' ? list : list.filter((e) => verdictStyle(e.verdict).group === filter);
}

const texts = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);

export function ActivitySection(initial, auditPath) {
  let entries = (Array.isArray(initial) ? initial : []).filter((e) => e && typeof e === 'object').slice(0, MAX_ROWS);
  let filter = 'all';
  const count = headingCount();
  const list = el('div', { class: 'activity-list', role: 'list' });
  const feedback = feedbackLine();

  const row = (e) => {
    const style = verdictStyle(e.verdict);
    const privacy = style.group === 'privacy';
    const badge = el('span', { class: 'badge', style: `color:${style.color};background:${style.color}1f` },
      svgIcon(ICONS[style.icon], 9, style.stroke ? 3 : undefined), el('span', { text: style.label }));
    const where = [e.project, e.event, e.tool].filter((x) => typeof x === 'string' && x !== '').join(' · ');
    const rules = texts(e.rules).join(', ');
    const keys = texts(e.keys).map(placeholderText).join(' ');
    const meta = el('div', { class: 'meta' },
      privacy ? null : el('span', { class: 'tier' }, el('i', { class: 'dot', style: `width:6px;height:6px;background:${tierColor(e.tier)}` }),
        el('span', { text: [e.tier, e.score].filter((x) => x !== undefined && x !== null && x !== '').join(' ') })),
      where ? el('span', { text: where }) : null,
      rules ? el('span', { class: 'rules', text: rules }) : null,
      typeof e.path === 'string' && e.path !== ''
        ? el('button', { type: 'button', class: 'link', title: e.path, text: 'Open file', onClick: () => commands.openFile(e.path, e.cwd) })
        : null,
      keys ? el('span', { class: 'ph', text: keys }) : null);
    const ts = Number(e.ts);
    return el('div', { class: 'activity-row', role: 'listitem', title: typeof e.summary === 'string' ? e.summary : null },
      el('time', { class: 'clock', title: Number.isFinite(ts) ? new Date(ts).toLocaleString() : null, text: Number.isFinite(ts) ? clockText(ts) : '' }),
      badge,
      el('div', { class: 'main' },
        el('div', { class: 'title', text: activityTitle(e) }),
        typeof e.aiExplanation === 'string' && e.aiExplanation !== ''
          ? el('div', { class: 'ai' }, el('span', { class: 'ai-label', text: 'AI explanation' }), el('span', { text: e.aiExplanation }))
          : null,
        meta),
      el('span', { class: 'ago', text: agoText(Number.isFinite(ts) ? ts : null) }));
  };

  const paint = () => {
    count.textContent = formatCount(entries.length);
    clearChildren(list);
    const shown = filterEntries(entries, filter).slice(0, MAX_ROWS);
    if (!shown.length) {
      list.append(hintLine(entries.length
        ? 'Nothing matches this filter.'
        : 'Nothing yet. Tool calls, approvals and masked values show up here as they happen.'));
    }
    for (const e of shown) list.append(row(e));
  };

  listenEvent('activity', (entry) => {
    const next = addEntry(entries, entry);
    if (next === entries) return;
    entries = next;
    paint();
  });
  listenEvent('ai-explain', (p) => {
    const e = p && entries.find((x) => x.id === p.activityId);
    if (!e) return;
    e.aiExplanation = p.text;
    paint();
  });

  const verdict = el('span', { class: 'verdict', 'aria-live': 'polite' });
  const verify = el('button', { type: 'button', class: 'pill', text: 'Verify audit log' });
  verify.addEventListener('click', async () => {
    verify.disabled = true;
    verdict.className = 'verdict';
    verdict.textContent = 'Checking…';
    feedback.clear();
    try {
      const r = await commands.auditVerify();
      if (r && r.ok) {
        verdict.textContent = `PASS · ${formatCount(r.count)} receipts, chain intact`;
        verdict.classList.add('pass');
      } else {
        verdict.textContent = `FAIL · ${r && r.error ? r.error : 'the hash chain is broken'}`;
        verdict.classList.add('fail');
      }
    } catch (err) {
      verdict.textContent = '';
      feedback.error(err, "Couldn't verify");
    } finally {
      verify.disabled = false;
    }
  });
  const folder = el('button', { type: 'button', class: 'pill', text: 'Open folder', onClick: () => commands.auditOpenFolder() });

  paint();
  return sectionCard('activity', 'Activity', [
    segmented(FILTERS, filter, (v) => { filter = v; paint(); }, 'Filter'),
    list,
    el('div', { class: 'audit' },
      el('div', { class: 'actions' }, verify, folder, verdict),
      hintLine('Every decision is appended to a hash-chained log that never contains secret values. Verify recomputes the chain to prove nothing was edited or removed.'),
      auditPath ? el('div', { class: 'path-line', text: auditPath }) : null,
      feedback.node),
  ], { count });
}
