// The island page's state store and the fast-approval guard. Everything runs on the page's one
// event loop; listeners are called synchronously by the operation that changed the store.
import { DEFAULT_SETTINGS, SURFACES, mergeSettings, tierIndex } from '../shared/tables.js';

const FAST_MS = 800;
export const STREAK = 3;
export const HOLD_MS = 1200;
const MAX_STEPS = 20;
const MAX_ACTIVITY = 200;
const CLAUDE_TASK = 'surface_claude';

// Three approvals in a row of medium or higher tier, each under FAST_MS, arm the guard; the next
// such approval must then be held for HOLD_MS.
export class RubberStamp {
  constructor() {
    this.streak = 0;
    this.armed = false;
  }

  applies(tier) {
    return this.armed && tierIndex(tier) >= 1;
  }

  record(tier, decision, elapsedMs) {
    if (decision === 'deny') {
      this.streak = 0;
      return false;
    }
    if (!tier || tierIndex(tier) < 1) return false;
    if (this.armed) {
      this.armed = false;
      this.streak = 0;
      return false;
    }
    if (!(elapsedMs < FAST_MS)) {
      this.streak = 0;
      return false;
    }
    this.streak += 1;
    if (this.streak < STREAK) return false;
    this.streak = 0;
    this.armed = true;
    return true;
  }
}

const SURFACE_ORDER = new Map(SURFACES.map((s, i) => [s.id, i]));

function sortKey(id) {
  if (id === 'surface_claude') return -2;
  if (typeof id === 'string' && id.startsWith('agent_')) return -1;
  return SURFACE_ORDER.get(id) ?? SURFACES.length;
}

const quiet = (state) => state === 'idle' || state === 'sleeping' || state === 'error';
const s = (n) => (n === 1 ? '' : 's');

export class IslandStore {
  constructor(now = () => performance.now()) {
    this.mode = 'hidden';
    this.view = 'overview';
    this.tasks = [];
    this.focusId = null;
    this.stateOverride = null;
    this.mouse = { x: 0, y: 0 };
    this.mouseInIsland = { x: 0, y: 0 };
    this.isPinned = false;
    this.paused = false;
    this.uploadProgress = 0;
    this.fileDragOver = false;
    this.promptContext = null;
    this.droppedFile = null;
    this.noteMessage = null;
    this.chatHistory = [];
    this.nextMessageId = 1;
    this.privacyOpen = false;
    this.pendingApproval = null;
    // Whether the native side sees another window over the card (it refuses an allow then).
    this.cardCovered = false;
    this.protection = null;
    this.activity = [];
    this.privacyNotice = null;
    this.rubberStamp = new RubberStamp();
    this.lastActivity = now();
    this.settings = { ...DEFAULT_SETTINGS };
    this.listeners = [];
  }

  subscribe(listener) {
    this.listeners.push(listener);
    return () => {
      const i = this.listeners.indexOf(listener);
      if (i >= 0) this.listeners.splice(i, 1);
    };
  }

  notify() {
    for (const l of [...this.listeners]) l(this);
  }

  task(id) {
    return this.tasks.find((t) => t.id === id);
  }

  focusTask() {
    return this.task(this.focusId) ?? this.tasks[0];
  }

  effectiveState() {
    return this.stateOverride ?? this.focusTask()?.state ?? 'idle';
  }

  otherTasks() {
    const f = this.focusTask();
    return this.tasks.filter((t) => t !== f);
  }

  // Leaving the expanded island lets go of its pin: nothing held stays on a folded island.
  enterMode(mode) {
    if (this.mode === 'expanded' && mode !== 'expanded') this.isPinned = false;
    this.mode = mode;
    this.notify();
  }

  showView(view) {
    this.view = view;
    this.notify();
  }

  unpin() {
    this.isPinned = false;
    this.notify();
  }

  setPaused(paused) {
    this.paused = paused === true;
    this.notify();
  }

  // The pointer changes at the cursor's rate and is read by the frame loop: it notifies nobody,
  // so that a moving cursor alone does not refresh the elements.
  movePointer(mouse, mouseInIsland) {
    this.mouse = mouse;
    this.mouseInIsland = mouseInIsland;
  }

  // The mascot's state while the island itself is busy (null gives the focused task's back).
  overrideState(state) {
    this.stateOverride = state ?? null;
    this.notify();
  }

  setNote(text) {
    this.noteMessage = text;
    this.notify();
  }

  setFileDragOver(over) {
    this.fileDragOver = over === true;
    this.notify();
  }

  // A new file starts a new conversation about it, its upload from nothing.
  dropFile(file) {
    this.droppedFile = file;
    this.chatHistory = [];
    this.uploadProgress = 0;
    this.notify();
  }

  // The name and path the desktop side took the dropped file under.
  resolveDroppedFile(file) {
    this.droppedFile = file;
    this.notify();
  }

  // Set on every frame of an upload; notifies only when the figure moved.
  setUploadProgress(progress) {
    if (progress === this.uploadProgress) return;
    this.uploadProgress = progress;
    this.notify();
  }

  // Empties the chat; tells whether there was anything to empty.
  clearChat() {
    if (this.chatHistory.length === 0) return false;
    this.chatHistory = [];
    this.notify();
    return true;
  }

  // The user's message goes out: it joins the chat and the mascot thinks until the answer.
  // Messages are numbered from 1 for the page's lifetime.
  askChat(content) {
    const message = { id: this.nextMessageId++, role: 'user', content };
    this.chatHistory.push(message);
    this.stateOverride = 'thinking';
    this.notify();
    return message;
  }

  // The question records what was sent for it; the answer joins the chat only while the
  // question is still in it (a reset meanwhile drops it).
  answerChat(question, sent, content) {
    question.sent = sent;
    if (this.chatHistory.includes(question)) this.chatHistory.push({ id: this.nextMessageId++, role: 'assistant', content });
    this.stateOverride = null;
    this.notify();
  }

  failChat(note) {
    this.stateOverride = null;
    this.noteMessage = note;
    this.notify();
  }

  keepPrivacyNotice(notice) {
    this.privacyNotice = notice;
    this.notify();
  }

  // The notice's card opens folded; a blocked prompt pins it until the user dismisses it.
  showPrivacy(pinned) {
    this.privacyOpen = false;
    this.isPinned = pinned === true;
    this.notify();
  }

  // Settings from the desktop side: only the valid members of `patch` are taken.
  takeSettings(patch) {
    mergeSettings(this.settings, patch);
    this.notify();
  }

  // Names a task after its session and remembers where the session runs.
  nameSession(id, { name, cwd, sessionId } = {}) {
    const t = this.task(id);
    if (!t) return;
    if (name !== undefined) t.name = name;
    if (cwd) t.sessionCwd = cwd;
    if (sessionId) t.sessionId = sessionId;
    this.notify();
  }

  // A task back as it started: idle, without steps or badge, under the given name.
  resetTask(id, name) {
    const t = this.task(id);
    if (!t) return;
    Object.assign(t, { state: 'idle', steps: [], stepIndex: 0, stepCount: 0, name, pillBadge: undefined });
    this.notify();
  }

  // The page's own change of the named settings (its controls give valid values).
  changeSettings(patch) {
    Object.assign(this.settings, patch);
    this.notify();
  }

  // Whether another window lies over the approval card, as the desktop side saw it.
  setCardCovered(covered) {
    this.cardCovered = covered === true;
    this.notify();
  }

  // A held request's card, pinned open until it is answered or dropped.
  showApproval(request) {
    this.pendingApproval = request;
    this.isPinned = true;
    this.notify();
  }

  // No request waits any more: the pin goes, and Claude Code's task is back at work without its
  // badge.
  clearApproval() {
    this.pendingApproval = null;
    this.isPinned = false;
    const t = this.task(CLAUDE_TASK);
    if (t) {
      t.state = 'working';
      t.pillBadge = undefined;
    }
    this.notify();
  }

  dismissPrivacy() {
    this.privacyNotice = null;
    this.privacyOpen = false;
    this.isPinned = false;
    this.notify();
  }

  togglePrivacyOpen() {
    this.privacyOpen = !this.privacyOpen;
    this.notify();
  }

  setFocus(id) {
    const t = this.task(id);
    if (!t) return;
    this.focusId = id;
    t.pillBadge = undefined;
    this.notify();
  }

  updateTask(id, state) {
    const t = this.task(id);
    if (!t) return;
    t.state = state;
    this.notify();
  }

  // Keeps the newest MAX_STEPS steps; `stepCount` counts every step the task ever had.
  appendStep(id, step) {
    const t = this.task(id);
    if (!t) return;
    t.steps.push(step);
    if (t.steps.length > MAX_STEPS) t.steps.splice(0, t.steps.length - MAX_STEPS);
    t.stepIndex = t.steps.length - 1;
    t.stepCount = (t.stepCount ?? 0) + 1;
    this.notify();
  }

  setPillBadge(id, badge) {
    const t = this.task(id);
    if (!t) return;
    t.pillBadge = badge;
    this.notify();
  }

  loadSurfaces() {
    for (const surface of SURFACES) {
      if (this.task(surface.id)) continue;
      this.tasks.push(newTask(surface.id, surface.name, surface.color, surface.source, true));
    }
    this.sortTasks();
    if (this.focusId === null) this.focusId = 'surface_claude';
    this.applyProtection();
    this.notify();
  }

  sortTasks() {
    // Array.prototype.sort is stable.
    this.tasks.sort((a, b) => sortKey(a.id) - sortKey(b.id));
  }

  removeTask(id) {
    const i = this.tasks.findIndex((t) => t.id === id);
    if (i < 0) return;
    this.tasks.splice(i, 1);
    if (this.focusId === id) this.focusId = this.tasks[0]?.id ?? 'surface_claude';
    this.notify();
  }

  upsertExternalAgent(id, name, color) {
    if (this.task(id)) return;
    const t = newTask(id, name, color, 'agent', false);
    const claude = this.tasks.findIndex((x) => x.id === 'surface_claude');
    this.tasks.splice(claude + 1, 0, t);
    if (this.focusId === null) this.focusId = id;
    this.notify();
  }

  setProtection(status) {
    this.protection = status;
    this.applyProtection();
    this.notify();
  }

  applyProtection() {
    const p = this.protection;
    const gateway = this.task('surface_gateway');
    if (gateway) {
      const configured = !!p?.gatewayConfigured;
      const running = configured && !!p.gatewayRunning;
      const masked = p?.maskedTotal ?? 0;
      gateway.pillMeta = !configured ? 'off' : running ? String(masked) : 'down';
      if (!p) gateway.pillTitle = 'Gateway status unknown';
      else if (!configured) gateway.pillTitle = 'Gateway off — hooks-only mode';
      else if (!running) gateway.pillTitle = 'Gateway configured but not running';
      else gateway.pillTitle = `Gateway on · ${masked} value${s(masked)} masked today`;
      if (quiet(gateway.state)) gateway.state = running ? 'idle' : configured ? 'error' : 'sleeping';
    }
    const browser = this.task('surface_browser');
    if (browser) {
      const connected = !!p?.extensionConnected;
      browser.pillMeta = connected ? 'on' : 'off';
      browser.pillTitle = connected ? 'Browser extension connected' : 'Browser extension not connected';
      if (quiet(browser.state)) browser.state = connected ? 'idle' : 'sleeping';
    }
    const policy = this.task('surface_policy');
    if (policy) {
      const monitor = p?.mode === 'monitor';
      const blocked = p?.blockedTotal ?? 0;
      policy.pillMeta = monitor ? 'monitor' : String(blocked);
      policy.pillTitle = monitor
        ? 'Monitor mode — nothing is blocked, everything is logged'
        : `${blocked} action${s(blocked)} blocked today`;
      if (quiet(policy.state)) policy.state = 'idle';
    }
    const claude = this.task('surface_claude');
    if (claude) {
      if (p && p.hooksInstalled === false) {
        claude.pillMeta = 'off';
        claude.pillTitle = 'Hooks not installed';
      } else {
        const asked = p?.askedTotal ?? 0;
        claude.pillMeta = asked > 0 ? String(asked) : undefined;
        claude.pillTitle = `${asked} approval${s(asked)} asked today`;
      }
    }
  }

  pushActivity(entry) {
    if (!entry || this.activity.some((e) => e.id === entry.id)) return;
    this.activity.unshift(entry);
    if (this.activity.length > MAX_ACTIVITY) this.activity.length = MAX_ACTIVITY;
    this.notify();
  }

  applyExplanation({ requestId, activityId, text } = {}) {
    let changed = false;
    if (requestId && this.pendingApproval && this.pendingApproval.requestId === requestId) {
      this.pendingApproval = { ...this.pendingApproval, aiExplanation: text };
      changed = true;
    }
    const entry = this.activity.find((e) => e.id === activityId);
    if (entry) {
      entry.aiExplanation = text;
      changed = true;
    }
    if (changed) this.notify();
  }

  seedActivity(entries) {
    const seen = new Set();
    const merged = [];
    for (const e of [...this.activity, ...(Array.isArray(entries) ? entries : [])]) {
      if (!e || seen.has(e.id)) continue;
      seen.add(e.id);
      merged.push(e);
    }
    merged.sort((a, b) => (b.ts ?? 0) - (a.ts ?? 0));
    this.activity = merged.slice(0, MAX_ACTIVITY);
    this.notify();
  }

  defaultView() {
    return this.tasks.length === 0 ? 'empty' : 'overview';
  }
}

function newTask(id, name, color, source, isSurface) {
  return { id, name, color, state: 'idle', stepIndex: 0, steps: [], stepCount: 0, source, isSurface };
}
