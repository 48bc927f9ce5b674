// Friends and the private block and mute lists: the friends stage with its
// five tabs, the incoming-request dialog, removing, declining, and the two
// page-local sets that silence friend requests and calls from their users.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { str } from '../core/escape.js';
import { getAppServerBaseUrl } from '../core/env.js';
import {
  openModal, closeModal, showConfirmDialog, showToast, showDesktopNotification, playChime, openMobileDrawer,
} from '../core/ui.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { addCoreListeners } from '../core/events.js';
import { isRecord, friendsCounts, filterFriends, normaliseSearch, refusalFor } from './logic.js';
import { el, button, fillAvatarEl, avatarWithDot } from './ui.js';
import { openDmWithUser, clearDmConversationState, forgetStoredConversation, callIfAvailable } from './dms.js';

const TABS = ['online', 'all', 'pending', 'blocked', 'add'];
const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};

function setBadge(id, n) {
  const b = $id(id);
  if (!b) return;
  b.textContent = String(n);
  setShown(b, n > 0, 'inline-flex');
}

// --------------------------------------------------------------- the stage

// Requests in flight from the add tab: the typed names by their lower-case
// form, until the server answers each.
const pendingAdds = new Map();

function addStatus(text, color) {
  const line = $id('add-friend-status-msg');
  if (!line) return;
  line.textContent = text;
  line.style.color = color;
}

function sendFromAddTab() {
  const input = $id('stage-add-friend-input');
  if (!input) return;
  const name = String(input.value || '').trim();
  if (!name) return;
  input.value = '';
  if (state.currentUser && name.toLowerCase() === str(state.currentUser.username).toLowerCase()) {
    addStatus('You cannot add yourself as a friend.', '#f23f43');
    return;
  }
  emit('send-friend-request', { username: name });
  pendingAdds.set(name.toLowerCase(), name);
  addStatus(`Sending friend request to @${name}…`, 'var(--text-muted)');
}

function emptyState(icon, title, sub) {
  const box = el('div', 'friends-empty');
  box.append(el('div', 'friends-empty-icon', icon), el('div', 'friends-empty-title', title), el('div', 'friends-empty-sub', sub));
  return box;
}

function friendAvatar(rec) {
  const av = el('div', 'user-avatar friends-avatar');
  fillAvatarEl(av, rec);
  return av;
}

function renderAddTab(body) {
  const section = el('div', 'friends-add-section');
  section.append(el('div', 'friends-section-heading', 'ADD FRIEND'), el('div', 'friends-add-sub', 'You can add friends with their Chorvia username.'));
  const row = el('div', 'friends-add-row');
  const input = document.createElement('input');
  input.type = 'text';
  input.id = 'stage-add-friend-input';
  input.maxLength = 24;
  input.placeholder = 'You can add friends with their username';
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      sendFromAddTab();
    }
  });
  const send = button('btn-primary', 'Send Friend Request', '', sendFromAddTab);
  send.id = 'stage-send-friend-btn';
  row.append(input, send);
  const status = el('div', 'add-friend-status');
  status.id = 'add-friend-status-msg';
  const card = el('div', 'friends-explore-card');
  card.append(el('div', 'friends-explore-icon', '🌟'), el('div', 'friends-empty-title', 'Explore Chorvia Communities'),
    el('div', 'friends-empty-sub', 'Connect with friends, start group voice and video calls, or share games with low-latency screenshare!'));
  section.append(row, status);
  body.append(section, card);
  setTimeout(() => {
    if (input.isConnected) input.focus();
  }, 50);
}

function requestCard(rec, line, actions) {
  const card = el('div', 'friend-request-card');
  const info = el('div', 'friend-row-info');
  info.append(el('div', 'friend-row-name', `@${str(rec.username)}`), el('div', 'friend-row-status', line));
  const buttons = el('div', 'friend-row-actions');
  buttons.append(...actions);
  card.append(friendAvatar(rec), info, buttons);
  return card;
}

function renderPendingTab(body) {
  const incoming = state.cachedIncomingFriends.filter(isRecord);
  const outgoing = state.cachedOutgoingFriends.filter(isRecord);
  if (incoming.length) {
    body.appendChild(el('div', 'friends-section-heading', `INCOMING FRIEND REQUESTS — ${incoming.length}`));
    for (const r of incoming) {
      const id = str(r.id);
      body.appendChild(requestCard(r, 'Incoming Friend Request', [
        button('friend-circle-btn accept', '✓', 'Accept', () => emit('accept-friend-request', { requesterId: id })),
        button('friend-circle-btn danger', '✕', 'Decline', () => declineFriendRequest(id)),
      ]));
    }
  }
  if (outgoing.length) {
    body.appendChild(el('div', 'friends-section-heading', `OUTGOING FRIEND REQUESTS — ${outgoing.length}`));
    for (const r of outgoing) {
      const id = str(r.id);
      body.appendChild(requestCard(r, 'Outgoing Friend Request', [
        button('friend-circle-btn danger', '✕', 'Cancel Request', () => declineFriendRequest(id)),
      ]));
    }
  }
  if (!incoming.length && !outgoing.length) {
    body.appendChild(emptyState('⏳', 'No pending friend requests', 'There are no friend requests waiting for your action.'));
  }
}

function renderBlockedTab(body) {
  const ids = [...state.blockedUsersSet];
  if (ids.length === 0) {
    // The block is local to this page and silences requests and calls only.
    body.appendChild(emptyState('🛡️', "You haven't blocked anyone", 'Friend requests and calls from blocked users are ignored on this device until you reload.'));
    return;
  }
  body.appendChild(el('div', 'friends-section-heading', `BLOCKED USERS — ${ids.length}`));
  for (const id of ids) {
    const card = el('div', 'friend-request-card blocked');
    const av = el('div', 'user-avatar friends-avatar', '🚫');
    av.style.backgroundColor = '#da373c';
    const info = el('div', 'friend-row-info');
    info.append(el('div', 'friend-row-name', `User ID: ${id}`), el('div', 'friend-row-status', 'Blocked'));
    card.append(av, info, button('btn-secondary', 'Unblock', '', () => unblockUser(id)));
    body.appendChild(card);
  }
}

function renderFriendsTab(body, tab) {
  const search = document.createElement('input');
  search.type = 'text';
  search.id = 'friends-search-filter';
  search.className = 'friends-search-filter';
  search.placeholder = 'Search';
  search.value = state.friendsSearchFilterText;
  search.addEventListener('input', () => {
    state.friendsSearchFilterText = normaliseSearch(search.value);
    const typed = search.value;
    renderFriendsMainStage(tab);
    const again = $id('friends-search-filter');
    if (again) {
      again.value = typed;
      again.focus();
      again.setSelectionRange(typed.length, typed.length);
    }
  });
  body.appendChild(search);
  const list = filterFriends(state.cachedFriends, tab, state.friendsSearchFilterText);
  body.appendChild(el('div', 'friends-section-heading', `${tab === 'online' ? 'ONLINE' : 'ALL FRIENDS'} — ${list.length}`));
  if (list.length === 0) {
    body.appendChild(tab === 'online'
      ? emptyState('🌙', 'No friends are online right now', 'When your friends come online, they will appear here.')
      : emptyState('👥', 'No friends found', 'Add friends using the Add Friend button above!'));
    return;
  }
  for (const f of list) {
    const id = str(f.id);
    const name = str(f.username);
    const row = el('div', 'friend-row');
    row.dataset.userId = id;
    const left = el('div', 'friend-row-main');
    const info = el('div', 'friend-row-info');
    info.append(el('div', 'friend-row-name', `@${name}`), el('div', 'friend-row-status', str(f.customStatus) || (f.isOnline ? 'Online' : 'Offline')));
    left.append(avatarWithDot(f, { online: !!f.isOnline, decoration: false }), info);
    left.addEventListener('click', () => openDmWithUser(f));
    const actions = el('div', 'friend-row-actions');
    actions.append(
      button('friend-circle-btn', '💬', 'Message', () => openDmWithUser(f)),
      button('friend-circle-btn', '📞', 'Start Voice Call', () => {
        openDmWithUser(f);
        callIfAvailable('start1on1DmCall', id, false);
      }),
      button('friend-circle-btn', '📹', 'Start Video Call', () => {
        openDmWithUser(f);
        callIfAvailable('start1on1DmCall', id, true);
      }),
      button('friend-circle-btn danger', '✕', 'Remove Friend', () => removeFriendById(id, name)),
    );
    row.append(left, actions);
    body.appendChild(row);
  }
}

function noServersBanner() {
  const banner = el('div', 'friends-no-servers');
  const text = el('div', 'friends-no-servers-text');
  text.append(el('div', 'friends-empty-title', "You aren't in any servers yet"),
    el('div', 'friends-empty-sub', "Direct Messages are active. Join a friend's server with an invite code or create your own community!"));
  const actions = el('div', 'friends-no-servers-actions');
  actions.append(
    button('btn-secondary', 'Join Server', '', () => callFeature('openJoinServerModalDirect')),
    button('btn-primary', '+ Create Server', '', () => callFeature('openCreateServerModalDirect')),
  );
  banner.append(el('div', 'friends-empty-icon', '🏰'), text, actions);
  return banner;
}

// The stage's counters; drawing the stage also puts the pending count on the sidebar badges.
function updateCounters({ badges = true } = {}) {
  const counts = friendsCounts(state.cachedFriends, state.cachedIncomingFriends, state.cachedOutgoingFriends);
  const online = $id('friends-count-online');
  if (online) online.textContent = String(counts.online);
  const all = $id('friends-count-all');
  if (all) all.textContent = String(counts.all);
  setBadge('friends-count-pending', counts.pending);
  if (badges) for (const id of ['friends-pending-badge', 'quick-friends-pending-badge']) setBadge(id, counts.pending);
}

export function renderFriendsMainStage(tab = 'online') {
  const t = TABS.includes(tab) ? tab : 'online';
  state.currentFriendsTab = t;
  state.activeDmPeerId = null;
  state.activeDmIsGroup = false;
  state.activeDmKey = null;
  forgetStoredConversation();
  clearDmConversationState();
  setShown($id('friends-main-stage'), true, 'flex');
  setShown($id('discovery-main-stage'), false);
  const explore = $id('btn-explore-servers');
  if (explore) explore.classList.remove('active');
  for (const id of ['chat-header', 'messages-container', 'chat-form-wrapper']) setShown($id(id), false);
  const friendsTab = $id('dm-tab-friends');
  if (friendsTab) friendsTab.classList.add('active');
  for (const pill of document.querySelectorAll('.friends-tab-pill')) pill.classList.toggle('active', pill.dataset.tab === t);
  updateCounters();
  const body = $id('friends-stage-body');
  if (!body) return;
  body.replaceChildren();
  if (state.serversMap.size === 0) body.appendChild(noServersBanner());
  if (t === 'add') renderAddTab(body);
  else if (t === 'pending') renderPendingTab(body);
  else if (t === 'blocked') renderBlockedTab(body);
  else renderFriendsTab(body, t);
  callFeature('renderMembers');
}

const friendsStageShown = () => state.currentView === 'dms' && !state.activeDmPeerId;

// ----------------------------------------------------------------- actions

export async function removeFriendById(friendId, username) {
  const ok = await showConfirmDialog({
    title: 'Remove Friend', description: `Are you sure you want to remove @${str(username)} from your friends list?`,
    confirmText: 'Remove Friend', isDanger: true, icon: '👥',
  });
  if (ok) emit('remove-friend', { friendId: str(friendId) });
}

export function declineFriendRequest(requesterId) {
  const id = requesterId === undefined || requesterId === null ? '' : str(requesterId);
  if (!id) return;
  emit('decline-friend-request', { requesterId: id });
  showToast('Friend request cancelled / declined.', 'info');
}

export function toggleBlockUser(userId, username) {
  const id = str(userId);
  if (state.blockedUsersSet.has(id)) {
    state.blockedUsersSet.delete(id);
    showToast(`Unblocked @${str(username)}`, 'info');
  } else {
    state.blockedUsersSet.add(id);
    showToast(`Blocked @${str(username)}`, 'warning');
  }
  renderFriendsMainStage(state.currentFriendsTab);
}

export function unblockUser(userId) {
  state.blockedUsersSet.delete(str(userId));
  showToast('User unblocked', 'info');
  renderFriendsMainStage('blocked');
}

// ------------------------------------------------------------------ events

export function onFriendsData(payload) {
  const p = isRecord(payload) ? payload : {};
  const list = (v) => (Array.isArray(v) ? v.filter(isRecord) : []);
  state.cachedFriends = list(p.friends);
  state.cachedIncomingFriends = list(p.incoming);
  state.cachedOutgoingFriends = list(p.outgoing);
  state.friendsSet = new Set(state.cachedFriends.map((f) => str(f.id)));
  const incoming = state.cachedIncomingFriends.length;
  setBadge('friends-pending-badge', incoming);
  setBadge('quick-friends-pending-badge', incoming);
  if (!friendsStageShown()) return;
  // The add tab keeps its field and status line; only its counters change.
  if (state.currentFriendsTab === 'add') updateCounters({ badges: false });
  else renderFriendsMainStage('online');
}

// The sender of the request the dialog shows.
let promptRequester = null;

export function onFriendRequestReceived(payload) {
  emit('get-friends');
  const from = isRecord(payload) && isRecord(payload.fromUser) ? payload.fromUser : null;
  if (!from) return;
  const id = str(from.id);
  if (state.blockedUsersSet.has(id) || state.mutedUsersSet.has(id)) return;
  const name = str(from.username);
  playChime('join');
  showToast(`Friend request received from @${name}! 🎉`, 'info');
  showDesktopNotification('Friend Request Received 🔔', `@${name} sent you a friend request on Chorvia.`);
  promptRequester = id;
  const avatar = $id('incoming-friend-avatar');
  if (avatar) fillAvatarEl(avatar, from);
  const label = $id('incoming-friend-username');
  if (label) label.textContent = `@${name}`;
  openModal('incoming-friend-request-modal');
}

export function onFriendRequestAccepted(payload) {
  const p = isRecord(payload) ? payload : {};
  playChime('join');
  showToast(`You are now friends with @${str(p.username) || 'User'}! 🤝`, 'success');
  showDesktopNotification('Friend Request Accepted! 🎉', `@${str(p.username) || 'A friend'} accepted your friend request!`);
  emit('get-friends');
  emit('get-dm-threads');
}

function onFriendRequestSent(payload) {
  const p = isRecord(payload) ? payload : {};
  showToast(`Friend request sent to @${str(p.username)}! 📨`, 'success');
  const key = str(p.username).toLowerCase();
  if (pendingAdds.has(key)) {
    addStatus(`Friend request sent to @${pendingAdds.get(key)}! 🎉`, '#57f287');
    pendingAdds.delete(key);
  }
  emit('get-friends');
}

// A refusal answers a request from the add tab when it names the user asked for.
function onRefusal(message) {
  const key = refusalFor(str(message), pendingAdds.keys());
  if (key === null) return;
  pendingAdds.delete(key);
  addStatus(str(message), '#f23f43');
}

function refreshLists() {
  emit('get-friends');
  emit('get-dm-threads');
}

addCoreListeners((socket) => {
  socket.on('friends-data', onFriendsData);
  socket.on('friend-request-received', onFriendRequestReceived);
  socket.on('friend-request-accepted', onFriendRequestAccepted);
  socket.on('friend-request-sent', onFriendRequestSent);
  socket.on('friend-request-declined', refreshLists);
  socket.on('friend-removed', refreshLists);
  socket.on('error-msg', onRefusal);
});

// ------------------------------------------------------------------ wiring

export function wireFriends() {
  for (const pill of document.querySelectorAll('.friends-tab-pill[data-tab]')) {
    pill.addEventListener('click', () => renderFriendsMainStage(pill.dataset.tab));
  }
  const join = $id('friends-join-server-pill');
  if (join) join.addEventListener('click', () => callFeature('openJoinServerModalDirect'));
  const download = $id('friends-download-apps');
  if (download) {
    download.addEventListener('click', () => {
      download.href = `${getAppServerBaseUrl()}/download`;
    });
  }
  const menu = $id('friends-mobile-menu-toggle');
  if (menu) menu.addEventListener('click', openMobileDrawer);
  const answer = (event) => () => {
    if (promptRequester) emit(event, { requesterId: promptRequester });
    promptRequester = null;
    closeModal('incoming-friend-request-modal');
  };
  const accept = $id('btn-accept-friend-prompt');
  if (accept) accept.addEventListener('click', answer('accept-friend-request'));
  const decline = $id('btn-decline-friend-prompt');
  if (decline) decline.addEventListener('click', answer('decline-friend-request'));
}

provideFeature('renderFriendsMainStage', renderFriendsMainStage);
provideFeature('removeFriendById', removeFriendById);
provideFeature('declineFriendRequest', declineFriendRequest);
provideFeature('toggleBlockUser', toggleBlockUser);
provideFeature('unblockUser', unblockUser);
