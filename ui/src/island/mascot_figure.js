// The mascot's figure: where and how large it is drawn, then its aura, ring, ponytail, body with
// arms and head, each in its own step; the face is drawn by MascotFace.
import { BLACK, WHITE, mix, rgba } from './colour.js';
import { clamp } from './easing.js';
import { PALETTES, drawAura, drawRing, punchPose } from './flames.js';
import {
  GOLD_TRIM, HEAD_LIGHT, HEAD_RIM, HEAD_SHADE, INK, OVERRIDE_MOUTH, STRANDS, TAU, WARM, detailLevel,
} from './mascot_looks.js';
import { MascotFace } from './mascot_face.js';

export class MascotFigure extends MascotFace {
  draw(ctx, width, height) {
    const R = 0.3 * width;
    this.render(ctx, width / 2 + this.ox * R, height / 2 + this.particleOverhang / 2 + this.oy * R + 0.06 * R, R);
  }

  drawAt(ctx, x, y, R) {
    this.render(ctx, x + this.ox * R, y + this.oy * R + 0.06 * R, R);
  }

  time() {
    return (this.clock ?? this.now()) + this.flickerSeed;
  }

  eyeShown(pose) {
    let eye = this.override?.eye ?? this.cfg.eye;
    if (this.morph > 0.5) {
      if (this.isScanning) eye = 'happy';
      else if (this.slotHTarget > 0.05 || this.slotH > 0.1) eye = 'cup';
    }
    if (pose?.angry && this.state !== 'dizzy') eye = 'angry';
    return eye;
  }

  mouthShown(pose, eye) {
    if (pose?.angry && this.state !== 'dizzy') return 'grit';
    if (this.override || eye !== this.cfg.eye) return OVERRIDE_MOUTH[eye] ?? 'none';
    return this.cfg.mouth;
  }

  render(ctx, x, y, R) {
    if (!(R > 0.5) || !Number.isFinite(x) || !Number.isFinite(y)) return;
    const level = detailLevel(R, this.isMini);
    this.level = level;
    const e = (level === 0 ? 0.88 : 0.74) * R;
    const hy = (level === 0 ? 0.12 : -0.08) * R;
    const time = this.time();
    const pose = punchPose(this.effects, this.fxNow(), this);
    const pal = pose ? (pose.pal !== 'ember' && PALETTES[pose.pal] ? PALETTES[pose.pal] : this.palette()) : this.palette();
    const ring = level ? this.ringLevel : 0;
    const lift = ring > 0.001 ? (0.15 * R - 0.035 * R * Math.sin(2.4 * time)) * ring : 0;
    const base = ctx.getTransform ? ctx.getTransform() : null;
    this.fists = { '-1': null, 1: null };

    ctx.save();
    ctx.translate(x + (pose?.lunge ?? 0) * R, y);
    ctx.rotate(this.tilt + (pose?.lean ?? 0));
    const feet = hy + 1.5 * e;
    ctx.translate(0, feet);
    ctx.scale(this.sx, this.sy);
    ctx.translate(0, -feet);
    if (ring > 0.01) drawRing(ctx, 0, hy, e, ring, time, pal, false);
    ctx.save();
    ctx.translate(0, -lift);
    if (this.roll) {
      ctx.translate(0, hy + 0.35 * e);
      ctx.rotate(this.roll);
      ctx.translate(0, -(hy + 0.35 * e));
    }
    ctx.translate(0, hy);
    this.drawFigure(ctx, e, level, time, pose, pal, base);
    ctx.restore();
    if (ring > 0.01) drawRing(ctx, 0, hy, e, ring, time, pal, true);
    ctx.restore();
    this.anchor = { x: this.fxOrigin.x + x, y: this.fxOrigin.y + y, R };

    if (this.badge && this.badgeS > 0.01 && this.morph < 0.25) this.drawBadge(ctx, x - 0.8 * R * this.sx, y - 0.8 * R * this.sy, R, time);
    this.drawParticles(ctx, x, y, R);
  }

  drawFigure(ctx, e, level, time, pose, pal, base) {
    const yr = clamp(this.yaw / 0.62, -1.3, 1.3);
    const fsx = yr * 0.17 * e;
    const fsy = -clamp(this.pitch / 0.5, -1.3, 1.3) * 0.13 * e;
    if (level > 0) {
      const a = clamp(Math.max(this.flameLevel, this.flare * 0.55, pose?.aura ?? 0), 0, 1.3);
      if (a > 0.01) drawAura(ctx, 0, 0, e, a, level, time, pal);
    }
    this.drawPonytail(ctx, e, level, time, fsx * 0.35, fsy * 0.35);
    if (level > 0) this.drawBody(ctx, e, level, time, pose, base);
    else if (!this.isMini) {
      ctx.fillStyle = '#B33A2E';
      ctx.beginPath();
      ctx.arc(0, 0, 1.16 * e, 0.2 * Math.PI, 0.8 * Math.PI);
      ctx.arc(0, 0, 0.85 * e, 0.8 * Math.PI, 0.2 * Math.PI, true);
      ctx.closePath();
      ctx.fill();
    }
    this.drawHead(ctx, e, level);
    ctx.save();
    ctx.beginPath();
    ctx.arc(0, 0, e, 0, TAU);
    ctx.clip();
    this.drawFace(ctx, e, level, time, pose, fsx, fsy, yr);
    ctx.restore();
    this.drawHairTie(ctx, e, level, fsx * 0.35, fsy * 0.35);
  }

  drawPonytail(ctx, e, level, time, rx, ry) {
    const root = [rx, -1.28 * e + ry];
    const sway = this.hairA + 0.055 * Math.sin(1.3 * time) + 0.025 * Math.sin(2.9 * time + 1);
    const segs = level === 2 ? 12 : 8;
    const outlines = [];
    for (const [p, width, minLevel, flex] of STRANDS) {
      if (minLevel > level) continue;
      const pts = [];
      for (let i = 0; i <= segs; i++) {
        const M = i / segs;
        const u = 1 - M;
        const bx = u ** 3 * p[0] + 3 * u * u * M * p[2] + 3 * u * M * M * p[4] + M ** 3 * p[6];
        const by = u ** 3 * p[1] + 3 * u * u * M * p[3] + 3 * u * M * M * p[5] + M ** 3 * p[7];
        const a = sway * flex * M ** 1.4;
        const ca = Math.cos(a);
        const sa = Math.sin(a);
        pts.push([root[0] + (bx * ca - by * sa) * e, root[1] + (bx * sa + by * ca) * e, M]);
      }
      const left = [];
      const right = [];
      for (let i = 0; i <= segs; i++) {
        const a = pts[Math.max(0, i - 1)];
        const b = pts[Math.min(segs, i + 1)];
        const len = Math.hypot(b[0] - a[0], b[1] - a[1]) || 1;
        const nx = -(b[1] - a[1]) / len;
        const ny = (b[0] - a[0]) / len;
        const M = pts[i][2];
        const hw = width * (level === 0 ? 1.45 : 1) * e * (0.55 + 0.75 * Math.sin(0.85 * Math.PI * M)) * (1 - M ** 3);
        left.push([pts[i][0] + nx * hw, pts[i][1] + ny * hw]);
        right.push([pts[i][0] - nx * hw, pts[i][1] - ny * hw]);
      }
      outlines.push([...left, ...right.reverse()]);
      if (outlines.length === 1) this.firstStrand = pts;
    }
    const path = () => {
      ctx.beginPath();
      for (const o of outlines) {
        o.forEach(([px, py], i) => (i ? ctx.lineTo(px, py) : ctx.moveTo(px, py)));
        ctx.closePath();
      }
    };
    path();
    ctx.lineJoin = 'round';
    ctx.lineWidth = Math.max(0.8, (level === 0 ? 0.06 : 0.045) * e);
    ctx.strokeStyle = 'rgba(160,104,80,0.8)';
    ctx.stroke();
    const g = ctx.createLinearGradient(root[0], root[1] - 0.8 * e, root[0] + 1.1 * e, root[1] + 0.7 * e);
    g.addColorStop(0, '#4A322B');
    g.addColorStop(0.5, '#33221E');
    g.addColorStop(1, '#24170F');
    ctx.fillStyle = g;
    ctx.fill();
    if (level === 2 && this.firstStrand) {
      const s = this.firstStrand;
      ctx.beginPath();
      for (let i = 0; i < 7; i++) {
        const f = 0.13 + (0.43 * i) / 6;
        const k = f * segs;
        const j = Math.min(segs - 1, Math.floor(k));
        const m = k - j;
        const px = s[j][0] + (s[j + 1][0] - s[j][0]) * m - 0.05 * e;
        const py = s[j][1] + (s[j + 1][1] - s[j][1]) * m + 0.02 * e;
        if (i) ctx.lineTo(px, py);
        else ctx.moveTo(px, py);
      }
      ctx.strokeStyle = 'rgba(150,100,80,0.6)';
      ctx.lineWidth = Math.max(0.6, 0.035 * e);
      ctx.lineCap = 'round';
      ctx.stroke();
    }
  }

  drawBody(ctx, e, level, time, pose, base) {
    const L2 = level === 2;
    const px = 1 / e;
    ctx.save();
    ctx.scale(e, e);
    const rr = (x0, y0, w, h, r) => {
      ctx.beginPath();
      ctx.roundRect ? ctx.roundRect(x0, y0, w, h, r) : ctx.rect(x0, y0, w, h);
    };
    for (const s of [-1, 1]) {
      rr(0.2 * s - 0.1, 1.2, 0.2, 0.3, 0.08);
      ctx.fillStyle = rgba(INK);
      ctx.fill();
      ctx.fillStyle = '#3D2822';
      ctx.beginPath();
      ctx.ellipse(0.22 * s, 1.48, 0.135, 0.075, 0, 0, TAU);
      ctx.fill();
    }
    const jacket = () => {
      ctx.beginPath();
      ctx.moveTo(-0.56, 0.6);
      ctx.bezierCurveTo(-0.66, 0.66, -0.75, 0.74, -0.75, 0.88);
      ctx.bezierCurveTo(-0.75, 1.06, -0.7, 1.22, -0.64, 1.36);
      ctx.quadraticCurveTo(0, 1.54, 0.64, 1.36);
      ctx.bezierCurveTo(0.7, 1.22, 0.75, 1.06, 0.75, 0.88);
      ctx.bezierCurveTo(0.75, 0.74, 0.66, 0.66, 0.56, 0.6);
      ctx.closePath();
    };
    jacket();
    let g = ctx.createLinearGradient(0, 0.6, 0, 1.42);
    g.addColorStop(0, '#A3352A');
    g.addColorStop(0.5, '#7A2219');
    g.addColorStop(1, '#541712');
    ctx.fillStyle = g;
    ctx.fill();
    ctx.save();
    jacket();
    ctx.clip();
    if (L2) {
      g = ctx.createLinearGradient(-0.75, 0, 0.75, 0);
      g.addColorStop(0, 'rgba(30,6,4,0.35)');
      g.addColorStop(0.35, 'rgba(30,6,4,0)');
      g.addColorStop(0.7, 'rgba(30,6,4,0)');
      g.addColorStop(1, 'rgba(30,6,4,0.4)');
      ctx.fillStyle = g;
      ctx.fillRect(-0.8, 0.5, 1.6, 1.1);
      ctx.strokeStyle = GOLD_TRIM;
      ctx.lineWidth = Math.max(0.6, 0.045 * e) * px;
      ctx.beginPath();
      ctx.moveTo(-0.66, 1.32);
      ctx.quadraticCurveTo(0, 1.5, 0.66, 1.32);
      ctx.moveTo(0, 1.28);
      ctx.lineTo(0, 1.42);
      ctx.stroke();
    }
    ctx.fillStyle = '#C98A3A';
    ctx.fillRect(-0.8, 1.18, 1.6, 0.09);
    if (L2) {
      const edge = Math.max(0.5, 0.018 * e) * px;
      ctx.fillStyle = 'rgba(70,30,12,0.45)';
      ctx.fillRect(-0.8, 1.18, 1.6, edge);
      ctx.fillRect(-0.8, 1.27 - edge, 1.6, edge);
    }
    ctx.restore();
    if (L2) {
      for (const [s, len, turn] of [[-1, 0.2, 0.18], [1, 0.17, -0.1]]) {
        ctx.save();
        ctx.translate(0.035 * s, 1.25);
        ctx.rotate(turn + this.hairA * 0.5 + 0.04 * Math.sin(1.3 * time));
        rr(-0.02, 0, 0.04, len, 0.02);
        ctx.fillStyle = '#D9963A';
        ctx.fill();
        ctx.strokeStyle = 'rgba(90,40,14,0.8)';
        ctx.lineWidth = 0.6 * px;
        ctx.stroke();
        ctx.restore();
      }
    }
    rr(-0.075, 1.17, 0.15, 0.12, 0.035);
    ctx.fillStyle = '#E8A93A';
    ctx.fill();
    if (L2) {
      ctx.strokeStyle = 'rgba(110,60,20,0.9)';
      ctx.lineWidth = 0.6 * px;
      ctx.stroke();
    }
    ctx.fillStyle = '#5E1A14';
    ctx.beginPath();
    ctx.moveTo(-0.46, 0.96);
    ctx.lineTo(0, 1.19);
    ctx.lineTo(0.46, 0.96);
    ctx.closePath();
    ctx.fill();
    ctx.strokeStyle = GOLD_TRIM;
    ctx.lineJoin = 'round';
    ctx.lineWidth = Math.max(0.7, (L2 ? 0.065 : 0.08) * e) * px;
    ctx.beginPath();
    ctx.moveTo(-0.5, 0.94);
    ctx.lineTo(0, 1.19);
    ctx.lineTo(0.5, 0.94);
    ctx.stroke();
    ctx.beginPath();
    ctx.arc(0, 0, 1.13, 0.17 * Math.PI, 0.83 * Math.PI);
    ctx.arc(0, 0, 0.88, 0.83 * Math.PI, 0.17 * Math.PI, true);
    ctx.closePath();
    g = ctx.createLinearGradient(0, 0.85, 0, 1.13);
    g.addColorStop(0, '#D04A3B');
    g.addColorStop(1, '#8E2A22');
    ctx.fillStyle = g;
    ctx.fill();
    const first = pose?.side === -1 ? 1 : -1;
    for (const s of [first, -first]) this.drawArm(ctx, s, e, level, time, pose, base);
    ctx.restore();
  }

  drawArm(ctx, s, e, level, time, pose, base) {
    const L2 = level === 2;
    const px = 1 / e;
    const m = clamp(this.morph);
    const a = 0.5 + 1.8 * m + 0.025 * Math.sin(1.1 * time + s);
    let dx = s * Math.sin(a);
    let dy = Math.cos(a);
    let reach = 0.38 - 0.04 * m;
    if (pose && pose.side === s && pose.aim > 0) {
      dx += (Math.cos(pose.ang) - dx) * pose.aim;
      dy += (Math.sin(pose.ang) - dy) * pose.aim;
      const len = Math.hypot(dx, dy) || 1;
      dx /= len;
      dy /= len;
      reach = 0.42 * pose.ext;
    }
    const sx0 = 0.66 * s;
    const sy0 = 0.78;
    const b = L2 ? 0.16 : 0.18;
    const sw = L2 ? 0.25 : 0.29;
    const gx = sx0 + dx * reach;
    const gy = sy0 + dy * reach;
    const ex = gx - dx * 0.6 * b;
    const ey = gy - dy * 0.6 * b;
    ctx.lineCap = 'round';
    const line = (x0, y0, x1, y1) => {
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      ctx.lineTo(x1, y1);
      ctx.stroke();
    };
    ctx.strokeStyle = '#3A120E';
    ctx.lineWidth = sw + Math.max(1, 0.05 * e) * px;
    line(sx0, sy0, ex, ey);
    ctx.strokeStyle = '#8E2A22';
    ctx.lineWidth = sw;
    line(sx0, sy0, ex, ey);
    if (L2) {
      ctx.strokeStyle = 'rgba(220,110,90,0.35)';
      ctx.lineWidth = 0.25 * sw;
      line(sx0 - dy * 0.05, sy0 + dx * 0.05, ex - dy * 0.05, ey + dx * 0.05);
    }
    ctx.lineCap = 'butt';
    ctx.strokeStyle = GOLD_TRIM;
    ctx.lineWidth = 1.06 * sw;
    line(ex - dx * 0.07, ey - dy * 0.07, ex + dx * 0.01, ey + dy * 0.01);
    const g = ctx.createRadialGradient(gx - 0.35 * b, gy - 0.4 * b, 0, gx - 0.2 * b, gy - 0.2 * b, 1.25 * b);
    g.addColorStop(0, '#FFFFFF');
    g.addColorStop(0.6, HEAD_LIGHT);
    g.addColorStop(1, HEAD_SHADE);
    ctx.beginPath();
    ctx.arc(gx, gy, b, 0, TAU);
    ctx.fillStyle = g;
    ctx.fill();
    ctx.save();
    ctx.clip();
    ctx.fillStyle = rgba(INK, 0.16);
    ctx.beginPath();
    ctx.arc(gx + dx * 0.95 * b, gy + dy * 0.95 * b, 0.62 * b, 0, TAU);
    ctx.fill();
    ctx.restore();
    ctx.strokeStyle = 'rgba(43,29,26,0.7)';
    ctx.lineWidth = Math.max(0.6, 0.03 * e) * px;
    ctx.beginPath();
    ctx.arc(gx, gy, b, 0, TAU);
    ctx.stroke();
    // where the glove is on the window, for the fire effects
    if (base && ctx.getTransform) {
      const M = base.inverse().multiply(ctx.getTransform());
      const p = M.transformPoint({ x: gx, y: gy });
      const q0 = M.transformPoint({ x: gx + dx, y: gy + dy });
      const ddx = q0.x - p.x;
      const ddy = q0.y - p.y;
      const len = Math.hypot(ddx, ddy) || 1;
      this.fists[s] = { x: this.fxOrigin.x + p.x, y: this.fxOrigin.y + p.y, dx: ddx / len, dy: ddy / len, r: b * len };
    }
  }

  drawHead(ctx, e, level) {
    const tinted = this.isMini && this.bodyColor;
    const g = ctx.createRadialGradient(-0.36 * e, -0.42 * e, 0.04 * e, -0.08 * e, -0.06 * e, 1.12 * e);
    if (tinted) {
      const c = this.bodyColor;
      g.addColorStop(0, rgba(mix(c, WHITE, 0.55)));
      g.addColorStop(0.42, rgba(mix(c, WHITE, 0.12)));
      g.addColorStop(0.8, rgba(mix(c, BLACK, 0.18)));
      g.addColorStop(1, rgba(mix(c, BLACK, 0.38)));
    } else {
      g.addColorStop(0, '#FFFFFF');
      g.addColorStop(0.42, HEAD_LIGHT);
      g.addColorStop(0.8, HEAD_SHADE);
      g.addColorStop(1, HEAD_RIM);
    }
    ctx.beginPath();
    ctx.arc(0, 0, e, 0, TAU);
    ctx.fillStyle = g;
    ctx.fill();
    if (level > 0) {
      const f = clamp(this.tint * this.glow + this.flameLevel * 0.5 + this.flare * 0.3, 0, 1.2);
      const warm = mix(this.col, WARM, 0.5);
      const rim = ctx.createLinearGradient(-e, -e, e, e);
      rim.addColorStop(0, rgba(warm, 0));
      rim.addColorStop(0.55, rgba(warm, 0.08 * f));
      rim.addColorStop(1, rgba(warm, 0.42 * f));
      ctx.save();
      ctx.beginPath();
      ctx.arc(0, 0, e, 0, TAU);
      ctx.clip();
      ctx.strokeStyle = rim;
      ctx.lineWidth = 0.2 * e;
      ctx.beginPath();
      ctx.arc(0, 0, 0.95 * e, 0, TAU);
      ctx.stroke();
      ctx.restore();
    }
    ctx.save();
    ctx.translate(-0.4 * e, -0.5 * e);
    ctx.rotate(-0.65);
    ctx.scale(1, 0.56);
    const hl = ctx.createRadialGradient(0, 0, 0, 0, 0, 0.3 * e);
    hl.addColorStop(0, 'rgba(255,255,255,0.95)');
    hl.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.fillStyle = hl;
    ctx.beginPath();
    ctx.arc(0, 0, 0.3 * e, 0, TAU);
    ctx.fill();
    ctx.restore();
    if (level === 2) {
      ctx.fillStyle = 'rgba(255,255,255,0.9)';
      ctx.beginPath();
      ctx.arc(-0.46 * e, -0.5 * e, 0.08 * e, 0, TAU);
      ctx.fill();
    }
    ctx.lineWidth = Math.max(0.6, [0.075, 0.05, 0.032][level] * e);
    ctx.strokeStyle = tinted ? rgba(mix(this.bodyColor, BLACK, 0.62), 0.85) : 'rgba(43,29,26,0.6)';
    ctx.beginPath();
    ctx.arc(0, 0, e, 0, TAU);
    ctx.stroke();
  }
}
