// The island page's entry. Until the island views land it only brings up the shared store with
// the four surfaces and tells the native side the island is present, so the bundle has both
// entries.
import './island.css';
import { commands } from '../shared/commands.js';
import { el } from '../shared/dom.js';
import { listenEvent } from '../shared/events.js';
import { panelSize } from '../shared/geometry.js';
import { IslandStore } from '../shared/store.js';
import { mergeSettings } from '../shared/tables.js';

const store = new IslandStore();

async function start() {
  const root = document.getElementById('root');
  const panel = el('div', { class: 'island-panel' });
  root.replaceChildren(panel);
  store.loadSurfaces();
  const booted = await commands.boot();
  if (booted) mergeSettings(store.settings, booted.settings);
  listenEvent('settings-changed', (s) => mergeSettings(store.settings, s));
  listenEvent('protection-changed', (s) => store.setProtection(s));
  store.setProtection(await commands.protectionStatus());
  store.mode = 'compact';
  const { width, height } = panelSize(store.mode, store.view);
  panel.style.width = `${width}px`;
  panel.style.height = `${height}px`;
  commands.setCollapsed(false);
}

start();
