// Polls: the card inside a message, voting, live results and the dialog that
// makes one. A vote is one request; whether it moves or takes back an earlier
// vote is the server's decision, and every member gets the new poll.
import { state } from '../core/state.js';
import { $id } from '../core/dom.js';
import { showToast, openModal, closeModal } from '../core/ui.js';
import { provideFeature } from '../core/hooks.js';
import { escapeHTML, escapeAttr, str } from '../core/escape.js';
import { cachePollUpdate } from './cache.js';
import { messageRecordOf } from './render.js';
import { sendPoll } from './composer.js';
import { isUpdateOnScreen } from './pins.js';
import { pollView, votePayload, pollFromForm, E2EE_PREFIX } from './actions-logic.js';
import { SEALED_POLL_QUESTION } from './e2ee-logic.js';

// Question and options of the sealed polls this page opened, by message id.
const openedPolls = new Map();

// A sealed poll: its message text is encrypted and its question the placeholder.
const isSealedPoll = (msg) => typeof msg?.text === 'string' && msg.text.startsWith(E2EE_PREFIX)
  && !!msg.poll && msg.poll.question === SEALED_POLL_QUESTION;

// The card of a message's poll (id poll-card-<message id>); nothing without a
// poll. A sealed poll shows its question and options once opened; until then
// its placeholders, and it takes no vote.
export function renderPollCardHTML(msg, sealed = isSealedPoll(msg)) {
  if (!msg || !msg.poll || typeof msg.poll !== 'object') return '';
  const v = pollView(msg.poll, state.currentUser ? state.currentUser.id : '');
  const opened = sealed ? openedPolls.get(str(msg.id)) : null;
  const locked = sealed && !opened;
  const question = opened ? opened.question : v.question;
  let html = `<div class="poll-card${locked ? ' poll-sealed' : ''}" id="poll-card-${escapeAttr(str(msg.id))}"${sealed ? ' data-sealed="1"' : ''}>` +
    `<div class="poll-question">📊 ${escapeHTML(question)}</div><div class="poll-options">`;
  v.options.forEach((o, i) => {
    const text = opened ? str(opened.options[i]) : o.text;
    const act = locked ? ' disabled' : ` data-action="vote-poll" data-option-id="${escapeAttr(o.id)}"`;
    html += `<button type="button" class="poll-option-btn${o.voted ? ' voted' : ''}"${act}>` +
      `<span class="poll-option-fill" style="width:${o.share}%"></span>` +
      `<span class="poll-option-label">${o.voted ? '✅ ' : ''}${escapeHTML(text)}</span>` +
      `<span class="poll-option-share">${o.share}% (${o.count})</span></button>`;
  });
  const footer = locked ? v.footer.replace(/ • Click an option to vote$/, ' • Locked with a passphrase') : v.footer;
  return `${html}</div><div class="poll-footer">${escapeHTML(footer)}</div></div>`;
}

function replaceCard(card, html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  if (tpl.content.firstElementChild) card.replaceWith(tpl.content.firstElementChild);
}

// The encryption feature opened a sealed poll (or could not: null); its card
// is drawn again with what it holds.
export function showOpenedPoll(messageId, opened) {
  const id = str(messageId);
  if (opened) openedPolls.set(id, { question: str(opened.question), options: opened.options.map(str) });
  else openedPolls.delete(id);
  const card = document.getElementById(`poll-card-${id}`);
  const rec = messageRecordOf(id);
  if (card && card.hasAttribute('data-sealed') && rec && rec.poll) replaceCard(card, renderPollCardHTML({ id, poll: rec.poll }, true));
}

export function voteOnPoll(messageId, optionId) {
  if (!optionId) return;
  const payload = votePayload(state, messageId, optionId);
  if (payload && state.socket) state.socket.emit('vote-poll', payload);
}

// poll-updated: the cached message takes the new poll and its card, wherever
// it is drawn, is drawn again.
export function onPollUpdated(payload) {
  if (!payload || typeof payload !== 'object' || !payload.poll || typeof payload.poll !== 'object') return;
  const id = str(payload.messageId);
  cachePollUpdate(state, payload);
  if (isUpdateOnScreen(payload)) {
    const rec = messageRecordOf(id);
    if (rec) rec.poll = payload.poll;
  }
  const card = document.getElementById(`poll-card-${id}`);
  if (!card) return;
  replaceCard(card, renderPollCardHTML({ id, poll: payload.poll }, card.hasAttribute('data-sealed')));
}

const OPTION_IDS = ['poll-option-1', 'poll-option-2', 'poll-option-3', 'poll-option-4'];

function setValue(id, value) {
  const el = $id(id);
  if (el) el.value = value;
}

// Opens the poll dialog with the question given (the arguments of /poll).
export function openCreatePollModal(question = '') {
  setValue('poll-question-input', str(question));
  for (const id of OPTION_IDS) setValue(id, '');
  openModal('create-poll-modal');
  const first = $id(str(question).trim() ? 'poll-option-1' : 'poll-question-input');
  if (first) first.focus();
}

let posting = false;

async function submitPollForm() {
  if (posting) return;
  const q = $id('poll-question-input');
  const poll = pollFromForm(q ? q.value : '', OPTION_IDS.map((id) => ($id(id) ? $id(id).value : '')));
  if (!poll) {
    showToast('Please enter a question and at least 2 options.', 'warning');
    return;
  }
  posting = true;
  let sent = false;
  try {
    sent = await sendPoll(poll);
  } finally {
    posting = false;
  }
  if (!sent) return;
  setValue('poll-question-input', '');
  for (const id of OPTION_IDS) setValue(id, '');
  closeModal('create-poll-modal');
}

let wired = false;

export function wirePolls() {
  if (wired) return;
  wired = true;
  const form = $id('create-poll-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      submitPollForm();
    });
  }
}

provideFeature('renderPollCardHTML', renderPollCardHTML);
provideFeature('voteOnPoll', voteOnPoll);
provideFeature('onPollUpdated', onPollUpdated);
provideFeature('showOpenedPoll', showOpenedPoll);
provideFeature('openCreatePollModal', openCreatePollModal);
