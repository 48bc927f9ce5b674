// Direct messages: the conversation list of the direct-message view, opening
// a conversation (header, welcome box, side panel, cached history, history
// request), new messages, the history answer, the list answer, clearing, and
// Ctrl+K. Messages are drawn by the message renderer and written by the
// composer.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { str, escapeHTML, escapeAttr } from '../core/escape.js';
import { safeCssColor } from '../core/sanitize.js';
import { getDmKey, getCurrentConversationContextKey, doesMessageMatchActiveContext } from '../core/keys.js';
import { setItem, removeItem, KEYS } from '../core/storage.js';
import { showToast, closeMobileDrawer } from '../core/ui.js';
import { renderGlobalBadgesHTML } from '../core/profile.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import { addCoreListeners } from '../core/events.js';
import { renderChannelMessages, renderMessage, scrollToBottom } from '../messaging/render.js';
import { setWelcome } from '../community/servers.js';
import { refreshComposerAccess } from '../messaging/composer.js';
import {
  DEFAULT_COLOR, isRecord, entryId, entryName, isGroupEntry, mergeGroupOnOpen, mergeGroupFromMeta, mergeGroupFromThread,
  memberIdsOf, memberCount, groupTopic, dmListEntries, dmPreviewText, newDmTarget, answerConvKey, newDmToastText,
} from './logic.js';
import { el, button, imageSrc, imageOrText, avatarWithDot, isUserOnline, setBackground } from './ui.js';

const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');
const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};

// Calls of the calls feature; a build without it says so.
export function callIfAvailable(name, ...args) {
  if (hasFeature(name)) return callFeature(name, ...args);
  showToast('Calls are not available in this version.', 'warning');
  return undefined;
}

// ------------------------------------------------------------ the list

function listEntryFor(id) {
  return state.cachedDmThreads.find((t) => entryId(t) === id);
}

// The entries of the last draw, in order (the list's clicks find them by
// index), and how many of them stand in the list. A long list is drawn in
// chunks: the first at once, each further one as the end of the list comes
// near the visible part of the sidebar.
let drawnEntries = [];
let drawnCount = 0;
const FIRST_CHUNK = 40;
const NEXT_CHUNK = 120;
let moreObserver = null;

function entryMarkup(entry, i, activeId) {
  const id = entryId(entry);
  const group = isGroupEntry(entry);
  const name = entryName(entry);
  const online = !group && isUserOnline(entry, id);
  const src = imageSrc(entry.avatarUrl);
  const face = src
    ? `<img class="avatar-img" src="${escapeAttr(src)}" alt="" loading="lazy">`
    : escapeHTML(group ? '👥' : (name[0] || '?').toUpperCase());
  const calls = entry.hasActiveCall
    ? `<span class="dm-call-badge"><span class="dm-call-dot"></span>Call (${Number(entry.activeCallCount) > 0 ? Math.floor(Number(entry.activeCallCount)) : 1})</span>`
    : '';
  return `<div class="dm-conversation-item${id === activeId ? ' active' : ''}" data-index="${i}">` +
    `<div class="avatar-wrap"><div class="user-avatar dm-conv-avatar${src ? ' has-image' : ''}">${face}</div>` +
    (group ? '' : `<span class="status-dot ${online ? 'online' : 'offline'}"></span>`) + '</div>' +
    `<div class="dm-conv-info"><div class="dm-conv-name-row"><span class="dm-conv-name">${escapeHTML(name)}</span>${calls}</div>` +
    `<div class="dm-conv-preview">${escapeHTML(dmPreviewText(entry, online))}</div></div>` +
    '<button type="button" class="dm-close-btn" title="Close DM" data-action="close">✕</button></div>';
}

// Appends the next `n` entries to the list, with the marker of more to come.
function drawMore(list, n) {
  const activeId = state.activeDmPeerId ? str(state.activeDmPeerId) : '';
  const from = drawnCount;
  const to = Math.min(drawnEntries.length, from + n);
  let html = '';
  for (let i = from; i < to; i++) html += entryMarkup(drawnEntries[i], i, activeId);
  const marker = list.lastElementChild && list.lastElementChild.classList.contains('dm-list-more') ? list.lastElementChild : null;
  if (marker) marker.insertAdjacentHTML('beforebegin', html);
  else list.insertAdjacentHTML('beforeend', html);
  // Colours are set on the elements, after validation.
  const items = list.children;
  for (let i = from; i < to; i++) {
    const e = drawnEntries[i];
    if (imageSrc(e.avatarUrl)) continue;
    const color = safeCssColor(e.color, DEFAULT_COLOR);
    if (color !== DEFAULT_COLOR) items[i].firstChild.firstChild.style.backgroundColor = color;
  }
  drawnCount = to;
  if (drawnCount >= drawnEntries.length) {
    if (marker) marker.remove();
    return;
  }
  const more = marker || el('div', 'dm-list-more');
  if (!marker) list.appendChild(more);
  watchMore(list, more);
}

function watchMore(list, marker) {
  if (typeof IntersectionObserver !== 'function') {
    drawMore(list, drawnEntries.length);
    return;
  }
  if (!moreObserver) {
    moreObserver = new IntersectionObserver((seen) => {
      for (const e of seen) {
        if (!e.isIntersecting || !e.target.isConnected) continue;
        moreObserver.unobserve(e.target);
        const owner = e.target.parentNode;
        if (owner) drawMore(owner, NEXT_CHUNK);
      }
    }, { root: $id('dms-view'), rootMargin: '600px 0px' });
  }
  // Observed afresh, so that a marker still in view after a chunk asks for the next.
  moreObserver.unobserve(marker);
  moreObserver.observe(marker);
}

export function renderDmConversationsList() {
  const list = $id('dm-conversations-list');
  if (!list) return;
  const entries = dmListEntries(state.cachedDmThreads, state.dmConversationsSearchText, state.accountsMap.values(), selfId(), state.liveUserIds);
  drawnEntries = entries;
  drawnCount = 0;
  list.replaceChildren();
  if (entries.length === 0) {
    const empty = el('div', 'dm-list-empty');
    if (state.dmConversationsSearchText) {
      empty.textContent = 'No conversations found.';
    } else {
      empty.append('No conversations yet.', document.createElement('br'), 'Click ', el('b', '', '+'), ' above to start a chat!');
    }
    list.appendChild(empty);
    return;
  }
  drawMore(list, FIRST_CHUNK);
}

function onListClick(e) {
  const item = e.target instanceof Element ? e.target.closest('.dm-conversation-item') : null;
  if (!item) return;
  const entry = drawnEntries[Number(item.dataset.index)];
  if (!entry) return;
  const id = entryId(entry);
  if (e.target.closest('[data-action="close"]')) {
    e.stopPropagation();
    state.cachedDmThreads = state.cachedDmThreads.filter((t) => entryId(t) !== id);
    if (str(state.activeDmPeerId) === id) callFeature('renderFriendsMainStage', 'online');
    renderDmConversationsList();
    return;
  }
  openDmWithUser(isGroupEntry(entry) ? state.groupMetadataCache.get(id) || entry : entry);
}

// Asks for the list and the friends; shows the friends stage when no conversation is open.
export function renderDmConversations() {
  emit('get-dm-threads');
  emit('get-friends');
  if (!state.activeDmPeerId) callFeature('renderFriendsMainStage', state.currentFriendsTab);
  renderDmConversationsList();
}

// ------------------------------------------------------- the open conversation

function isGroupId(id) {
  return id.startsWith('grp_') || state.groupMetadataCache.has(id) || state.cachedDmThreads.some((t) => entryId(t) === id && isGroupEntry(t));
}

// Mobile clients get no screen-share button: a mobile browser, or a narrow touch window.
function isMobileForSharing() {
  const ua = typeof navigator !== 'undefined' ? String(navigator.userAgent || '') : '';
  if (/Android|iPhone|iPad|iPod|Mobile/i.test(ua)) return true;
  const touch = 'ontouchstart' in window || Number(navigator.maxTouchPoints) > 0;
  return window.innerWidth <= 768 && touch;
}

function peerName() {
  return str(state.currentDmPeerMeta && state.currentDmPeerMeta.username) || 'Friend';
}

// The view switch into one conversation.
function showConversationView(id, placeholder) {
  state.currentView = 'dms';
  state.currentServerId = null;
  state.activeTextChannel = null;
  state.activeDmPeerId = id;
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  setWelcome('', '', '');
  const members = $id('members-list');
  if (members) members.replaceChildren();
  setPlaceholder(placeholder);
  setItem(KEYS.activeView, 'dms');
  setItem(KEYS.activeDmPeer, id);
  setItem(KEYS.activeDmIsGroup, state.activeDmIsGroup ? '1' : '0');
  const dms = $id('nav-dms');
  if (dms) dms.classList.add('active');
  callFeature('renderServerRail');
  const title = $id('sidebar-title');
  if (title) title.textContent = 'Direct Messages';
  for (const hid of ['server-banner-container', 'server-official-badge', 'server-channels-view', 'server-header-arrow']) setShown($id(hid), false);
  setShown($id('dms-view'), true, 'flex');
  for (const item of document.querySelectorAll('.channel-item.active')) item.classList.remove('active');
  setShown($id('chat-area'), true, 'flex');
  setShown($id('chat-header'), true, 'flex');
  setShown($id('messages-container'), true, 'flex');
  setShown($id('chat-form-wrapper'), true, 'block');
  setShown($id('friends-main-stage'), false);
  setShown($id('discovery-main-stage'), false);
  const explore = $id('btn-explore-servers');
  if (explore) explore.classList.remove('active');
  const friendsTab = $id('dm-tab-friends');
  if (friendsTab) friendsTab.classList.remove('active');
  if (!state.isCallStageActive) setShown($id('call-stage-screen'), false);
  closeMobileDrawer();
}

// The field's placeholder, with every sending control on (a conversation has no write rule).
function setPlaceholder(text) {
  const input = $id('chat-input');
  if (input) input.placeholder = text;
  refreshComposerAccess();
}

// Header name, topic and icon of the open conversation.
export function renderConversationHeader(isGroup, meta, count) {
  const icon = $id('active-header-icon');
  if (icon) imageOrText(icon, isGroup ? imageSrc(meta.avatarUrl) : '', isGroup ? '👥' : '@', 'header-group-avatar');
  const name = $id('active-channel-name');
  if (name) name.textContent = isGroup ? str(meta.name) || 'Group DM' : str(meta.username) || 'Friend';
  const topic = $id('active-channel-topic');
  if (topic) {
    if (isGroup) topic.textContent = groupTopic(meta.description, count);
    else topic.textContent = str(meta.customStatus) || (isUserOnline(meta, meta.id) ? 'Online' : 'Offline');
  }
}

function renderHeaderButtons(isGroup, id, name) {
  setShown($id('dm-start-voice-btn'), true, 'inline-flex');
  setShown($id('dm-start-video-btn'), true, 'inline-flex');
  setShown($id('dm-start-screen-btn'), !isMobileForSharing(), 'inline-flex');
  const add = $id('dm-add-friends-btn');
  if (add) {
    add.title = isGroup ? 'Add Members to Group' : 'Add Friends to DM';
    add.dataset.targetId = id;
    add.dataset.targetName = name;
    setShown(add, true, 'inline-flex');
  }
  setShown($id('dm-group-settings-btn'), isGroup, 'inline-flex');
  const clear = $id('dm-clear-chat-btn');
  if (clear) {
    clear.title = isGroup ? 'Clear Group Messages' : 'Delete Entire Conversation';
    setShown(clear, true, 'inline-flex');
  }
  setShown($id('toggle-pins-btn'), true, 'inline-flex');
  setShown($id('toggle-members-btn'), true, 'inline-flex');
  setShown($id('toggle-threads-btn'), false);
  setShown($id('channel-slowmode-indicator'), false);
  callFeature('checkActiveCallForCurrentChat');
}

// The open group's member count as the opening counts it.
const openGroupCount = (meta) => memberCount(memberIdsOf(meta), meta.resolvedMembers, meta.membersCount);

/**
 * Opens the conversation with a user or group record (`id` or `peerId`, and
 * whatever else is known).
 */
export function openDmWithUser(user) {
  if (!isRecord(user)) return;
  const id = entryId(user);
  if (!id) return;
  restoredGroup = null;
  const record = { ...user, id, peerId: id };
  const isGroup = record.isGroup === true || isGroupId(id);
  state.activeDmIsGroup = isGroup;
  state.activeDmKey = isGroup ? `group_${id}` : getDmKey(selfId(), id);
  let name;
  if (isGroup) {
    const merged = mergeGroupOnOpen(state.groupMetadataCache.get(id), listEntryFor(id), record);
    state.groupMetadataCache.set(id, merged);
    state.currentDmGroupMeta = merged;
    state.currentDmGroupMembers = merged.resolvedMembers;
    state.currentDmPeerMeta = null;
    name = merged.name;
  } else {
    state.currentDmPeerMeta = { ...(state.accountsMap.get(id) || {}), ...record };
    state.currentDmGroupMeta = null;
    state.currentDmGroupMembers = [];
    name = peerName();
  }
  showConversationView(id, isGroup ? `Message ${name}` : `Message @${name}`);
  if (isGroup) renderConversationHeader(true, state.currentDmGroupMeta, openGroupCount(state.currentDmGroupMeta));
  else renderConversationHeader(false, state.currentDmPeerMeta);
  renderHeaderButtons(isGroup, id, name);

  if (isGroup) {
    callFeature('renderActiveGroupHeaderBanner', state.currentDmGroupMeta);
    callFeature('renderDmGroupSidebar', state.currentDmGroupMeta, state.currentDmGroupMembers);
  } else {
    callFeature('renderActiveGroupHeaderBanner', null);
    renderDmUserProfileSidebar(state.currentDmPeerMeta);
  }
  renderDmWelcomeBox(isGroup ? state.currentDmGroupMeta : state.currentDmPeerMeta, isGroup);

  state.currentDmHistoryList = [];
  callFeature('updatePinsCountBadge');
  callFeature('updateE2eeHeaderIndicator');
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  const convKey = getCurrentConversationContextKey();
  const cached = state.conversationMessagesMap.get(convKey);
  if (Array.isArray(cached)) {
    state.currentDmHistoryList = cached;
    renderChannelMessages(cached);
    scrollToBottom();
  }
  emit('get-dm-history', { targetId: id, isGroup, dmKey: state.activeDmKey, convKey });
  renderDmConversationsList();
}

// A group conversation reopened from storage after a reload, until the
// server shows the user still belongs to it.
let restoredGroup = null;

// Reopens the conversation stored before a reload. A group the user no
// longer belongs to (left or removed elsewhere) is missing from the next
// conversation list; the view then goes back to the friends stage.
export function restoreDmConversation(record) {
  openDmWithUser(record);
  const id = str(state.activeDmPeerId || '');
  restoredGroup = id && state.activeDmIsGroup ? id : null;
}

function dropRefusedRestore(entries) {
  const id = restoredGroup;
  if (!id) return false;
  restoredGroup = null;
  if (entries.some((e) => isGroupEntry(e) && entryId(e) === id)) return false;
  if (state.currentView !== 'dms' || str(state.activeDmPeerId || '') !== id) return false;
  forgetStoredConversation();
  callFeature('renderFriendsMainStage', 'online');
  showToast('That group conversation is no longer available to you.', 'warning');
  return true;
}

// ------------------------------------------------------------- welcome box

function welcomeExtras() {
  return { banner: $id('welcome-banner'), actions: $id('dm-welcome-actions') };
}

export function renderDmWelcomeBox(user, isGroup) {
  const rec = isRecord(user) ? user : {};
  const icon = $id('welcome-icon');
  const { banner, actions } = welcomeExtras();
  if (actions) {
    actions.replaceChildren();
    setShown(actions, false);
  }
  if (banner) {
    setShown(banner, false);
    banner.style.backgroundImage = '';
  }
  const title = $id('welcome-title');
  const desc = $id('welcome-desc');
  if (isGroup) {
    const name = str(rec.name) || 'Group DM';
    if (banner && setBackground(banner, rec.bannerUrl)) setShown(banner, true, 'block');
    if (icon) {
      icon.replaceChildren(avatarWithDot(rec, { size: 72, fallback: '👥', decoration: false }));
      icon.classList.add('dm-welcome-avatar');
    }
    if (title) title.textContent = name;
    if (desc) {
      desc.replaceChildren('Welcome to the beginning of the ', el('b', '', name), ' group DM.');
      if (rec.description) desc.append(document.createElement('br'), str(rec.description));
    }
    return;
  }
  const id = entryId(rec);
  const name = str(rec.username) || 'Friend';
  if (icon) {
    icon.replaceChildren(avatarWithDot(rec, { size: 72, online: isUserOnline(rec, id) }));
    icon.classList.add('dm-welcome-avatar');
  }
  if (title) title.textContent = `@${name}`;
  if (desc) desc.replaceChildren('This is the start of your direct message history with ', el('b', '', `@${name}`), '.');
  if (!actions || !id) return;
  if (state.friendsSet.has(id)) {
    actions.appendChild(button('btn-secondary', 'Remove Friend', '', () => callFeature('removeFriendById', id, name)));
  } else {
    actions.appendChild(button('btn-primary', 'Add Friend', '', () => emit('send-friend-request', { username: name })));
  }
  actions.appendChild(button('btn-danger', 'Block', '', () => callFeature('toggleBlockUser', id, name)));
  setShown(actions, true, 'flex');
}

// ---------------------------------------------------------- profile panel

function setSidebarTitle(text) {
  const title = $id('members-list-title');
  if (title) title.textContent = text;
  if (window.innerWidth > 850) callFeature('openMembersSidebar');
}

export function renderDmUserProfileSidebar(user) {
  const list = $id('members-list');
  if (!list) return;
  const rec = isRecord(user) ? user : state.currentDmPeerMeta || {};
  const id = entryId(rec);
  const name = str(rec.username) || 'User';
  const online = isUserOnline(rec, id);
  setSidebarTitle('User Profile');
  const panel = el('div', 'dm-profile-panel');
  const banner = el('div', 'dm-profile-banner');
  if (!setBackground(banner, rec.bannerUrl)) banner.style.backgroundColor = safeCssColor(rec.bannerColor || rec.color, DEFAULT_COLOR);
  const head = el('div', 'dm-profile-head');
  head.appendChild(avatarWithDot(rec, { size: 64, online }));
  const nameRow = el('div', 'dm-profile-name', `@${name}`);
  const badges = el('span', 'dm-profile-badges');
  badges.innerHTML = renderGlobalBadgesHTML(rec.globalBadges);
  nameRow.append(' ', badges);
  const status = el('div', 'dm-profile-status', str(rec.customStatus) || (online ? 'Active Now' : 'Offline'));
  const about = el('div', 'dm-profile-section');
  about.append(el('div', 'dm-profile-section-title', 'About Me'), el('div', 'dm-profile-bio', str(rec.bio) || 'No bio set yet.'));
  const actions = el('div', 'dm-profile-actions');
  actions.append(
    button('btn-secondary dm-profile-call', '📞 Start Voice Call', 'Start Voice Call', () => callIfAvailable('start1on1DmCall', id, false)),
    button('btn-secondary dm-profile-video', '🎥 Start Video Call', 'Start Video Call', () => callIfAvailable('start1on1DmCall', id, true)),
    button('btn-secondary dm-profile-group', `👥+ Create Group with @${name}`, '', () => callFeature('openAddFriendsToDmModal', id, name)),
  );
  panel.append(banner, head, nameRow, status, about, actions);
  list.replaceChildren(panel);
}

// ------------------------------------------------------------------ events

export function onNewDm(payload) {
  if (!isRecord(payload) || !isRecord(payload.message)) return;
  const msg = payload.message;
  const { isGroup, targetId, convKey } = newDmTarget(payload, selfId());
  let list = state.conversationMessagesMap.get(convKey);
  if (!Array.isArray(list)) state.conversationMessagesMap.set(convKey, (list = []));
  const msgId = str(msg.id);
  if (!list.some((m) => m && str(m.id) === msgId)) list.push(msg);
  const open = state.currentView === 'dms' && !!state.activeDmPeerId;
  const matches = open && doesMessageMatchActiveContext(msg) &&
    (convKey === getCurrentConversationContextKey() || (isGroup === !!state.activeDmIsGroup && targetId === str(state.activeDmPeerId)));
  if (matches) {
    if (!state.currentDmHistoryList.some((m) => m && str(m.id) === msgId)) state.currentDmHistoryList.push(msg);
    renderMessage(msg);
    scrollToBottom();
    callFeature('updatePinsCountBadge');
  } else {
    const acc = state.accountsMap.get(str(msg.senderId));
    showToast(newDmToastText(msg, str(msg.username) || (acc ? str(acc.username) : '')), 'info');
  }
  if (state.currentView === 'dms') emit('get-dm-threads');
}

export function onDmHistory(payload) {
  if (!isRecord(payload)) return;
  const convKey = answerConvKey(payload, selfId());
  const history = Array.isArray(payload.history) ? payload.history.filter(isRecord) : [];
  state.conversationMessagesMap.set(convKey, history);
  const targetId = str(payload.targetId ?? '');
  const isGroup = !!payload.isGroup || targetId.startsWith('grp_');
  const members = Array.isArray(payload.members) ? payload.members.filter(isRecord) : [];
  if (isGroup && isRecord(payload.groupMeta)) {
    const gid = entryId(payload.groupMeta) || targetId;
    state.groupMetadataCache.set(gid, mergeGroupFromMeta(state.groupMetadataCache.get(gid), { ...payload.groupMeta, id: gid }, members));
  }
  // An answer for a conversation no longer open only refreshes its cache.
  if (state.currentView !== 'dms' || !state.activeDmPeerId || convKey !== getCurrentConversationContextKey()) return;
  state.currentDmHistoryList = history;
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  renderChannelMessages(history);
  scrollToBottom();
  callFeature('updatePinsCountBadge');
  const id = str(state.activeDmPeerId);
  if (state.activeDmIsGroup) {
    const meta = state.groupMetadataCache.get(id) || state.currentDmGroupMeta || { id, name: 'Group DM' };
    state.currentDmGroupMeta = meta;
    state.currentDmGroupMembers = members.length ? members : meta.resolvedMembers || [];
    renderConversationHeader(true, meta, memberCount(members, memberIdsOf(meta)));
    setPlaceholder(`Message ${str(meta.name) || 'Group DM'}`);
    callFeature('renderActiveGroupHeaderBanner', meta);
    renderDmWelcomeBox(meta, true);
    callFeature('renderDmGroupSidebar', meta, state.currentDmGroupMembers);
  } else {
    const peer = (isRecord(payload.peerMeta) && payload.peerMeta) || state.currentDmPeerMeta || state.accountsMap.get(id) || { id, username: 'Friend' };
    state.currentDmPeerMeta = { ...peer, id };
    renderConversationHeader(false, state.currentDmPeerMeta);
    setPlaceholder(`Message @${peerName()}`);
    renderDmWelcomeBox(state.currentDmPeerMeta, false);
    renderDmUserProfileSidebar(state.currentDmPeerMeta);
  }
}

export function onDmThreads(list) {
  const entries = (Array.isArray(list) ? list : []).filter(isRecord).map((entry) => {
    if (!isGroupEntry(entry)) return entry;
    const id = entryId(entry);
    if (!id) return entry;
    const merged = mergeGroupFromThread(state.groupMetadataCache.get(id), entry);
    state.groupMetadataCache.set(id, merged);
    return merged;
  });
  state.cachedDmThreads = entries;
  if (state.currentView !== 'dms') return;
  dropRefusedRestore(entries);
  renderDmConversationsList();
  if (state.activeDmPeerId && state.activeDmIsGroup) {
    callFeature('renderActiveGroupHeaderBanner', state.groupMetadataCache.get(str(state.activeDmPeerId)));
  }
}

export function onDmConversationCleared(payload) {
  if (!isRecord(payload)) return;
  const targetId = str(payload.targetId ?? '');
  const convKey = answerConvKey(payload, selfId(), 'key');
  const dropped = [convKey, `group:${targetId}`];
  if (payload.key) dropped.push(`dm:${str(payload.key)}`);
  for (const k of dropped) state.conversationMessagesMap.delete(k);
  const open = state.currentView === 'dms' && !!state.activeDmPeerId &&
    (convKey === getCurrentConversationContextKey() || (targetId === str(state.activeDmPeerId) && !!payload.isGroup === !!state.activeDmIsGroup));
  if (open) {
    state.currentDmHistoryList = [];
    const list = $id('messages-list');
    if (list) list.replaceChildren();
    const meta = state.activeDmIsGroup ? state.currentDmGroupMeta : state.currentDmPeerMeta;
    renderDmWelcomeBox(meta, !!state.activeDmIsGroup);
    showToast('Conversation history deleted.', 'info');
  }
  emit('get-dm-threads');
}

// Leaving the conversation view (for a server or the friends stage).
export function clearDmConversationState() {
  state.currentDmPeerMeta = null;
  state.currentDmGroupMeta = null;
  state.currentDmGroupMembers = [];
  setShown($id('dm-group-chat-banner'), false);
  const { banner, actions } = welcomeExtras();
  if (banner) {
    setShown(banner, false);
    banner.style.backgroundImage = '';
  }
  if (actions) {
    actions.replaceChildren();
    setShown(actions, false);
  }
  const icon = $id('welcome-icon');
  if (icon) {
    icon.classList.remove('dm-welcome-avatar');
    icon.replaceChildren();
  }
  const headerIcon = $id('active-header-icon');
  if (headerIcon) headerIcon.replaceChildren();
}

// The stored conversation is forgotten once none is open.
export function forgetStoredConversation() {
  removeItem(KEYS.activeDmPeer);
}

addCoreListeners((socket) => {
  socket.on('new-dm', onNewDm);
  socket.on('dm-history', onDmHistory);
  socket.on('dm-threads', onDmThreads);
  socket.on('dm-conversation-cleared', onDmConversationCleared);
});

// ------------------------------------------------------------------ wiring

export function wireDms() {
  const list = $id('dm-conversations-list');
  if (list) list.addEventListener('click', onListClick);
  const search = $id('find-dm-input');
  if (search) {
    search.addEventListener('input', () => {
      state.dmConversationsSearchText = String(search.value || '').trim().toLowerCase();
      renderDmConversationsList();
    });
  }
  const friends = $id('dm-tab-friends');
  if (friends) {
    friends.addEventListener('click', () => {
      for (const item of document.querySelectorAll('.dm-conversation-item.active')) item.classList.remove('active');
      callFeature('renderFriendsMainStage', 'online');
      renderDmConversationsList();
      closeMobileDrawer();
    });
  }
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || String(e.key).toLowerCase() !== 'k') return;
    if (!state.currentUser) return;
    e.preventDefault();
    callFeature('openDmHome');
    setTimeout(() => {
      const input = $id('find-dm-input');
      if (input) input.focus();
    }, 50);
  });
  const add = $id('dm-add-friends-btn');
  if (add) {
    add.addEventListener('click', () => {
      if (!state.activeDmPeerId) return;
      const id = str(state.activeDmPeerId);
      const name = state.activeDmIsGroup ? str(state.currentDmGroupMeta && state.currentDmGroupMeta.name) : peerName();
      callFeature('openAddFriendsToDmModal', id, name);
    });
  }
  const settings = $id('dm-group-settings-btn');
  if (settings) settings.addEventListener('click', () => callFeature('openGroupSettingsModal'));
  const clear = $id('dm-clear-chat-btn');
  if (clear) clear.addEventListener('click', () => callFeature('clearActiveDmConversation'));
}

provideFeature('openDmWithUser', openDmWithUser);
provideFeature('openDmConversation', openDmWithUser);
provideFeature('restoreDmConversation', restoreDmConversation);
provideFeature('renderDmConversations', renderDmConversations);
provideFeature('refreshDmConversations', renderDmConversations);
provideFeature('renderDmConversationsList', renderDmConversationsList);
provideFeature('renderDmWelcomeBox', renderDmWelcomeBox);
provideFeature('renderDmUserProfileSidebar', renderDmUserProfileSidebar);
provideFeature('clearDmConversationState', clearDmConversationState);
