// Conversation keys and the test whether a message belongs to the open view.
import { state } from './state.js';

const text = (v) => (v === undefined || v === null ? '' : String(v));

// Direct key of two users: both ids as texts, sorted by code units, joined by "::".
export function getDmKey(a, b) {
  const x = text(a);
  const y = text(b);
  return x < y ? `${x}::${y}` : `${y}::${x}`;
}

// Conversation key (keys of conversationMessagesMap and the convKey field).
export function getConversationKey({ isGroup, groupId, userA, userB }) {
  return isGroup ? `group:${text(groupId)}` : `dm:${getDmKey(userA, userB)}`;
}

// Whether the conversation with this id counts as a group.
export function isGroupConversation(id, s = state) {
  if (s.activeDmIsGroup && text(id) === text(s.activeDmPeerId)) return true;
  const t = text(id);
  return t.startsWith('grp_') || s.groupMetadataCache.has(t);
}

// Key of the view now open, stamped on every rendered message row.
export function getCurrentConversationContextKey(s = state) {
  if (s.currentView === 'dms') {
    if (!s.activeDmPeerId) return 'dms:friends-stage';
    if (isGroupConversation(s.activeDmPeerId, s)) return `group:${text(s.activeDmPeerId)}`;
    const selfId = s.currentUser && s.currentUser.id;
    if (!selfId && selfId !== 0) return `dm:${text(s.activeDmPeerId)}`;
    return `dm:${getDmKey(selfId, s.activeDmPeerId)}`;
  }
  const server = s.currentServerId ? text(s.currentServerId) : 'none';
  const channel = s.activeTextChannel ? text(s.activeTextChannel) : 'none';
  return `server:${server}:${channel}`;
}

function isGroupMessage(msg) {
  return !!(
    msg.isGroup ||
    msg.groupId ||
    text(msg.targetId).startsWith('grp_') ||
    text(msg.dmKey).startsWith('group_')
  );
}

// Whether a message belongs to the view that is open now.
export function doesMessageMatchActiveContext(msg, s = state) {
  if (!msg) return false;
  if (s.currentView === 'server') {
    if (!s.currentServerId || !s.activeTextChannel) return false;
    if (msg.isGroup || msg.groupId || text(msg.id).startsWith('dm_')) return false;
    if (msg.serverId !== undefined && msg.serverId !== null && text(msg.serverId) !== text(s.currentServerId)) {
      return false;
    }
    if (msg.channelId !== undefined && msg.channelId !== null && text(msg.channelId) !== text(s.activeTextChannel)) {
      return false;
    }
    return true;
  }
  if (s.currentView === 'dms') {
    if (!s.activeDmPeerId) return false;
    if (msg.serverId || msg.channelId) return false;
    const ctx = getCurrentConversationContextKey(s);
    if (msg.convKey && ctx !== 'dms:friends-stage') return text(msg.convKey) === ctx;
    const msgIsGroup = isGroupMessage(msg);
    const openIsGroup = isGroupConversation(s.activeDmPeerId, s);
    if (msgIsGroup !== openIsGroup) return false;
    const peer = text(s.activeDmPeerId);
    if (msgIsGroup) {
      const gid = msg.groupId || msg.targetId || text(msg.dmKey).replace(/^group_/, '');
      return text(gid) === peer;
    }
    const selfId = s.currentUser && s.currentUser.id;
    const hasSelf = selfId !== undefined && selfId !== null && selfId !== '';
    if (hasSelf && msg.dmKey) return text(msg.dmKey) === getDmKey(selfId, peer);
    if ((msg.isBot || msg.senderId === 'chorbot') && text(msg.targetId) === peer) return true;
    const from = text(msg.senderId);
    const to = text(msg.targetId);
    const self = text(selfId);
    return (from === self && to === peer) || (from === peer && to === self);
  }
  return false;
}
