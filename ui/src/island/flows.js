// What happens elsewhere, turned into what the island shows: hook events become tasks and
// steps, held permission requests become approval cards, and privacy notices, activity and
// explanations reach the store; plus the blocked-call effect and the file intake.
import { commands, errorText } from '../shared/commands.js';
import { listenEvent, listenFileDrops } from '../shared/events.js';
import { STREAK } from './store.js';
import { UPLOAD_VIEWS, HELD_VIEWS } from './parts.js';
import {
  agentColor, agentName, approvalText, armedNote, decisionOf, firstChars, lastComponent, notificationEffect,
  privacySignature, repeatsLastNotice, sessionName, toolStepText, uploadProgress, UPLOAD_LEAD, UPLOAD_SECONDS,
} from './rules.js';
import { fireFlick, shootFire } from './vocabulary.js';

const CLAUDE = 'surface_claude';
const APPROVAL_DROP_MS = 110_000;
const POLICY_BADGE_MS = 8000;
const DENY_RECOVERY_MS = 1600;
const STOP_CLEAR_MS = 5200;
const ARMED_NOTE_MS = 4200;
const NOTE_RETURN_MS = 2400;
const BLOCK_GAP_MS = 1500;
const SCORCH_MS = 900;

const str = (v) => (typeof v === 'string' ? v : '');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isEntry = (e) => isObject(e) && typeof e.id === 'string' && e.id !== '';
const SOURCES = { browser: 'surface_browser', gateway: 'surface_gateway', hook: CLAUDE };

// One timer per element: a new scorch restarts the glow and its full time, and the timer of an
// earlier scorch no longer takes it away early.
const scorchTimers = new WeakMap();

export function scorch(node) {
  clearTimeout(scorchTimers.get(node));
  node.classList.remove('scorched');
  void node.offsetWidth;
  node.classList.add('scorched');
  scorchTimers.set(node, setTimeout(() => {
    scorchTimers.delete(node);
    node.classList.remove('scorched');
  }, SCORCH_MS));
}

// The flows own their state and reach the controller only through `island`, the few operations
// it lends them (its makeFlowActions), as the views reach it through their actions.
export class IslandFlows {
  constructor({ store, sounds, mascot, dropSeq, island }) {
    this.store = store;
    this.sounds = sounds;
    this.mascot = mascot;
    this.dropSeq = dropSeq;
    this.island = island;
    this.dropTimer = null;
    this.policyBadgeTimer = null;
    this.privacyMemory = { signature: '', time: 0 };
    this.serial = 0;
    this.privacyDeferred = false;
    this.lastBlockFire = -Infinity;
    this.uploadTens = 0;
    this.uploadDone = false;
  }

  // The subscriptions of the event handlers, started without waiting for each other.
  subscribe() {
    listenEvent('hook', (p) => this.onHook(p));
    listenEvent('activity', (e) => this.onActivity(e));
    listenEvent('protection-changed', (s) => {
      if (isObject(s)) this.store.setProtection(s);
    });
    listenEvent('ai-explain', (p) => this.onExplain(p));
    listenEvent('privacy', (n) => this.onPrivacy(n));
    listenFileDrops((e) => this.onDragDrop(e));
  }

  async seed() {
    const [status, list] = await Promise.all([commands.protectionStatus(), commands.activityRecent(200)]);
    if (isObject(status)) this.store.setProtection(status);
    if (Array.isArray(list)) this.store.seedActivity(list.filter(isEntry));
  }

  // Hook events ---------------------------------------------------------------------------------

  onHook(p) {
    if (!isObject(p)) return;
    const store = this.store;
    const requestId = str(p.request_id);
    if (store.paused) {
      if (requestId) commands.approvalDecline(requestId);
      return;
    }
    const name = str(p.hook_event_name);
    const cwd = str(p.cwd);
    const sessionId = str(p.session_id);
    const agent = agentName(p.mirq_agent);
    const taskId = agent ? `agent_${agent}` : CLAUDE;
    const focused = store.focusId === taskId;
    const ev = { p, agent, taskId, cwd, sessionId, session: sessionName(cwd), focused };
    const register = () => this.register(ev);
    switch (name) {
      case 'SessionStart':
        register();
        this.sounds.play('work');
        this.show('overview', false);
        break;
      case 'UserPromptSubmit': {
        register();
        store.updateTask(taskId, 'thinking');
        const text = firstChars(typeof p.prompt === 'string' ? p.prompt : str(p.message), 60);
        if (text) store.appendStep(taskId, text);
        this.show('overview', false);
        break;
      }
      case 'PreToolUse':
        register();
        this.preToolUse(ev);
        this.show('overview', false);
        break;
      case 'PostToolUse':
        store.updateTask(taskId, 'working');
        break;
      case 'PostToolUseFailure':
        store.updateTask(taskId, 'working');
        store.appendStep(taskId, 'Failed');
        break;
      case 'Notification': {
        const effect = notificationEffect(p.message);
        if (effect?.state === 'ratelimit') {
          store.updateTask(taskId, 'ratelimit');
          this.sounds.play('rate');
        } else if (effect) {
          store.updateTask(taskId, 'question');
          store.appendStep(taskId, effect.step);
        }
        break;
      }
      case 'Stop': {
        store.updateTask(taskId, 'finished');
        const message = firstChars(str(p.message), 60);
        if (message) store.appendStep(taskId, message);
        this.sounds.play('finish');
        setTimeout(() => {
          if (agent) store.removeTask(taskId);
          else {
            store.updateTask(CLAUDE, 'idle');
            store.setPillBadge(CLAUDE, undefined);
          }
        }, STOP_CLEAR_MS);
        if (focused) this.show('finished', true);
        else store.setPillBadge(taskId, 'finished');
        break;
      }
      case 'StopFailure':
        store.updateTask(taskId, 'error');
        this.sounds.play('error');
        if (focused) this.show('error', true);
        else store.setPillBadge(taskId, 'error');
        break;
      case 'SessionEnd':
        if (agent) store.removeTask(taskId);
        else store.resetTask(CLAUDE, 'Claude Code');
        break;
      case 'SubagentStart':
        store.appendStep(taskId, '+ subagent');
        break;
      case 'SubagentStop':
        store.appendStep(taskId, 'Subagent done');
        break;
      case 'PermissionRequest':
        this.approvalRequest(ev, requestId);
        break;
      default:
    }
  }

  register({ agent, taskId, cwd, sessionId, session }) {
    const store = this.store;
    if (agent) store.upsertExternalAgent(taskId, agent, agentColor(agent));
    store.nameSession(taskId, { name: agent ? undefined : session, cwd, sessionId });
  }

  // The greeting is no open island: a view insisted on then waits for its end.
  show(view, insist) {
    const island = this.island;
    const store = this.store;
    if (store.mode === 'expanded' && store.view !== 'greeting') {
      if (insist) island.setView(view);
    } else if (insist) island.tell(view);
    else if (store.mode === 'hidden') island.reveal();
  }

  preToolUse({ p, taskId, focused }) {
    const store = this.store;
    const tool = str(p.tool_name) || 'Tool';
    const decision = decisionOf(p.mirq);
    store.appendStep(taskId, toolStepText(tool, p.tool_input, decision));
    if (decision?.verdict !== 'deny') {
      store.updateTask(taskId, 'working');
      return;
    }
    store.updateTask(taskId, 'error');
    if (!focused) store.setPillBadge(taskId, 'denied');
    store.setPillBadge('surface_policy', 'denied');
    clearTimeout(this.policyBadgeTimer);
    this.policyBadgeTimer = setTimeout(() => {
      if (store.task('surface_policy')?.pillBadge === 'denied') store.setPillBadge('surface_policy', undefined);
    }, POLICY_BADGE_MS);
    this.sounds.play('error');
    this.fireBlock();
    setTimeout(() => {
      if (store.task(taskId)?.state === 'error') store.updateTask(taskId, 'working');
    }, DENY_RECOVERY_MS);
  }

  // Approvals -----------------------------------------------------------------------------------

  approvalRequest(ev, requestId) {
    const store = this.store;
    if (ev.agent) {
      if (requestId) commands.approvalDecline(requestId);
      return;
    }
    const pending = store.pendingApproval;
    if (pending && pending.requestId !== requestId) {
      if (requestId) commands.approvalDecline(requestId);
      return;
    }
    this.register({ ...ev, agent: null, taskId: CLAUDE });
    clearTimeout(this.dropTimer);
    const tool = str(ev.p.tool_name) || 'Tool';
    store.showApproval({
      requestId,
      tool,
      command: approvalText(tool, ev.p.tool_input),
      mirq: decisionOf(ev.p.mirq),
      aiExplanation: null,
      serial: pending ? pending.serial : ++this.serial,
    });
    if (requestId) commands.approvalAck(requestId);
    store.updateTask(CLAUDE, 'approval');
    this.sounds.play('approval');
    store.setFocus(CLAUDE);
    this.island.alert('approval');
    this.dropTimer = setTimeout(() => this.dropApproval(), APPROVAL_DROP_MS);
  }

  // The relay has handed an unanswered request back to the terminal by now; nothing is sent.
  dropApproval() {
    const store = this.store;
    if (!store.pendingApproval) return;
    this.clearApproval();
    if (store.view === 'approval') this.island.leaveAlert();
  }

  clearApproval() {
    clearTimeout(this.dropTimer);
    this.dropTimer = null;
    this.store.clearApproval();
    this.island.dropPin();
  }

  // Pausing gives a card on screen back to the terminal at once instead of leaving it waiting.
  declinePending() {
    const p = this.store.pendingApproval;
    if (!p) return;
    if (p.requestId) commands.approvalDecline(p.requestId);
    this.clearApproval();
  }

  decide(decision, elapsed) {
    const store = this.store;
    const island = this.island;
    const p = store.pendingApproval;
    const ms = Math.round(Number(elapsed) || 0);
    commands.log(`decide ${decision} req=${p ? p.requestId : 'none'} elapsed=${ms}ms`);
    if (!p) return;
    this.sounds.play(decision === 'deny' ? 'blip' : 'approve');
    commands.approvalDecision(p.requestId, decision, Math.max(0, ms));
    const tier = decisionOf(p.mirq) && typeof p.mirq.tier === 'string' ? p.mirq.tier : null;
    const armed = store.rubberStamp.record(tier, decision, elapsed);
    this.clearApproval();
    if (armed) {
      store.setNote(armedNote(STREAK));
      island.setView('note');
      setTimeout(() => {
        if (store.view === 'note' && store.noteMessage === armedNote(STREAK)) island.setView(store.defaultView());
      }, ARMED_NOTE_MS);
      return;
    }
    if (this.privacyDeferred && store.privacyNotice) {
      this.privacyDeferred = false;
      this.showPrivacy();
      if (store.mode === 'expanded' && store.view === 'privacy') return;
    }
    this.privacyDeferred = false;
    island.setView(island.takeResumeView());
  }

  // Privacy notices -----------------------------------------------------------------------------

  onPrivacy(n) {
    if (!isObject(n)) return;
    const store = this.store;
    if (store.paused || n.direction === 'rehydrated') return;
    const surface = Object.prototype.hasOwnProperty.call(SOURCES, n.source) ? SOURCES[n.source] : null;
    if (surface && store.focusTask()?.id !== surface) store.setPillBadge(surface, 'masked');
    const now = Date.now();
    if (repeatsLastNotice(n, this.privacyMemory, now)) return;
    this.privacyMemory = { signature: privacySignature(n), time: now };
    store.keepPrivacyNotice(n);
    this.sounds.play(n.direction === 'blocked_prompt' ? 'error' : 'blip');
    this.showPrivacy();
    if (n.direction === 'masked' && !store.pendingApproval) this.fireFlickAtPrivacy();
  }

  showPrivacy() {
    const store = this.store;
    const n = store.privacyNotice;
    if (store.pendingApproval) {
      this.privacyDeferred = true;
      return;
    }
    if (!n) return;
    const blocked = n.direction === 'blocked_prompt';
    if (!blocked && store.mode === 'expanded' && HELD_VIEWS.has(store.view)) return;
    store.showPrivacy(blocked);
    this.island.alert('privacy');
  }

  onActivity(e) {
    if (!isEntry(e)) return;
    const store = this.store;
    const known = store.activity.some((x) => x.id === e.id);
    store.pushActivity(e);
    if (store.paused) return;
    // The list the page loads at its start can hold an entry before its event arrives: a notice
    // still opens the feed then, since it has no card of its own.
    if (known && e.verdict !== 'notice') return;
    if (e.verdict === 'deny') this.fireBlock();
    // A notice has no card of its own: the feed opens so that it is read, unless a card that
    // waits for the user is on screen (the notice then waits in the feed).
    if (e.verdict === 'notice' && !store.pendingApproval && !(store.mode === 'expanded' && HELD_VIEWS.has(store.view))) {
      this.show('activity', true);
    }
  }

  onExplain(p) {
    if (!isObject(p) || typeof p.text !== 'string') return;
    this.store.applyExplanation({ requestId: str(p.requestId) || null, activityId: str(p.activityId) || null, text: p.text });
  }

  // Fire ----------------------------------------------------------------------------------------

  fireBlock() {
    const island = this.island;
    const now = performance.now();
    if (now - this.lastBlockFire < BLOCK_GAP_MS) return;
    this.lastBlockFire = now;
    const expanded = this.store.mode === 'expanded';
    setTimeout(() => {
      if (!island.mascotOnScreen()) return;
      const { point, impact } = island.fireTarget('block');
      this.mascot.flareUp(1);
      shootFire(this.mascot, point, { kind: 'danger', onImpact: () => impact?.() });
      island.keepAlive();
    }, expanded ? 80 : 420);
  }

  fireFlickAtPrivacy() {
    const island = this.island;
    setTimeout(() => {
      if (!island.mascotOnScreen()) return;
      const { point, impact } = island.fireTarget('privacy');
      fireFlick(this.mascot, point, { onImpact: () => impact?.() });
      island.keepAlive();
    }, this.store.mode === 'expanded' ? 420 : 120);
  }

  // File intake ---------------------------------------------------------------------------------

  onDragDrop(e) {
    const store = this.store;
    const island = this.island;
    const type = str(e?.type);
    const paths = Array.isArray(e?.paths) ? e.paths.filter((x) => typeof x === 'string') : [];
    if (type !== 'over') commands.log(`drag ${type} ${paths.length} file(s)`);
    if (store.paused) return;
    const at = () => this.dropSeq.enterZone(store.mouseInIsland.x, store.mouseInIsland.y);
    if (type === 'enter' || type === 'over') {
      if (store.fileDragOver) return;
      store.setFileDragOver(true);
      this.mascot.animateMorph(1);
      island.alert('upload');
      at();
      return;
    }
    if (type === 'leave') {
      if (!store.fileDragOver) return;
      store.setFileDragOver(false);
      this.mascot.animateMorph(0);
      this.dropSeq.exitZone();
      return;
    }
    if (type !== 'drop') return;
    store.setFileDragOver(false);
    const first = paths[0];
    if (!first) {
      this.mascot.animateMorph(0);
      island.setView(store.defaultView());
      return;
    }
    if (!(store.mode === 'expanded' && UPLOAD_VIEWS.has(store.view))) island.alert('upload');
    if (!this.dropSeq.isActive) at();
    this.takeFile(first);
  }

  async takeFile(path) {
    const store = this.store;
    const island = this.island;
    const name = lastComponent(path) || 'file';
    store.dropFile({ name, path });
    commands.chatReset();
    this.dropSeq.performDrop(UPLOAD_SECONDS);
    this.uploadTens = 0;
    this.uploadDone = false;
    this.mascot.gulp();
    this.sounds.play('approve');
    this.mascot.triggerEmote('happy');
    this.mascot.animateMorph(0);
    island.setView('uploading');
    island.keepAlive();
    try {
      const r = await commands.ingestFile(path);
      if (isObject(r)) store.resolveDroppedFile({ name: str(r.name) || name, path: str(r.path) || path });
    } catch (err) {
      this.dropSeq.deactivate();
      store.setNote(errorText(err));
      this.mascot.animateMorph(0);
      island.setView('note');
      this.sounds.play('error');
      setTimeout(() => island.setView(store.defaultView()), NOTE_RETURN_MS);
    }
  }

  // One frame of the intake while the drop scene runs: progress, ticks, and the hand-over to the
  // prompt once the scene is done.
  uploadStep() {
    const store = this.store;
    const island = this.island;
    const t = this.dropSeq.sinceDrop();
    if (t === null) return;
    const D = UPLOAD_SECONDS;
    const progress = uploadProgress(t, D);
    store.setUploadProgress(progress);
    const tens = Math.floor(progress * 10);
    if (tens > this.uploadTens && tens < 10) {
      this.uploadTens = tens;
      this.sounds.play('tick');
    }
    if (t >= UPLOAD_LEAD + D && !this.uploadDone) {
      this.uploadDone = true;
      this.sounds.play('approve');
      this.mascot.triggerEmote('happy');
    }
    if (t >= UPLOAD_LEAD + D + 0.4 && store.view === 'uploading') island.askAboutFile();
  }
}
