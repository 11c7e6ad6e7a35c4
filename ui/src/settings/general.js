// The General section: sound, auto-close, the island's display and position, launch at log-in.
import { commands } from '../shared/commands.js';
import { el } from '../shared/dom.js';
import { autoCloseValue } from './checks.js';
import { fieldRow, sectionCard, selectBox, switchButton } from './widgets.js';

export function GeneralSection({ read, update, onChange }) {
  const s = read();
  const sound = switchButton(s.soundEnabled, (v) => update({ soundEnabled: v }), 'Sound');
  const volume = el('input', { type: 'range', min: '0', max: '0.2', step: '0.005', 'aria-label': 'Volume' });
  volume.value = String(s.soundVolume);
  volume.addEventListener('input', () => update({ soundVolume: Number(volume.value) }));

  const autoClose = el('input', { type: 'number', min: '5', max: '120', step: '1', class: 'num', 'aria-label': 'Auto-close' });
  autoClose.value = String(Math.round(s.autoCloseInterval));
  autoClose.addEventListener('change', () => {
    const v = autoCloseValue(autoClose.value);
    autoClose.value = String(Math.round(v));
    update({ autoCloseInterval: v });
  });

  const screen = selectBox([['primary', 'Main display'], ['cursor', 'Display under the cursor']], s.screen, (v) => update({ screen: v }), 'Island lives on');
  const reset = el('button', { type: 'button', class: 'pill small', text: 'Reset island position', onClick: () => commands.resetIslandPosition() });
  const paintReset = () => {
    const centred = Math.abs(Number(read().islandOffset) || 0) < 0.0005;
    reset.disabled = centred;
    reset.title = centred ? 'The island is at the top centre.' : 'Back to the top centre of the display';
  };
  const autostart = switchButton(s.autostart, (v) => update({ autostart: v }), 'Launch at startup');

  // Called on "settings-changed" once the page has merged the new settings.
  onChange(() => {
    const now = read();
    paintReset();
    sound.setOn(now.soundEnabled);
    autostart.setOn(now.autostart);
    if (document.activeElement !== autoClose) autoClose.value = String(Math.round(now.autoCloseInterval));
    if (document.activeElement !== volume) volume.value = String(now.soundVolume);
    screen.value = now.screen;
  });

  paintReset();
  return sectionCard('general', 'General', [
    fieldRow('Sound', sound, volume),
    fieldRow('Auto-close', autoClose, el('span', { class: 'hint', text: 'seconds after you leave the island' })),
    fieldRow('Island lives on', screen),
    fieldRow('Island position', reset, el('span', { class: 'hint', text: 'Drag the island by its top bar to move it along the top edge; double-click the bar to centre it.' })),
    fieldRow('Launch at startup', autostart),
  ]);
}
