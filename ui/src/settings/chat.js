// The Chat section: which provider answers the island chat, its model, and the API keys.
import { commands, errorText } from '../shared/commands.js';
import { clearChildren, el } from '../shared/dom.js';
import { modelFor } from '../shared/format.js';
import { PROVIDER_NAMES } from '../shared/tables.js';
import { commandRow } from './localai.js';
import { feedbackLine, fieldRow, hintLine, sectionCard, segmented, setDotState, statusDot, subhead } from './widgets.js';

const PROVIDER_LABELS = { anthropic: 'Claude', openai: 'OpenAI', ollama: 'Local (Ollama)' };
const CLAUDE_MODELS = [
  ['claude-opus-5', 'Claude Opus 5'],
  ['claude-sonnet-5', 'Claude Sonnet 5'],
  ['claude-haiku-4-5', 'Claude Haiku 4.5'],
];
const DESCRIPTIONS = {
  anthropic: 'Masked text is sent to Anthropic. Secrets and personal data become placeholders first and are restored on this PC.',
  openai: 'Masked text is sent to OpenAI. Secrets and personal data become placeholders first and are restored on this PC.',
  ollama: 'Stays on this PC: Ollama answers from this computer and nothing is sent anywhere. No key needed.',
};
const KEY_NAMES = { anthropic: 'anthropic-api-key', openai: 'openai-api-key' };
const KEY_PREFIXES = { anthropic: 'sk-ant-', openai: 'sk-' };
const STORED_PLACEHOLDER = `${'•'.repeat(12)}  (stored)`;
const KEY_HINTS = {
  anthropic: "Only the island's chat needs one. Claude Code keeps using its own login.",
  openai: 'Your own OpenAI API key, from the API keys page of the OpenAI developer platform.',
};
const NO_KEY_MODELS = 'Add a key to see the models it can use.';

// The options of a model select: `offered` as [id, label] pairs or ids; the current model first
// when it is not offered; with a non-empty offer, an option outside it is marked with the suffix.
function modelSelectOptions(offered, current, suffix) {
  const pairs = (Array.isArray(offered) ? offered : []).map((m) => (Array.isArray(m) ? m : [String(m), String(m)]));
  const ids = new Set(pairs.map(([id]) => id));
  const all = current && !ids.has(current) ? [[current, current], ...pairs] : pairs;
  return all.map(([id, label]) => [id, pairs.length && !ids.has(id) ? `${label} (${suffix})` : label]);
}

function fillModelSelect(select, offered, current, suffix) {
  clearChildren(select);
  for (const [value, text] of modelSelectOptions(offered, current, suffix)) select.append(el('option', { value, text }));
  select.value = current;
}

export function ChatSection({ read, update, keys, onProviderChange }) {
  const provider = () => read().chatProvider ?? 'anthropic';
  const state = { anthropic: 'off', openai: 'off', ollama: 'off' };
  const stored = { anthropic: !!keys.anthropic, openai: !!keys.openai };
  let openaiListed = false;

  const dot = statusDot('off');
  const statusLine = el('p', { class: 'status-text', 'aria-live': 'polite' });
  const cards = {};
  const cardDots = {};

  const repaint = () => {
    const current = provider();
    for (const p of Object.keys(cards)) {
      cards[p].classList.toggle('active', p === current);
      cards[p].querySelector('.in-use').hidden = p !== current;
      setDotState(cardDots[p], state[p]);
    }
    setDotState(dot, state[current] === 'off' ? 'warn' : state[current]);
    let line = `${PROVIDER_NAMES[current]} answers the island chat with ${modelFor(read(), current)}.`;
    if (current === 'ollama' && state.ollama !== 'ok') line += " It isn't ready yet: see below.";
    if (current !== 'ollama' && !stored[current]) line += ` Add your ${PROVIDER_NAMES[current]} API key below.`;
    statusLine.textContent = line;
  };
  const keyState = (p) => {
    state[p] = stored[p] ? 'ok' : provider() === p ? 'err' : 'off';
  };

  // OpenAI's model list.
  const openaiSelect = el('select', { 'aria-label': 'OpenAI model' });
  const openaiRefresh = el('button', { type: 'button', class: 'pill small', text: 'Refresh' });
  const openaiHint = hintLine('');
  const resetOpenai = () => fillModelSelect(openaiSelect, [], modelFor(read(), 'openai'), 'saved');
  const listOpenai = async () => {
    openaiListed = true;
    openaiHint.textContent = 'Asking OpenAI which models this key can use…';
    openaiRefresh.disabled = true;
    try {
      const r = await commands.chatModels('openai');
      const saved = modelFor(read(), 'openai');
      if (r?.error) {
        openaiHint.textContent = String(r.error);
        if (provider() === 'openai') state.openai = 'warn';
        resetOpenai();
      } else {
        const selected = String(r?.selected ?? saved);
        fillModelSelect(openaiSelect, r?.models, selected, 'not offered');
        if (selected !== saved) {
          await update({ openaiModel: selected });
          openaiHint.textContent = `${saved} is not offered for this key any more, so the chat now uses ${selected}.`;
        } else {
          openaiHint.textContent = `${(r?.models ?? []).length} chat models available with this key.`;
        }
      }
    } catch (err) {
      openaiHint.textContent = errorText(err);
    } finally {
      openaiRefresh.disabled = false;
      repaint();
    }
  };
  openaiRefresh.addEventListener('click', () => {
    if (!stored.openai) openaiHint.textContent = NO_KEY_MODELS;
    else listOpenai();
  });
  openaiSelect.addEventListener('change', () => update({ openaiModel: openaiSelect.value }).then(repaint));

  // Ollama.
  const ollamaSelect = el('select', { 'aria-label': 'Ollama model' });
  const ollamaRefresh = el('button', { type: 'button', class: 'pill small', text: 'Refresh' });
  const ollamaHint = hintLine('');
  const ollamaCopy = commandRow(1400);
  const checkOllama = async () => {
    ollamaHint.textContent = 'Checking Ollama…';
    ollamaCopy.hide();
    ollamaRefresh.disabled = true;
    try {
      const [models, st] = await Promise.all([commands.chatModels('ollama'), commands.chatStatus('ollama')]);
      const m = modelFor(read(), 'ollama');
      fillModelSelect(ollamaSelect, models?.models, m, 'not installed');
      if (st?.ready) {
        state.ollama = 'ok';
        ollamaHint.textContent = `Ollama is running${st.endpoint ? ` at ${st.endpoint}` : ''} with ${m}.`;
      } else if (st?.reachable) {
        state.ollama = 'warn';
        ollamaHint.textContent = `Ollama is running, but ${m} is not installed. Run this in a terminal:`;
        ollamaCopy.show(st.hint || `ollama pull ${m}`);
      } else {
        state.ollama = provider() === 'ollama' ? 'err' : 'off';
        ollamaHint.textContent = `${st?.error || 'Ollama is not reachable.'} ${st?.hint ?? ''}`.trim();
      }
    } catch (err) {
      ollamaHint.textContent = errorText(err);
      state.ollama = 'err';
    } finally {
      ollamaRefresh.disabled = false;
      repaint();
    }
  };
  ollamaRefresh.addEventListener('click', checkOllama);
  ollamaSelect.addEventListener('change', () => update({ ollamaModel: ollamaSelect.value }).then(checkOllama));

  // Key rows.
  const keyRow = (p) => {
    const field = el('input', { type: 'password', 'aria-label': `${PROVIDER_NAMES[p]} API key`, autocomplete: 'off', spellcheck: 'false' });
    const save = el('button', { type: 'button', class: 'pill primary small', text: 'Save key' });
    const remove = el('button', { type: 'button', class: 'pill danger small', text: 'Remove' });
    const hint = hintLine('');
    const feedback = feedbackLine();
    const paint = () => {
      field.placeholder = stored[p] ? STORED_PLACEHOLDER : `${KEY_PREFIXES[p]}...`;
      remove.hidden = !stored[p];
      hint.textContent = stored[p] ? 'Stored in the system keyring, never on disk. Mirq never shows it again.' : KEY_HINTS[p];
      keyState(p);
    };
    const reread = async () => {
      const was = stored[p];
      stored[p] = (await commands.secretPresent(KEY_NAMES[p])) === true;
      paint();
      if (p === 'openai') {
        if (stored.openai && !was) listOpenai();
        else if (!stored.openai && was) {
          resetOpenai();
          openaiHint.textContent = NO_KEY_MODELS;
        }
      }
      repaint();
    };
    save.addEventListener('click', async () => {
      const value = field.value.trim();
      if (value === '') return;
      save.disabled = true;
      try {
        await commands.secretSet(KEY_NAMES[p], value);
        field.value = '';
        await reread();
        feedback.show('ok', 'Saved.');
      } catch (err) {
        feedback.error(err, "Couldn't save");
      } finally {
        save.disabled = false;
      }
    });
    remove.addEventListener('click', async () => {
      remove.disabled = true;
      try {
        await commands.secretClear(KEY_NAMES[p]);
        await reread();
        feedback.show('ok', 'Key removed.');
      } catch (err) {
        feedback.error(err, "Couldn't remove");
      } finally {
        remove.disabled = false;
      }
    });
    paint();
    return el('div', { class: 'key-row' },
      fieldRow('API key', field, save, remove),
      hint,
      feedback.node);
  };

  const card = (p, ...body) => {
    cardDots[p] = statusDot('off');
    cards[p] = el('div', { class: 'chat-provider' },
      el('div', { class: 'subhead' }, cardDots[p], el('h3', { text: PROVIDER_LABELS[p] }), el('span', { class: 'in-use', text: 'In use', hidden: true })),
      hintLine(DESCRIPTIONS[p]),
      ...body);
    return cards[p];
  };

  const claudeSelect = el('select', { 'aria-label': 'Claude model' });
  fillModelSelect(claudeSelect, CLAUDE_MODELS, modelFor(read(), 'anthropic'), 'custom');
  claudeSelect.addEventListener('change', () => update({ model: claudeSelect.value }).then(repaint));

  const claudeCard = card('anthropic', keyRow('anthropic'), fieldRow('Model', claudeSelect));
  const openaiCard = card('openai', keyRow('openai'), fieldRow('Model', openaiSelect, openaiRefresh), openaiHint);
  const ollamaCard = card('ollama', ollamaHint, ollamaCopy.node, fieldRow('Model', ollamaSelect, ollamaRefresh),
    hintLine('Uses the endpoint from Local AI (loopback only). The chat works whether or not the local AI scans are switched on.'));

  const switchTo = async (p) => {
    await update({ chatProvider: p });
    if (p === 'anthropic' || p === 'openai') keyState(p);
    if (p === 'openai' && stored.openai && !openaiListed) listOpenai();
    if (p === 'ollama') checkOllama();
    for (const other of ['anthropic', 'openai']) if (other !== p) keyState(other);
    repaint();
    onProviderChange();
  };
  const picker = segmented(Object.entries(PROVIDER_LABELS), provider(), switchTo, 'Provider');

  resetOpenai();
  if (stored.openai && provider() === 'openai') listOpenai();
  else openaiHint.textContent = stored.openai ? 'Press Refresh to list the models this key can use.' : NO_KEY_MODELS;
  checkOllama();
  repaint();

  return sectionCard('chat', 'Chat', [
    statusLine,
    fieldRow('Provider', picker),
    hintLine('Switching the provider starts a new conversation, so nothing said to one is replayed to another.'),
    claudeCard,
    openaiCard,
    ollamaCard,
  ], { dot });
}
