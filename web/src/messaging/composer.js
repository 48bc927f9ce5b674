// The composer: the text field and its buttons, the drawers above it
// (attachment preview, voice recording and review, reply bar, slowmode
// countdown), the GIF and emoji pickers, and the send procedure that turns what
// the user typed or picked into one send-message or send-dm event.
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
import { hasPermission, getCurrentServer, checkChannelWritePermission } from '../core/permissions.js';
import { isCodeFile, extractBase64Text } from '../core/files.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import { addCoreListeners } from '../core/events.js';
import { safeMediaUrl } from './links.js';
import {
  routeAttachment, newP2PTransferId, formatBytes, parseSlashCommand, SLASH_COMMANDS, buildCodeMessage,
  parseThreadArgs, parsePollArgs, POLL_USAGE, FUN_FACES, findUserByName, gifFileName, searchGifs, formatClock,
  channelKey, SlowmodeCooldowns, EchoWaiter, ownGifAddress,
} from './composer-logic.js';
import { GIF_TABLE, GIF_CATEGORIES } from './gifs.js';
import { replySnippet } from './actions-logic.js';
import { composerThreadName } from './threads-logic.js';
import { str } from '../core/escape.js';

export const EMOJIS = [
  '😀', '😃', '😄', '😁', '😆', '😅', '😂', '🤣', '😊', '😇', '😍', '🥰', '😘', '😋', '😛', '😜', '🤪', '🤫', '🤔', '🤨',
  '😐', '😑', '😶', '🙄', '😬', '🥱', '😴', '🤮', '🥵', '🥶', '🤯', '🥳', '😎', '🤓', '🧐', '🤖', '👾', '👻', '💀', '👽',
  '💩', '🤡', '👏', '👍', '👎', '👊', '✊', '🤛', '🤜', '🤞', '✌️', '🤟', '🤘', '👌', '🤏', '👈', '👉', '👆', '👇', '☝️',
  '✋', '🤚', '🖐️', '🖖', '👋', '🤙', '🤝', '🦾', '🦿', '🖕', '✍️', '🙏', '🔥', '✨', '⭐', '💯', '❤️', '🧡', '💛', '💚',
  '💙', '💜', '🖤', '🤍', '🤎', '💔', '🎉', '🚀', '💎', '👑', '🎯', '🍿', '🍕', '🍔', '☕', '🍻',
];

// ------------------------------------------------------------ destination

// The conversation a send goes to, read from the view open now.
export function captureDestination() {
  if (state.currentView === 'server') {
    if (!state.currentServerId || !state.activeTextChannel) return null;
    return {
      view: 'server',
      serverId: str(state.currentServerId),
      channelId: str(state.activeTextChannel),
      slowmode: Number(state.currentSlowmodeSeconds) || 0,
    };
  }
  if (state.currentView === 'dms' && state.activeDmPeerId) {
    const targetId = str(state.activeDmPeerId);
    return {
      view: 'dms',
      targetId,
      isGroup: !!state.activeDmIsGroup || targetId.startsWith('grp_') || state.groupMetadataCache.has(targetId),
      groupFlag: !!state.activeDmIsGroup,
    };
  }
  return null;
}

// Owner, or holder of MANAGE_CHANNELS or MANAGE_SERVER, of the destination's server.
function isStaffFor(dest) {
  if (!dest || dest.view !== 'server' || !state.currentUser) return false;
  const srv = state.serversMap.get(dest.serverId);
  if (!srv) return false;
  const uid = str(state.currentUser.id);
  return str(srv.ownerId) === uid || hasPermission(srv, uid, 'MANAGE_CHANNELS') || hasPermission(srv, uid, 'MANAGE_SERVER');
}

function emitTo(dest, fields, { pollFlag = false } = {}) {
  if (!state.socket || !dest) return;
  if (dest.view === 'server') {
    state.socket.emit('send-message', { serverId: dest.serverId, channelId: dest.channelId, ...fields });
  } else {
    state.socket.emit('send-dm', { targetId: dest.targetId, isGroup: pollFlag ? dest.groupFlag : dest.isGroup, ...fields });
  }
}

// ------------------------------------------------------------- write access

export const READ_ONLY_PLACEHOLDER = '🔒 You do not have permission to send messages in this channel (Read-only).';
const READ_ONLY_WARNING = 'You do not have permission to send messages in this channel.';

// Every control that sends something, or fills what is sent.
const SENDING_CONTROLS = [
  'chat-input', 'file-input', 'create-poll-btn', 'toggle-thread-draft-btn', 'toggle-gif-btn', 'toggle-emoji-btn',
  'record-voice-btn', 'chat-send-btn', 'confirm-send-voice-btn',
];

function findChannel(srv, channelId) {
  for (const cat of (srv && srv.categories) || []) {
    for (const ch of (cat && cat.channels) || []) if (ch && str(ch.id) === channelId) return ch;
  }
  return null;
}

// Whether the user may send to a destination. Server channels follow their
// write rule; conversations are not limited here.
export function canWriteTo(dest) {
  if (!dest) return false;
  if (dest.view !== 'server') return true;
  const srv = state.serversMap.get(dest.serverId);
  const ch = findChannel(srv, dest.channelId);
  return !!ch && checkChannelWritePermission(srv, ch);
}

function refuseIfReadOnly(dest) {
  if (canWriteTo(dest)) return false;
  showToast(READ_ONLY_WARNING, 'warning');
  return true;
}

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

// ------------------------------------------------------------------ slowmode

const cooldowns = new SlowmodeCooldowns();

function openChannelKey() {
  if (state.currentView !== 'server' || !state.currentServerId || !state.activeTextChannel) return null;
  return channelKey(str(state.currentServerId), str(state.activeTextChannel));
}

// The countdown bar shows the wait of the channel open now, if it has one;
// slowmodeCooldownRemaining follows it.
function showOpenChannelCooldown() {
  const key = openChannelKey();
  const left = key ? cooldowns.left(key) : 0;
  state.slowmodeCooldownRemaining = left;
  const timer = $id('slowmode-countdown-timer');
  if (timer && left > 0) timer.textContent = `${left}s`;
  setShown($id('slowmode-cooldown-bar'), left > 0, 'flex');
}

// Starts a channel's slowmode wait (the open channel's when none is named)
// and counts the bar down once a second while any wait runs.
export function startSlowmodeCooldown(seconds, serverId = state.currentServerId, channelId = state.activeTextChannel) {
  if (serverId === undefined || serverId === null || channelId === undefined || channelId === null) return;
  cooldowns.start(channelKey(str(serverId), str(channelId)), seconds);
  showOpenChannelCooldown();
  if (state.slowmodeCooldownInterval || !cooldowns.prune()) return;
  state.slowmodeCooldownInterval = setInterval(() => {
    const running = cooldowns.prune();
    showOpenChannelCooldown();
    if (!running) {
      clearInterval(state.slowmodeCooldownInterval);
      state.slowmodeCooldownInterval = null;
    }
  }, 1000);
}

function slowmodeBlocks(dest, staff) {
  if (dest.view !== 'server' || staff) return false;
  const left = cooldowns.left(channelKey(dest.serverId, dest.channelId));
  if (left <= 0) return false;
  showToast(`Slowmode is active. Wait ${left}s before sending.`, 'warning');
  return true;
}

function afterSend(dest, staff) {
  if (dest.view === 'server' && dest.slowmode > 0 && !staff) startSlowmodeCooldown(dest.slowmode, dest.serverId, dest.channelId);
}

// --------------------------------------------------------------- reply bar

export function startReplyToMessage(id, username, text) {
  state.activeReplyTarget = { id: str(id), username: str(username), text: str(text) };
  const author = $id('reply-preview-author');
  if (author) author.textContent = `@${str(username)}`;
  const snippet = $id('reply-preview-text');
  if (snippet) snippet.textContent = replySnippet(text);
  setShown($id('reply-preview-bar'), true, 'flex');
  const input = $id('chat-input');
  if (input) input.focus();
}

export function clearReplyTarget() {
  state.activeReplyTarget = null;
  setShown($id('reply-preview-bar'), false);
}

const replyFields = (t) => (t ? { id: str(t.id), username: str(t.username), text: str(t.text) } : null);

function takeReplyTarget() {
  const t = state.activeReplyTarget;
  clearReplyTarget();
  return replyFields(t);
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

// ------------------------------------------------------------ attachments

let readSeq = 0;

export function resetPendingAttachment() {
  readSeq++;
  state.pendingAttachment = null;
  state.pendingP2PFile = null;
  const input = $id('file-input');
  if (input) input.value = '';
  const bar = $id('attachment-preview-bar');
  if (bar) bar.classList.remove('is-p2p-file');
  setShown(bar, false);
  setShown($id('preview-p2p-pill'), false);
  const img = $id('attachment-preview-img');
  if (img) img.removeAttribute('src');
  setShown(img, false);
  setShown($id('attachment-preview-code-box'), false);
  setShown($id('attachment-preview-file-icon'), false);
}

// The pending attachment and peer-to-peer file, handed over and cleared.
function takePendingFiles() {
  const attachment = state.pendingAttachment;
  const p2p = state.pendingP2PFile;
  resetPendingAttachment();
  return { attachment: attachment || null, p2p: p2p || null };
}

// The reference a message carries; this tab offers the file only to those
// who can see where it was posted.
function p2pReference(p2p, dest) {
  if (!p2p) return null;
  state.activeP2PFiles.set(p2p.transferId, { file: p2p.file, dest });
  return {
    transferId: p2p.transferId,
    name: p2p.name,
    size: p2p.size,
    type: p2p.type,
    senderId: state.currentUser ? str(state.currentUser.id) : '',
    senderSocketId: state.socket && state.socket.id ? state.socket.id : null,
    senderName: state.currentUser ? str(state.currentUser.username) : '',
  };
}

function showPreviewBase(name, size) {
  const fn = $id('preview-filename');
  if (fn) fn.textContent = str(name);
  const fs = $id('preview-filesize');
  if (fs) fs.textContent = formatBytes(size);
  setShown($id('attachment-preview-bar'), true, 'flex');
}

function genericIconFor(name, type) {
  const n = str(name).toLowerCase();
  const t = str(type).toLowerCase();
  if (t.startsWith('video/') || /\.(mp4|webm|mov|mkv)$/.test(n)) return '🎬';
  if (t.startsWith('audio/') || /\.(mp3|wav|ogg|m4a|aac|flac)$/.test(n)) return '🎵';
  return '📄';
}

function showInlinePreview(att) {
  showPreviewBase(att.name, att.size);
  const img = $id('attachment-preview-img');
  const icon = $id('attachment-preview-file-icon');
  const box = $id('attachment-preview-code-box');
  if (str(att.type).startsWith('image/') && safeMediaUrl(att.dataUrl, 'image')) {
    if (img) img.src = att.dataUrl;
    setShown(img, true, 'block');
    return;
  }
  if (isCodeFile(att.name, att.type)) {
    const text = extractBase64Text(att.dataUrl);
    const peek = typeof text === 'string' && text.trim() ? text.split(/\r?\n/).slice(0, 6).join('\n') : '// (Empty code/text file)';
    const code = $id('attachment-preview-code-text');
    if (code) code.textContent = peek;
    const badge = $id('attachment-preview-code-badge');
    const dot = str(att.name).lastIndexOf('.');
    if (badge) badge.textContent = dot >= 0 ? str(att.name).slice(dot + 1).toUpperCase() : 'TXT';
    setShown(box, true, 'block');
    return;
  }
  if (icon) icon.textContent = genericIconFor(att.name, att.type);
  setShown(icon, true, 'inline');
}

// A chosen or dropped file into the pending state: peer to peer for archives
// and files above 25 MiB, else read whole as a data URL.
export function handleAttachmentFile(file) {
  if (!file) return;
  resetPendingAttachment();
  const seq = readSeq;
  const name = str(file.name);
  const size = Number(file.size) || 0;
  const type = str(file.type);
  if (routeAttachment(name, size) === 'p2p') {
    state.pendingP2PFile = { transferId: newP2PTransferId(), file, name, size, type };
    showPreviewBase(name, size);
    const bar = $id('attachment-preview-bar');
    if (bar) bar.classList.add('is-p2p-file');
    const pill = $id('preview-p2p-pill');
    if (pill) pill.textContent = '⚡ P2P Direct Link';
    setShown(pill, true, 'inline-block');
    const icon = $id('attachment-preview-file-icon');
    if (icon) icon.textContent = hasFeature('getP2PFileEmoji') ? str(callFeature('getP2PFileEmoji', name, type)) || '📦' : '📦';
    setShown(icon, true, 'inline');
    showToast(`⚡ Large file (${formatBytes(size)}) queued for P2P direct chat transfer!`, 'info');
    return;
  }
  const reader = new FileReader();
  reader.onload = () => {
    if (seq !== readSeq || typeof reader.result !== 'string') return;
    state.pendingAttachment = { name, type, size, dataUrl: reader.result };
    showInlinePreview(state.pendingAttachment);
  };
  reader.onerror = () => {
    if (seq === readSeq) showToast('That file could not be read.', 'error');
  };
  reader.readAsDataURL(file);
}

// --------------------------------------------------------------- encryption

// The text as it goes out. A conversation locked with a passphrase rejects
// when its text cannot be encrypted; nothing is sent then.
async function encryptIfEnabled(text, dest) {
  if (!hasFeature('encryptOutgoingMessageIfEnabled')) return text;
  const out = await callFeature('encryptOutgoingMessageIfEnabled', text, dest);
  return typeof out === 'string' && out ? out : text;
}

export const NOT_SENT_LOCKED = 'Not sent: this conversation is locked with a passphrase and the message could not be encrypted.';

// ------------------------------------------------------------ send procedure

// One ordinary send at a time: the text stays in the field while it is being
// encrypted, so a second press must not send it again.
let sealing = false;

async function ordinarySend(text, dest, staff) {
  if (sealing) return;
  const threadMode = !!state.isThreadDraftMode;
  const titleEl = $id('thread-draft-name-input');
  const title = titleEl ? titleEl.value.trim() : '';

  // What goes with the text is the reply target and files pending now; they
  // leave the composer only once the text can go out, and a file or reply
  // chosen meanwhile stays for the next message.
  const replyTarget = state.activeReplyTarget;
  const pendingAttachment = state.pendingAttachment;
  const pendingP2P = state.pendingP2PFile;

  let out = Object.prototype.hasOwnProperty.call(FUN_FACES, text) ? FUN_FACES[text] : text;
  if (out && !out.startsWith('/')) {
    sealing = true;
    try {
      out = await encryptIfEnabled(out, dest);
    } catch {
      // Text, file and reply stay in the composer.
      showToast(NOT_SENT_LOCKED, 'error');
      return;
    } finally {
      sealing = false;
    }
  }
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
    p2pFile: p2pReference(p2p, dest),
    replyTo,
    isThreadStarter: threadMode,
  };
  if (threadMode) fields.threadName = composerThreadName(title, text, out);
  emitTo(dest, fields);
  afterSend(dest, staff);
}

function runCode(args, dest, staff) {
  if (!args && !state.pendingAttachment && !state.pendingP2PFile) {
    showToast('Usage: /code [lang] <code> (e.g. /code js console.log("Hello!"))', 'info');
    return;
  }
  const { text } = buildCodeMessage(args);
  const replyTo = takeReplyTarget();
  const { attachment, p2p } = takePendingFiles();
  clearField();
  emitTo(dest, { text, attachment, p2pFile: p2pReference(p2p, dest), replyTo });
  afterSend(dest, staff);
}

function runThread(args, dest, staff) {
  if (dest.view !== 'server') {
    showToast('Threads can only be created in a server channel.', 'warning');
    return;
  }
  if (!args && !state.pendingAttachment && !state.pendingP2PFile) {
    showToast('Usage: /thread [Title] <Message> or /thread <Message>', 'info');
    return;
  }
  const { title, message } = parseThreadArgs(args);
  const replyTo = takeReplyTarget();
  const { attachment, p2p } = takePendingFiles();
  clearField();
  leaveThreadMode();
  emitTo(dest, { text: message, attachment, p2pFile: p2pReference(p2p, dest), replyTo, isThreadStarter: true, threadName: title });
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

function runPoll(args, dest) {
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
  clearField();
  emitPoll(dest, poll);
}

// The poll kind: no reply, no cooldown, the open conversation's group flag.
function emitPoll(dest, poll) {
  emitTo(dest, { text: '', poll: { question: poll.question, options: poll.options } }, { pollFlag: true });
}

// A poll from the poll dialog, sent to what is open now through the same
// write rule and slowmode gate as the composer's own sends. Answers whether
// it went out.
export function sendPoll(poll) {
  const dest = captureDestination();
  if (!dest || !state.socket || !poll || refuseIfReadOnly(dest)) return false;
  if (slowmodeBlocks(dest, isStaffFor(dest))) return false;
  emitPoll(dest, poll);
  return true;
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
    runCommand(cmd, dest, staff);
    return;
  }
  await ordinarySend(text, dest, staff);
}

// ---------------------------------------------------------------- GIF picker

let gifSearchTimer = null;

function gifPopover() {
  return $id('gif-picker-popover');
}

// GIFs sent and not yet echoed: "GIF sent!" waits for the server's echo, so
// a refused GIF never claims success.
const gifEchoes = new EchoWaiter();

function echoKey(dest) {
  return dest.view === 'server' ? channelKey(dest.serverId, dest.channelId) : 'dm';
}

export function sendGifMessage(url, title) {
  const dest = captureDestination();
  if (!dest || refuseIfReadOnly(dest) || !state.socket) return;
  const replyTo = takeReplyTarget();
  emitTo(dest, { text: '', attachment: { name: gifFileName(title), type: 'image/gif', dataUrl: url }, replyTo });
  gifEchoes.expect(echoKey(dest), str(url));
}

function confirmGifEcho(key, msg) {
  const url = ownGifAddress(msg, state.currentUser && state.currentUser.id);
  if (url && gifEchoes.confirm(key, url)) showToast('GIF sent! 🎬', 'success');
}

function renderGifGrid(entries) {
  const grid = $id('gif-grid-list');
  if (!grid) return;
  grid.replaceChildren();
  for (const e of entries) {
    const src = safeMediaUrl(e.url, 'image');
    if (!src) continue;
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'gif-grid-item';
    item.title = e.title || '';
    const img = document.createElement('img');
    img.loading = 'lazy';
    img.alt = e.title || '';
    img.addEventListener('error', () => item.remove());
    img.src = src;
    const label = document.createElement('span');
    label.className = 'gif-item-title';
    label.textContent = e.title || '';
    item.append(img, label);
    item.addEventListener('click', () => {
      closeGifPicker();
      sendGifMessage(e.url, e.title);
    });
    grid.appendChild(item);
  }
}

export function searchAndRenderGifs(query) {
  const grid = $id('gif-grid-list');
  if (grid) {
    grid.replaceChildren();
    const wait = document.createElement('div');
    wait.className = 'gif-grid-status';
    wait.textContent = 'Finding GIFs...';
    grid.appendChild(wait);
  }
  renderGifGrid(searchGifs(GIF_TABLE, query));
}

function setActivePill(key) {
  for (const pill of document.querySelectorAll('.gif-category-pill')) {
    pill.classList.toggle('active', pill.getAttribute('data-gif-category') === key);
  }
}

function buildGifPicker() {
  const pop = gifPopover();
  if (!pop || pop.dataset.built) return;
  pop.dataset.built = '1';
  const header = document.createElement('div');
  header.className = 'popover-header';
  header.textContent = 'GIFs';
  const search = document.createElement('input');
  search.type = 'text';
  search.id = 'gif-search-input';
  search.className = 'gif-search-input';
  search.placeholder = 'Search GIFs';
  search.maxLength = 60;
  const pills = document.createElement('div');
  pills.id = 'gif-category-pills';
  pills.className = 'gif-category-pills';
  for (const [key, label] of GIF_CATEGORIES) {
    const pill = document.createElement('button');
    pill.type = 'button';
    pill.className = 'gif-category-pill';
    pill.setAttribute('data-gif-category', key);
    pill.textContent = label;
    pill.addEventListener('click', () => {
      setActivePill(key);
      search.value = '';
      renderGifGrid(searchGifs(GIF_TABLE, key));
    });
    pills.appendChild(pill);
  }
  const grid = document.createElement('div');
  grid.id = 'gif-grid-list';
  grid.className = 'gif-grid-list custom-scroll';
  search.addEventListener('input', () => {
    clearTimeout(gifSearchTimer);
    gifSearchTimer = setTimeout(() => {
      const q = search.value.trim();
      setActivePill(q ? '' : 'trending');
      searchAndRenderGifs(q);
    }, 300);
  });
  pop.append(header, search, pills, grid);
}

export function closeGifPicker() {
  setShown(gifPopover(), false);
  const btn = $id('toggle-gif-btn');
  if (btn) btn.classList.remove('active');
}

function toggleGifPicker() {
  const pop = gifPopover();
  if (!pop) return;
  if (pop.style.display !== 'none' && pop.style.display !== '') {
    closeGifPicker();
    return;
  }
  setShown($id('emoji-picker-popover'), false);
  buildGifPicker();
  setShown(pop, true, 'flex');
  const btn = $id('toggle-gif-btn');
  if (btn) btn.classList.add('active');
  setActivePill('trending');
  renderGifGrid(searchGifs(GIF_TABLE, 'trending'));
  setTimeout(() => {
    const s = $id('gif-search-input');
    if (s) s.focus();
  }, 60);
}

// -------------------------------------------------------------- emoji picker

export function setupEmojiPicker() {
  const grid = $id('emoji-grid-list');
  if (!grid || grid.dataset.filled) return;
  grid.dataset.filled = '1';
  for (const emoji of EMOJIS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'emoji-grid-item';
    b.textContent = emoji;
    b.addEventListener('click', () => {
      const input = $id('chat-input');
      if (!input) return;
      input.value += emoji;
      input.focus();
    });
    grid.appendChild(b);
  }
}

function toggleEmojiPicker() {
  closeGifPicker();
  setupEmojiPicker();
  const pop = $id('emoji-picker-popover');
  if (!pop) return;
  setShown(pop, pop.style.display === 'none' || pop.style.display === '', 'flex');
}

// ---------------------------------------------------------------- voice notes

let recordingStream = null;

function stopRecordingStream() {
  if (recordingStream) {
    for (const t of recordingStream.getTracks()) t.stop();
    recordingStream = null;
  }
}

function stopRecordingTimer() {
  clearInterval(state.recordingInterval);
  state.recordingInterval = null;
}

function dropPreviewNote() {
  const audio = $id('preview-voice-audio');
  if (audio) {
    audio.pause();
    audio.removeAttribute('src');
  }
  if (state.pendingVoiceBlobUrl) URL.revokeObjectURL(state.pendingVoiceBlobUrl);
  state.pendingVoiceBlobUrl = null;
  state.pendingVoiceNote = null;
  const play = $id('preview-voice-play-btn');
  if (play) play.textContent = '▶';
  setShown($id('voice-preview-banner'), false);
}

export async function startVoiceRecording() {
  dropPreviewNote();
  if (state.mediaRecorder && state.mediaRecorder.state === 'recording') return;
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch {
    showToast('Microphone access denied for voice note.', 'error');
    return;
  }
  recordingStream = stream;
  let recorder;
  try {
    recorder = new MediaRecorder(stream);
  } catch {
    stopRecordingStream();
    showToast('Voice notes are not supported here.', 'error');
    return;
  }
  state.audioChunks = [];
  state.mediaRecorder = recorder;
  recorder.addEventListener('dataavailable', (e) => {
    if (e.data && e.data.size > 0 && state.mediaRecorder === recorder) state.audioChunks.push(e.data);
  });
  recorder.start();
  state.recordingSeconds = 0;
  const timer = $id('recording-timer');
  if (timer) timer.textContent = formatClock(0);
  setShown($id('voice-recording-banner'), true, 'flex');
  stopRecordingTimer();
  state.recordingInterval = setInterval(() => {
    state.recordingSeconds += 1;
    if (timer) timer.textContent = formatClock(state.recordingSeconds);
  }, 1000);
}

export function cancelVoiceRecording() {
  const recorder = state.mediaRecorder;
  state.mediaRecorder = null;
  state.audioChunks = [];
  stopRecordingTimer();
  if (recorder && recorder.state !== 'inactive') {
    try {
      recorder.stop();
    } catch {
      /* already stopped */
    }
  }
  stopRecordingStream();
  setShown($id('voice-recording-banner'), false);
}

export function stopAndReviewVoice() {
  const recorder = state.mediaRecorder;
  if (!recorder || recorder.state !== 'recording') return;
  const duration = state.recordingSeconds;
  stopRecordingTimer();
  setShown($id('voice-recording-banner'), false);
  recorder.addEventListener('stop', () => {
    if (state.mediaRecorder !== recorder) return;
    state.mediaRecorder = null;
    const blob = new Blob(state.audioChunks, { type: 'audio/webm' });
    state.audioChunks = [];
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result !== 'string') return;
      state.pendingVoiceNote = { dataUrl: reader.result, duration };
      if (state.pendingVoiceBlobUrl) URL.revokeObjectURL(state.pendingVoiceBlobUrl);
      state.pendingVoiceBlobUrl = URL.createObjectURL(blob);
      const audio = $id('preview-voice-audio');
      if (audio) audio.src = state.pendingVoiceBlobUrl;
      const time = $id('preview-voice-time');
      if (time) time.textContent = formatClock(duration);
      setShown($id('voice-preview-banner'), true, 'flex');
    };
    reader.readAsDataURL(blob);
  }, { once: true });
  recorder.stop();
  stopRecordingStream();
}

export function sendVoiceNote() {
  const note = state.pendingVoiceNote;
  if (!note) return;
  const dest = captureDestination();
  if (!dest || refuseIfReadOnly(dest)) return;
  const staff = isStaffFor(dest);
  if (slowmodeBlocks(dest, staff)) return;
  emitTo(dest, { voiceNote: { dataUrl: note.dataUrl, duration: note.duration } });
  afterSend(dest, staff);
  dropPreviewNote();
}

function togglePreviewPlayback() {
  const audio = $id('preview-voice-audio');
  const btn = $id('preview-voice-play-btn');
  if (!audio || !audio.getAttribute('src')) return;
  if (audio.paused) {
    const p = audio.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
    if (btn) btn.textContent = '⏸';
  } else {
    audio.pause();
    if (btn) btn.textContent = '▶';
  }
}

// -------------------------------------------------------------------- wiring

function on(id, event, fn) {
  const el = $id(id);
  if (el) el.addEventListener(event, fn);
}

function wireDropZone() {
  const area = $id('chat-area');
  const overlay = $id('chat-dropzone-overlay');
  if (!area) return;
  let depth = 0;
  // Files are taken only where the user may write.
  const hasFiles = (e) =>
    !!e.dataTransfer && [...(e.dataTransfer.types || [])].includes('Files') && canWriteTo(captureDestination());
  area.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth += 1;
    setShown(overlay, true, 'flex');
  });
  area.addEventListener('dragover', (e) => {
    if (hasFiles(e)) e.preventDefault();
  });
  area.addEventListener('dragleave', (e) => {
    if (!hasFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) setShown(overlay, false);
  });
  area.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    setShown(overlay, false);
    const file = e.dataTransfer.files && e.dataTransfer.files[0];
    if (file) handleAttachmentFile(file);
  });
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
  on('toggle-gif-btn', 'click', (e) => {
    e.stopPropagation();
    toggleGifPicker();
  });
  on('toggle-emoji-btn', 'click', (e) => {
    e.stopPropagation();
    toggleEmojiPicker();
  });
  on('close-emoji-picker', 'click', () => setShown($id('emoji-picker-popover'), false));
  on('create-poll-btn', 'click', () => openPollDialog(''));
  on('record-voice-btn', 'click', () => startVoiceRecording());
  on('cancel-voice-btn', 'click', () => cancelVoiceRecording());
  on('stop-voice-btn', 'click', () => stopAndReviewVoice());
  on('discard-voice-btn', 'click', () => dropPreviewNote());
  on('confirm-send-voice-btn', 'click', () => sendVoiceNote());
  on('preview-voice-play-btn', 'click', () => togglePreviewPlayback());
  on('preview-voice-audio', 'ended', () => {
    const btn = $id('preview-voice-play-btn');
    if (btn) btn.textContent = '▶';
  });
  document.addEventListener('click', (e) => {
    const pop = gifPopover();
    if (!pop || pop.style.display === 'none') return;
    const btn = $id('toggle-gif-btn');
    if (pop.contains(e.target) || (btn && btn.contains(e.target))) return;
    closeGifPicker();
  });
  wireDropZone();
  setupEmojiPicker();
}

provideFeature('startReplyToMessage', startReplyToMessage);
provideFeature('startSlowmodeCooldown', startSlowmodeCooldown);
provideFeature('handleAttachmentFile', handleAttachmentFile);
provideFeature('resetPendingAttachment', resetPendingAttachment);
provideFeature('bindEmojiPicker', () => setupEmojiPicker());
provideFeature('sendGifMessage', sendGifMessage);
provideFeature('refreshComposerAccess', refreshComposerAccess);

addCoreListeners((socket) => {
  socket.on('new-message', (msg) => {
    if (msg && typeof msg === 'object') confirmGifEcho(channelKey(str(msg.serverId), str(msg.channelId)), msg);
  });
  socket.on('new-dm', (payload) => {
    if (payload && typeof payload === 'object') confirmGifEcho('dm', payload.message);
  });
});
