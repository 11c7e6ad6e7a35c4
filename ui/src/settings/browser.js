// The Browser extension section: whether the extension is connected, the native-messaging
// bridge it needs, and how to install the extension.
import { commands } from '../shared/commands.js';
import { copyText, el } from '../shared/dom.js';
import { listenEvent } from '../shared/events.js';
import { bridgeView } from './checks.js';
import { feedbackLine, flashLabel, hintLine, sectionCard, setDotState, statusDot, subhead } from './widgets.js';

const CONNECTED = 'Connected — the extension checked in during the last minute.';
const NOT_CONNECTED = 'Not connected. Keep Mirq running with the browser bridge registered (below), and the extension connects by itself within half a minute.';
const HINT_REGISTERED = 'Mirq registers app.mirq.host for your user account at every launch (no admin rights, nothing machine-wide). If the extension still says it is not linked, reload it once: chrome://extensions or edge://extensions, then the reload arrow on the Mirq card.';
const HINT_UNREGISTERED = 'The extension reaches this app through a small helper, app.mirq.host, that each browser has to know about. Register it, then reload the Mirq extension (chrome://extensions or edge://extensions, the reload arrow on its card) so it connects right away.';

export function BrowserSection(status, bridge) {
  let connected = !!status?.extensionConnected;
  const dot = statusDot(connected ? 'ok' : 'off');
  const connection = hintLine(connected ? CONNECTED : NOT_CONNECTED);
  const bridgeDot = statusDot('off');
  const title = el('strong', { class: 'bridge-title' });
  const button = el('button', { type: 'button', class: 'pill small' });
  const hint = hintLine('');
  const feedback = feedbackLine();
  let current = bridge && typeof bridge === 'object' ? bridge : null;

  const paint = () => {
    const v = bridgeView(current);
    setDotState(bridgeDot, v.dot);
    title.textContent = v.title;
    button.hidden = v.button === null;
    button.textContent = v.button ?? '';
    if (!current) {
      hint.textContent = '';
      return;
    }
    hint.textContent = current.enabled && current.registered ? HINT_REGISTERED : HINT_UNREGISTERED;
    if (!current.hostPresent) {
      feedback.show('warn', `The helper is missing (${current.hostPath ?? ''}). Restart Mirq, or reinstall it if this stays.`);
    } else if (current.error) {
      feedback.show('err', `Couldn't finish: ${current.error}`);
    }
  };

  button.addEventListener('click', async () => {
    button.disabled = true;
    feedback.clear();
    try {
      const next = await commands.nativeHostSet(!(current?.enabled && current?.registered));
      current = next && typeof next === 'object' ? next : current;
      paint();
      if (current?.registered && !current.error) feedback.show('ok', 'Registered. Now reload the Mirq extension so it connects.');
    } catch (err) {
      feedback.error(err, "Couldn't change the browser bridge");
    } finally {
      button.disabled = false;
    }
  });

  listenEvent('protection-changed', (next) => {
    if (!next || typeof next !== 'object') return;
    connected = !!next.extensionConnected;
    setDotState(dot, connected ? 'ok' : 'off');
    connection.textContent = connected ? CONNECTED : NOT_CONNECTED;
  });

  const copy = el('button', { type: 'button', class: 'pill small', text: 'Copy' });
  copy.addEventListener('click', async () => {
    flashLabel(copy, (await copyText('chrome://extensions')) ? 'Copied' : 'Copy failed', 1400);
  });

  paint();
  return sectionCard('browser', 'Browser extension', [
    connection,
    hintLine('The extension masks your prompts on ChatGPT, Claude’s web chat and DeepSeek before they are sent, restores the answers on screen and sanitizes the files you upload there.'),
    el('div', { class: 'bridge' }, el('div', { class: 'bridge-head' }, bridgeDot, title, button), hint, feedback.node),
    subhead('Install the extension'),
    el('ol', { class: 'steps' },
      el('li', null, 'Open ', el('code', { text: 'chrome://extensions' }), ' (or ', el('code', { text: 'edge://extensions' }), ') ', copy),
      el('li', { text: 'Turn on Developer mode (top right).' }),
      el('li', null, 'Click ', el('strong', { text: 'Load unpacked' }), ' and pick the ', el('code', { text: 'extension/dist' }), ' folder of the Mirq repository.'),
      el('li', { text: 'Pin Mirq to the toolbar. Its badge turns teal once it reaches this app.' })),
  ], { dot });
}
