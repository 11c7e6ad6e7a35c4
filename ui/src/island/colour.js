// Colours of the island's drawing: [r, g, b] with channels 0..1, read from hex, mixed, and
// written as a canvas style.
import { clamp } from './easing.js';

export const hex = (text) => {
  const n = parseInt(text.replace('#', ''), 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
};
export const mix = (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
export const WHITE = [1, 1, 1];
export const BLACK = [0, 0, 0];
export function rgba(c, alpha = 1) {
  const ch = (v) => Math.round(clamp(v) * 255);
  return `rgba(${ch(c[0])},${ch(c[1])},${ch(c[2])},${clamp(alpha)})`;
}
