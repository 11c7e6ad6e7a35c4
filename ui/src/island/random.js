// The island's one seeded generator (Mulberry32), shared by the fire's drawing and the sounds'
// noise: the same seed gives the same draws, so an effect or a cue comes out alike every time.

// Each draw a number in 0..1; the seed is taken as 32 bits.
export function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The generator for any number (fractions and small integers alike), spread over 32 bits first.
export const seeded = (seed) => mulberry32(Math.floor(seed * 2654435761) >>> 0 || 1);
