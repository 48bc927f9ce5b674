// The server's message events: cached, and drawn when their conversation is open.
import { state } from '../core/state.js';
import { $id, isShownInline } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { addCoreListeners } from '../core/events.js';
import { callFeature } from '../core/hooks.js';
import {
  isChannelOpen, cacheNewMessage, cacheMessageEdit, cacheMessageDelete, cacheMessageReactions,
  cacheChannelCleared, cacheDmEdit, cacheDmDelete, cacheDmReactions,
} from './cache.js';
import {
  renderMessage, scrollToBottom, isReaderAtBottom, applyMessageEditInDOM, applyMessageDeleteInDOM, applyMessageReactionsInDOM,
} from './render.js';
import { str } from '../core/escape.js';

const isObject = (v) => !!v && typeof v === 'object';

const pinnedListOpen = () => isShownInline($id('pinned-messages-popover'));

export function onNewMessage(msg) {
  if (!isObject(msg)) return;
  cacheNewMessage(state, msg);
  if (!isChannelOpen(state, msg.serverId, msg.channelId)) return;
  // A reader of older messages keeps their place; one at the bottom, or the
  // sender, goes on to the new message.
  const own = !!state.currentUser && str(msg.senderId) === str(state.currentUser.id);
  const follow = own || isReaderAtBottom();
  renderMessage(msg);
  if (follow) scrollToBottom();
  callFeature('updatePinsCountBadge');
  if (msg.hasThread && state.currentUser && str(msg.senderId) === str(state.currentUser.id)) {
    callFeature('openThreadPanel', str(msg.id));
  }
}

export function onMessageEdited(payload) {
  if (!isObject(payload)) return;
  cacheMessageEdit(state, payload);
  const serverId = payload.serverId !== undefined && payload.serverId !== null ? payload.serverId : state.currentServerId;
  if (isChannelOpen(state, serverId, payload.channelId)) applyMessageEditInDOM(str(payload.messageId), payload.newText);
}

export function onMessageDeleted(payload) {
  if (!isObject(payload)) return;
  cacheMessageDelete(state, payload);
  applyMessageDeleteInDOM(str(payload.messageId));
  callFeature('updatePinsCountBadge');
  if (pinnedListOpen()) callFeature('renderPinnedMessagesPopover');
}

export function onMessageReactionUpdated(payload) {
  if (!isObject(payload)) return;
  const m = cacheMessageReactions(state, payload);
  const serverId = payload.serverId !== undefined && payload.serverId !== null ? payload.serverId : state.currentServerId;
  if (isChannelOpen(state, serverId, payload.channelId)) {
    applyMessageReactionsInDOM(str(payload.messageId), m ? m.reactions : payload.reactions);
  }
}

export function onChannelCleared(payload) {
  if (!isObject(payload)) return;
  cacheChannelCleared(state, payload);
  callFeature('onChannelThreadsCleared', payload);
  if (isChannelOpen(state, payload.serverId, payload.channelId)) {
    const list = $id('messages-list');
    if (list) list.replaceChildren();
    if (isObject(payload.message)) renderMessage(payload.message);
    showToast('Chat was cleared by staff. 🧹', 'info');
  }
  callFeature('updatePinsCountBadge');
}

const inConversation = () => state.currentView === 'dms' && !!state.activeDmPeerId;

export function onDmMessageEdited(payload) {
  if (!isObject(payload)) return;
  cacheDmEdit(state, payload);
  if (inConversation()) applyMessageEditInDOM(str(payload.messageId), payload.newText);
}

export function onDmMessageDeleted(payload) {
  if (!isObject(payload)) return;
  cacheDmDelete(state, payload);
  if (inConversation()) {
    applyMessageDeleteInDOM(str(payload.messageId));
    callFeature('updatePinsCountBadge');
    if (pinnedListOpen()) callFeature('renderPinnedMessagesPopover');
  }
}

export function onDmReactionUpdated(payload) {
  if (!isObject(payload)) return;
  cacheDmReactions(state, payload);
  if (inConversation()) applyMessageReactionsInDOM(str(payload.messageId), payload.reactions);
}

addCoreListeners((socket) => {
  socket.on('new-message', onNewMessage);
  socket.on('message-edited', onMessageEdited);
  socket.on('message-deleted', onMessageDeleted);
  socket.on('message-reaction-updated', onMessageReactionUpdated);
  socket.on('channel-cleared', onChannelCleared);
  socket.on('dm-message-edited', onDmMessageEdited);
  socket.on('dm-message-deleted', onDmMessageDeleted);
  socket.on('dm-reaction-updated', onDmReactionUpdated);
});
