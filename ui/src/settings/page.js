// The settings window: a sticky header with the section menu, nine section cards and a closing
// note. The page keeps its own copy of the desktop settings and saves it whole on every change.
import { commands } from '../shared/commands.js';
import { el } from '../shared/dom.js';
import { listenEvent } from '../shared/events.js';
import { DEFAULT_SETTINGS, mergeSettings } from '../shared/tables.js';
import { ActivitySection } from './activity.js';
import { BrowserSection } from './browser.js';
import { ChatSection } from './chat.js';
import { footerText } from './checks.js';
import { DocumentsSection } from './documents.js';
import { GeneralSection } from './general.js';
import { LocalAiSection } from './localai.js';
import { PolicySection } from './policy.js';
import { ProtectionSection } from './protection.js';
import { VaultSection } from './vault.js';

const SECTIONS = [
  ['protection', 'Protection'],
  ['policy', 'Policy'],
  ['vault', 'Vault'],
  ['activity', 'Activity'],
  ['documents', 'Documents'],
  ['localai', 'Local AI'],
  ['browser', 'Browser'],
  ['chat', 'Chat'],
  ['general', 'General'],
];

const HIGHLIGHT_PX = 120;

// What the user scrolls with; a nav click's own smooth scroll fires none of them.
const USER_SCROLL_EVENTS = ['wheel', 'touchstart', 'keydown', 'pointerdown'];

function navBar() {
  // The section a click (or the address) went to: the last sections cannot scroll up to the top,
  // so it stays lit until the user scrolls on their own.
  let pinned = -1;
  const links = SECTIONS.map(([id, label], i) =>
    el('a', {
      href: `#${id}`,
      text: label,
      onClick: (e) => {
        e.preventDefault();
        nav.go(i, 'smooth');
      },
    }));
  const nav = el('nav', { class: 'nav', 'aria-label': 'Sections' }, ...links);
  nav.go = (i, behavior = 'auto') => {
    document.getElementById(SECTIONS[i][0])?.scrollIntoView({ behavior, block: 'start' });
    pinned = i;
    nav.highlight();
  };
  nav.goTo = (id) => {
    const i = SECTIONS.findIndex(([s]) => s === id);
    if (i >= 0) nav.go(i);
    return i >= 0;
  };
  const unpin = () => {
    pinned = -1;
  };
  for (const name of USER_SCROLL_EVENTS) window.addEventListener(name, unpin, { capture: true, passive: true });
  nav.highlight = () => {
    let on = 0;
    SECTIONS.forEach(([id], i) => {
      const s = document.getElementById(id);
      if (s && s.getBoundingClientRect().top < HIGHLIGHT_PX) on = i;
    });
    if (pinned >= 0) on = pinned;
    links.forEach((a, i) => {
      a.classList.toggle('on', i === on);
      if (i === on) a.setAttribute('aria-current', 'true');
      else a.removeAttribute('aria-current');
    });
  };
  return nav;
}

function fragmentId(hash) {
  try {
    return decodeURIComponent(hash.slice(1));
  } catch {
    return hash.slice(1);
  }
}

export async function startSettingsPage(root = document.getElementById('settings-root')) {
  const pageSettings = { ...DEFAULT_SETTINGS };
  let version = null;
  // boot and the start-up queries go out together; the page is built once all have answered.
  const [booted, status, policy, vault, activity, anthropicKey, openaiKey, bridge] = await Promise.all([
    commands.boot(),
    commands.protectionStatus(),
    commands.policyGet(),
    commands.vaultList(),
    commands.activityRecent(200),
    commands.secretPresent('anthropic-api-key'),
    commands.secretPresent('openai-api-key'),
    commands.nativeHostStatus(),
  ]);
  if (booted && typeof booted === 'object') {
    mergeSettings(pageSettings, booted.settings);
    if (typeof booted.version === 'string') version = booted.version;
  }

  const footer = el('p', { class: 'hint footer-note' });
  const paintFooter = () => {
    footer.textContent = footerText(pageSettings.chatProvider);
  };
  const changeListeners = [];
  const settingsAccess = {
    read: () => pageSettings,
    update: async (change) => {
      Object.assign(pageSettings, change);
      await commands.saveSettings({ ...pageSettings });
    },
    onChange: (fn) => changeListeners.push(fn),
  };

  const sections = [
    ProtectionSection(status),
    PolicySection(policy),
    VaultSection(vault),
    ActivitySection(activity, typeof status?.auditPath === 'string' ? status.auditPath : ''),
    DocumentsSection(),
    LocalAiSection(policy),
    BrowserSection(status, bridge),
    ChatSection({
      read: settingsAccess.read,
      update: settingsAccess.update,
      keys: { anthropic: anthropicKey === true, openai: openaiKey === true },
      onProviderChange: paintFooter,
    }),
    GeneralSection(settingsAccess),
  ];

  const nav = navBar();
  const header = el('header', { class: 'page-header' },
    el('h1', null, 'Mirq', version ? el('span', { class: 'version', text: `v${version}` }) : null),
    nav);
  paintFooter();
  root.replaceChildren(header, el('main', { class: 'sections' }, ...sections), footer);

  listenEvent('settings-changed', (payload) => {
    mergeSettings(pageSettings, payload);
    paintFooter();
    for (const fn of changeListeners) fn();
  });

  window.addEventListener('scroll', nav.highlight, { passive: true });
  nav.highlight();
  const wanted = location.hash.length > 1 ? fragmentId(location.hash) : '';
  const target = wanted ? document.getElementById(wanted) : null;
  if (target && !nav.goTo(wanted)) target.scrollIntoView({ block: 'start' });
}
