// The overview's step ticker: the previous step done at the top, the current one shimmering
// below it; new steps slide in from underneath, at most the last four of a burst. Steps are found
// by the task's step count, so steps after the store's twentieth still arrive.
import { el } from '../shared/dom.js';
import { clamp } from './easing.js';
import { cubicBezier } from './motion.js';
import { icon } from './parts.js';
import { showControls } from './rules.js';

const ROW = 22;
const SLIDE_MS = 380;
const QUEUE = 4;
const slideCurve = cubicBezier(0.4, 0, 0.2, 1);
const DONE_SCALE = 1 - 11.5 / 13;
// The shimmer's sweep period (island.css).
const SWEEP_MS = 2200;

function row() {
  const chevron = icon('chevronRight', 9, 2.4);
  chevron.classList.add('tk-chevron');
  const check = icon('check', 8, 2.2);
  check.classList.add('tk-check');
  const shimmer = el('span', { class: 'tk-shimmer' });
  const dim = el('span', { class: 'tk-dim' });
  const node = el('div', { class: 'tk-row' }, el('span', { class: 'tk-icon' }, chevron, check), el('span', { class: 'tk-text' }, shimmer, dim));
  let seen = 1;
  // The sweep runs only where it shows: a row with its shimmer text visible.
  const sweep = () => {
    const on = seen > 0 && shimmer.textContent !== '';
    if (on === !shimmer.classList.contains('still')) return;
    // On the page's timeline, so that the rows' sweeps stay in step when a step moves up.
    if (on) shimmer.style.animationDelay = `${-((document.timeline?.currentTime ?? performance.now()) % SWEEP_MS)}ms`;
    shimmer.classList.toggle('still', !on);
  };
  shimmer.classList.add('still');
  return {
    node,
    text: '',
    setText(t) {
      this.text = t;
      const shown = showControls(t);
      shimmer.textContent = shown;
      dim.textContent = shown;
      sweep();
    },
    place(y, e, opacity = 1) {
      node.style.transform = `translate(${-10 * e}px, ${y}px) scale(${1 - e * DONE_SCALE})`;
      node.style.opacity = String(opacity);
      chevron.style.opacity = String(clamp(1 - 2 * e));
      check.style.opacity = String(clamp(2 * e - 1));
      shimmer.style.opacity = String(clamp(1 - 1.6 * e));
      dim.style.opacity = String(clamp(2 * e - 0.4));
      seen = Math.min(opacity, clamp(1 - 1.6 * e));
      sweep();
    },
  };
}

export class StepTicker {
  constructor() {
    this.rows = [row(), row(), row()];
    this.el = el('div', { class: 'ticker' }, ...this.rows.map((r) => r.node));
    this.taskId = null;
    this.shown = -1;
    this.queue = [];
    this.slideStart = null;
    this.placeholder = false;
    this.rest();
  }

  rest() {
    const [a, b, c] = this.rows;
    a.place(0, 1);
    b.place(ROW, 0);
    c.place(2 * ROW, 0, 0);
  }

  // The task's steps by absolute number: the store keeps the newest 20 of `stepCount`.
  static view(task) {
    const steps = task.steps.length ? task.steps : ['…'];
    const count = task.steps.length ? Math.max(task.stepCount ?? 0, steps.length) : 1;
    const offset = count - steps.length;
    return { target: count - 1, at: (k) => (k >= offset && k < count ? String(steps[k - offset]) : '…') };
  }

  sync(task) {
    const { target, at } = StepTicker.view(task);
    // The first real step takes the place of the placeholder a busy task without steps shows.
    const first = this.placeholder && task.steps.length > 0;
    this.placeholder = task.steps.length === 0;
    if (task.id !== this.taskId || this.shown < 0 || target < this.shown || first) {
      this.taskId = task.id;
      this.queue = [];
      this.slideStart = null;
      this.rows[0].setText(target > 0 ? at(target - 1) : '…');
      this.rows[1].setText(at(target));
      this.rows[2].setText('');
      this.rest();
    } else {
      for (let k = this.shown + 1; k <= target; k++) this.queue.push(at(k));
      if (this.queue.length > QUEUE) this.queue.splice(0, this.queue.length - QUEUE);
    }
    this.shown = target;
  }

  animating() {
    return this.slideStart !== null || this.queue.length > 0;
  }

  tick(now) {
    const [a, b, c] = this.rows;
    if (this.slideStart === null) {
      if (!this.queue.length) return;
      c.setText(this.queue[0]);
      this.slideStart = now;
    }
    const raw = clamp((now - this.slideStart) / SLIDE_MS);
    const p = slideCurve(raw);
    a.place(-ROW * p, 1, clamp(1 - 1.35 * raw));
    b.place(ROW - ROW * p, p);
    c.place(2 * ROW - ROW * p, 0, p);
    if (raw < 1) return;
    a.setText(b.text);
    b.setText(c.text);
    c.setText('');
    this.queue.shift();
    this.slideStart = null;
    this.rest();
  }
}
