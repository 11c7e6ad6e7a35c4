// Animated values of the island: a damped spring integrated in small equal sub-steps, and a timed
// curve along a cubic Bézier easing. Pure: no DOM, no clock of its own (callers pass dt).
import { springStep } from './spring.js';

const SPRING_PERIOD = 0.5;
const SPRING_DAMPING = 0.72;
export const CURVE_MS = 340;
const SNAP_DISTANCE = 0.01;
const SNAP_SPEED = 0.05;

// The easing of a cubic Bézier from (0, 0) to (1, 1) with control points (x1, y1) and (x2, y2):
// x(u) = t is solved by 12 bisection steps starting from u = t, and y(u) is returned.
export function cubicBezier(x1, y1, x2, y2) {
  const coord = (a, b, u) => 3 * a * u * (1 - u) ** 2 + 3 * b * u * u * (1 - u) + u ** 3;
  return (t) => {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    let lo = 0;
    let hi = 1;
    let u = t;
    for (let i = 0; i < 12; i++) {
      if (coord(x1, x2, u) < t) lo = u;
      else hi = u;
      u = (lo + hi) / 2;
    }
    return coord(y1, y2, u);
  };
}

export const islandCurve = cubicBezier(0.45, 0, 0.2, 1);

// A value that is idle, follows a spring, or runs along the island's curve.
export class Animated {
  constructor(value) {
    this.value = value;
    this.velocity = 0;
    this.target = value;
    this.mode = 'idle';
    this.from = value;
    this.elapsed = 0;
  }

  get animating() {
    return this.mode !== 'idle';
  }

  springTo(target) {
    this.target = target;
    this.mode = 'spring';
  }

  curveTowards(target) {
    this.from = this.value;
    this.target = target;
    this.velocity = 0;
    this.elapsed = 0;
    this.mode = 'curve';
  }

  // Sets the value at once and stops any motion.
  jump(value) {
    this.value = value;
    this.target = value;
    this.velocity = 0;
    this.mode = 'idle';
  }

  // dt is the physics step (capped by the caller); elapsed is the real time since the last step,
  // which a curve follows so that it ends on time even when frames are far apart.
  step(dt, elapsed = dt) {
    if (this.mode === 'spring') {
      const s = springStep(this.value, this.velocity, this.target, dt, SPRING_PERIOD, SPRING_DAMPING);
      this.value = s.value;
      this.velocity = s.velocity;
      if (Math.abs(this.target - this.value) < SNAP_DISTANCE && Math.abs(this.velocity) < SNAP_SPEED) {
        this.jump(this.target);
      }
    } else if (this.mode === 'curve') {
      this.elapsed += elapsed * 1000;
      if (this.elapsed >= CURVE_MS) {
        this.jump(this.target);
      } else {
        this.value = this.from + (this.target - this.from) * islandCurve(this.elapsed / CURVE_MS);
      }
    }
    return this.value;
  }
}
