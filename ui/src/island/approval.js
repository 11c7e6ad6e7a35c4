// The approval card for a held tool call: who asks and how risky it is, the headline, the call
// itself, the factors, the AI explanation, the impact chips and a note, and Deny with Allow or a
// button that must be held. Friction, buttons, factors, chips and note are worked out once per
// request; the who line, the code line and the explanation follow the store.
import { commands } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import { upper } from '../shared/format.js';
import { impactChips, tierColor, tierTone } from '../shared/tables.js';
import { button, card, dot, icon, linkButton, rgba, setWash, stack, viewRoot, whoRow } from './parts.js';
import {
  approvalFactors, approvalHeadline, approvalLines, approvalNote, decisionOf, frictionFor, headlineParts, showControls,
} from './rules.js';

const str = (v) => (typeof v === 'string' ? v : '');
const COVERED_NOTE = 'Another window covers this card';
const clamp01 = (v) => Math.min(1, Math.max(0, v));

export class ApprovalView {
  constructor(actions, store) {
    this.actions = actions;
    this.store = store;
    this.who = el('div', { class: 'ap-who' });
    this.headline = el('div', { class: 'ap-headline' });
    this.code = el('div', { class: 'code ap-code' });
    this.factors = el('div', { class: 'ap-factors' });
    this.explain = el('div', { class: 'ap-explain' });
    this.chips = el('div', { class: 'ap-chips' });
    this.note = el('div', { class: 'ap-note' });
    this.actionsRow = el('div', { class: 'actions ap-actions' });
    this.coverNote = el('span', { class: 'ap-covered', text: COVERED_NOTE, hidden: true });
    this.card = card({ wash: 'amber', extra: 'approval-card' },
      stack([4, 16, 4, 116], this.who, this.headline, this.code, this.factors, this.explain, this.chips, this.note, this.actionsRow));
    this.el = viewRoot('approval', this.card);
    this.serial = null;
    this.friction = { type: 'none' };
    this.shownAt = 0;
    this.holdStart = null;
    this.holdButton = null;
    this.whoKey = '';
    this.explained = null;
    this.allowButton = null;
    this.blocked = false;
    // The island never takes the keyboard by itself: a click on the card gives it the keys of
    // this request's hints, which show only while those keys can reach the card. A request
    // that comes while the island still has the keys gets none until it is clicked, so typing
    // meant for elsewhere never answers it. On the click, not the press: the focus changes
    // hands only once a press has ended, never while a hold runs.
    this.keysFor = null;
    this.card.addEventListener('click', () => {
      if (!this.store.pendingApproval) return;
      this.keysFor = this.serial;
      commands.focusWindow(true);
      this.showHints();
    }, true);
    for (const ev of ['focus', 'blur']) window.addEventListener(ev, () => this.showHints());
    document.addEventListener('keydown', (e) => this.onKey(e));
  }

  keysReach() {
    return this.keysFor !== null && this.keysFor === this.serial && document.hasFocus();
  }

  // Hidden hints keep their room: the buttons never move under the pointer.
  showHints() {
    const reach = this.keysReach();
    for (const k of this.actionsRow.querySelectorAll('.kbd')) k.style.visibility = reach ? '' : 'hidden';
  }

  // A key reaches the button whose hint it is, as a click on it would.
  onKey(e) {
    if (e.repeat || e.ctrlKey || e.altKey || e.metaKey || e.key.length !== 1) return;
    if (this.store.mode !== 'expanded' || this.store.view !== 'approval' || !this.store.pendingApproval) return;
    if (!this.keysReach()) return;
    const key = e.key.toUpperCase();
    const hinted = [...this.actionsRow.querySelectorAll('.kbd')].find((k) => k.textContent === key);
    const b = hinted?.closest('button');
    if (!b || b.disabled) return;
    e.preventDefault();
    b.click();
  }

  // Works the friction out the first time a request is seen, so the island's height can be
  // known before the card is drawn.
  derive() {
    const p = this.store.pendingApproval;
    if (!p || p.serial === this.serial) return p;
    this.serial = p.serial;
    this.friction = frictionFor(p.mirq, (tier) => this.store.rubberStamp.applies(tier));
    this.built = false;
    return p;
  }

  lineCount() {
    const p = this.derive();
    return p ? approvalLines(p, this.friction) : undefined;
  }

  sync() {
    const p = this.derive();
    if (!p) return;
    const d = decisionOf(p.mirq);
    const tier = d ? str(d.tier) : '';
    if (!this.built) {
      this.built = true;
      this.shownAt = performance.now();
      this.explained = null;
      this.stopHold();
      this.buildOnce(p, d, tier);
    }
    this.syncCover(tier);
    const claude = this.store.task('surface_claude');
    const whoKey = JSON.stringify([claude?.name, claude?.color, tier, d?.score, !!d]);
    if (whoKey !== this.whoKey) {
      this.whoKey = whoKey;
      clearChildren(this.who);
      this.who.append(whoRow(claude, 'needs permission'));
      if (d) {
        const color = tierColor(tier);
        const score = Number.isFinite(d.score) ? Math.round(d.score) : '?';
        const pill = el('span', { class: `tier-pill${tier === 'critical' ? ' critical' : ''}`, title: `Risk score ${score} / 100` },
          dot(color, 6), el('span', { text: upper(tier) || 'RISK' }), el('span', { class: 'score', text: String(score) }));
        pill.style.setProperty('--tier', color);
        pill.style.setProperty('--tier-border', rgba(color, 0.45));
        pill.style.setProperty('--tier-face', rgba(color, 0.14));
        this.who.firstChild.append(pill);
      }
    }
    this.code.textContent = showControls(p.command || p.tool || '…');
    this.code.title = showControls(p.command || p.tool || '');
    const explanation = str(p.aiExplanation).trim();
    if (explanation !== this.explained) {
      // An explanation that arrives for the card on screen makes room for its two lines.
      const arrived = this.explained !== null && explanation !== '';
      this.explained = explanation;
      if (arrived) this.actions.relayout();
      clearChildren(this.explain);
      this.explain.hidden = explanation === '';
      if (explanation) {
        this.explain.title = explanation;
        this.explain.append(el('span', { class: 'label', text: 'AI explanation' }), explanation);
      }
    }
  }

  // A high or critical card takes no Allow while another window lies over it: what the user
  // reads may not be what is asked.
  syncCover(tier) {
    const blocked = (tier === 'high' || tier === 'critical') && this.store.cardCovered === true;
    if (blocked === this.blocked) return;
    this.blocked = blocked;
    this.coverNote.hidden = !blocked;
    const allow = this.holdButton ? this.holdButton.b : this.allowButton;
    if (allow) allow.disabled = blocked;
    if (blocked) this.stopHold();
  }

  buildOnce(p, d, tier) {
    const color = tierColor(tier);
    this.card.dataset.tier = tier || 'none';
    this.card.style.setProperty('--tier', color);
    setWash(this.card, tierTone(tier));
    clearChildren(this.headline);
    const headline = approvalHeadline(d, p.tool);
    this.headline.hidden = !d;
    if (d) {
      const { lead, rest } = headlineParts(headline);
      if (lead) this.headline.append(el('b', { class: 'lead', text: lead }));
      this.headline.append(showControls(rest));
    }
    clearChildren(this.factors);
    const factors = d ? approvalFactors(d, headline) : [];
    this.factors.hidden = factors.length === 0;
    for (const f of factors) this.factors.append(el('div', { class: 'factor', title: f }, dot(color, 4), el('span', { text: showControls(f) })));
    clearChildren(this.chips);
    const chips = d ? impactChips(d.vector) : [];
    for (const c of chips) {
      this.chips.append(el('span', { class: `chip ${c.level}`, title: c.title }, c.key ? el('span', { class: 'k', text: c.key }) : null, el('span', { class: 'v', text: c.value })));
    }
    const filled = Array.isArray(d?.rehydrated) ? d.rehydrated.length : 0;
    if (filled > 0) {
      this.chips.append(el('span', { class: 'chip info', title: 'Placeholders Mirq fills with the real values on your machine.' }, icon('lock', 9), `fills ${filled}`));
    }
    this.chips.hidden = this.chips.childElementCount === 0;
    const note = approvalNote(d, this.friction);
    clearChildren(this.note);
    this.note.hidden = !note;
    this.note.className = `ap-note${note ? ` ${note.kind}` : ''}`;
    if (note) {
      this.note.textContent = showControls(note.text);
      this.note.title = note.text;
    }
    clearChildren(this.actionsRow);
    this.holdButton = null;
    this.allowButton = null;
    this.blocked = false;
    this.coverNote.hidden = true;
    const deny = () => this.decide('deny');
    if (this.friction.type === 'blocked') {
      this.actionsRow.append(button('primary', 'Deny', deny), el('span', { class: 'grow' }), linkButton('Edit policy…', () => this.actions.openSettingsWindow()));
    } else if (this.friction.type === 'hold') {
      this.actionsRow.append(button('secondary', 'Deny', deny, 'N'), this.coverNote, this.makeHoldButton(color));
    } else {
      this.allowButton = button('primary', 'Allow', () => this.decide('allow'), 'Y');
      this.actionsRow.append(button('secondary', 'Deny', deny, 'N'), this.coverNote, this.allowButton);
    }
    this.syncCover(tier);
    this.showHints();
  }

  makeHoldButton(color) {
    const tint = this.store.pendingApproval?.mirq?.tier ? color : '#F5A524';
    const fill = el('span', { class: 'hold-fill' });
    fill.style.background = tint;
    const time = el('span', { class: 'hold-time' });
    const b = el('button', { type: 'button', class: 'btn hold' }, fill, el('span', { class: 'hold-label', text: 'Hold to allow' }), time);
    b.style.boxShadow = `inset 0 0 0 1px ${rgba(tint, 0.6)}`;
    this.holdButton = { b, fill, time };
    this.showHold(0);
    b.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !this.store.pendingApproval || this.friction.type !== 'hold' || this.blocked) return;
      e.stopPropagation();
      this.holdStart = performance.now();
      b.classList.add('holding');
      this.actions.keepAlive();
    });
    for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) b.addEventListener(ev, () => this.stopHold());
    b.addEventListener('click', (e) => e.stopPropagation());
    return b;
  }

  showHold(progress) {
    if (!this.holdButton) return;
    const ms = this.friction.ms ?? 0;
    this.holdButton.fill.style.transform = `scaleX(${progress})`;
    this.holdButton.time.textContent = `${Math.max(0, (ms * (1 - progress)) / 1000).toFixed(1)}s`;
  }

  stopHold() {
    this.holdStart = null;
    if (!this.holdButton) return;
    this.holdButton.b.classList.remove('holding');
    this.showHold(0);
  }

  animating() {
    return this.holdStart !== null;
  }

  tick(now) {
    if (this.holdStart === null) return;
    const ms = this.friction.ms ?? 0;
    const progress = ms > 0 ? clamp01((now - this.holdStart) / ms) : 1;
    this.showHold(progress);
    if (progress >= 1) this.decide('allow');
  }

  decide(decision) {
    if (!this.store.pendingApproval) return;
    if (decision === 'allow' && this.blocked) return;
    this.stopHold();
    this.actions.decide(decision, performance.now() - this.shownAt);
  }
}
