// The island's views under the header, built once and switched by the class "on": the overview
// with its ticker, surface cards and pills, the short status cards, the quick settings and the
// two upload views. The four cards with controls of their own live in their own modules.
import { clearChildren, el } from '../shared/dom.js';
import { activityTitle, formatCount, relativeTime } from '../shared/format.js';
import { verdictStyle } from '../shared/tables.js';
import { ActivityView } from './activity.js';
import { ApprovalView } from './approval.js';
import { PromptView } from './prompt.js';
import { PrivacyView } from './privacy.js';
import {
  button, card, dot, fromAgent, icon, iconButton, linkButton, stack, verdictIcon, viewRoot, whoRow,
} from './parts.js';
import { showControls } from './rules.js';
import { StepTicker } from './ticker.js';

const GREEN = '#22C55E';
const RED = '#F4505E';
const AMBER = '#F5A524';
const GREY = '#5F646D';

// Surface cards -------------------------------------------------------------------------------

function activityRow(entry) {
  const v = verdictStyle(entry.verdict);
  const text = activityTitle(entry);
  return el('div', { class: 'sc-row', title: `${v.label} · ${text}` },
    el('span', { class: 'slot' }, verdictIcon(entry.verdict, 8)),
    el('span', { class: 'sc-row-text', text: showControls(text) }),
    el('span', { class: 'sc-row-age', text: relativeTime(entry.ts) }));
}

function tiles(list) {
  return el('div', { class: 'tiles' }, ...list.map(([n, label, color]) => {
    const num = el('span', { class: 'num', text: formatCount(n ?? 0) });
    if (color) num.style.color = color;
    return el('div', { class: 'tile' }, num, el('span', { class: 'lbl', text: label }));
  }));
}

function statusLine(color, text, title = null) {
  return el('div', { class: 'sc-status', title: title ?? text }, dot(color, 5), el('span', { text }));
}

const hooksInstalled = (store) => (store.protection ? !!store.protection.hooksInstalled : !!store.settings.hooksInstalled);

function surfaceCard(task, store, actions) {
  const p = store.protection;
  const head = (sub) => el('div', { class: 'sc-head' }, dot(task.color, 7), el('span', { class: 'sc-name', text: showControls(task.name) }), el('span', { class: 'sc-sub', text: sub }));
  const parts = [];
  const actionRow = (...links) => el('div', { class: 'sc-actions' }, ...links);
  const waiting = () => statusLine(GREY, 'Waiting for Mirq…');
  switch (task.id) {
    case 'surface_claude': {
      const installed = hooksInstalled(store);
      parts.push(head('Firewall · today'));
      if (!p) parts.push(waiting());
      else if (installed && p.hookReady) {
        parts.push(p.mode === 'monitor' ? statusLine(AMBER, 'Watching · monitor mode') : statusLine(GREEN, 'Guarding every tool call'));
      } else if (installed) parts.push(statusLine(AMBER, 'Relay missing — reinstall Mirq'));
      else parts.push(statusLine(RED, 'Hooks not installed'));
      parts.push(tiles([[p?.askedTotal, 'asked', AMBER], [p?.blockedTotal, 'blocked', RED], [p?.autoAllowedTotal, 'auto-allowed']]));
      parts.push(actionRow(linkButton('Open VS Code', actions.openProject), linkButton(installed ? 'Settings…' : 'Install…', actions.openSettingsWindow)));
      break;
    }
    case 'surface_gateway': {
      const configured = !!p?.gatewayConfigured;
      parts.push(head('Privacy proxy'));
      if (!p) parts.push(waiting());
      else if (configured && p.gatewayRunning) parts.push(statusLine(GREEN, `On · 127.0.0.1:${Number(p.gatewayPort) || 0}`));
      else if (configured) parts.push(statusLine(RED, "Down — Claude Code can't reach the API", "The gateway is configured in Claude Code but isn't running."));
      else parts.push(statusLine(GREY, 'Off · hooks-only mode'));
      parts.push(tiles([[p?.maskedTotal, 'masked today', '#2DD4BF'], [p?.vaultSize, 'in vault']]));
      parts.push(actionRow(linkButton(configured ? 'Settings…' : 'Turn on…', actions.openSettingsWindow)));
      break;
    }
    case 'surface_browser': {
      const connected = !!p?.extensionConnected;
      parts.push(head('Web chats'));
      parts.push(!p ? waiting() : connected ? statusLine(GREEN, 'Extension connected') : statusLine(GREY, 'Extension not connected'));
      const entry = store.activity.find((e) => e.event === 'Browser');
      parts.push(entry ? activityRow(entry) : el('p', { class: 'sc-empty', text: 'What you type into ChatGPT, the Claude web chat and DeepSeek is masked before it is sent.' }));
      parts.push(actionRow(linkButton(connected ? 'Settings…' : 'Set it up…', actions.openSettingsWindow)));
      break;
    }
    case 'surface_policy': {
      const monitor = p?.mode === 'monitor';
      parts.push(head(monitor ? 'Monitor mode · today' : 'Enforced · today'));
      parts.push(tiles([[p?.blockedTotal, monitor ? 'would block' : 'blocked', RED], [p?.askedTotal, 'asked', AMBER], [p?.autoAllowedTotal, 'auto-allowed']]));
      const entry = store.activity.find((e) => verdictStyle(e.verdict).group === 'blocked');
      parts.push(entry ? activityRow(entry) : el('p', { class: 'sc-empty', text: 'Nothing blocked yet.' }));
      parts.push(actionRow(linkButton('Edit policy…', actions.openSettingsWindow)));
      break;
    }
    default:
      parts.push(head('Agent'), statusLine(GREY, 'Waiting for activity'));
  }
  return el('div', { class: 'surface-card' }, ...parts);
}

function surfaceKey(task, store) {
  const newest = task.id === 'surface_browser' || task.id === 'surface_policy' ? store.activity[0]?.id ?? '' : '';
  return JSON.stringify([task.id, task.name, task.state, store.protection, newest, store.settings.hooksInstalled]);
}

// Pills ---------------------------------------------------------------------------------------

const BADGES = {
  approval: ['#F5A524', 'bang'],
  finished: ['#22C55E', 'check'],
  error: ['#F4505E', 'xmark'],
  denied: ['#F4505E', 'xmark'],
  masked: ['#2DD4BF', 'lock'],
};

function lighten(hex, amount) {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) return hex;
  const n = parseInt(m[1], 16);
  const ch = (shift) => Math.min(255, ((n >> shift) & 255) + Math.round(amount * 255));
  return `rgb(${ch(16)},${ch(8)},${ch(0)})`;
}

function pill(task, minis, actions) {
  const label = task.id === 'surface_claude' ? 'Claude Code' : showControls(task.name);
  const node = el('button', {
    type: 'button',
    class: `pill${task.pillMeta ? ' has-meta' : ''}`,
    title: task.pillTitle || label,
    'data-task': task.id,
  }, el('span', { class: 'pill-mini' }, minis.create(task, 24)), el('span', { class: 'pill-label', text: label }));
  node.style.setProperty('--c', task.color);
  node.style.setProperty('--c-border', `${task.color}24`);
  node.style.setProperty('--c-face', `${task.color}2e`);
  node.style.setProperty('--c-hover', `${task.color}8c`);
  node.style.setProperty('--c-shadow', `${task.color}59`);
  node.style.setProperty('--c-light', lighten(task.color, 0.3));
  if (task.pillMeta) {
    const meta = el('span', { class: 'pill-meta', text: task.pillMeta });
    if (task.pillMeta === 'off' || task.pillMeta === 'down') meta.classList.add('faint');
    node.append(meta);
  }
  const badge = BADGES[task.pillBadge];
  if (badge) {
    const [color, glyph] = badge;
    const inner = el('span', { class: 'badge-in' }, icon(glyph, 6, glyph === 'check' ? 3 : 2.6));
    inner.style.background = color;
    const b = el('span', { class: 'pill-badge', 'data-badge': task.pillBadge }, inner);
    b.style.boxShadow = `0 0 4px ${color}99`;
    node.append(b);
  }
  node.addEventListener('click', (e) => {
    e.stopPropagation();
    actions.setFocus(task.id);
  });
  return node;
}

// Views ---------------------------------------------------------------------------------------

class OverviewView {
  constructor(actions, store, minis) {
    this.actions = actions;
    this.store = store;
    this.minis = minis;
    this.ticker = new StepTicker();
    this.body = el('div', { class: 'ov-body' });
    this.left = card({ extra: 'ov-left' }, iconButton('arrowUpRight', 'Open', () => actions.openTarget(), { size: 9, cls: 'jump' }), this.body);
    this.grid = el('div', { class: 'pills' });
    this.right = card({ extra: 'ov-right' }, this.grid);
    this.el = viewRoot('overview', this.left, this.right);
    this.mode = '';
    this.cardKey = '';
    this.whoKey = '';
    this.pillKey = '';
    this.focusId = null;
  }

  sync() {
    const store = this.store;
    const t = store.focusTask();
    if (!t) return;
    if (t.id !== this.focusId) {
      this.focusId = t.id;
      this.cardKey = '';
    }
    const ticker = (!t.isSurface && t.steps.length > 0) || (t.id === 'surface_claude' && (t.state !== 'idle' || t.steps.length > 0));
    if (ticker) {
      if (this.mode !== 'ticker') {
        this.mode = 'ticker';
        this.cardKey = '';
        this.whoLine = el('div', { class: 'tk-who' });
        clearChildren(this.body);
        this.body.append(this.whoLine, this.ticker.el);
        this.whoKey = '';
      }
      const count = t.steps.length ? Math.max(t.stepCount ?? 0, t.steps.length) : 0;
      const key = JSON.stringify([t.id, t.name, t.color, t.source, count]);
      if (key !== this.whoKey) {
        this.whoKey = key;
        clearChildren(this.whoLine);
        this.whoLine.append(dot(t.color, 7), el('span', { class: 'tk-name', text: showControls(t.name) }), el('span', { class: 'tk-tool', text: fromAgent(t) ? 'Agent' : 'Claude Code' }));
        if (count > 1) this.whoLine.append(el('span', { class: 'tk-count', text: `${count}/${count}` }));
      }
      this.ticker.sync(t);
    } else {
      const key = surfaceKey(t, store);
      if (this.mode !== 'card' || key !== this.cardKey) {
        this.mode = 'card';
        this.cardKey = key;
        clearChildren(this.body);
        this.body.append(surfaceCard(t, store, this.actions));
      }
    }
    const others = store.otherTasks().slice(0, 4);
    const pillKey = JSON.stringify(others.map((o) => [o.id, o.pillBadge ?? null, o.pillMeta ?? null, o.pillTitle ?? null, o.color]));
    if (pillKey !== this.pillKey) {
      this.pillKey = pillKey;
      clearChildren(this.grid);
      for (const o of others) this.grid.append(pill(o, this.minis, this.actions));
      this.minis.prune();
    }
  }

  tick(now) {
    if (this.mode === 'ticker') this.ticker.tick(now);
  }

  animating() {
    return this.mode === 'ticker' && this.ticker.animating();
  }
}

class EmptyView {
  constructor(actions) {
    const text = el('div', { class: 'col' }, el('div', { class: 'title', text: 'Nothing running right now.' }), el('div', { class: 'sub', text: 'Drop a file to sanitize it, or ask me anything.' }));
    const row = el('div', { class: 'stack row', style: 'padding:0 18px 0 118px' }, text, el('span', { class: 'grow' }), button('primary', 'Ask Claude', () => actions.setView('prompt')));
    this.el = viewRoot('empty', card({}, row));
  }

  sync() {}
}

// A status card about the focused task: a who row, a title and what follows it.
class TaskCard {
  constructor(id, wash, padding, store) {
    this.store = store;
    this.content = stack(padding);
    this.el = viewRoot(id, card({ wash }, this.content));
    this.key = '';
  }

  render(key, build) {
    if (key === this.key) return;
    this.key = key;
    clearChildren(this.content);
    this.content.append(...build());
  }
}

const lastStep = (t) => (t && t.steps.length ? String(t.steps[t.steps.length - 1]) : '');

class QuestionView extends TaskCard {
  constructor(actions, store) {
    super('question', 'cyan', [4, 16, 4, 116], store);
  }

  sync() {
    const t = this.store.focusTask();
    this.render(JSON.stringify([t?.id, t?.name, lastStep(t)]), () => [
      whoRow(t, 'Claude Code is asking a question'),
      el('div', { class: 'title clamp2', text: showControls(lastStep(t) || 'Claude needs an answer.') }),
      el('div', { class: 'sub', text: "Answer in your terminal — Mirq can't reply for you." }),
    ]);
  }
}

class ErrorView extends TaskCard {
  constructor(actions, store) {
    super('error', 'red', [4, 16, 4, 116], store);
    this.actions = actions;
  }

  sync() {
    const t = this.store.focusTask();
    this.render(JSON.stringify([t?.id, t?.name, t?.source, lastStep(t)]), () => [
      whoRow(t, fromAgent(t) ? 'Agent' : 'Claude Code'),
      el('div', { class: 'title', text: 'Session stopped on an error.' }),
      el('div', { class: 'detail', text: showControls(lastStep(t) || 'No detail available.') }),
      el('div', { class: 'actions' },
        button('primary', 'Open terminal', () => this.actions.openTerminal()),
        button('secondary', 'OK', () => this.actions.setView(this.store.defaultView()))),
    ]);
  }
}

class FinishedView extends TaskCard {
  constructor(actions, store) {
    super('finished', 'green', [4, 16, 4, 116], store);
    this.actions = actions;
  }

  sync() {
    const t = this.store.focusTask();
    this.render(JSON.stringify([t?.id, t?.name, lastStep(t)]), () => [
      whoRow(t, 'Claude Code finished'),
      el('div', { class: 'title clamp2', text: showControls(lastStep(t) || 'Session finished') }),
      el('div', { class: 'actions' },
        button('primary', 'Open terminal', () => this.actions.openTerminal()),
        button('secondary', 'OK', () => this.actions.collapse())),
    ]);
  }
}

class ConfusedView {
  constructor() {
    this.el = viewRoot('confused', card({ wash: 'pink' }, stack([0, 18, 0, 128],
      el('div', { class: 'title', text: 'Too many hits at once.' }),
      el('div', { class: 'sub', text: 'Give me a sec — back on watch in three seconds.' }))));
  }

  sync() {}
}

class NoteView {
  constructor(actions, store) {
    this.store = store;
    this.text = el('div', { class: 'title note-text' });
    this.el = viewRoot('note', card({}, stack([0, 22, 0, 108], this.text)));
  }

  sync() {
    this.text.textContent = this.store.noteMessage ?? '';
  }
}

class IslandSettingsView {
  constructor(actions, store) {
    this.store = store;
    this.switch = el('button', { type: 'button', class: 'switch', role: 'switch', 'aria-label': 'Sound' }, el('i', { class: 'knob' }));
    this.switch.addEventListener('click', (e) => {
      e.stopPropagation();
      actions.toggleSound();
    });
    this.volume = el('input', { type: 'range', min: '0', max: '0.2', step: '0.005', class: 'volume', 'aria-label': 'Volume' });
    this.volume.addEventListener('input', () => actions.setVolume(Number(this.volume.value)));
    this.autoText = el('span', { class: 'auto-text' });
    this.segs = [10, 15, 30].map((s) => {
      const b = el('button', { type: 'button', class: 'seg-btn', text: `${s}s` });
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        actions.setAutoClose(s);
      });
      return [s, b];
    });
    this.badges = el('div', { class: 'badges' });
    const rows = el('div', { class: 'qs' },
      el('div', { class: 'qs-row' }, this.switch, el('span', { text: 'Sound' }), this.volume),
      el('div', { class: 'qs-row' }, icon('timer', 12), this.autoText, el('span', { class: 'grow' }), el('div', { class: 'seg' }, ...this.segs.map(([, b]) => b))),
      el('div', { class: 'qs-row' }, this.badges, el('span', { class: 'grow' }), linkButton('Settings…', () => actions.openSettingsWindow())));
    this.el = viewRoot('settings', card({}, el('div', { class: 'stack', style: 'padding:14px 16px 14px 84px' }, rows)));
  }

  sync() {
    const s = this.store.settings;
    const p = this.store.protection;
    this.switch.classList.toggle('on', !!s.soundEnabled);
    this.switch.setAttribute('aria-checked', s.soundEnabled ? 'true' : 'false');
    if (document.activeElement !== this.volume) this.volume.value = String(s.soundVolume);
    this.volume.classList.toggle('off', !s.soundEnabled);
    this.autoText.textContent = `Auto-close · ${Math.round(s.autoCloseInterval)}s`;
    for (const [sec, b] of this.segs) {
      b.classList.toggle('on', s.autoCloseInterval === sec);
      b.setAttribute('aria-pressed', s.autoCloseInterval === sec ? 'true' : 'false');
    }
    const hooks = p ? !!p.hooksInstalled : !!s.hooksInstalled;
    const gateway = !p?.gatewayConfigured ? GREY : p.gatewayRunning ? GREEN : RED;
    const monitor = p?.mode === 'monitor';
    clearChildren(this.badges);
    const badge = (color, text) => el('span', { class: 'qs-badge' }, dot(color, 6), text);
    this.badges.append(badge(hooks ? GREEN : RED, 'Hooks'), badge(gateway, 'Gateway'), monitor ? badge(AMBER, 'Monitor') : badge(GREEN, 'Enforce'));
  }
}

class UploadView {
  constructor(actions, store) {
    this.store = store;
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'dash');
    svg.setAttribute('aria-hidden', 'true');
    const rect = document.createElementNS('http://www.w3.org/2000/svg', 'rect');
    rect.setAttribute('x', '0.75');
    rect.setAttribute('y', '0.75');
    rect.setAttribute('rx', '20');
    rect.setAttribute('ry', '20');
    svg.append(rect);
    this.title = el('div', { class: 'up-title', text: 'Drop your files here' });
    const tags = el('div', { class: 'tags' }, ...['PDF', 'Images', 'Code', 'Docs'].map((t) => el('span', { class: 'tag', text: t })));
    this.card = card({ extra: 'flat upload-card' }, svg, el('div', { class: 'up-body' }, this.title, tags));
    this.el = viewRoot('upload', this.card);
  }

  sync() {
    this.card.classList.toggle('over', !!this.store.fileDragOver);
  }
}

class UploadingView {
  constructor(actions, store) {
    this.store = store;
    this.name = el('span', { class: 'upl-name' });
    this.pct = el('span', { class: 'upl-pct' });
    this.fill = el('div', { class: 'upl-fill' });
    this.glow = el('div', { class: 'upl-glow' });
    this.card = card({ extra: 'uploading-card' },
      el('div', { class: 'upl-row' }, this.name, this.pct),
      el('div', { class: 'upl-track' }, this.fill, this.glow));
    this.el = viewRoot('uploading', this.card);
    this.shown = -1;
  }

  sync() {
    this.shown = -1;
    this.tick();
  }

  tick() {
    const p = this.store.uploadProgress ?? 0;
    if (p === this.shown) return;
    this.shown = p;
    const done = p >= 0.999;
    const file = this.store.droppedFile?.name;
    this.name.textContent = done ? `✓  ${file || 'File'}` : `Uploading ${file || 'file'}`;
    this.card.classList.toggle('done', done);
    this.pct.textContent = done ? '' : `${Math.round(p * 100)} %`;
    const w = p * 526;
    this.fill.style.width = `${w}px`;
    this.glow.style.left = `${Math.max(0, w - 14)}px`;
    this.glow.style.visibility = p > 0.01 ? 'visible' : 'hidden';
  }
}

// The registry, in the order the views are built.
export function buildViews(actions, store, minis) {
  const views = new Map();
  views.set('overview', new OverviewView(actions, store, minis));
  views.set('empty', new EmptyView(actions, store));
  views.set('approval', new ApprovalView(actions, store));
  views.set('question', new QuestionView(actions, store));
  views.set('error', new ErrorView(actions, store));
  views.set('finished', new FinishedView(actions, store));
  views.set('confused', new ConfusedView(actions, store));
  views.set('note', new NoteView(actions, store));
  views.set('settings', new IslandSettingsView(actions, store));
  views.set('activity', new ActivityView(actions, store));
  views.set('privacy', new PrivacyView(actions, store));
  views.set('prompt', new PromptView(actions, store));
  views.set('upload', new UploadView(actions, store));
  views.set('uploading', new UploadingView(actions, store));
  return views;
}
