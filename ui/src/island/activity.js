// The activity feed: today's counts at the left, and at the right the newest entries with four
// filters. The list is rebuilt only when what it shows changes, and ages refresh at most every
// 30 s.
import { commands } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import { activityTitle, formatCount, relativeTime } from '../shared/format.js';
import { tierColor, verdictStyle } from '../shared/tables.js';
import { card, dot, linkButton, verdictIcon, viewRoot } from './parts.js';
import { showControls } from './rules.js';

const FEED_ROWS = 60;
const FILTERS = [
  ['all', 'All'],
  ['blocked', 'Blocked'],
  ['asked', 'Asked'],
  ['privacy', 'Privacy'],
];

const str = (v) => (typeof v === 'string' ? v : '');

function feedRow(entry) {
  const v = verdictStyle(entry.verdict);
  const text = activityTitle(entry);
  const place = [str(entry.project), str(entry.tool)].filter((x) => x !== '').join(' · ');
  const explanation = str(entry.aiExplanation).trim();
  let title = `${v.label} · ${text}`;
  if (place) title += `\n${place}`;
  if (explanation) title += `\nAI explanation: ${explanation}`;
  const row = el('div', { class: 'feed-row', title },
    el('span', { class: 'slot' }, verdictIcon(entry.verdict, 9)),
    el('span', { class: 'fr-text', text: showControls(text) }));
  if (entry.tier !== 'low' && v.group !== 'privacy' && typeof entry.tier === 'string') {
    const d = dot(tierColor(entry.tier), 6);
    d.title = `${entry.tier} risk · ${Number.isFinite(entry.score) ? entry.score : '?'}`;
    row.append(d);
  }
  if (place) row.append(el('span', { class: 'fr-place', text: showControls(place) }));
  const path = str(entry.path);
  if (path) {
    const open = el('button', { type: 'button', class: 'link-btn fr-open', title: path, text: 'Open file' });
    open.addEventListener('click', (e) => {
      e.stopPropagation();
      commands.openFile(path, str(entry.cwd) || null);
    });
    row.append(open);
  }
  row.append(el('span', { class: 'fr-age', text: relativeTime(entry.ts) }));
  return row;
}

export class ActivityView {
  constructor(actions, store) {
    this.actions = actions;
    this.store = store;
    this.filter = 'all';
    this.counts = el('div', { class: 'today', title: 'Counted since midnight, from the audit log' });
    this.total = el('span', { class: 'feed-total' });
    this.filterButtons = FILTERS.map(([id, label]) => {
      const b = el('button', { type: 'button', class: 'filter', text: label, 'aria-pressed': id === this.filter ? 'true' : 'false' });
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        this.filter = id;
        actions.blip();
        this.key = '';
        this.sync();
      });
      return [id, b];
    });
    this.list = el('div', { class: 'feed-list' });
    const feed = el('div', { class: 'feed' },
      el('div', { class: 'feed-head' }, el('span', { class: 'feed-title', text: 'Activity' }), this.total, el('span', { class: 'grow' }), ...this.filterButtons.map(([, b]) => b)),
      this.list);
    this.el = viewRoot('activity', card({ extra: 'feed-card' }, this.counts, feed));
    this.key = '';
    this.countKey = '';
  }

  sync() {
    const store = this.store;
    const p = store.protection;
    const countKey = JSON.stringify([p?.blockedTotal, p?.askedTotal, p?.maskedTotal]);
    if (countKey !== this.countKey) {
      this.countKey = countKey;
      clearChildren(this.counts);
      const count = (n, word, color) => {
        const num = el('span', { class: 'num', text: formatCount(n ?? 0) });
        num.style.color = color;
        return el('div', { class: 'count' }, num, el('span', { class: 'lbl', text: word }));
      };
      this.counts.append(el('span', { class: 'today-label', text: 'Today' }),
        count(p?.blockedTotal, 'blocked', '#F4505E'), count(p?.askedTotal, 'asked', '#F5A524'), count(p?.maskedTotal, 'masked', '#2DD4BF'),
        linkButton('More…', () => this.actions.openSettingsWindow()));
    }
    this.total.textContent = store.activity.length ? formatCount(store.activity.length) : '';
    for (const [id, b] of this.filterButtons) {
      b.classList.toggle('on', id === this.filter);
      b.setAttribute('aria-pressed', id === this.filter ? 'true' : 'false');
    }
    const kept = this.filter === 'all' ? store.activity : store.activity.filter((e) => verdictStyle(e.verdict).group === this.filter);
    const key = JSON.stringify([this.filter, kept.length, kept[0]?.id ?? null, Math.floor(Date.now() / 30000)]);
    if (key === this.key) return;
    this.key = key;
    clearChildren(this.list);
    if (!kept.length) {
      this.list.append(el('p', {
        class: 'feed-empty',
        text: store.activity.length ? 'Nothing in this filter.' : 'Nothing yet. Every tool call, approval and masked value shows up here.',
      }));
      return;
    }
    for (const entry of kept.slice(0, FEED_ROWS)) this.list.append(feedRow(entry));
  }
}
