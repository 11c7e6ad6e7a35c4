// The mascot's looks, shared by its physics and its drawing: the colours, the ten states, the
// face and ponytail shapes by detail level, the mark around the right eye, and small paths.
import { hex } from './colour.js';
import { clamp } from './easing.js';

export const FONT = 'system-ui, "Segoe UI Variable Text", "Segoe UI", sans-serif';
export const TAU = Math.PI * 2;

export const COLORS = {
  ember: hex('#FFA63D'), amber: hex('#FFC93C'), red: hex('#FF5533'), gold: hex('#FFD866'),
  sun: hex('#FFB95E'), orange: hex('#FF8A2A'), rose: hex('#FF7A8A'), dim: hex('#E88F3A'),
};
export const INK = hex('#2B1D1A');
export const EYE_DARK = hex('#4A2C22');
export const EYE_RIM = hex('#B5400E');
export const HEART = hex('#FF5C7A');
export const STAR = hex('#FFD166');
export const GOLD_TRIM = '#E0A030';
export const HEAD_LIGHT = '#F7F3EE';
export const HEAD_SHADE = '#E8D5C4';
export const HEAD_RIM = '#CBAE96';
export const WARM = hex('#F28A1E');

const S = (color, tint, eye, mouth, badge, extra = {}) => ({
  color: COLORS[color], tint, eye, mouth, badge: badge ? { kind: badge[0], color: COLORS[badge[1]] } : null,
  bounce: false, scan: false, breathe: false, z: false, sweat: false, look: null, tilt: 0, glow: 1, aura: 0,
  fire: 'ember', pulse: false, ...extra,
});
export const STATES = {
  idle: S('ember', 0.35, 'pill', 'none', null),
  working: S('ember', 0.55, 'pill', 'none', ['dots', 'ember']),
  thinking: S('sun', 0.5, 'think', 'wavy', ['question', 'sun'], { look: [0.5, 0.55] }),
  approval: S('amber', 0.8, 'wide', 'none', ['bang', 'amber'], { bounce: true, pulse: true }),
  question: S('amber', 0.7, 'pill', 'none', ['question', 'amber'], { tilt: 0.15, pulse: true }),
  error: S('red', 0.85, 'angry', 'frown', ['dot', 'red'], { aura: 0.85, fire: 'danger' }),
  finished: S('gold', 0.6, 'happy', 'grin', ['dot', 'gold'], { fire: 'success' }),
  ratelimit: S('orange', 0.6, 'tired', 'flat', ['dot', 'orange'], { sweat: true }),
  sleeping: S('dim', 0.2, 'closed', 'none', null, { breathe: true, z: true, glow: 0.5 }),
  dizzy: S('rose', 0.5, 'spiral', 'wavy', null),
};
export const EMOTE_EYES = { love: 'heart', happy: 'happy' };
export const OVERRIDE_MOUTH = {
  happy: 'smile', heart: 'smile', wink: 'smile', star: 'grin', dot: 'o', line: 'frown', angry: 'frown',
  flat: 'frown', spiral: 'wavy', think: 'wavy', tired: 'flat',
};
// eye width, eye height, horizontal offset, vertical offset, by detail level (head radii)
export const FACE = [[0.35, 0.47, 0.39, 0.09], [0.32, 0.44, 0.38, 0.07], [0.31, 0.44, 0.37, 0.07]];
// control points, width, lowest level, flex
export const STRANDS = [
  [[0, 0, 0.05, -0.55, 0.78, -0.66, 1.02, 0.38], 0.21, 0, 1],
  [[0, 0, -0.02, -0.62, 0.52, -0.84, 0.88, -0.36], 0.15, 1, 0.75],
  [[0.02, 0, 0.2, -0.42, 0.86, -0.5, 1.14, 0.1], 0.13, 1, 1.1],
  [[0.02, 0, 0.36, -0.24, 0.86, -0.2, 0.9, 0.62], 0.1, 1, 1.25],
  [[0, -0.02, -0.18, -0.26, -0.14, -0.5, 0.1, -0.6], 0.09, 1, 0.5],
  [[0.94, 0.06, 1.16, 0.2, 1.22, 0.46, 1.06, 0.8], 0.055, 2, 1.4],
];
// lid arcs (degrees): from the second angle clockwise to the first
export const LIDS = { pill: [193, -47], angry: [186, -28], wide: [228, -100], cup: [214, -34], soft: [216, -84] };


// Detail level and head geometry for a figure of size R.
export function detailLevel(R, isMini = false) {
  if (isMini || R < 8) return 0;
  return R < 18 ? 1 : 2;
}

export const toColor = (c) => (Array.isArray(c) ? c : typeof c === 'string' && /^#?[0-9a-f]{6}$/i.test(c) ? hex(c) : null);
// The mark around the right eye: a flat patch with two small peaks along its upper edge, 0.7 wide
// and 0.67 high around its centre, drawn scaled by 1.32 e (about 0.9 e across). Its outline and
// crescent never change, so they are built once and only transformed when drawn.
export const MARK_SCALE = 1.32;
export const MARK_OUTLINE = [
  ['M', -0.336, 0.046],
  ['Q', -0.346, -0.202, -0.173, -0.275],
  ['L', -0.096, -0.367],
  ['L', -0.019, -0.275],
  ['Q', 0.077, -0.303, 0.134, -0.275],
  ['L', 0.23, -0.312],
  ['L', 0.25, -0.202],
  ['Q', 0.355, -0.046, 0.288, 0.129],
  ['Q', 0.173, 0.303, -0.019, 0.275],
  ['Q', -0.288, 0.257, -0.336, 0.046],
];
const MARK_CRESCENT = [0, -0.239, 0.168, 0.032];
let markCache = null;

export function markPaths(makePath = () => new Path2D()) {
  if (markCache) return markCache;
  const outline = makePath();
  for (const [op, ...a] of MARK_OUTLINE) {
    if (op === 'M') outline.moveTo(...a);
    else if (op === 'L') outline.lineTo(...a);
    else outline.quadraticCurveTo(...a);
  }
  outline.closePath();
  const crescent = makePath();
  const [x, y, rx, ry] = MARK_CRESCENT;
  crescent.ellipse(x, y, rx, ry, 0, Math.PI, TAU);
  markCache = { outline, crescent };
  return markCache;
}

export const smoothstep = (x) => {
  const t = clamp(x);
  return t * t * (3 - 2 * t);
};

export function heartPath(ctx, s) {
  ctx.moveTo(0, 0.38 * s);
  ctx.bezierCurveTo(-1.05 * s, -0.15 * s, -0.5 * s, -0.95 * s, 0, -0.38 * s);
  ctx.bezierCurveTo(0.5 * s, -0.95 * s, 1.05 * s, -0.15 * s, 0, 0.38 * s);
  ctx.closePath();
}

export function starPath(ctx, s, c = 0.22) {
  ctx.moveTo(0, -s);
  ctx.quadraticCurveTo(c * s, -c * s, s, 0);
  ctx.quadraticCurveTo(c * s, c * s, 0, s);
  ctx.quadraticCurveTo(-c * s, c * s, -s, 0);
  ctx.quadraticCurveTo(-c * s, -c * s, 0, -s);
  ctx.closePath();
}
