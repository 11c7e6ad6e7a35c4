// The island's easings, each a map of 0..1 onto 0..1 (back overshoots on its way), and the clamp
// they and the drawing share.
export const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
export const easeOut = (x) => 1 - (1 - x) ** 3;
export const easeIn = (x) => x ** 3;
export const easeInOut = (x) => (x < 0.5 ? 4 * x ** 3 : 1 - (-2 * x + 2) ** 3 / 2);
export const easeBack = (x) => 1 + 2.70158 * (x - 1) ** 3 + 1.70158 * (x - 1) ** 2;
export const linear = (x) => x;
