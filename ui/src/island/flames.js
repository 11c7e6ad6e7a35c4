// The island's fire: the three fire palettes, the flame shapes (tongue, flame, glow, ember,
// ribbon, fireball, impact burst, swirl, punch swoosh), the mascot's aura and ring, and its fire
// effects: punches and flicks with their timing, the pose they give the arm, their sounds and
// their drawing on the window-wide effects canvas.
// Everything is drawn afresh each frame from functions of time; random details come from small
// seeded generators, so an effect looks the same on every frame.
import { hex, mix, rgba } from './colour.js';
import { clamp, easeInOut, easeOut } from './easing.js';
import { seeded } from './random.js';

export { seeded };

const inOut = (x) => easeInOut(clamp(x));
export const q = (t, a, b) => clamp((t - a) / (b - a));
export const smooth = (b, dt) => 1 - b ** dt;
const TAU = Math.PI * 2;

const palette = (base, mid, tip, core) => ({ base: hex(base), mid: hex(mid), tip: hex(tip), core: hex(core) });
export const PALETTES = {
  ember: palette('#EE5A17', '#F28A1E', '#FFC24D', '#FFF3CF'),
  danger: palette('#E4321C', '#FF5A2A', '#FF9F45', '#FFE0B8'),
  success: palette('#F2801E', '#FFB347', '#FFE08A', '#FFFBEA'),
};

function mixPalette(a, b, t) {
  if (t <= 0.001) return a;
  if (t >= 0.999) return b;
  return { base: mix(a.base, b.base, t), mid: mix(a.mid, b.mid, t), tip: mix(a.tip, b.tip, t), core: mix(a.core, b.core, t) };
}

// ember towards danger by the first blend, the result towards success by the second.
export const blendedPalette = (danger, success) => mixPalette(mixPalette(PALETTES.ember, PALETTES.danger, danger), PALETTES.success, success);

// --- Shapes -----------------------------------------------------------------------------------

// A flame tongue of width w, height h and lean l standing on the origin, pointing up.
export function tonguePath(ctx, w, h, l) {
  ctx.moveTo(-w / 2, 0);
  ctx.bezierCurveTo(-w / 2, 0.45 * w, w / 2, 0.45 * w, w / 2, 0);
  ctx.bezierCurveTo(0.525 * w, -0.38 * h, l + 0.21 * w, -0.66 * h, l, -h);
  ctx.bezierCurveTo(l - 0.25 * w, -0.64 * h, -0.54 * w, -0.4 * h, -w / 2, 0);
}

function fillTongue(ctx, w, h, l, color, alpha) {
  ctx.beginPath();
  tonguePath(ctx, w, h, l);
  ctx.fillStyle = rgba(color, alpha);
  ctx.fill();
}

// The angle that turns an up-pointing shape to point along (dx, dy).
export const pointing = (dx, dy) => Math.atan2(dx, -dy);

export function flame(ctx, x, y, angle, w, h, time, pal, s, alpha) {
  if (h < 0.4 || alpha <= 0.01) return;
  const f = 1 + 0.17 * Math.sin(9.3 * time + 1.7 * s) + 0.08 * Math.sin(15.1 * time + 3.1 * s);
  const lean = 0.16 * Math.sin(5.7 * time + 2.3 * s) + 0.06 * Math.sin(12.7 * time + s);
  const f2 = 1 + 0.6 * (f - 1);
  ctx.save();
  ctx.translate(x, y);
  ctx.rotate(angle);
  fillTongue(ctx, w, h * f, lean * h * f, pal.base, alpha);
  fillTongue(ctx, 0.7 * w, 0.74 * h * f2, 0.6 * lean * h, pal.mid, alpha);
  if (w > 2.2) fillTongue(ctx, 0.4 * w, 0.46 * h * f2, 0.3 * lean * h, pal.tip, alpha);
  ctx.restore();
}

export function glow(ctx, x, y, r, color, a) {
  if (r <= 0.5 || a <= 0.01) return;
  const g = ctx.createRadialGradient(x, y, 0, x, y, r);
  g.addColorStop(0, rgba(color, a));
  g.addColorStop(0.45, rgba(color, 0.45 * a));
  g.addColorStop(1, rgba(color, 0));
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, TAU);
  ctx.fill();
}

export function ember(ctx, x, y, r, g, pal) {
  if (!(g > 0 && g < 1) || r <= 0.15) return;
  const color = g < 0.35 ? mix(pal.core, pal.tip, g / 0.35) : mix(pal.tip, pal.base, (g - 0.35) / 0.65);
  const alpha = 1 - g * g;
  const rr = r * (1 - 0.45 * g);
  if (rr > 1.4) {
    ctx.fillStyle = rgba(pal.mid, 0.28 * alpha);
    ctx.beginPath();
    ctx.arc(x, y, 2.1 * rr, 0, TAU);
    ctx.fill();
  }
  ctx.fillStyle = rgba(color, alpha);
  ctx.beginPath();
  ctx.arc(x, y, rr, 0, TAU);
  ctx.fill();
}

// Widths along a ribbon of n points: thin at both ends, m at most.
export function ribbonWidths(n, m, power = 1.6) {
  const out = [];
  for (let j = 0; j < n; j++) out.push(m * Math.sin(Math.PI * clamp((j / (n - 1)) ** (1 / power), 0.02, 0.98)) ** 0.7);
  return out;
}

// A ribbon of fire along a polyline: tongues lick out of its left-hand side and run along it.
export function ribbon(ctx, pts, widths, time, pal, alpha, s) {
  const n = pts.length;
  if (n < 2 || alpha <= 0.01) return;
  const normals = pts.map((_, j) => {
    const a = pts[Math.max(0, j - 1)];
    const b = pts[Math.min(n - 1, j + 1)];
    const dx = b[0] - a[0];
    const dy = b[1] - a[1];
    const len = Math.hypot(dx, dy) || 1;
    return [dy / len, -dx / len];
  });
  for (const [color, scale, wobble] of [[pal.base, 1, 0.6], [pal.mid, 0.62, 0.4], [pal.tip, 0.3, 0.2]]) {
    ctx.beginPath();
    for (let j = 0; j < n; j++) {
      const N = Math.max(0, Math.sin(1.9 * j + 13 * time + 2.1 * s));
      const off = widths[j] * scale * (1 + wobble * N * N);
      const x = pts[j][0] + normals[j][0] * off;
      const y = pts[j][1] + normals[j][1] * off;
      if (j === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    for (let j = n - 1; j >= 0; j--) {
      const off = -0.55 * widths[j] * scale;
      ctx.lineTo(pts[j][0] + normals[j][0] * off, pts[j][1] + normals[j][1] * off);
    }
    ctx.closePath();
    ctx.fillStyle = rgba(color, alpha);
    ctx.fill();
  }
}

export function fireball(ctx, x, y, heading, r, time, pal, alpha, s) {
  if (r <= 0 || alpha <= 0.01) return;
  glow(ctx, x, y, 3 * r, pal.mid, 0.42 * alpha);
  const d = 1 + 0.18 * Math.sin(21 * time + s) + 0.1 * Math.sin(33 * time + 2 * s);
  const sway = 0.18 * Math.sin(17 * time + 1.3 * s) * r;
  ctx.save();
  ctx.translate(x, y);
  ctx.rotate(pointing(-Math.cos(heading), -Math.sin(heading)));
  fillTongue(ctx, 2.1 * r, 3.4 * r * d, sway * 3.4, pal.base, alpha);
  fillTongue(ctx, 1.55 * r, 2.5 * r * d, sway * 2.5, pal.mid, alpha);
  fillTongue(ctx, 1.05 * r, 1.6 * r * d, sway * 1.6, pal.tip, alpha);
  ctx.restore();
  ctx.fillStyle = rgba(pal.core, alpha);
  ctx.beginPath();
  ctx.arc(x + Math.cos(heading) * 0.18 * r, y + Math.sin(heading) * 0.18 * r, 0.52 * r, 0, TAU);
  ctx.fill();
}

export function impactBurst(ctx, x, y, p, r, time, pal, s) {
  if (!(p > 0 && p < 1) || r <= 0.3) return;
  const e = easeOut(p);
  const u = 1 - p;
  const rnd = seeded(s + 17);
  glow(ctx, x, y, r * (2.2 + 3 * e), pal.mid, 0.55 * u * u);
  if (p < 0.35) glow(ctx, x, y, r * (1.1 + 1.2 * e), pal.core, 0.9 * (1 - p / 0.35));
  ctx.strokeStyle = rgba(pal.tip, 0.8 * u);
  ctx.lineWidth = Math.max(0.6, 0.5 * r * u);
  ctx.beginPath();
  ctx.arc(x, y, r * (0.9 + 2.6 * e), 0, TAU);
  ctx.stroke();
  for (let k = 0; k < 7; k++) {
    const a = (k / 7) * TAU + rnd() * 0.5;
    const dist = r * (0.5 + 1.5 * e);
    const h = r * (1.9 - 1.2 * p) * (0.7 + 0.5 * rnd());
    flame(ctx, x + Math.cos(a) * dist, y + Math.sin(a) * dist, pointing(Math.cos(a), Math.sin(a)), 0.9 * r, h, time, pal, k, u);
  }
  ctx.lineCap = 'round';
  for (let k = 0; k < 12; k++) {
    const a = rnd() * TAU;
    const g = 0.6 + 0.8 * rnd();
    const dist = r * (0.8 + 4.2 * e * g);
    const len = r * (0.9 * u + 0.2);
    const cx = x + Math.cos(a) * dist;
    const cy = y + Math.sin(a) * dist + 1.2 * r * p * p;
    ctx.strokeStyle = rgba(mix(pal.core, pal.tip, p), u);
    ctx.lineWidth = Math.max(0.6, 0.18 * r * (1 - 0.6 * p));
    ctx.beginPath();
    ctx.moveTo(cx - (Math.cos(a) * len) / 2, cy - (Math.sin(a) * len) / 2);
    ctx.lineTo(cx + (Math.cos(a) * len) / 2, cy + (Math.sin(a) * len) / 2);
    ctx.stroke();
  }
}

export function swirl(ctx, cx, cy, r, p, time, pal, aspect, rotation, s) {
  if (!(p > 0 && p < 1) || r <= 1) return;
  const alpha = Math.min(1, p / 0.15) * (1 - inOut((p - 0.55) / 0.45));
  const start = easeOut(p) * 2.2 * Math.PI + s;
  const arc = Math.PI * (0.7 + 0.5 * Math.min(1, 2.5 * p));
  const radius = r * (0.75 + 0.35 * easeOut(p));
  const cos = Math.cos(rotation);
  const sin = Math.sin(rotation);
  for (const [arm, k, seed] of [[0, 1, s], [Math.PI, 0.82, s + 3]]) {
    const pts = [];
    for (let j = 0; j < 14; j++) {
      const a = start + arm + (arc * j) / 13;
      const ex = Math.cos(a) * radius * k;
      const ey = Math.sin(a) * radius * k * aspect;
      pts.push([cx + ex * cos - ey * sin, cy + ex * sin + ey * cos]);
    }
    ribbon(ctx, pts, ribbonWidths(14, r * 0.15 * (k === 1 ? 1 : 0.75), 0.6), time, pal, alpha, seed);
  }
}

// Two streaks drawn in behind a glove as it strikes along (dx, dy).
export function swoosh(ctx, gx, gy, dx, dy, n, p, time, pal, s) {
  if (!(p > 0 && p < 1)) return;
  const u = easeOut(Math.min(1, p / 0.32));
  const fade = 1 - inOut((p - 0.4) / 0.6);
  const px = -dy;
  const py = dx;
  for (const [side, k] of [[1, 1], [-1, 0.78]]) {
    const m = n * k;
    const a = [gx - dx * 1.7 * m + px * 0.5 * m * side, gy - dy * 1.7 * m + py * 0.5 * m * side];
    const c = [gx - dx * 0.55 * m + px * 0.85 * m * side, gy - dy * 0.55 * m + py * 0.85 * m * side];
    const b = [gx + dx * 0.2 * m, gy + dy * 0.2 * m];
    const pts = [];
    for (let j = 0; j < 14; j++) {
      const t = 1 - u + (u * j) / 13;
      const w0 = (1 - t) ** 2;
      const w1 = 2 * t * (1 - t);
      const w2 = t * t;
      pts.push([w0 * a[0] + w1 * c[0] + w2 * b[0], w0 * a[1] + w1 * c[1] + w2 * b[1]]);
    }
    ribbon(ctx, pts, ribbonWidths(14, 0.26 * m, 0.45), time, pal, fade, s + 5 * side);
  }
}

// Flames standing around the head (centre hx, hy, radius e) at aura level a.
export function drawAura(ctx, hx, hy, e, a, level, time, pal) {
  glow(ctx, hx, hy - 0.05 * e, 1.75 * e, pal.mid, 0.3 * Math.min(1, a));
  const count = level >= 2 ? 11 : 7;
  for (let k = 0; k < count; k++) {
    const ang = -1.1 * Math.PI + (k / (count - 1)) * 1.2 * Math.PI;
    const c = Math.cos(ang);
    const sn = Math.sin(ang);
    const h = e * (0.3 + 0.36 * Math.abs(c) + 0.07 * Math.sin(2.3 * k)) * a;
    flame(ctx, hx + c * 0.86 * e, hy + sn * 0.86 * e, pointing(0.6 * c, 0.6 * sn - 0.8), 0.42 * e, h, time, pal, 1.7 * k, Math.min(1, 1.6 * a));
  }
}

// The ring of fire at the feet, in two passes so the figure stands inside it.
export function drawRing(ctx, hx, hy, e, a, time, pal, front) {
  const cx = hx;
  const cy = hy + 1.64 * e;
  const rx = 0.98 * e;
  const ry = 0.25 * e;
  if (!front) {
    ctx.save();
    ctx.translate(cx, cy);
    ctx.scale(1, ry / rx);
    glow(ctx, 0, 0, 1.4 * rx, pal.mid, 0.32 * a);
    ctx.restore();
  }
  const [from, to] = front ? [0, Math.PI] : [Math.PI, TAU];
  ctx.lineCap = 'round';
  for (const [color, alpha, width] of [[pal.base, 0.85 * a, Math.max(1, 0.11 * e)], [pal.tip, 0.9 * a, Math.max(0.6, 0.045 * e)]]) {
    ctx.strokeStyle = rgba(color, alpha);
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.ellipse(cx, cy, rx, ry, 0, from, to);
    ctx.stroke();
  }
  for (let k = 0; k < 9; k++) {
    const ang = (k / 9) * TAU + 1.1 * time;
    const sn = Math.sin(ang);
    if (sn > 0 !== front) continue;
    const depth = 0.72 + 0.28 * sn;
    const h = e * (0.3 + 0.1 * Math.sin(1.7 * k + 3 * time)) * depth * a;
    flame(ctx, cx + Math.cos(ang) * rx, cy + sn * ry, 0.35 * Math.cos(ang), 0.26 * e * depth, h, time, pal, 2.3 * k, Math.min(1, 1.5 * a));
  }
}

// --- Effects ----------------------------------------------------------------------------------

export const punchFlight = (distance) => clamp(distance / 640, 0.16, 0.5);
export const punchLife = (flight) => Math.max(0.95, 0.77 + flight);

// The arm's pose for the effects clock time t: the newest effect within its pose window decides,
// else the mascot's own manual punch fields.
export function punchPose(effects, t, manual = null) {
  let fx = null;
  for (const e of effects) {
    const n = t - e.t0;
    if (n >= 0 && n <= 1.0 && (!fx || e.t0 >= fx.t0)) fx = e;
  }
  if (fx) {
    const n = t - fx.t0;
    let aim = 0;
    let ext = 1;
    let lean = 0;
    let lunge = 0;
    let fire = 0;
    const lerp = (a, b, f) => a + (b - a) * f;
    if (fx.kind === 'punch') {
      if (n < 0.14) {
        const f = easeOut(n / 0.14);
        [aim, ext, lean, lunge, fire] = [0.55 * f, lerp(1, 0.6, f), -0.1 * f, -0.04 * f, 0.6 * f];
      } else if (n < 0.24) {
        const f = easeOut((n - 0.14) / 0.1);
        [aim, ext, lean, lunge, fire] = [lerp(0.55, 1, f), lerp(0.6, 2.5, f), lerp(-0.1, 0.14, f), lerp(-0.04, 0.13, f), lerp(0.6, 1, f)];
      } else if (n < 0.55) {
        const f = (n - 0.24) / 0.31;
        [aim, ext, lean, lunge, fire] = [1, 2.5 - 0.15 * Math.sin(Math.PI * f), 0.14, 0.13, 1 - 0.55 * f];
      } else if (n < 0.85) {
        const f = easeInOut((n - 0.55) / 0.3);
        [aim, ext, lean, lunge, fire] = [1 - f, lerp(2.5, 1, f), lerp(0.14, 0, f), lerp(0.13, 0, f), 0.45 * (1 - f)];
      }
    } else {
      const f = Math.min(1, easeOut(Math.min(1, n / 0.12)));
      const m = inOut((n - 0.35) / 0.3);
      aim = f * (1 - m);
      ext = 1 + 0.9 * f * (1 - m);
      fire = Math.sin(Math.PI * clamp((n - 0.04) / 0.5));
      lean = 0.06 * aim;
      lunge = 0.04 * aim;
    }
    const c = Math.cos(fx.ang);
    const punch = fx.kind === 'punch';
    return {
      active: true,
      aim,
      ext,
      fire,
      lean: lean * c,
      lunge: lunge * c,
      angry: punch && n < 0.95,
      aura: punch ? 0.55 * Math.sin(Math.PI * clamp(n / 0.8)) : 0,
      side: fx.side,
      ang: fx.ang,
      pal: fx.pal,
    };
  }
  if (manual && manual.punch > 0.001) {
    return {
      active: true,
      aim: Math.min(1, 1.6 * manual.punch),
      ext: 1 + 1.5 * manual.punch,
      fire: manual.fistFire,
      lean: 0,
      lunge: 0,
      angry: false,
      aura: 0,
      side: Math.cos(manual.punchAngle) >= 0 ? 1 : -1,
      ang: manual.punchAngle,
      pal: 'ember',
    };
  }
  return null;
}

// Releases, landings and ends of the effects at time t, each once.
export function stepEffects(effects, t, sounds) {
  const kept = [];
  for (const fx of effects) {
    const n = t - fx.t0;
    if (n >= 0) {
      if (fx.kind === 'punch') {
        if (n >= 0.2 && !fx.fired[0]) {
          fx.fired[0] = true;
          if (fx.sound) sounds?.play('fireball');
        }
        if (n >= 0.22 + fx.flight && !fx.fired[1]) {
          fx.fired[1] = true;
          if (fx.sound) sounds?.play('burst');
          fx.onImpact?.();
        }
      } else if (n >= 0.14 + fx.flight && !fx.fired[1]) {
        fx.fired[1] = true;
        fx.onImpact?.();
      }
      if (n >= fx.dur) continue;
    }
    kept.push(fx);
  }
  return kept;
}

function effect(m, kind, target, o, angle, distance, lift) {
  const anchor = m.fxAnchor;
  let ang = o.angle ?? angle;
  let dist = o.distance ?? distance;
  if (target && anchor) {
    const ax = anchor.x;
    const ay = anchor.y - lift * anchor.R;
    ang = Math.atan2(target.y - ay, target.x - ax);
    dist = Math.hypot(target.x - ax, target.y - ay);
  }
  const flight = kind === 'punch' ? punchFlight(dist) : 0.28;
  const fx = {
    kind,
    t0: m.fxNow() + (o.delay ?? 0),
    dur: kind === 'punch' ? punchLife(flight) : 0.8,
    flight,
    side: Math.cos(ang) >= 0 ? 1 : -1,
    ang,
    target: target ? { x: target.x, y: target.y } : null,
    dist,
    pal: o.kind ?? 'ember',
    seed: m.fxSeed++,
    onImpact: o.onImpact ?? null,
    sound: o.sound ?? true,
    fired: [false, false],
    from: null,
  };
  m.effects.push(fx);
  if (fx.sound) m.sounds?.play('fire');
  return fx;
}

// A punch that throws a fireball at the target (a window point) or along options.angle.
export function shootFire(m, target = null, o = {}) {
  const anchor = m.fxAnchor;
  return effect(m, 'punch', target, o ?? {}, 0, anchor ? 5 * anchor.R : 140, 0.1);
}

// A quick flick of a small fireball.
export function fireFlick(m, target = null, o = {}) {
  const anchor = m.fxAnchor;
  return effect(m, 'flick', target, o ?? {}, -0.35, anchor ? 1.2 * anchor.R : 30, 0);
}

// How much the glove on `side` burns: the catching pose lights both, the pose its own side.
export function gloveFire(m, pose, side) {
  const catching = clamp(m.morph) * clamp(3 * m.slotH);
  return Math.max(catching, pose && pose.side === side ? pose.fire : 0);
}

// The burning gloves and every live effect, in window pixels.
export function drawEffects(ctx, m) {
  const anchor = m.fxAnchor;
  if (!anchor) return;
  const t = m.fxNow();
  const time = t + m.flickerSeed;
  const pose = punchPose(m.effects, t, m);
  const current = m.palette();
  const pal = (name) => (name !== 'ember' && PALETTES[name] ? PALETTES[name] : current);
  for (const side of [-1, 1]) {
    const g = m.fistPosition(side);
    const r = gloveFire(m, pose, side);
    if (!g || r <= 0.02) continue;
    const p = pose && pose.side === side ? pal(pose.pal) : current;
    glow(ctx, g.x, g.y, 3.4 * g.r * r, p.mid, 0.45 * r);
    flame(ctx, g.x + g.dx * 0.2 * g.r, g.y + g.dy * 0.2 * g.r, pointing(0.5 * g.dx, 0.5 * g.dy - 0.85), 1.9 * g.r * (0.6 + 0.4 * r), 3.8 * g.r * r, time, p, 3 * side, Math.min(1, 2 * r));
  }
  const l = 0.74 * anchor.R;
  for (const fx of m.effects) {
    const n = t - fx.t0;
    if (n < 0) continue;
    const p = pal(fx.pal);
    const glove = m.fistPosition(fx.side);
    const launch = () => (glove ? [glove.x + glove.dx * glove.r, glove.y + glove.dy * glove.r] : [anchor.x + Math.cos(fx.ang) * l, anchor.y + Math.sin(fx.ang) * l]);
    if (fx.kind === 'punch') {
      const sp = (n - 0.1) / 0.62;
      if (glove && sp > 0 && sp < 1) swoosh(ctx, glove.x, glove.y, glove.dx, glove.dy, l, sp, time, p, fx.seed);
      if (n < 0.22) continue;
      fx.from ??= launch();
      const [fx0, fy0] = fx.from;
      const tx = fx.target ? fx.target.x : fx0 + Math.cos(fx.ang) * fx.dist;
      const ty = fx.target ? fx.target.y : fy0 + Math.sin(fx.ang) * fx.dist;
      const len = Math.hypot(tx - fx0, ty - fy0);
      const lift = Math.min(20, 0.09 * len, 1.5 * l);
      const at = (f) => [fx0 + (tx - fx0) * f, fy0 + (ty - fy0) * f - Math.sin(Math.PI * clamp(f)) * lift];
      const g = clamp(0.36 * l, 3.2, 10);
      const rnd = seeded(fx.seed * 31 + 7);
      for (let k = 0; k < 18; k++) {
        const place = rnd();
        const life = 0.25 + rnd() * 0.3;
        const vx = (rnd() * 2 - 1) * 17;
        const vy = 12 + rnd() * 26;
        const radius = g * (0.22 + rnd() * 0.25);
        const since = n - (0.22 + place * fx.flight);
        if (since <= 0) continue;
        const [ex, ey] = at(place);
        ember(ctx, ex + vx * since, ey - vy * since, radius, since / life, p);
      }
      const w = (n - 0.22) / fx.flight;
      if (w < 1) {
        const [bx, by] = at(w);
        const [hx, hy] = at(w + 0.03);
        fireball(ctx, bx, by, Math.atan2(hy - by, hx - bx), g * (0.65 + 0.35 * Math.min(1, 5 * w)), time, p, 1, fx.seed);
      }
      impactBurst(ctx, tx, ty, (n - 0.22 - fx.flight) / 0.5, 1.3 * g, time, p, fx.seed);
    } else {
      const r = clamp(0.22 * l, 2.2, 6);
      const u = (n - 0.14) / fx.flight;
      if (u >= 0 && u <= 1) {
        fx.from ??= launch();
        const [fx0, fy0] = fx.from;
        const tx = fx.target ? fx.target.x : fx0 + Math.cos(fx.ang) * 1.4 * l;
        const ty = fx.target ? fx.target.y : fy0 + Math.sin(fx.ang) * 1.4 * l;
        const e = easeOut(u);
        const bx = fx0 + (tx - fx0) * e;
        const by = fy0 + (ty - fy0) * e - 6 * Math.sin(Math.PI * u);
        fireball(ctx, bx, by, Math.atan2(ty - fy0, tx - fx0), r * (1 - 0.3 * u), time, p, fx.target ? 1 : 1 - u, fx.seed);
      }
      if (fx.target) impactBurst(ctx, fx.target.x, fx.target.y, (n - 0.14 - fx.flight) / 0.4, 0.9 * r, time, p, fx.seed);
    }
  }
}
