// A damped spring of the given period (s) and damping ratio, integrated in equal sub-steps of at
// most 1/240 s so that its motion does not depend on the frame rate.
const MAX_SUBSTEP = 1 / 240;

// One step of dt seconds; in each sub-step the velocity first, then the value with the new
// velocity. Returns the new {value, velocity}.
export function springStep(value, velocity, target, dt, period, damping) {
  const omega = (2 * Math.PI) / period;
  const n = Math.max(1, Math.ceil(dt / MAX_SUBSTEP - 1e-9));
  const h = dt / n;
  let x = value;
  let v = velocity;
  for (let i = 0; i < n; i++) {
    const a = omega * omega * (target - x) - 2 * damping * omega * v;
    v += a * h;
    x += v * h;
  }
  return { value: x, velocity: v };
}
