// The mascot's face, drawn part by part: eyes with their lids and the mark, the mouth, the hair
// tie, the state's badge and the particles. The base of the Mascot class (mascot.js).
import { WHITE, mix, rgba } from './colour.js';
import { clamp } from './easing.js';
import { glow, tonguePath } from './flames.js';
import {
  EYE_DARK, EYE_RIM, FACE, FONT, GOLD_TRIM, HEART, INK, LIDS, MARK_SCALE, STAR, TAU, heartPath, markPaths,
  smoothstep, starPath,
} from './mascot_looks.js';

// The sleeper's z, drawn once at Z_FONT_PX and scaled where it is shown.
const Z_FONT_PX = 48;
let zGlyph;
function sleepGlyph() {
  if (zGlyph !== undefined) return zGlyph;
  zGlyph = null;
  if (typeof document === 'undefined') return zGlyph;
  const c = document.createElement('canvas');
  c.width = 2 * Z_FONT_PX;
  c.height = 2 * Z_FONT_PX;
  const g = c.getContext('2d');
  if (!g) return zGlyph;
  g.font = `700 ${Z_FONT_PX}px ${FONT}`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillStyle = 'rgb(240,226,206)';
  g.fillText('z', Z_FONT_PX, Z_FONT_PX);
  zGlyph = c;
  return zGlyph;
}

export class MascotFace {
  drawFace(ctx, e, level, time, pose, fsx, fsy, yr) {
    const [fw, fh, fo, fv] = FACE[level];
    const w = fw * e * this.es;
    const h = fh * e * this.es;
    const eyeY = fsy + fv * e;
    const eye = this.eyeShown(pose);
    if (!this.isMini) this.drawMark(ctx, fsx + fo * e + 0.05 * e, eyeY - 0.07 * e, e, level);
    let k = this.glow * (1 + 0.3 * this.boost + 0.25 * this.flare);
    k *= this.cfg.pulse ? 0.82 + 0.22 * Math.sin(6.3 * time) : 0.97 + 0.03 * Math.sin(3.1 * time);
    for (const side of [-1, 1]) {
      const ex = fsx + side * fo * e * (1 - 0.08 * side * yr);
      const ew = w * (1 - 0.2 * clamp(side * yr, 0, 1));
      const light = this.boot < 1 ? smoothstep((this.boot - (side < 0 ? 0 : 0.3)) / 0.55) : 1;
      this.drawEye(ctx, eye, ex, eyeY, ew, h, side, light, clamp(k * light, 0, 1.4), level, time);
    }
    if (!this.isMini) {
      const mouth = this.mouthShown(pose, eye);
      if (level > 0 || mouth === 'grin' || mouth === 'o') this.drawMouth(ctx, mouth, fsx, 0.52 * e + fsy, e, level);
    }
  }

  drawMark(ctx, cx, cy, e, level) {
    const s = MARK_SCALE * e;
    const { outline, crescent } = markPaths();
    ctx.save();
    ctx.translate(cx, cy);
    ctx.scale(s, s);
    ctx.fillStyle = 'rgba(168,50,38,0.55)';
    ctx.fill(outline);
    if (level > 0) {
      ctx.strokeStyle = 'rgba(122,32,22,0.5)';
      ctx.lineWidth = Math.max(0.5, 0.02 * e) / s;
      ctx.stroke(outline);
    }
    if (level === 2) {
      ctx.fillStyle = 'rgba(255,214,200,0.22)';
      ctx.fill(crescent);
    }
    ctx.restore();
  }

  drawEye(ctx, eye, cx, cy, w, h, side, u, g, level, time) {
    const flat = this.isMini && !!this.bodyColor;
    const color = eye === 'heart' ? HEART : eye === 'star' ? STAR : this.col;
    const iris = mix(EYE_DARK, color, u);
    if (!flat && eye !== 'closed') glow(ctx, cx, cy + 0.05 * h, (level === 0 ? 0.95 : 1.1) * h, color, 0.42 * Math.min(1, g));
    const rimColor = rgba(mix(EYE_RIM, EYE_DARK, 1 - u), 0.9);
    const rimW = Math.max(0.55, w * (level === 0 ? 0.12 : 0.08));
    ctx.save();
    ctx.translate(cx, cy);
    if (side < 0) ctx.scale(-1, 1);
    const fillShape = (path) => {
      path();
      if (flat) {
        ctx.fillStyle = rgba(INK);
        ctx.fill();
        return;
      }
      const gr = ctx.createRadialGradient(-0.06 * w, 0.14 * h, 0, 0, 0.05 * h, 0.66 * Math.max(w, h));
      const m = Math.min(1, g);
      gr.addColorStop(0, rgba(mix(iris, WHITE, 0.85 * m)));
      gr.addColorStop(0.42, rgba(mix(iris, WHITE, 0.32 * m)));
      gr.addColorStop(0.82, rgba(iris));
      gr.addColorStop(1, rgba(mix(iris, EYE_RIM, 0.5)));
      ctx.fillStyle = gr;
      ctx.fill();
      ctx.strokeStyle = rimColor;
      ctx.lineWidth = rimW;
      ctx.stroke();
    };
    const strokeShape = (path, width, strength = 1) => {
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      if (flat) {
        path();
        ctx.strokeStyle = rgba(INK);
        ctx.lineWidth = width;
        ctx.stroke();
        return;
      }
      path();
      ctx.strokeStyle = rimColor;
      ctx.lineWidth = width + 1.3 * rimW;
      ctx.stroke();
      const c = mix(mix(iris, INK, 1 - strength), WHITE, 0.15);
      ctx.strokeStyle = rgba(c);
      ctx.lineWidth = width;
      ctx.stroke();
      if (width > 1.6 && strength > 0.6) {
        ctx.strokeStyle = rgba(mix(iris, WHITE, 0.75));
        ctx.lineWidth = 0.38 * width;
        ctx.stroke();
      }
    };
    const lid = (name, lw, lh, dy = 0, blinks = true) => {
      const [a1, a2] = LIDS[name];
      ctx.save();
      ctx.translate(0, dy);
      if (blinks) {
        const o = Math.max(this.open, 0.08);
        ctx.translate(0, 0.2 * lh);
        ctx.scale(1, o);
        ctx.translate(0, -0.2 * lh);
      }
      fillShape(() => {
        const r1 = (a1 * Math.PI) / 180;
        const r2 = (a2 * Math.PI) / 180;
        ctx.beginPath();
        ctx.ellipse(0, 0, lw / 2, lh / 2, 0, r2, r1, false);
        const sx = (Math.cos(r2) * lw) / 2;
        const sy = (Math.sin(r2) * lh) / 2;
        const ex = (Math.cos(r1) * lw) / 2;
        const ey = (Math.sin(r1) * lh) / 2;
        const mx = (sx + ex) / 2;
        const my = (sy + ey) / 2;
        const ml = Math.hypot(mx, my) || 1;
        const len = Math.hypot(sx - ex, sy - ey);
        ctx.quadraticCurveTo(mx + (mx / ml) * 0.16 * len, my + (my / ml) * 0.16 * len, sx, sy);
        ctx.closePath();
      });
      if (!flat && level === 2 && g > 0.5 && this.open > 0.5) {
        ctx.fillStyle = 'rgba(255,255,255,0.85)';
        ctx.beginPath();
        ctx.arc(0.12 * lw, 0.02 * lh, 0.09 * lw, 0, TAU);
        ctx.fill();
      }
      ctx.restore();
    };
    const brow = (y) => {
      if (level === 0) return;
      ctx.strokeStyle = rgba(INK);
      ctx.lineWidth = Math.max(0.6, 0.09 * w);
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.moveTo(-0.55 * w, y + 0.06 * w);
      ctx.quadraticCurveTo(0, y - 0.25 * w, 0.55 * w, y - 0.04 * w);
      ctx.stroke();
    };
    const happy = () => strokeShape(() => {
      ctx.beginPath();
      ctx.moveTo(-0.55 * w, 0.18 * h);
      ctx.quadraticCurveTo(0, -1.18 * h, 0.55 * w, 0.18 * h);
    }, Math.max(1, 0.36 * w));
    switch (eye) {
      case 'wide': lid('wide', 1.1 * w, 1.08 * h); break;
      case 'angry': lid('angry', 1.04 * w, 0.86 * h); break;
      case 'cup': lid('cup', 1.06 * w, 1.02 * h); break;
      case 'think':
        if (side > 0) {
          lid('pill', w, 0.42 * h, 0.14 * h, false);
          brow(-0.24 * h);
        } else lid('soft', 1.04 * w, 1.04 * h, -0.04 * h);
        break;
      case 'tired':
        lid('cup', w, 0.56 * h, 0.16 * h, false);
        brow(-0.33 * h);
        break;
      case 'happy': happy(); break;
      case 'closed':
        strokeShape(() => {
          ctx.beginPath();
          ctx.moveTo(-0.55 * w, -0.02 * h);
          ctx.quadraticCurveTo(0, 0.74 * h, 0.55 * w, -0.02 * h);
        }, Math.max(0.9, 0.24 * w), 0.55);
        break;
      case 'line':
      case 'flat': {
        const [turn, len, width] = eye === 'line' ? [-0.36, w, Math.max(1, 0.26 * h)] : [-0.22, 1.1 * w, Math.max(1, 0.32 * h)];
        strokeShape(() => {
          ctx.beginPath();
          ctx.moveTo((-Math.cos(turn) * len) / 2, (-Math.sin(turn) * len) / 2);
          ctx.lineTo((Math.cos(turn) * len) / 2, (Math.sin(turn) * len) / 2);
        }, width);
        break;
      }
      case 'dot':
        fillShape(() => {
          ctx.beginPath();
          ctx.arc(0, 0, 0.36 * Math.min(w, h), 0, TAU);
        });
        break;
      case 'spiral': {
        const rmax = Math.min(0.6 * w, 0.55 * h);
        const turns = 2.2 * TAU;
        strokeShape(() => {
          ctx.beginPath();
          for (let a = 0; a <= turns; a += 0.25) {
            const r = rmax * (0.1 + (0.9 * a) / turns);
            const ang = a + 9 * time;
            if (a === 0) ctx.moveTo(Math.cos(ang) * r, Math.sin(ang) * r);
            else ctx.lineTo(Math.cos(ang) * r, Math.sin(ang) * r);
          }
        }, Math.max(0.8, 0.16 * w));
        break;
      }
      case 'heart':
        ctx.translate(0, 0.06 * h);
        fillShape(() => {
          ctx.beginPath();
          heartPath(ctx, Math.min(0.72 * w, 0.62 * h));
        });
        break;
      case 'star':
        ctx.rotate(1.5 * time);
        fillShape(() => {
          ctx.beginPath();
          starPath(ctx, Math.min(0.75 * w, 0.62 * h), 0.22);
        });
        break;
      case 'wink':
        if (side < 0) lid('pill', w, h);
        else happy();
        break;
      default: lid('pill', w, h);
    }
    ctx.restore();
  }

  drawMouth(ctx, mouth, x, y, e, level) {
    const h = 0.09 * e;
    ctx.save();
    ctx.translate(x, y);
    ctx.strokeStyle = rgba(INK);
    ctx.fillStyle = rgba(INK);
    ctx.lineWidth = Math.max(0.7, 0.042 * e);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    switch (mouth) {
      case 'smile':
        ctx.moveTo(-h, -0.01 * e);
        ctx.quadraticCurveTo(0, 0.19 * e, h, -0.01 * e);
        ctx.stroke();
        break;
      case 'grin':
        ctx.moveTo(-1.15 * h, -0.03 * e);
        ctx.quadraticCurveTo(0, 0.41 * e, 1.15 * h, -0.03 * e);
        ctx.closePath();
        ctx.fill();
        if (level === 2) {
          ctx.fillStyle = '#E0675A';
          ctx.beginPath();
          ctx.ellipse(0, 0.055 * e, 0.045 * e, 0.022 * e, 0, 0, TAU);
          ctx.fill();
        }
        break;
      case 'frown':
        ctx.moveTo(-0.85 * h, 0.045 * e);
        ctx.quadraticCurveTo(0, -0.125 * e, 0.85 * h, 0.045 * e);
        ctx.stroke();
        break;
      case 'wavy':
        ctx.moveTo(-h, 0);
        ctx.quadraticCurveTo(-h / 2, -0.09 * e, 0, 0);
        ctx.quadraticCurveTo(h / 2, 0.09 * e, h, 0);
        ctx.stroke();
        break;
      case 'o':
        ctx.ellipse(0, 0.02 * e, 0.045 * e, 0.058 * e, 0, 0, TAU);
        ctx.fill();
        break;
      case 'flat':
        ctx.moveTo(-0.75 * h, 0.01 * e);
        ctx.lineTo(0.75 * h, 0.01 * e);
        ctx.stroke();
        break;
      case 'grit':
        if (ctx.roundRect) ctx.roundRect(-1.1 * h, -0.035 * e, 2.2 * h, 0.085 * e, 0.03 * e);
        else ctx.rect(-1.1 * h, -0.035 * e, 2.2 * h, 0.085 * e);
        ctx.fill();
        if (level === 2) {
          ctx.strokeStyle = 'rgba(255,250,240,0.95)';
          ctx.lineWidth = Math.max(0.5, 0.022 * e);
          ctx.beginPath();
          ctx.moveTo(-0.85 * h, 0.007 * e);
          ctx.lineTo(0.85 * h, 0.007 * e);
          ctx.stroke();
        }
        break;
      default:
    }
    ctx.restore();
  }

  drawHairTie(ctx, e, level, rx, ry) {
    const L0 = level === 0;
    ctx.save();
    ctx.translate(rx, ry);
    ctx.fillStyle = rgba(INK);
    ctx.beginPath();
    ctx.ellipse(0, -0.965 * e, (L0 ? 0.2 : 0.17) * e, 0.07 * e, 0, 0, TAU);
    ctx.fill();
    const hw = (L0 ? 0.19 : 0.115) * e;
    const top = -1.3 * e;
    const bottom = -0.93 * e;
    ctx.beginPath();
    if (ctx.roundRect) ctx.roundRect(-hw, top, 2 * hw, bottom - top, 0.4 * hw);
    else ctx.rect(-hw, top, 2 * hw, bottom - top);
    const g = ctx.createLinearGradient(-hw, 0, hw, 0);
    g.addColorStop(0, '#7A2219');
    g.addColorStop(0.32, '#D4523F');
    g.addColorStop(0.6, '#B33A2E');
    g.addColorStop(1, '#5E1A14');
    ctx.fillStyle = g;
    ctx.fill();
    ctx.lineWidth = Math.max(0.6, (L0 ? 0.05 : 0.03) * e);
    ctx.strokeStyle = L0 ? 'rgba(43,29,26,0.5)' : 'rgba(43,29,26,0.85)';
    ctx.stroke();
    if (!L0) {
      const gh = Math.max(0.6, 0.036 * e);
      ctx.fillStyle = GOLD_TRIM;
      ctx.fillRect(-hw, top + 0.055 * e, 2 * hw, gh);
      ctx.fillRect(-hw, bottom - 0.07 * e - gh, 2 * hw, gh);
    }
    ctx.restore();
  }

  drawBadge(ctx, x, y, R, time) {
    const b = this.badge;
    const dark = '#1A100C';
    const mini = this.isMini;
    ctx.save();
    ctx.translate(x, y);
    const s = this.badgeS * (mini ? 1.25 : 1);
    ctx.scale(s, s);
    const disc = (r, color) => {
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(0, 0, r, 0, TAU);
      ctx.fill();
    };
    const col = b.color;
    if (b.kind === 'dots') {
      const p = 2.4 * time;
      if (mini) {
        disc(0.2 * R, dark);
        disc(0.22 * R * (1 + 0.25 * Math.sin(TAU * p)), rgba(col));
      } else {
        ctx.fillStyle = dark;
        ctx.beginPath();
        if (ctx.roundRect) ctx.roundRect(-0.41 * R, -0.22 * R, 0.82 * R, 0.44 * R, 0.22 * R);
        else ctx.rect(-0.41 * R, -0.22 * R, 0.82 * R, 0.44 * R);
        ctx.fill();
        for (let i = 0; i < 3; i++) {
          const yv = Math.max(0, Math.sin(TAU * (p - 0.22 * i)));
          ctx.fillStyle = rgba(mix(col, WHITE, 0.3 * yv));
          ctx.beginPath();
          ctx.arc((i - 1) * 0.2 * R, 0, 0.06 * R * (1 + 0.45 * yv), 0, TAU);
          ctx.fill();
        }
      }
    } else if (b.kind === 'question' && !mini) {
      ctx.rotate(-0.12 + 0.06 * Math.sin(2.2 * time));
      ctx.font = `900 ${0.62 * R}px ${FONT}`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.lineJoin = 'round';
      ctx.lineWidth = Math.max(1.5, 0.12 * R);
      ctx.strokeStyle = dark;
      ctx.strokeText('?', 0, 0);
      ctx.fillStyle = rgba(col);
      ctx.fillText('?', 0, 0);
    } else if (b.kind === 'bang' || b.kind === 'question') {
      disc(0.3 * R, dark);
      disc(0.23 * R, rgba(col));
      if (b.kind === 'bang' && !mini) {
        ctx.font = `900 ${0.32 * R}px ${FONT}`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillStyle = dark;
        ctx.fillText('!', 0, 0.02 * R);
      }
    } else if (b.kind === 'dot') {
      if (mini) {
        disc(0.2 * R, dark);
        disc(0.135 * R, rgba(col));
      } else {
        const p = 0.24 * R;
        ctx.translate(0, 0.35 * p);
        ctx.rotate(0.08 * Math.sin(3.3 * time));
        ctx.beginPath();
        tonguePath(ctx, 0.95 * p, 1.45 * p * (1 + 0.06 * Math.sin(9 * time)), 0.12 * p);
        ctx.lineJoin = 'round';
        ctx.lineWidth = Math.max(1.2, 0.08 * R);
        ctx.strokeStyle = dark;
        ctx.stroke();
        ctx.fillStyle = rgba(col);
        ctx.fill();
        ctx.beginPath();
        tonguePath(ctx, 0.45 * p, 0.7 * p, 0.05 * p);
        ctx.fillStyle = rgba(mix(col, WHITE, 0.6));
        ctx.fill();
      }
    }
    ctx.restore();
  }

  drawParticles(ctx, x, y, R) {
    for (const p of this.particles) {
      if (p.age <= 0) continue;
      const a = p.age / p.life;
      const alpha = a < 0.2 ? a / 0.2 : 1 - (a - 0.2) / 0.8;
      if (alpha <= 0) continue;
      const px = x + (p.x + p.vx * p.age) * 1.3 * R;
      const py = y + (p.y + p.vy * p.age) * 1.3 * R;
      const s = R * p.size * (1 + 0.4 * a);
      ctx.save();
      ctx.globalAlpha = clamp(alpha);
      ctx.translate(px, py);
      ctx.beginPath();
      if (p.kind === 'heart') {
        ctx.rotate(0.3 * Math.sin(6 * p.age));
        heartPath(ctx, s);
        ctx.fillStyle = '#FF5C7A';
        ctx.fill();
      } else if (p.kind === 'star') {
        ctx.rotate(0.2 * p.rot + 1.2 * p.age);
        starPath(ctx, 1.1 * s, 0.22);
        ctx.fillStyle = '#FFD166';
        ctx.fill();
      } else if (p.kind === 'sweat') {
        ctx.moveTo(0, -s);
        ctx.bezierCurveTo(0.2 * s, -0.5 * s, 0.6 * s, -0.1 * s, 0.6 * s, 0.25 * s);
        ctx.arc(0, 0.25 * s, 0.6 * s, 0, Math.PI);
        ctx.bezierCurveTo(-0.6 * s, -0.1 * s, -0.2 * s, -0.5 * s, 0, -s);
        ctx.fillStyle = '#7CC7FF';
        ctx.fill();
      } else {
        // A sleeper's z grows as it rises: drawn as text, every new size would be a new font
        // for the engine to resolve, some 50 ms each; the glyph's pixels scale for free.
        const z = sleepGlyph();
        const k = (1.9 * s) / Z_FONT_PX;
        if (z) ctx.drawImage(z, -k * z.width / 2, -k * z.height / 2, k * z.width, k * z.height);
      }
      ctx.restore();
    }
  }
}
