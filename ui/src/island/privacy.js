// The privacy notice: what was masked (or the prompt that was held back), its labels as chips,
// the masked text, and the links to what was sent and to the feed.
import { clearChildren, copyText, el, highlightPlaceholders } from '../shared/dom.js';
import { noticeLabels, noticeText, placeholderText } from '../shared/format.js';
import { sourceLabel } from '../shared/tables.js';
import { button, card, icon, linkButton, setWash, stack, viewRoot } from './parts.js';

const COPY_LABEL = 'Copy masked prompt';
const COPY_NOTE_MS = 2200;
const str = (v) => (typeof v === 'string' ? v : '');

const KINDS = {
  blocked_prompt: { tone: 'red', color: '#F4505E', label: 'prompt held back' },
  rehydrated: { tone: 'indigo', color: '#818CF8', label: 'restored locally' },
  other: { tone: 'cyan', color: '#2DD4BF', label: 'privacy shield' },
};

export class PrivacyView {
  constructor(actions, store) {
    this.actions = actions;
    this.store = store;
    this.content = stack([4, 18, 4, 116]);
    this.card = card({ wash: 'cyan', extra: 'privacy-card' }, this.content);
    this.el = viewRoot('privacy', this.card);
    this.notice = undefined;
    this.open = null;
    this.copyTimer = null;
    this.copyLabel = COPY_LABEL;
    this.copyText = null;
  }

  // The copy button's label lives in the view, so that a notice drawn again keeps it.
  setCopyLabel(label) {
    this.copyLabel = label;
    if (this.copyText) this.copyText.textContent = label;
  }

  sync() {
    const n = this.store.privacyNotice;
    if (!n) return;
    if (n === this.notice && this.store.privacyOpen === this.open) return;
    this.notice = n;
    this.open = this.store.privacyOpen;
    this.render(n);
  }

  render(n) {
    const blocked = n.direction === 'blocked_prompt';
    const kind = KINDS[n.direction] ?? KINDS.other;
    setWash(this.card, kind.tone);
    const shield = icon('shield', 10);
    shield.style.color = kind.color;
    const masked = str(n.maskedPrompt);
    const labels = noticeLabels(n);
    const keys = Array.isArray(n.keys) ? n.keys : [];
    const chips = el('div', { class: 'pv-chips' });
    if (!blocked && labels.length === 0) {
      chips.append(el('span', { class: 'pv-chip', text: noticeText(n).detail }));
    } else {
      labels.slice(0, 4).forEach((label, i) => {
        const key = typeof keys[i] === 'string' && keys[i] !== '' ? placeholderText(keys[i]) : null;
        chips.append(el('span', { class: `pv-chip${blocked ? ' bad' : ''}`, title: key ?? label }, label, key ? el('span', { class: 'pv-key', text: key }) : null));
      });
      if (labels.length > 4) chips.append(el('span', { class: 'pv-chip more', text: `+${labels.length - 4}` }));
    }
    const parts = [
      el('div', { class: 'who-row' }, el('span', { class: 'pv-shield' }, shield), el('span', { class: 'n', text: sourceLabel(n.source) }), el('span', { class: 'who-label', text: kind.label })),
      el('div', { class: 'pv-title', text: blocked ? 'Blocked a prompt containing a secret — masked copy ready' : `${noticeText(n).title}:` }),
      chips,
    ];
    if (blocked && masked) parts.push(el('div', { class: 'code pv-masked', text: masked }));
    else if (!blocked && masked && this.store.privacyOpen) parts.push(el('div', { class: 'code pv-sent' }, highlightPlaceholders(masked)));
    const row = el('div', { class: 'actions' });
    this.copyText = null;
    if (blocked && masked) {
      const copy = button('primary', COPY_LABEL, async () => {
        const ok = await copyText(masked);
        clearTimeout(this.copyTimer);
        this.setCopyLabel(ok ? 'Copied — paste it back' : 'Copy failed');
        this.copyTimer = setTimeout(() => this.setCopyLabel(COPY_LABEL), COPY_NOTE_MS);
      });
      clearChildren(copy);
      this.copyText = el('span', { text: this.copyLabel });
      copy.append(icon('copy', 11), this.copyText);
      row.append(copy, button('secondary', 'OK', () => this.actions.dismissPrivacy()));
    } else {
      row.append(button('primary', 'OK', () => this.actions.dismissPrivacy()));
    }
    row.append(el('span', { class: 'grow' }));
    if (!blocked && masked) {
      row.append(linkButton(this.store.privacyOpen ? 'Hide what was sent' : 'See what was sent', () => {
        this.store.togglePrivacyOpen();
        this.actions.relayout();
      }));
    }
    row.append(linkButton('Activity…', () => this.actions.setView('activity')));
    parts.push(row);
    clearChildren(this.content);
    this.content.append(...parts);
  }
}
