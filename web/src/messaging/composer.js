// The composer: the text field and its buttons, and the send procedure that
// turns what the user typed (a message, or one of the slash commands) into one
// send-message or send-dm event. The destination, write rule, slowmode and
// reply target live in composer-target.js; attachments, pickers and voice
// notes in their own files.
//
// Where a message goes is captured when the user submits: the view, server and
// channel or conversation, the attachment and the reply target are read once,
// before any awaited step, so that switching conversations while a step is
// pending never sends to the wrong place.
//
// Where the user may not write, every control that sends is off, and each
// send path checks the destination's write rule again. What the server
// accepts comes back as its echo; the composer confirms a send to the user
// only then.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { getCurrentServer } from '../core/permissions.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import {
  parseSlashCommand, SLASH_COMMANDS, buildCodeMessage, parseThreadArgs, parsePollArgs, POLL_USAGE, FUN_FACES, findUserByName,
} from './composer-logic.js';
import { composerThreadName, ENCRYPTED_THREAD } from './threads-logic.js';
import {
  captureDestination, isStaffFor, emitTo, READ_ONLY_PLACEHOLDER, findChannel, canWriteTo, refuseIfReadOnly,
  showOpenChannelCooldown, startSlowmodeCooldown, slowmodeBlocks, afterSend, startReplyToMessage, clearReplyTarget,
  replyFields, takeReplyTarget, isLockedFor, refuseIfLocked,
} from './composer-target.js';
import {
  resetPendingAttachment, handleAttachmentFile, takePendingFiles, p2pReference, wireDropZone,
} from './composer-attachments.js';
import { closeGifPicker, wirePickers } from './composer-pickers.js';
import { wireVoiceNotes } from './voice-notes.js';
import { NOT_SENT_LOCKED, NOT_SENT_FILE_LOCKED } from './e2ee-logic.js';
import { str } from '../core/escape.js';

export { captureDestination, canWriteTo, READ_ONLY_PLACEHOLDER, startSlowmodeCooldown, startReplyToMessage, clearReplyTarget };
export { resetPendingAttachment, handleAttachmentFile };
export { EMOJIS } from './composer-pickers.js';

// ------------------------------------------------------------- write access

// Every control that sends something, or fills what is sent.
const SENDING_CONTROLS = [
  'chat-input', 'file-input', 'create-poll-btn', 'toggle-thread-draft-btn', 'toggle-gif-btn', 'toggle-emoji-btn',
  'record-voice-btn', 'chat-send-btn', 'confirm-send-voice-btn',
];

// Brings the composer in line with the conversation open now: its sending
// controls on or off by the write rule, the channel's placeholder, and the
// channel's own slowmode wait. Runs whenever a channel opens or its server
// record changes.
export function refreshComposerAccess() {
  const dest = captureDestination();
  const writable = !dest || canWriteTo(dest);
  for (const id of SENDING_CONTROLS) {
    const el = $id(id);
    if (el) el.disabled = !writable;
  }
  // Threads grow only from server channels.
  setShown($id('toggle-thread-draft-btn'), !!dest && dest.view === 'server');
  callFeature('syncThreadsWithView');
  const attach = document.querySelector('#chat-form .attach-btn');
  if (attach) attach.classList.toggle('disabled', !writable);
  const form = $id('chat-form');
  if (form) form.classList.toggle('disabled', !writable);
  const input = $id('chat-input');
  if (input && dest && dest.view === 'server') {
    const ch = findChannel(state.serversMap.get(dest.serverId), dest.channelId);
    input.placeholder = writable
      ? `Message #${ch ? str(ch.name) : ''} (use /code for code, /thread for threads)`
      : READ_ONLY_PLACEHOLDER;
  }
  if (!writable) {
    closeGifPicker();
    setShown($id('emoji-picker-popover'), false);
  }
  showOpenChannelCooldown();
}

function leaveThreadMode() {
  state.isThreadDraftMode = false;
  const name = $id('thread-draft-name-input');
  if (name) name.value = '';
  setShown($id('thread-draft-banner'), false);
  callFeature('updateThreadDraftUI');
}

function clearField() {
  const input = $id('chat-input');
  if (input) input.value = '';
}

// --------------------------------------------------------------- encryption

// The text as it goes out. A conversation locked with a passphrase rejects
// when its text cannot be encrypted; nothing is sent then.
async function encryptIfEnabled(text, dest) {
  if (!hasFeature('encryptOutgoingMessageIfEnabled')) return text;
  const out = await callFeature('encryptOutgoingMessageIfEnabled', text, dest);
  return typeof out === 'string' && out ? out : text;
}

// Texts that otherwise travel as typed (slash texts, /code, /thread's text)
// are encrypted all the same in a conversation locked with a passphrase.
async function sealIfLocked(text, dest) {
  if (!text || !hasFeature('sealIfLocked')) return text;
  const out = await callFeature('sealIfLocked', text, dest);
  return typeof out === 'string' && out ? out : text;
}

export { NOT_SENT_LOCKED };
export const NOT_SENT_THREAD_TITLE = 'Not sent: a thread title cannot be encrypted. In a conversation locked with a passphrase, start the thread without a title.';

// The name a peer-to-peer file is offered under: sealed in a conversation
// locked with a passphrase.
async function sealFileName(name, dest) {
  if (!name || !hasFeature('sealFileNameIfLocked')) return name;
  const out = await callFeature('sealFileNameIfLocked', name, dest);
  return typeof out === 'string' && out ? out : name;
}

// ------------------------------------------------------------ send procedure

// One send at a time: the text stays in the field while it is being
// encrypted, so a second press must not send it again.
let sealing = false;

// Seals a text for `dest` with `seal`; null (after telling the user) when the
// conversation refuses it. Text, file and reply then stay in the composer.
async function sealedOrNull(seal, text, dest) {
  sealing = true;
  try {
    return await seal(text, dest);
  } catch {
    showToast(NOT_SENT_LOCKED, 'error');
    return null;
  } finally {
    sealing = false;
  }
}

async function ordinarySend(text, dest, staff) {
  if (sealing) return;
  const threadMode = !!state.isThreadDraftMode && dest.view === 'server';
  const titleEl = $id('thread-draft-name-input');
  const title = titleEl ? titleEl.value.trim() : '';

  // What goes with the text is the reply target and files pending now; they
  // leave the composer only once the text can go out, and a file or reply
  // chosen meanwhile stays for the next message.
  const replyTarget = state.activeReplyTarget;
  const pendingAttachment = state.pendingAttachment;
  const pendingP2P = state.pendingP2PFile;

  let out = Object.prototype.hasOwnProperty.call(FUN_FACES, text) ? FUN_FACES[text] : text;
  if (threadMode && title && (await isLockedFor(dest))) {
    showToast(NOT_SENT_THREAD_TITLE, 'error');
    return;
  }
  if (pendingAttachment && (await refuseIfLocked(dest, NOT_SENT_FILE_LOCKED))) return;
  if (out) {
    out = await sealedOrNull(out.startsWith('/') ? sealIfLocked : encryptIfEnabled, out, dest);
    if (out === null) return;
  }
  const p2pName = pendingP2P ? await sealedOrNull(sealFileName, pendingP2P.name, dest) : null;
  if (pendingP2P && p2pName === null) return;
  const replyTo = replyFields(replyTarget);
  if (state.activeReplyTarget === replyTarget) clearReplyTarget();
  const attachment = pendingAttachment || null;
  const p2p = pendingP2P || null;
  if (state.pendingAttachment === pendingAttachment && state.pendingP2PFile === pendingP2P) resetPendingAttachment();
  const input = $id('chat-input');
  if (input && input.value.trim() === text) clearField();
  leaveThreadMode();
  setShown($id('emoji-picker-popover'), false);
  const fields = {
    text: out,
    attachment,
    p2pFile: p2pReference(p2p, dest, p2pName),
    replyTo,
    isThreadStarter: threadMode,
  };
  if (threadMode) fields.threadName = composerThreadName(title, text, out);
  emitTo(dest, fields);
  afterSend(dest, staff);
}

// The outgoing name of the peer-to-peer file pending now ('' for none), for
// the file still pending once it is made; null (after telling the user) when
// it cannot be sealed.
async function pendingP2PName(dest) {
  for (;;) {
    const pending = state.pendingP2PFile;
    if (!pending) return '';
    const name = await sealedOrNull(sealFileName, pending.name, dest);
    if (name === null) return null;
    if (state.pendingP2PFile === pending) return name;
  }
}

async function runCode(args, dest, staff) {
  if (!args && !state.pendingAttachment && !state.pendingP2PFile) {
    showToast('Usage: /code [lang] <code> (e.g. /code js console.log("Hello!"))', 'info');
    return;
  }
  if (sealing) return;
  if (state.pendingAttachment && (await refuseIfLocked(dest, NOT_SENT_FILE_LOCKED))) return;
  const text = await sealedOrNull(sealIfLocked, buildCodeMessage(args).text, dest);
  if (text === null) return;
  const p2pName = await pendingP2PName(dest);
  if (p2pName === null) return;
  const replyTo = takeReplyTarget();
  const { attachment, p2p } = takePendingFiles();
  clearField();
  emitTo(dest, { text, attachment, p2pFile: p2pReference(p2p, dest, p2pName || undefined), replyTo });
  afterSend(dest, staff);
}

async function runThread(args, dest, staff) {
  if (dest.view !== 'server') {
    showToast('Threads can only be created in a server channel.', 'warning');
    return;
  }
  if (!args && !state.pendingAttachment && !state.pendingP2PFile) {
    showToast('Usage: /thread [Title] <Message> or /thread <Message>', 'info');
    return;
  }
  if (sealing) return;
  if (state.pendingAttachment && (await refuseIfLocked(dest, NOT_SENT_FILE_LOCKED))) return;
  const { title, message } = parseThreadArgs(args);
  let name = title;
  if (await isLockedFor(dest)) {
    // A title typed in brackets would travel as it is; one made from the
    // text would give the text away.
    if (message !== args) {
      showToast(NOT_SENT_THREAD_TITLE, 'error');
      return;
    }
    name = ENCRYPTED_THREAD;
  }
  const text = await sealedOrNull(sealIfLocked, message, dest);
  if (text === null) return;
  const p2pName = await pendingP2PName(dest);
  if (p2pName === null) return;
  const replyTo = takeReplyTarget();
  const { attachment, p2p } = takePendingFiles();
  clearField();
  leaveThreadMode();
  emitTo(dest, { text, attachment, p2pFile: p2pReference(p2p, dest, p2pName || undefined), replyTo, isThreadStarter: true, threadName: name });
  afterSend(dest, staff);
}

function runClear(dest, staff) {
  clearField();
  if (dest.view === 'server' && staff) {
    if (state.socket) state.socket.emit('clear-channel', { serverId: dest.serverId, channelId: dest.channelId });
    return;
  }
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  showToast('Chat cleared locally. 🧹', 'info');
}

function runModeration(command, args) {
  const event = command === '/kick' ? 'kick-user' : 'ban-user';
  const srv = getCurrentServer();
  if (!srv) {
    showToast(`${command} can only be used in a server.`, 'warning');
    return;
  }
  const parts = args ? args.split(' ') : [];
  const name = parts[0] || '';
  if (!name) {
    showToast(`Usage: ${command} <username> [reason]`, 'info');
    return;
  }
  const target = findUserByName(name, srv, state.accountsMap);
  clearField();
  if (!target) {
    showToast(`User "@${name.replace(/^@/, '')}" not found.`, 'warning');
    return;
  }
  if (state.socket) {
    state.socket.emit(event, {
      serverId: str(srv.id),
      targetId: str(target.id),
      channelId: state.activeTextChannel ? str(state.activeTextChannel) : null,
      reason: parts.slice(1).join(' ').trim(),
    });
  }
}

async function runPoll(args, dest) {
  if (!args || !args.includes('|')) {
    // The typed question stays in the field unless the dialog takes it over.
    if (openPollDialog(args || '')) clearField();
    return;
  }
  const poll = parsePollArgs(args);
  if (!poll) {
    showToast(POLL_USAGE, 'info');
    return;
  }
  if (sealing) return;
  const input = $id('chat-input');
  const typed = input ? input.value : '';
  if (!(await emitPoll(dest, poll))) return;
  if (input && input.value === typed) clearField();
}

// The poll kind: no reply, no cooldown, the open conversation's group flag.
// In a conversation locked with a passphrase its question and options go
// sealed; answers false (after telling the user) when they cannot be.
async function emitPoll(dest, poll) {
  const fields = { text: '', poll: { question: poll.question, options: poll.options } };
  const sealed = await sealedOrNull(sealPollIfLocked, fields.poll, dest);
  if (sealed === null) return false;
  emitTo(dest, sealed || fields, { pollFlag: true });
  return true;
}

async function sealPollIfLocked(poll, dest) {
  if (!hasFeature('sealPollIfLocked')) return (await isLockedFor(dest)) ? Promise.reject(new Error('locked')) : false;
  return (await callFeature('sealPollIfLocked', poll, dest)) || false;
}

// A poll from the poll dialog, sent to what is open now through the same
// write rule and slowmode gate as the composer's own sends. Answers whether
// it went out.
export async function sendPoll(poll) {
  const dest = captureDestination();
  if (!dest || !state.socket || !poll || refuseIfReadOnly(dest)) return false;
  if (slowmodeBlocks(dest, isStaffFor(dest))) return false;
  if (sealing) return false;
  return emitPoll(dest, poll);
}

// The poll dialog belongs to the poll feature. Answers whether it opened.
function openPollDialog(question) {
  if (!hasFeature('openCreatePollModal')) return false;
  callFeature('openCreatePollModal', question);
  return true;
}

function runCommand({ command, args }, dest, staff) {
  switch (command) {
    case '/code':
      return runCode(args, dest, staff);
    case '/thread':
      return runThread(args, dest, staff);
    case '/clear':
      return runClear(dest, staff);
    case '/kick':
    case '/ban':
      return runModeration(command, args);
    case '/poll':
      return runPoll(args, dest);
    case '/leaderboard':
    case '/levels':
      clearField();
      callFeature('openServerLeaderboardModal');
      return undefined;
    default:
      return undefined;
  }
}

// The submit of chat-form. Answers a promise that settles once the message
// has been handed to the socket (or nothing was sent).
export async function submitComposer() {
  const input = $id('chat-input');
  const text = input ? input.value.trim() : '';
  if (!text && !state.pendingAttachment && !state.pendingP2PFile) return;
  const dest = captureDestination();
  if (!dest || refuseIfReadOnly(dest)) return;
  const staff = isStaffFor(dest);
  if (slowmodeBlocks(dest, staff)) return;
  const cmd = parseSlashCommand(text);
  if (cmd && SLASH_COMMANDS.includes(cmd.command)) {
    await runCommand(cmd, dest, staff);
    return;
  }
  await ordinarySend(text, dest, staff);
}

// -------------------------------------------------------------------- wiring

function on(id, event, fn) {
  const el = $id(id);
  if (el) el.addEventListener(event, fn);
}

export function wireComposer() {
  const form = $id('chat-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      submitComposer();
    });
  }
  on('file-input', 'change', (e) => {
    const file = e.target.files && e.target.files[0];
    if (file) handleAttachmentFile(file);
  });
  on('remove-attachment-btn', 'click', () => resetPendingAttachment());
  on('cancel-reply-btn', 'click', () => clearReplyTarget());
  on('create-poll-btn', 'click', () => openPollDialog(''));
  wireDropZone();
  wirePickers();
  wireVoiceNotes();
}

provideFeature('startReplyToMessage', startReplyToMessage);
provideFeature('startSlowmodeCooldown', startSlowmodeCooldown);
provideFeature('handleAttachmentFile', handleAttachmentFile);
provideFeature('resetPendingAttachment', resetPendingAttachment);
provideFeature('refreshComposerAccess', refreshComposerAccess);
