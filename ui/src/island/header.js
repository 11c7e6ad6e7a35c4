// The expanded island's header: four tabs at the left, Settings and Mute at the right.
import { clearChildren, el } from '../shared/dom.js';
import { icon } from './parts.js';

const TABS = [
  ['overview', 'house', 'Overview'],
  ['activity', 'list', 'Activity'],
  ['prompt', 'bubble', 'Ask'],
  ['upload', 'plus', 'Drop'],
];

const tabFor = (view) => (view === 'empty' ? 'overview' : view);

export class IslandHeader {
  constructor(actions) {
    this.tabs = new Map();
    const left = el('div', { class: 'tabs' });
    for (const [view, glyph, title] of TABS) {
      const b = el('button', { type: 'button', class: 'tab', title, 'aria-label': title }, icon(glyph, 13));
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        actions.blip();
        actions.setView(view);
      });
      this.tabs.set(view, b);
      left.append(b);
    }
    this.settingsBtn = el('button', { type: 'button', class: 'icon-btn', title: 'Settings', 'aria-label': 'Settings' });
    this.settingsBtn.addEventListener('click', (e) => {
      e.stopPropagation();
      actions.blip();
      actions.setView('settings');
    });
    this.muteBtn = el('button', { type: 'button', class: 'icon-btn', title: 'Mute', 'aria-label': 'Mute' });
    this.muteBtn.addEventListener('click', (e) => {
      e.stopPropagation();
      actions.toggleSound();
    });
    this.el = el('header', { class: 'island-header' }, left, el('div', { class: 'right' }, this.settingsBtn, this.muteBtn));
    this.key = '';
  }

  sync(store) {
    const on = tabFor(store.view);
    const sound = store.settings.soundEnabled;
    const key = `${on}|${sound}`;
    this.el.classList.toggle('hidden', store.view === 'confused');
    if (key === this.key) return;
    this.key = key;
    for (const [view, b] of this.tabs) {
      b.classList.toggle('on', view === on);
      if (view === on) b.setAttribute('aria-current', 'true');
      else b.removeAttribute('aria-current');
    }
    clearChildren(this.settingsBtn);
    this.settingsBtn.append(icon(store.view === 'settings' ? 'gearFill' : 'gear', 14));
    this.settingsBtn.classList.toggle('on', store.view === 'settings');
    clearChildren(this.muteBtn);
    this.muteBtn.append(icon(sound ? 'speakerOn' : 'speakerOff', 14));
    this.muteBtn.setAttribute('aria-pressed', sound ? 'false' : 'true');
  }
}
