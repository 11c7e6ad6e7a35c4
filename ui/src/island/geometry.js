// The island panel's size and the mascot's pose for each mode and view.
import { COMPACT_WIDTH, EXPANDED_WIDTH, HIDDEN_WIDTH, ISLAND_HEIGHT, VIEW_LAYOUT } from '../shared/tables.js';

export function approvalHeight(lines) {
  if (lines === undefined || lines === null) return 160;
  return Math.min(ISLAND_HEIGHT - 12, 210 + 22 * Math.max(0, lines));
}

const promptHeight = (messages) => Math.min(300, 240 + 40 * (messages ?? 0));

const layoutOf = (view) => VIEW_LAYOUT[view] ?? VIEW_LAYOUT.overview;

export function panelSize(mode, view, chatCount, approvalLines, privacyOpen) {
  if (mode === 'hidden') return { width: HIDDEN_WIDTH, height: 0 };
  if (mode === 'compact') return { width: COMPACT_WIDTH, height: 32 };
  let height;
  if (view === 'prompt') height = promptHeight(chatCount ?? 0);
  else if (view === 'approval') height = approvalHeight(approvalLines);
  else if (view === 'privacy' && privacyOpen) height = 300;
  else height = layoutOf(view).height;
  return { width: EXPANDED_WIDTH, height };
}

export function mascotPose(mode, view, panelHeight, uploadProgress = 0) {
  if (mode === 'hidden') return { x: 46, y: 16, diameter: 6, opacity: 0 };
  if (mode === 'compact') return { x: 40, y: 16, diameter: 20, opacity: 1 };
  const l = layoutOf(view);
  if (view === 'uploading') {
    return { x: 36 + uploadProgress * 526, y: l.botY ?? 103, diameter: l.botDiameter, opacity: 1 };
  }
  if (l.botY !== null && l.botY !== undefined) {
    return { x: l.botX, y: l.botY, diameter: l.botDiameter, opacity: 1 };
  }
  return { x: l.botX, y: panelHeight / 2 + 21, diameter: l.botDiameter, opacity: 1 };
}
