// The island page's one long-lived object: it builds the island, runs the presence machine,
// sizes and animates the island for its mode and view, tells the desktop side which part of the
// window takes clicks and when it may collapse, turns pointer, drag and keyboard input into
// presence changes and moves, and runs the one animation-frame loop.
import { commands } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import { inApp } from '../shared/host.js';
import { listenEvent } from '../shared/events.js';
import { mascotPose, panelSize } from './geometry.js';
import {
  CORNER_RADIUS_COLLAPSED, CORNER_RADIUS_EXPANDED, DEFAULT_SETTINGS, ISLAND_WIDTH, stateAccent, stateGlow,
} from '../shared/tables.js';
import { IslandFlows, scorch } from './flows.js';
import { IslandHeader } from './header.js';
import { Animated } from './motion.js';
import { HELD_VIEWS, NO_DRAG, UPLOAD_VIEWS } from './parts.js';
import { pixelRatio } from './pixels.js';
import { IslandStateMachine } from './statemachine.js';
import { countdownWidth } from './rules.js';
import { buildViews } from './views.js';
import { FileDropLayer, FileDropSequence, GreetingSequence, Mascot, MiniMascots, shootFire } from './vocabulary.js';

const RANK = { hidden: 0, compact: 1, expanded: 2 };
const HOVER_MARGIN = 14;
const COLLAPSE_MS = 420;
const LOVE_MS = 1900;
const LOVE_GAP_S = 6;
const DIZZY_MS = 3300;
const DRAG_START_PX = 4;
const SLOW_FRAME_MS = 66;
const MAX_DT = 0.05;
const OUTSIDE = -10000;

// Writes a style only when its value changes: an equal write still costs a style pass.
const setStyles = (el, values) => {
  for (const [k, v] of Object.entries(values)) if (el.style[k] !== v) el.style[k] = v;
};
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

class IslandController {
  constructor(root, { store, sounds }) {
    this.store = store;
    this.sounds = sounds;
    this.launched = false;
    this.alertAfterGreeting = null;  // a view asked for before the launch or during the greeting
    this.fsm = new IslandStateMachine();
    this.width = new Animated(184);
    this.height = new Animated(0);
    this.radius = new Animated(CORNER_RADIUS_COLLAPSED);
    this.botCx = new Animated(46);
    this.botCy = new Animated(16);
    this.botSize = new Animated(10);
    this.collapsed = false;
    this.collapseTimer = null;
    this.pushedRect = { x: -1, y: -1, width: -1, height: -1 };
    this.wasInIsland = false;
    this.homeCollapseAt = null;
    this.dragging = false;
    this.resumeView = null;
    this.botHovering = false;
    this.botHoverTimer = null;
    this.botHoverStart = null;
    this.lastLoveTime = -Infinity;
    this.confusedRecovery = null;
    this.prevViewBeforeConfused = 'overview';
    this.lastSyncedView = null;
    this.focusTimer = null;
    this.running = false;
    this.wakeTimer = null;
    this.botLook = '';
    this.glowKey = '';
    this.geometryKey = '';
    this.botChanging = true;
    this.lastFrame = 0;
    this.dirty = true;
    this.canvasPx = 0;
    this.fxShown = false;
    this.fxSize = { w: 0, h: 0, r: 0 };
    this.miniKey = '';
    this.dragDiag = false;

    this.mascot = new Mascot({ sounds });
    this.minis = new MiniMascots();
    this.greeting = new GreetingSequence({ sounds });
    this.dropSeq = new FileDropSequence();
    this.dropLayer = new FileDropLayer({ onAsk: () => this.askAboutFile(), onCancel: () => this.setView(store.defaultView()) });
    this.flows = new IslandFlows({
      store, sounds, mascot: this.mascot, dropSeq: this.dropSeq, island: this.makeFlowActions(),
    });
    this.actions = this.makeActions();
    this.header = new IslandHeader(this.actions);
    this.views = buildViews(this.actions, store, this.minis);
    this.build(root);
    this.applyGeometry();

    this.fsm.homeToPetitDelay = DEFAULT_SETTINGS.autoCloseInterval;
    this.fsm.onTransition = (from, to) => this.onTransition(from, to);
    this.wireInput();
    this.mascot.onDizzy = () => this.onDizzy();
    // The frame loop stops while nothing moves; a change the mascot starts by itself restarts it.
    this.mascot.wake = () => this.ensureRunning();
    this.mascot.onTripleSlap = () => this.onTripleSlap();
    this.greeting.onComplete = () => this.fsm.greetComplete();
    store.subscribe(() => this.refresh());
    if (!inApp()) this.trackPointer();
  }

  // Elements ----------------------------------------------------------------------------------

  build(root) {
    const ratio = pixelRatio();
    this.wakeStrip = el('div', { id: 'wake-strip' });
    this.greetingCanvas = el('canvas', { id: 'greeting-canvas', width: String(640 * ratio), height: String(150 * ratio) });
    this.greetingRatio = ratio;
    this.viewsEl = el('div', { id: 'views' }, ...[...this.views.values()].map((v) => v.el));
    this.content = el('div', { id: 'content' }, this.header.el, this.viewsEl);
    this.clip = el('div', { id: 'island-clip' }, this.greetingCanvas, this.dropLayer.el, this.content);
    this.botGlow = el('div', { id: 'bot-glow' });
    this.botCanvas = el('canvas', { id: 'bot-canvas' });
    this.miniGrid = el('div', { id: 'mini-grid' });
    this.countdown = el('div', { id: 'countdown' });
    this.island = el('div', { id: 'island' }, this.clip, this.botGlow, this.botCanvas, this.miniGrid, this.countdown);
    this.fxCanvas = el('canvas', { id: 'fx-canvas' });
    root.replaceChildren(this.wakeStrip, this.island, this.fxCanvas);
  }

  makeActions() {
    const store = this.store;
    const save = () => commands.saveSettings({ ...store.settings });
    return {
      setView: (v) => this.setView(v),
      collapse: () => this.collapse(),
      setFocus: (id) => {
        store.setFocus(id);
        this.sounds.play('blip');
        if (id === 'surface_claude' && store.pendingApproval) this.setView('approval');
      },
      openTerminal: async () => {
        const t = store.focusTask();
        const cwd = t?.sessionCwd ?? null;
        const ok = await commands.focusTerminal(t?.sessionId ?? null, cwd);
        if (ok !== true) commands.openInVSCode(cwd);
      },
      openProject: () => commands.openInVSCode(store.focusTask()?.sessionCwd ?? null),
      openTarget: () => {
        const t = store.focusTask();
        if (!t || !t.isSurface || t.id === 'surface_claude') commands.openInVSCode(t?.sessionCwd ?? null);
        else commands.openSettingsWindow();
      },
      decide: (decision, ms) => this.flows.decide(decision, ms),
      keepAlive: () => this.ensureRunning(),
      dismissPrivacy: () => {
        store.dismissPrivacy();
        this.dropPin();
        this.setView(this.takeResumeView());
      },
      toggleSound: () => {
        store.changeSettings({ soundEnabled: !store.settings.soundEnabled });
        this.sounds.setEnabled(store.settings.soundEnabled);
        save();
      },
      setVolume: (v) => {
        if (!finite(v)) return;
        store.changeSettings({ soundVolume: v });
        this.sounds.setVolume(v);
        save();
      },
      setAutoClose: (s) => {
        store.changeSettings({ autoCloseInterval: s });
        this.fsm.homeToPetitDelay = s;
        save();
      },
      openSettingsWindow: () => commands.openSettingsWindow(),
      blip: () => this.sounds.play('blip'),
      sound: (name) => this.sounds.play(name),
      relayout: () => this.animateSize('spring'),
    };
  }

  // What the event flows may do to the island: no more than these.
  makeFlowActions() {
    return {
      setView: (v) => this.setView(v),
      alert: (v) => this.alert(v),
      tell: (v) => this.tell(v),
      reveal: () => this.reveal(),
      leaveAlert: () => this.setView(this.takeResumeView()),
      takeResumeView: () => this.takeResumeView(),
      dropPin: () => this.dropPin(),
      askAboutFile: () => this.askAboutFile(),
      keepAlive: () => this.ensureRunning(),
      mascotOnScreen: () => this.mascotOnScreen(),
      fireTarget: (what) => this.fireTarget(what),
    };
  }

  // Where the mascot's fire lands and what its impact scorches: for a blocked call the open view's
  // ticker, feed row or card (a card is not scorched), or the folded bar's right end; for the
  // privacy notice its chip while it shows. The point is null where there is nothing to aim at.
  fireTarget(what) {
    const store = this.store;
    const on = (node) => {
      const r = node.getBoundingClientRect();
      return r.width > 0 && r.height > 0 ? r : null;
    };
    if (what === 'privacy') {
      const chip = store.view === 'privacy' ? this.views.get('privacy')?.el.querySelector('.pv-chip') : null;
      if (!chip) return { point: null, impact: null };
      const r = chip.getBoundingClientRect();
      return { point: { x: r.left + r.width / 2, y: r.top + r.height / 2 }, impact: () => scorch(chip) };
    }
    if (store.mode !== 'expanded') {
      const r = this.islandBox();
      return { point: { x: r.right - 44, y: r.top + 16 }, impact: null };
    }
    const view = this.views.get(store.view)?.el;
    // The first of these with a size, at the given fractions (and at most maxX from its left).
    for (const [selector, fx, maxX, fy] of [['.ticker', 0.4, 150, 0.75], ['.feed-row', 0.45, 220, 0.5], ['.card', 0.6, Infinity, 0.5]]) {
      const node = view?.querySelector(selector);
      const r = node && on(node);
      if (!r) continue;
      const impact = node.classList.contains('card') ? null : () => scorch(node);
      return { point: { x: r.left + Math.min(r.width * fx, maxX), y: r.top + r.height * fy }, impact };
    }
    return { point: null, impact: null };
  }

  // Presence ----------------------------------------------------------------------------------

  onTransition(from, to) {
    const store = this.store;
    // Leaving the greeting early, by whatever way, silences the rest of it.
    if (from === 'intro') this.greeting.interrupt();
    if (from === 'intro' && this.alertAfterGreeting) {
      const view = this.alertAfterGreeting;
      this.alertAfterGreeting = null;
      // Once the greeting folds by itself, not when another view or a pause took its place; a
      // request's card and other views exclude each other (a notice waits in the feed then).
      if (to === 'petit') {
        setTimeout(() => {
          const { paused, pendingApproval } = this.store;
          const card = view === 'approval';
          if (!paused && (card ? pendingApproval : !pendingApproval)) this.alert(view);
        }, 0);
      }
    }
    if (to === 'hidden') {
      this.setMode('hidden');
    } else if (to === 'petit') {
      if (from === 'hidden') this.sounds.play('peek');
      this.setMode('compact');
      if (from === 'intro') store.showView(store.defaultView());
      if (!this.wasInIsland) this.fsm.mouseLeft();
    } else if (to === 'home') {
      this.expand(store.defaultView());
      if (!this.wasInIsland) this.fsm.mouseLeft();
    } else if (to === 'intro') {
      this.expand('greeting');
      this.greeting.start();
    }
    this.refresh();
  }

  setMode(mode) {
    const store = this.store;
    const prev = store.mode;
    if (mode === prev) return;
    store.enterMode(mode);
    if (mode === 'expanded') this.sounds.play('open');
    else if (prev === 'expanded') {
      this.sounds.play('close');
      commands.focusWindow(false);
    }
    if (mode !== 'expanded') {
      this.mascot.resetMorph();
      this.dropSeq.deactivate();
    }
    this.updateCollapse();
    this.animateSize(RANK[mode] < RANK[prev] ? 'curve' : 'spring');
  }

  expand(view) {
    const store = this.store;
    if (!UPLOAD_VIEWS.has(view)) this.dropSeq.deactivate();
    store.showView(view);
    if (store.mode !== 'expanded') this.setMode('expanded');
    else this.animateSize('spring');
    this.homeCollapseAt = null;
  }

  setView(view) {
    const store = this.store;
    if (!UPLOAD_VIEWS.has(view)) this.dropSeq.deactivate();
    if (store.mode !== 'expanded') {
      this.fsm.forceHome();
      store.showView(view);
      this.animateSize('spring');
      return;
    }
    const before = this.targetSize().height;
    store.showView(view);
    this.animateSize(this.targetSize().height >= before ? 'spring' : 'curve');
  }

  alert(view) {
    // Before the greeting starts, the launch would fold the view away: it opens once the
    // greeting is over.
    if (!this.launched) {
      this.alertAfterGreeting = view;
      return;
    }
    const store = this.store;
    if (store.mode === 'expanded' && HELD_VIEWS.has(store.view) && !HELD_VIEWS.has(view)) this.resumeView = store.view;
    this.fsm.pinned = store.isPinned;
    this.fsm.forceHome();
    this.expand(view);
  }

  // A view that tells what happened (a notice's feed, a finished task) lets the greeting play
  // out: it opens once the greeting is over, as the greeting's end would fold it away.
  tell(view) {
    if (this.fsm.state === 'intro') this.alertAfterGreeting = view;
    else this.alert(view);
  }

  collapse() {
    this.store.unpin();
    this.fsm.pinned = false;
    this.fsm.forcePetit();
  }

  reveal() {
    this.fsm.reveal();
  }

  launch() {
    this.launched = true;
    this.fsm.launch();
  }

  takeResumeView() {
    const v = this.resumeView;
    this.resumeView = null;
    if (v === 'prompt' || v === 'upload') return v;
    if (v === 'uploading' && this.store.droppedFile) return 'prompt';
    return this.store.defaultView();
  }

  askAboutFile() {
    this.setView('prompt');
  }

  yieldToSettings() {
    if (!this.store.pendingApproval && this.store.mode === 'expanded' && !this.dragging) this.collapse();
  }

  dropPin() {
    const store = this.store;
    this.fsm.pinned = false;
    if (!this.wasInIsland && this.fsm.state === 'home' && !store.isPinned && !this.fsm.held) {
      this.fsm.mouseLeft();
      this.homeCollapseAt = performance.now() + store.settings.autoCloseInterval * 1000;
    }
  }

  // Pausing from the tray: a card on screen is declined and cleared, and the island hides.
  setPaused(paused) {
    const store = this.store;
    if (paused === store.paused) return;
    store.setPaused(paused);
    commands.setPaused(paused);
  }

  onTray(id) {
    const store = this.store;
    if (id === 'open') {
      this.setPaused(false);
      this.alert(store.defaultView());
    } else if (id === 'pause') {
      this.setPaused(!store.paused);
      if (store.paused) {
        this.flows.declinePending();
        this.fsm.forceHidden();
        this.refresh();
      } else {
        this.reveal();
      }
    }
  }

  onSettingsChanged(payload) {
    if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return;
    const store = this.store;
    const provider = payload.chatProvider;
    if (typeof provider === 'string' && provider !== store.settings.chatProvider && store.clearChat()) commands.chatReset();
    store.takeSettings(payload);
    this.applySettings();
  }

  applySettings() {
    const s = this.store.settings;
    this.sounds.setEnabled(s.soundEnabled);
    this.sounds.setVolume(s.soundVolume);
    this.fsm.homeToPetitDelay = s.autoCloseInterval;
  }

  updateCollapse() {
    clearTimeout(this.collapseTimer);
    this.collapseTimer = null;
    if (this.store.mode === 'hidden') {
      this.collapseTimer = setTimeout(() => {
        this.collapseTimer = null;
        if (this.store.mode !== 'hidden' || this.collapsed) return;
        this.collapsed = true;
        commands.setCollapsed(true);
      }, COLLAPSE_MS);
    } else if (this.collapsed) {
      this.collapsed = false;
      commands.setCollapsed(false);
    }
  }

  // Geometry ----------------------------------------------------------------------------------

  targetSize() {
    const store = this.store;
    const lines = store.view === 'approval' ? this.views.get('approval').lineCount() : undefined;
    const size = panelSize(store.mode, store.view, store.chatHistory.length, lines, store.privacyOpen);
    return { ...size, radius: store.mode === 'expanded' ? CORNER_RADIUS_EXPANDED : CORNER_RADIUS_COLLAPSED };
  }

  animateSize(kind) {
    const t = this.targetSize();
    for (const [v, target] of [[this.width, t.width], [this.height, t.height], [this.radius, t.radius]]) {
      if (kind === 'curve') v.curveTowards(target);
      else v.springTo(target);
    }
    this.content.style.height = `${Math.max(t.height, 1)}px`;
    this.ensureRunning();
  }

  rect() {
    const w = this.width.value;
    return { x: (ISLAND_WIDTH - w) / 2, y: 0, width: w, height: this.height.value };
  }

  // The island's box in page coordinates (it is centred on the page).
  islandBox() {
    const w = this.width.value;
    const left = (document.documentElement.clientWidth - w) / 2;
    return { left, top: 0, right: left + w, bottom: this.height.value, width: w };
  }

  applyGeometry() {
    const w = this.width.value;
    const h = this.height.value;
    const r = Math.max(0, this.radius.value);
    // The shape's styles are written only when its size changed: a frame at rest writes nothing.
    const key = [w, h, r].join();
    if (key !== this.geometryKey) {
      this.geometryKey = key;
      this.island.style.width = `${w}px`;
      this.island.style.height = `${h}px`;
      this.island.style.borderRadius = `0 0 ${r}px ${r}px`;
      this.clip.style.borderRadius = `0 0 ${r}px ${r}px`;
      this.miniGrid.style.left = `${w - 54.5}px`;
      this.miniGrid.style.top = `${h / 2 - 14.5}px`;
      const x = `${(w - 640) / 2}px`;
      this.greetingCanvas.style.left = x;
      this.dropLayer.el.style.left = x;
      this.content.style.left = x;
    }
    const rect = this.rect();
    const p = this.pushedRect;
    if (Math.abs(rect.x - p.x) > 0.5 || Math.abs(rect.width - p.width) > 0.5 || Math.abs(rect.height - p.height) > 0.5) {
      this.pushedRect = rect;
      const round = (v) => Math.round(v * 100) / 100;
      commands.setIslandRect({ x: round(rect.x), y: 0, width: round(rect.width), height: round(rect.height) });
    }
  }

  // Pointer -----------------------------------------------------------------------------------

  onCursor(x, y) {
    if (!finite(x) || !finite(y)) return;
    const store = this.store;
    const r = this.rect();
    store.movePointer({ x, y }, { x: x - r.x, y: y - r.y });
    if (this.dropSeq.isActive && !this.dropSeq.dropped) this.dropSeq.updateCursor(store.mouseInIsland.x, store.mouseInIsland.y);
    const inside = x >= r.x - HOVER_MARGIN && x <= r.x + r.width + HOVER_MARGIN && y >= r.y - HOVER_MARGIN && y <= r.y + r.height + HOVER_MARGIN;
    if (inside && !this.wasInIsland) {
      this.wasInIsland = true;
      this.fsm.mouseEntered();
      this.homeCollapseAt = null;
    } else if (!inside && this.wasInIsland) {
      this.wasInIsland = false;
      this.fsm.mouseLeft();
      if (this.fsm.state === 'home' && !store.isPinned && !this.fsm.held) {
        this.homeCollapseAt = performance.now() + store.settings.autoCloseInterval * 1000;
      }
    }
    this.botHover(store.mouseInIsland);
    this.ensureRunning();
  }

  onBot(p) {
    return Math.hypot(p.x - this.botCx.value, p.y - this.botCy.value) <= this.botSize.value / 2;
  }

  botHover(p) {
    const store = this.store;
    const eligible = store.mode === 'expanded' && !store.stateOverride;
    const on = eligible && this.onBot(p);
    if (!on) {
      if (this.botHovering) this.cancelBotHover();
      return;
    }
    if (!this.botHovering) {
      this.botHovering = true;
      if (performance.now() / 1000 - this.lastLoveTime < LOVE_GAP_S) return;
      this.botHoverStart = { ...p };
      this.mascot.blink();
      this.mascot.tgEs = 1.08;
      this.sounds.play('hover');
      this.startLoveTimer();
    } else if (this.botHoverStart && Math.hypot(p.x - this.botHoverStart.x, p.y - this.botHoverStart.y) > 40) {
      this.botHoverStart = { ...p };
      this.startLoveTimer();
    }
  }

  startLoveTimer() {
    clearTimeout(this.botHoverTimer);
    this.botHoverTimer = setTimeout(() => {
      this.botHoverTimer = null;
      const now = performance.now() / 1000;
      if (!this.botHovering || this.store.stateOverride || now - this.lastLoveTime < LOVE_GAP_S) return;
      this.lastLoveTime = now;
      this.mascot.triggerEmote('love');
      this.sounds.play('love');
      this.ensureRunning();
    }, LOVE_MS);
  }

  cancelBotHover() {
    clearTimeout(this.botHoverTimer);
    this.botHoverTimer = null;
    this.botHovering = false;
    this.botHoverStart = null;
    this.mascot.tgEs = 1;
  }

  // Outside the desktop application the page follows the pointer itself.
  trackPointer() {
    if (this.tracking) return;
    this.tracking = true;
    document.addEventListener('pointermove', (e) => this.onCursor(e.clientX, e.clientY));
    document.documentElement.addEventListener('pointerleave', () => this.onCursor(OUTSIDE, OUTSIDE));
  }

  wireInput() {
    const store = this.store;
    this.wakeStrip.addEventListener('pointerenter', () => {
      this.sounds.resume();
      if (store.mode === 'hidden') this.fsm.mouseEntered();
    });
    this.island.addEventListener('pointerdown', (e) => {
      this.sounds.resume();
      if (e.button !== 0) return;
      if (store.mode !== 'expanded') {
        this.pressToDrag(e, () => this.fsm.click());
        return;
      }
      if (!store.stateOverride && this.onBot(this.localPoint(e))) {
        this.cancelBotHover();
        this.mascot.slap();
        this.ensureRunning();
        return;
      }
      if (e.target instanceof Element && e.target.closest(NO_DRAG)) return;
      this.pressToDrag(e, null);
    });
    this.header.el.addEventListener('dblclick', (e) => {
      if (store.mode !== 'expanded') return;
      if (e.target instanceof Element && e.target.closest(NO_DRAG)) return;
      commands.resetIslandPosition();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && store.mode === 'expanded' && !store.isPinned) this.collapse();
    });
    document.addEventListener('dragenter', () => {
      if (this.dragDiag) return;
      this.dragDiag = true;
      commands.log('drag-diag: DOM dragenter reached the page');
    });
    document.addEventListener('dragleave', (e) => {
      if (e.relatedTarget === null) this.dragDiag = false;
    });
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('drop', (e) => {
      e.preventDefault();
      this.dragDiag = false;
    });
  }

  // A pointer event's position relative to the island's interactive rectangle.
  localPoint(e) {
    const box = this.island.getBoundingClientRect();
    return { x: e.clientX - box.left, y: e.clientY - box.top };
  }

  // Horizontal press-to-drag: under 4 px it is a click (when there is a click action), beyond it
  // a drag that sends one "start", at most one "move" per frame and one "end".
  pressToDrag(e, clickAction) {
    const startX = e.screenX;
    let lastX = startX;
    let started = false;
    let pending = null;
    let frame = null;
    const finish = (x) => {
      window.removeEventListener('pointermove', onMove, true);
      window.removeEventListener('pointerup', onUp, true);
      window.removeEventListener('pointercancel', onCancel, true);
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      pending = null;
      if (!started) {
        clickAction?.();
        return;
      }
      this.dragging = false;
      document.body.classList.remove('island-dragging');
      commands.islandDrag('end', x - startX);
    };
    const onMove = (ev) => {
      if ((ev.buttons & 1) === 0) {
        finish(ev.screenX);
        return;
      }
      lastX = ev.screenX;
      const dx = ev.screenX - startX;
      if (!started) {
        if (Math.abs(dx) < DRAG_START_PX) return;
        started = true;
        this.dragging = true;
        this.cancelBotHover();
        document.body.classList.add('island-dragging');
        commands.islandDrag('start', 0);
      }
      pending = dx;
      if (frame === null) {
        frame = requestAnimationFrame(() => {
          frame = null;
          if (pending === null) return;
          commands.islandDrag('move', pending);
          pending = null;
        });
      }
    };
    const onUp = (ev) => {
      if (ev.button === 0) finish(ev.screenX);
    };
    const onCancel = () => finish(lastX);
    window.addEventListener('pointermove', onMove, true);
    window.addEventListener('pointerup', onUp, true);
    window.addEventListener('pointercancel', onCancel, true);
  }

  // Mascot reactions --------------------------------------------------------------------------

  onDizzy() {
    const store = this.store;
    this.prevViewBeforeConfused = store.view;
    store.overrideState('dizzy');
    this.mascot.setState('dizzy');
    this.sounds.play('dizzy');
    this.alert('confused');
    clearTimeout(this.confusedRecovery);
    this.confusedRecovery = setTimeout(() => {
      this.confusedRecovery = null;
      store.overrideState(null);
      this.mascot.setState(store.effectiveState());
      if (store.view === 'confused') {
        const back = this.prevViewBeforeConfused;
        this.setView(back === 'confused' ? store.defaultView() : back);
      }
      this.mascot.triggerEmote('happy');
    }, DIZZY_MS);
  }

  mascotOnScreen() {
    const store = this.store;
    return store.mode !== 'hidden' && store.view !== 'greeting' && !this.dropOnScreen() && this.botCanvas.style.visibility !== 'hidden';
  }

  onTripleSlap() {
    const anchor = this.mascot.fxAnchor;
    if (!this.mascotOnScreen() || !anchor) return;
    const m = this.store.mouse;
    let dx = m.x - anchor.x;
    let dy = m.y - anchor.y;
    const len = Math.hypot(dx, dy);
    if (len < 3) {
      dx = 1;
      dy = 0;
    } else {
      dx /= len;
      dy /= len;
    }
    dy = Math.max(-0.45, Math.min(0.45, dy));
    const box = this.islandBox();
    const target = {
      x: Math.min(box.right - 14, Math.max(box.left + 14, anchor.x + 190 * dx)),
      y: Math.min(box.bottom - 12, Math.max(box.top + 12, anchor.y + 190 * dy)),
    };
    shootFire(this.mascot, target, {});
  }

  // Frames ------------------------------------------------------------------------------------

  dropOnScreen() {
    const store = this.store;
    return store.mode === 'expanded' && this.dropSeq.isActive && UPLOAD_VIEWS.has(store.view);
  }

  // The elements are drawn again on the next frame: after a change of the store, or of the
  // island's own state (its mode machine), which the store does not hold.
  refresh() {
    this.dirty = true;
    this.ensureRunning();
  }

  ensureRunning() {
    if (this.running) return;
    clearTimeout(this.wakeTimer);
    this.wakeTimer = null;
    this.running = true;
    this.lastFrame = performance.now();
    requestAnimationFrame(() => this.frame());
  }

  syncDom() {
    const store = this.store;
    const expanded = store.mode === 'expanded';
    const view = store.view;
    // What is not shown takes neither the pointer, the focus nor a place in the accessibility tree.
    this.content.classList.toggle('shown', expanded && view !== 'greeting');
    this.content.inert = !(expanded && view !== 'greeting');
    this.greetingCanvas.classList.toggle('shown', expanded && view === 'greeting');
    this.header.sync(store);
    for (const [id, v] of this.views) {
      const on = id === view;
      v.el.classList.toggle('on', on);
      v.el.inert = !on;
      if (on) v.sync();
    }

    const shown = expanded ? view : null;
    if (shown !== this.lastSyncedView) {
      clearTimeout(this.focusTimer);
      if (shown === 'prompt') {
        commands.focusWindow(true);
        this.focusTimer = setTimeout(() => {
          if (store.mode === 'expanded' && store.view === 'prompt') this.views.get('prompt').focus();
        }, 120);
      } else if ((this.lastSyncedView === 'prompt' || this.lastSyncedView === 'approval') && expanded) {
        commands.focusWindow(false);
      }
      this.lastSyncedView = shown;
    }
    const held = expanded && (HELD_VIEWS.has(view) || (view === 'privacy' && store.privacyOpen));
    if (held !== this.fsm.held) {
      this.fsm.hold(held);
      if (held) this.homeCollapseAt = null;
      else if (!this.wasInIsland && this.fsm.state === 'home' && !store.isPinned) {
        this.fsm.mouseLeft();
        this.homeCollapseAt = performance.now() + store.settings.autoCloseInterval * 1000;
      }
    }

    if (store.mode === 'compact') {
      const others = store.otherTasks().slice(0, 4);
      const key = others.map((t) => t.id).join('\u0000');
      if (key !== this.miniKey) {
        this.miniKey = key;
        clearChildren(this.miniGrid);
        for (const t of others) this.miniGrid.append(this.minis.create(t, 13));
        this.minis.prune();
      }
      this.miniGrid.classList.add('shown');
    } else {
      this.miniGrid.classList.remove('shown');
    }

    this.minis.sync(store);
    this.mascot.setState(store.effectiveState());
    const tier = store.pendingApproval?.mirq?.tier;
    this.mascot.setFireAura(view === 'approval' && !!store.pendingApproval && (tier === 'high' || tier === 'critical'));
    const state = store.effectiveState();
    this.mascot.setFireRing(state === 'working' || state === 'thinking');
  }

  frame() {
    const now = performance.now();
    const store = this.store;
    const elapsed = Math.max(0, (now - this.lastFrame) / 1000);
    const dt = Math.min(MAX_DT, elapsed);
    this.lastFrame = now;
    this.width.step(dt, elapsed);
    this.height.step(dt, elapsed);
    this.radius.step(dt, elapsed);
    this.applyGeometry();
    if (this.dirty) {
      this.dirty = false;
      this.syncDom();
    }

    const expanded = store.mode === 'expanded';
    const greeting = expanded && store.view === 'greeting';
    const dropShown = this.dropOnScreen();
    const pose = mascotPose(store.mode, store.view, this.height.value, store.uploadProgress);
    this.botCx.springTo(pose.x);
    this.botCy.springTo(pose.y);
    this.botSize.springTo(pose.diameter / 0.6);
    this.botCx.step(dt);
    this.botCy.step(dt);
    this.botSize.step(dt);
    const botVisible = pose.opacity > 0 && store.view !== 'greeting' && !dropShown;
    setStyles(this.botCanvas, { visibility: botVisible ? 'visible' : 'hidden' });
    const state = store.effectiveState();
    if (expanded && !greeting && store.view !== 'uploading' && !dropShown) {
      const d = 2.2 * pose.diameter;
      const key = [d, this.botCx.value, this.botCy.value, state].join();
      if (key !== this.glowKey) {
        this.glowKey = key;
        const g = this.botGlow.style;
        g.display = 'block';
        g.width = `${d}px`;
        g.height = `${d}px`;
        g.left = `${this.botCx.value - d / 2}px`;
        g.top = `${this.botCy.value - d / 2}px`;
        g.background = `radial-gradient(circle, ${stateAccent(state)} 0%, transparent 62%)`;
        g.opacity = String(stateGlow(state));
      }
    } else if (this.glowKey !== 'none') {
      this.glowKey = 'none';
      this.botGlow.style.display = 'none';
    }

    if (greeting) this.drawGreeting();
    else this.drawMascot(elapsed);
    this.drawFx();
    this.dropLayer.el.classList.toggle('on', dropShown);
    this.viewsEl.classList.toggle('faded', dropShown);
    if (dropShown) this.dropLayer.draw(this.dropSeq.frame(), store.droppedFile?.name);
    const current = this.views.get(store.view);
    // Only the minis on screen: the grid's while folded, the current view's while open.
    const miniShown = (canvas) => (store.mode === 'compact' ? this.miniGrid.contains(canvas)
      : expanded && !!current?.el?.contains(canvas));
    const minisShown = store.mode === 'hidden' ? 0 : this.minis.frame(elapsed, miniShown);
    current?.tick?.(now);
    if (this.dropSeq.isActive) this.flows.uploadStep();
    this.updateCountdown(now);

    const sizing = this.width.animating || this.height.animating || this.radius.animating;
    let more;
    let slow = false;
    if (store.mode === 'hidden') more = sizing;
    else {
      const springs = this.botCx.animating || this.botCy.animating || this.botSize.animating;
      const busy = sizing || springs || greeting || this.dropSeq.isActive || !!current?.animating?.();
      // A running countdown keeps slow frames going for its strip.
      const countdown = expanded && !store.isPinned && this.homeCollapseAt !== null && this.homeCollapseAt > now;
      const moving = this.mascot.moving;
      const restless = this.mascot.restless;
      // Looks drawn from the clock without motion (a pulsing badge, the ring, the aura, a pill's
      // mini glancing or blinking) keep slow frames; a still figure draws nothing until its next
      // blink. The minis breathe by less than a pixel: that is drawn with the frames that run
      // anyway, and the folded bar's 13 px minis never keep the loop alive.
      const lively = this.mascot.lively || (expanded && minisShown > 0 && this.minis.changing);
      more = busy || moving || restless || countdown || lively;
      slow = !busy && !moving;
    }
    if (this.dirty) more = true;
    if (!more) {
      this.running = false;
      this.sounds.idle();
      if (store.mode !== 'hidden') {
        // The next blink, or the next glance or blink of a pill's mini on screen.
        const next = Math.min(this.mascot.nextChangeIn, expanded && minisShown > 0 ? this.minis.nextChangeIn : Infinity);
        this.wakeTimer = setTimeout(() => {
          this.wakeTimer = null;
          this.ensureRunning();
        }, next * 1000 + 1);
      }
      return;
    }
    if (slow) setTimeout(() => this.frame(), SLOW_FRAME_MS);
    else requestAnimationFrame(() => this.frame());
  }

  drawGreeting() {
    const ratio = pixelRatio();
    if (ratio !== this.greetingRatio) {
      this.greetingRatio = ratio;
      this.greetingCanvas.width = 640 * ratio;
      this.greetingCanvas.height = 150 * ratio;
    }
    const ctx = this.greetingCanvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.greeting.draw(ctx);
  }

  drawMascot(dt) {
    const store = this.store;
    const m = this.mascot;
    const s = Math.max(1, Math.round(this.botSize.value));
    const ratio = pixelRatio();
    const c = this.botCanvas;
    const key = s * 10 + ratio;
    if (key !== this.canvasPx) {
      this.canvasPx = key;
      c.width = Math.round(s * ratio);
      c.height = Math.round((s + 40) * ratio);
      c.style.width = `${s}px`;
      c.style.height = `${s + 40}px`;
    }
    const left = this.botCx.value - s / 2;
    const top = this.botCy.value - 20 - (s + 40) / 2;
    setStyles(c, { left: `${left}px`, top: `${top}px` });
    const r = this.rect();
    m.lookX = Math.tanh((store.mouse.x - (r.x + this.botCx.value)) / 260);
    m.lookY = -Math.tanh((store.mouse.y - this.botCy.value) / 200);
    const box = this.islandBox();
    m.fxOrigin = { x: box.left + left, y: top };
    m.particleOverhang = 40;
    m.slotHTarget = m.morph > 0.3 && store.fileDragOver ? 0.2 : 0;
    if (m.morph < 0.05) {
      m.slotH = 0;
      m.slotV = 0;
    }
    m.update(dt);
    // A still figure at the same place is not drawn again: the picture would be the same.
    const look = [key, left, top, m.fxOrigin.x, m.lookX, m.lookY, m.morph].join();
    const changing = m.moving || m.restless || m.lively;
    if (!changing && !this.botChanging && look === this.botLook) return;
    this.botChanging = changing;
    this.botLook = look;
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, s, s + 40);
    m.draw(ctx, s, s + 40);
  }

  drawFx() {
    const store = this.store;
    const live = store.mode !== 'hidden' && store.view !== 'greeting' && this.mascot.fxActive;
    if (!live && !this.fxShown) return;
    const c = this.fxCanvas;
    const ratio = pixelRatio();
    const w = document.documentElement.clientWidth;
    const h = document.documentElement.clientHeight;
    if (w !== this.fxSize.w || h !== this.fxSize.h || ratio !== this.fxSize.r) {
      this.fxSize = { w, h, r: ratio };
      c.width = Math.round(w * ratio);
      c.height = Math.round(h * ratio);
    }
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (live) this.mascot.drawFx(ctx);
    this.fxShown = live;
  }

  updateCountdown(now) {
    const store = this.store;
    let width = 0;
    if (store.mode === 'expanded' && !store.isPinned && this.homeCollapseAt !== null) {
      width = countdownWidth((this.homeCollapseAt - now) / 1000, store.settings.autoCloseInterval);
    }
    setStyles(this.countdown, {
      width: `${width}px`, left: `${(this.width.value - width) / 2}px`, top: `${this.height.value - 1}px`,
    });
  }
}

// The page's start: the controller, boot and the settings, the surfaces, the subscriptions in
// order, the seed, and the greeting.
export async function startIsland({ store, sounds }) {
  const root = document.getElementById('root');
  if (!root) return null;
  sounds.preload();
  const c = new IslandController(root, { store, sounds });
  const booted = await commands.boot();
  if (booted && typeof booted === 'object') store.takeSettings(booted.settings);
  commands.setCollapsed(false);
  c.applySettings();
  store.loadSurfaces();
  if (booted && typeof booted === 'object' && booted.cursorPoll !== true) c.trackPointer();
  await listenEvent('cursor', (p) => c.onCursor(p?.x, p?.y));
  await listenEvent('tray', (id) => c.onTray(id));
  await listenEvent('screen-changed', () => commands.reposition());
  await listenEvent('settings-focused', () => c.yieldToSettings());
  await listenEvent('settings-changed', (s) => c.onSettingsChanged(s));
  await listenEvent('card-covered', (p) => store.setCardCovered(p?.covered));
  c.flows.subscribe();
  await c.flows.seed();
  c.launch();
  if (!inApp()) document.addEventListener('click', () => sounds.resume(), { once: true });
  return c;
}
