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

function navBar() {
  const links = SECTIONS.map(([id, label]) =>
    el('a', {
      href: `#${id}`,
      text: label,
      onClick: (e) => {
        e.preventDefault();
        document.getElementById(id)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
      },
    }));
  const nav = el('nav', { class: 'nav', 'aria-label': 'Sections' }, ...links);
  nav.highlight = () => {
    let on = 0;
    SECTIONS.forEach(([id], i) => {
      const s = document.getElementById(id);
      if (s && s.getBoundingClientRect().top < HIGHLIGHT_PX) on = i;
    });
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
  const target = location.hash.length > 1 ? document.getElementById(fragmentId(location.hash)) : null;
  if (target) target.scrollIntoView({ block: 'start' });
}
