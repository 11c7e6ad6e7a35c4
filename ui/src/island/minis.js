// The minis: the small tinted mascots of the pills and the compact island, each a Mascot drawn
// on a canvas of its own.
import { Mascot } from './mascot.js';
import { toColor } from './mascot_looks.js';
import { pixelRatio } from './pixels.js';

// The minis in one table.
export class MiniMascots {
  constructor() {
    this.entries = [];
    this.changing = false;
    this.nextChangeIn = Infinity;
  }

  create(task, size) {
    const box = document.createElement('span');
    box.className = 'mini';
    box.style.cssText = `position:relative;display:inline-block;width:${size}px;height:${size}px;pointer-events:none`;
    const canvas = document.createElement('canvas');
    const css = size / 0.6;
    const ratio = pixelRatio();
    canvas.width = Math.round(css * ratio);
    canvas.height = Math.round(css * ratio);
    canvas.style.cssText = `position:absolute;left:${(size - css) / 2}px;top:${(size - css) / 2}px;width:${css}px;height:${css}px;pointer-events:none`;
    box.append(canvas);
    const mascot = new Mascot({ isMini: true, bodyColor: task.color });
    mascot.setState(task.state, true);
    this.entries.push({ canvas, mascot, size: css, ratio, taskId: task.id, still: false });
    return box;
  }

  prune() {
    this.entries = this.entries.filter((e) => e.canvas.isConnected);
  }

  sync(store) {
    for (const e of this.entries) {
      const t = store.task(e.taskId);
      if (!t) continue;
      e.mascot.bodyColor = toColor(t.color);
      e.mascot.setState(t.state);
    }
  }

  // Updates the minis that `shown` accepts (those on screen) and draws those whose picture
  // changed; returns how many are shown. Afterwards `changing` tells whether one of them still
  // changes visibly by itself and `nextChangeIn` in how many seconds the next one will.
  frame(dt, shown = () => true) {
    let count = 0;
    this.changing = false;
    this.nextChangeIn = Infinity;
    for (const e of this.entries) {
      if (!shown(e.canvas)) continue;
      count += 1;
      e.mascot.update(dt);
      const changing = e.mascot.miniChanging;
      this.changing ||= changing;
      this.nextChangeIn = Math.min(this.nextChangeIn, e.mascot.nextChangeIn);
      // A still mini drawn at rest once is not drawn again: the picture would be the same.
      if (e.still && !changing) continue;
      e.still = !changing;
      const ctx = e.canvas.getContext('2d');
      if (!ctx) continue;
      ctx.setTransform(e.ratio, 0, 0, e.ratio, 0, 0);
      ctx.clearRect(0, 0, e.size, e.size);
      e.mascot.draw(ctx, e.size, e.size);
    }
    return count;
  }
}
