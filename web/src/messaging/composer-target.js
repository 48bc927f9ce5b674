// Where a send goes and whether it may go: the destination read from the
// view open now, the destination's write rule, the slowmode wait of each
// channel, and the reply target every kind of send carries.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { callFeature, hasFeature } from '../core/hooks.js';
import { hasPermission, checkChannelWritePermission } from '../core/permissions.js';
import { channelKey, SlowmodeCooldowns } from './composer-logic.js';
import { replySnippet } from './actions-logic.js';
import { str } from '../core/escape.js';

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
export function isStaffFor(dest) {
  if (!dest || dest.view !== 'server' || !state.currentUser) return false;
  const srv = state.serversMap.get(dest.serverId);
  if (!srv) return false;
  const uid = str(state.currentUser.id);
  return str(srv.ownerId) === uid || hasPermission(srv, uid, 'MANAGE_CHANNELS') || hasPermission(srv, uid, 'MANAGE_SERVER');
}

export function emitTo(dest, fields, { pollFlag = false } = {}) {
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

export function findChannel(srv, channelId) {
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

export function refuseIfReadOnly(dest) {
  if (canWriteTo(dest)) return false;
  showToast(READ_ONLY_WARNING, 'warning');
  return true;
}

// Whether the destination's conversation is locked with a passphrase.
export const isLockedFor = async (dest) => hasFeature('isConversationLocked') && (await callFeature('isConversationLocked', dest)) === true;

// A send that cannot be sealed is refused where the conversation is locked
// with a passphrase: answers true after telling the user why.
export async function refuseIfLocked(dest, message) {
  if (!(await isLockedFor(dest))) return false;
  showToast(message, 'error');
  return true;
}

// ------------------------------------------------------------------ slowmode

const cooldowns = new SlowmodeCooldowns();

function openChannelKey() {
  if (state.currentView !== 'server' || !state.currentServerId || !state.activeTextChannel) return null;
  return channelKey(str(state.currentServerId), str(state.activeTextChannel));
}

// The countdown bar shows the wait of the channel open now, if it has one;
// slowmodeCooldownRemaining follows it.
export function showOpenChannelCooldown() {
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

export function slowmodeBlocks(dest, staff) {
  if (dest.view !== 'server' || staff) return false;
  const left = cooldowns.left(channelKey(dest.serverId, dest.channelId));
  if (left <= 0) return false;
  showToast(`Slowmode is active. Wait ${left}s before sending.`, 'warning');
  return true;
}

export function afterSend(dest, staff) {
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

export const replyFields = (t) => (t ? { id: str(t.id), username: str(t.username), text: str(t.text) } : null);

export function takeReplyTarget() {
  const t = state.activeReplyTarget;
  clearReplyTarget();
  return replyFields(t);
}
