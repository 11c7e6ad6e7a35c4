// The chat: a head naming the provider and model (a click opens the switcher), the dropped file's
// chip, the log with what each provider received, and the input. Questions go out masked through
// chat_send; the answer comes back with the values restored.
import { commands, errorText } from '../shared/commands.js';
import { clearChildren, el, highlightPlaceholders } from '../shared/dom.js';
import { modelFor } from '../shared/format.js';
import { CHAT_PROVIDERS, PROVIDER_MODEL_KEYS, PROVIDER_NAMES } from '../shared/tables.js';
import { card, icon, linkButton, viewRoot } from './parts.js';
import { modelLabel, orderModels } from './rules.js';

const str = (v) => (typeof v === 'string' ? v : '');
const providerName = (p) => PROVIDER_NAMES[p] ?? PROVIDER_NAMES.anthropic;
const local = (p) => p === 'ollama';

function sentBox(sent) {
  const name = providerName(sent.provider);
  const masked = Array.isArray(sent.masked) ? sent.masked : [];
  const head = el('div', { class: 'sent-head' },
    el('span', { text: `What ${name} received${local(sent.provider) ? ' (on this PC)' : ''}` }),
    el('span', { class: 'grow' }),
    masked.length
      ? el('span', { class: 'sent-count', title: masked.join(', '), text: `${masked.length} masked` })
      : el('span', { class: 'sent-none', text: 'nothing to mask' }));
  const box = el('div', { class: 'sent' }, head, el('div', { class: 'sent-text' }, highlightPlaceholders(sent.text)));
  const f = sent.file;
  if (f && typeof f === 'object') {
    const preview = str(f.preview);
    const body = el('div', { class: 'sent-file-body' }, highlightPlaceholders(preview));
    if (Number.isFinite(f.chars) && f.chars > Array.from(preview).length) body.append(el('div', { text: '…' }));
    box.append(el('details', { class: 'sent-file' }, el('summary', { text: `${str(f.name) || 'file'} · ${str(f.kind) || 'file'}, masked` }), body));
  }
  return box;
}

export class PromptView {
  constructor(actions, store) {
    this.actions = actions;
    this.store = store;
    this.busy = false;
    this.switcherOpen = false;
    this.models = new Map();
    this.head = el('button', { type: 'button', class: 'chat-head' });
    this.head.addEventListener('click', (e) => {
      e.stopPropagation();
      if (this.switcherOpen) this.closeSwitcher();
      else this.openSwitcher();
    });
    this.switcher = el('div', { class: 'switcher', 'data-nodrag': '', hidden: true });
    this.files = el('div', { class: 'file-chips' });
    this.log = el('div', { class: 'chat-log', role: 'log' });
    this.input = el('input', { type: 'text', class: 'chat-input', spellcheck: 'false', autocomplete: 'off', 'aria-label': 'Message' });
    this.input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') {
        e.preventDefault();
        this.send();
      }
    });
    this.input.addEventListener('keyup', (e) => e.stopPropagation());
    const sendButton = el('button', { type: 'button', class: 'send', title: 'Send', 'aria-label': 'Send' }, icon('arrowUp', 11, 2.4));
    sendButton.addEventListener('click', (e) => {
      e.stopPropagation();
      this.send();
    });
    const body = el('div', { class: 'chat-body' }, this.head, this.switcher, this.files, this.log, el('div', { class: 'input-bar' }, this.input, sendButton));
    this.el = viewRoot('prompt', card({ wash: 'indigo', extra: 'chat-card' }, body));
    this.headKey = '';
    this.fileKey = '';
    this.logKey = '';
  }

  provider() {
    const p = this.store.settings.chatProvider;
    return CHAT_PROVIDERS.includes(p) ? p : 'anthropic';
  }

  focus() {
    this.input.focus();
    this.input.select();
  }

  sync() {
    const provider = this.provider();
    const model = modelFor(this.store.settings, provider);
    const headKey = `${provider}|${model}`;
    if (headKey !== this.headKey) {
      this.headKey = headKey;
      clearChildren(this.head);
      const name = providerName(provider);
      const d = el('i', { class: `dot${local(provider) ? ' local' : ''}` });
      this.head.append(d, el('b', { text: name }), el('span', { class: 'sep', text: '·' }), el('span', { class: 'model', text: model }),
        el('span', { class: 'sep', text: '·' }), el('span', { text: local(provider) ? 'on this PC' : 'masked' }), icon('chevronDown', 9, 2.4));
      this.head.title = `${local(provider) ? 'Answered by Ollama on this computer. Nothing leaves your PC.' : `Secrets and personal data are masked before anything is sent to ${name}.`} Click to switch.`;
      if (this.switcherOpen) this.drawSwitcher();
    }
    const file = this.store.droppedFile;
    const fileKey = file ? `${file.name}\u0000${file.path}` : '';
    if (fileKey !== this.fileKey) {
      this.fileKey = fileKey;
      clearChildren(this.files);
      this.files.hidden = !file;
      if (file) this.files.append(el('span', { class: 'file-chip fresh' }, el('i', { class: 'file-dot' }), file.name));
    }
    const history = this.store.chatHistory;
    this.input.placeholder = history.length ? `Continue with ${providerName(provider)}…` : `Ask ${providerName(provider)} anything…`;
    this.input.disabled = this.busy;
    const logKey = `${history.length}|${this.busy}`;
    if (logKey !== this.logKey) {
      this.logKey = logKey;
      this.drawLog();
    }
  }

  drawLog() {
    clearChildren(this.log);
    let lastUser = null;
    for (const m of this.store.chatHistory) {
      if (m.role === 'user') {
        const wrap = el('div', { class: 'msg user' }, el('div', { class: 'bubble', text: m.content }), m.sent ? sentBox(m.sent) : null);
        this.log.append(wrap);
        lastUser = wrap;
      } else {
        this.log.append(el('div', { class: 'msg assistant' }, el('div', { class: 'reply', text: m.content })));
      }
    }
    if (this.busy) this.log.append(el('div', { class: 'typing', 'aria-label': 'Waiting for the answer' }, el('i'), el('i'), el('i')));
    if (this.busy) this.log.scrollTop = this.log.scrollHeight;
    else if (lastUser) this.log.scrollTop = Math.max(0, lastUser.offsetTop - this.log.offsetTop - 2);
  }

  async send() {
    const text = this.input.value.trim();
    if (text === '' || this.busy) return;
    const store = this.store;
    this.closeSwitcher(false);
    this.input.value = '';
    this.busy = true;
    this.actions.sound('send');
    const first = store.chatHistory.length === 0;
    const message = store.askChat(text);
    this.actions.relayout();
    const file = store.droppedFile;
    const context = first && file ? { kind: 'file', name: file.name, path: file.path } : null;
    const provider = this.provider();
    try {
      const reply = await commands.chatSend(text, context);
      const r = reply && typeof reply === 'object' ? reply : {};
      const sent = {
        provider,
        text: str(r.sent),
        file: r.sentFile && typeof r.sentFile === 'object' ? r.sentFile : null,
        masked: (Array.isArray(r.masked) ? r.masked : []).map((m) => str(m?.label) || str(m?.key)),
      };
      this.settle();
      store.answerChat(message, sent, str(r.text));
      this.actions.sound('finish');
    } catch (err) {
      this.settle();
      store.failChat(errorText(err));
      this.actions.setView('note');
      this.actions.sound('error');
    }
    this.actions.relayout();
    this.input.disabled = false;
    this.input.focus();
  }

  // The wait is over: the next refresh draws the log without the typing dots.
  settle() {
    this.busy = false;
    this.logKey = '';
  }

  openSwitcher() {
    this.switcherOpen = true;
    this.switcher.hidden = false;
    for (const provider of CHAT_PROVIDERS) {
      if (!this.models.has(provider)) this.models.set(provider, { loading: true });
      commands.chatModels(provider).then(
        (r) => {
          const list = r && typeof r === 'object' && Array.isArray(r.models) ? r.models.filter((m) => typeof m === 'string') : [];
          const error = r && typeof r === 'object' && typeof r.error === 'string' && r.error ? r.error : null;
          this.models.set(provider, error || !list.length ? { error: error ?? 'No models found.' } : { models: list });
        },
        (err) => this.models.set(provider, { error: errorText(err) }),
      ).then(() => {
        if (!this.switcherOpen) return;
        this.drawSwitcher();
        this.actions.relayout();
      });
    }
    this.drawSwitcher();
    this.actions.relayout();
  }

  closeSwitcher(relayout = true) {
    if (!this.switcherOpen) return;
    this.switcherOpen = false;
    this.switcher.hidden = true;
    if (relayout) this.actions.relayout();
  }

  drawSwitcher() {
    clearChildren(this.switcher);
    const current = this.provider();
    for (const provider of CHAT_PROVIDERS) {
      const entry = this.models.get(provider) ?? { loading: true };
      const options = el('div', { class: 'sw-options' });
      if (entry.loading) options.append(el('span', { class: 'sw-note', text: 'Loading…' }));
      else if (entry.error) options.append(el('span', { class: 'sw-note', text: entry.error }), linkButton('Settings', () => this.actions.openSettingsWindow()));
      else {
        const chosen = modelFor(this.store.settings, provider);
        for (const m of orderModels(provider, entry.models, chosen)) {
          const b = el('button', { type: 'button', class: `model-btn${provider === current && m === chosen ? ' on' : ''}`, title: m, text: modelLabel(m) });
          b.addEventListener('click', (e) => {
            e.stopPropagation();
            this.choose(provider, m);
          });
          options.append(b);
        }
      }
      this.switcher.append(el('div', { class: 'sw-row', 'data-provider': provider },
        el('span', { class: 'sw-name', text: providerName(provider) }),
        el('span', { class: 'sw-where', text: local(provider) ? 'on this PC' : 'masked' }),
        options));
    }
  }

  choose(provider, model) {
    const store = this.store;
    const changed = provider !== this.provider();
    store.changeSettings({ chatProvider: provider, [PROVIDER_MODEL_KEYS[provider]]: model });
    commands.saveSettings({ ...store.settings });
    if (changed && store.clearChat()) commands.chatReset();
    this.actions.blip();
    this.closeSwitcher();
  }
}
