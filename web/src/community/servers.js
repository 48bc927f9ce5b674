// Navigation: the server rail, the channel sidebar of the selected server,
// opening a text channel, and the direct-message home.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { setItem, removeItem, KEYS } from '../core/storage.js';
import { canViewChannel, getCurrentServer, isChannelManager } from '../core/permissions.js';
import { safeImageUrl, safeCssColor, cssUrlValue } from '../core/sanitize.js';
import { resolveMediaUrl } from '../core/env.js';
import { closeMobileDrawer, showToast, showConfirmDialog, openModal, closeModal, isModalOpen } from '../core/ui.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { addCoreListeners, emitCommand, ackErrorText } from '../core/events.js';
import { renderChannelMessages, renderMessages, ensureMessageRowDrawn } from '../messaging/render.js';
import { refreshComposerAccess } from '../messaging/composer.js';
import { moveCategory, channelDropIndex } from './reorder.js';

const DM_HEADER_BUTTONS = [
  'dm-start-voice-btn', 'dm-start-video-btn', 'dm-start-screen-btn',
  'dm-add-friends-btn', 'dm-group-settings-btn', 'dm-clear-chat-btn',
];

function setBackgroundImage(el, url) {
  if (!el) return;
  const safe = url ? safeImageUrl(resolveMediaUrl(url)) : '';
  el.style.backgroundImage = safe ? cssUrlValue(safe) : '';
}

export function renderServerRail() {
  const list = $id('server-rail-list');
  if (!list) return;
  list.replaceChildren();
  for (const srv of state.serversMap.values()) {
    const icon = document.createElement('div');
    icon.className = 'server-icon';
    if (state.currentView === 'server' && String(state.currentServerId) === String(srv.id)) icon.classList.add('active');
    icon.dataset.serverId = String(srv.id);
    icon.title = `${srv.name || ''}${srv.isOfficial ? ' (Official Server)' : ''}`;
    if (srv.iconUrl && safeImageUrl(resolveMediaUrl(srv.iconUrl))) {
      setBackgroundImage(icon, srv.iconUrl);
      icon.classList.add('has-image');
    } else {
      icon.textContent = srv.icon ? String(srv.icon) : String(srv.name || '').slice(0, 2).toUpperCase();
    }
    if (srv.isOfficial) {
      const dot = document.createElement('span');
      dot.className = 'official-dot';
      dot.textContent = '✓';
      dot.title = 'Official Verified Server';
      icon.appendChild(dot);
    }
    icon.addEventListener('click', () => switchServer(srv.id));
    list.appendChild(icon);
  }
  const dms = $id('nav-dms');
  if (dms) dms.classList.toggle('active', state.currentView === 'dms');
}

export function renderServerBanner() {
  const srv = getCurrentServer();
  const box = $id('server-banner-container');
  const img = $id('server-banner-img');
  if (srv && srv.bannerUrl && safeImageUrl(resolveMediaUrl(srv.bannerUrl))) {
    setBackgroundImage(img, srv.bannerUrl);
    setShown(box, true, 'block');
  } else {
    setShown(box, false);
  }
}

export function switchServer(serverId) {
  state.currentView = 'server';
  state.currentServerId = serverId === undefined || serverId === null ? null : String(serverId);
  for (const id of ['nav-dms', 'btn-quick-nav-dms', 'btn-explore-servers']) {
    const el = $id(id);
    if (el) el.classList.remove('active');
  }
  setShown($id('discovery-main-stage'), false);
  const srv = getCurrentServer();
  const title = $id('sidebar-title');
  if (title) title.textContent = srv ? String(srv.name || '') : 'Chorvia';
  setShown($id('server-official-badge'), !!(srv && srv.isOfficial), 'inline-flex');
  setShown($id('server-header-arrow'), true, 'inline');
  renderServerBanner();
  setShown($id('server-channels-view'), true, 'flex');
  setShown($id('dms-view'), false);
  renderServerRail();
  renderCategoriesAndChannels();
  callFeature('renderMembers');
  if (!srv) return;
  openFirstViewableChannel(srv);
}

// The text channels of a server the user may see, in tree order.
function viewableTextChannels(srv) {
  const out = [];
  for (const cat of (srv && srv.categories) || []) {
    for (const ch of (cat && cat.channels) || []) {
      if (ch && ch.type === 'text' && canViewChannel(ch, srv)) out.push(ch);
    }
  }
  return out;
}

// The text channel of a server with that id, when the user may see it.
export function findViewableTextChannel(srv, channelId) {
  if (channelId === undefined || channelId === null) return undefined;
  return viewableTextChannels(srv).find((ch) => String(ch.id) === String(channelId));
}

// Opens the first text channel the user may see; with none, the chat area
// shows no channel (never the one open before).
export function openFirstViewableChannel(srv) {
  const [first] = viewableTextChannels(srv);
  if (first) selectTextChannel(first);
  else showNoChannel();
}

function showNoChannel() {
  state.activeTextChannel = null;
  const headerIcon = $id('active-header-icon');
  if (headerIcon) headerIcon.textContent = '#';
  const nameEl = $id('active-channel-name');
  if (nameEl) nameEl.textContent = '';
  const topicEl = $id('active-channel-topic');
  if (topicEl) topicEl.textContent = '';
  setWelcome('#', 'No text channels', 'There is no text channel here that you can see.');
  setShown($id('channel-slowmode-indicator'), false);
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  const input = $id('chat-input');
  if (input) input.placeholder = 'No channel to send messages to.';
  refreshComposerAccess();
  renderCategoriesAndChannels();
}

// The open channel again after new records arrived (a reconnect): the tree,
// and the channel's messages from the new history; a reader of older
// messages keeps their place, a reader at the bottom stays at the bottom.
// A channel the user may no longer see gives way to the first one they may.
export function refreshServerView() {
  if (state.currentView !== 'server' || state.currentServerId === null) return;
  const srv = getCurrentServer();
  if (!srv) {
    const next = state.serversMap.keys().next();
    if (!next.done) switchServer(next.value);
    else openDmHome();
    return;
  }
  const title = $id('sidebar-title');
  if (title) title.textContent = String(srv.name || '');
  setShown($id('server-official-badge'), !!srv.isOfficial, 'inline-flex');
  renderServerBanner();
  renderCategoriesAndChannels();
  const ch = findViewableTextChannel(srv, state.activeTextChannel);
  if (!ch) {
    openFirstViewableChannel(srv);
    return;
  }
  redrawOpenChannel(srv, ch);
  refreshComposerAccess();
}

const BOTTOM_SLACK_PX = 40;

function redrawOpenChannel(srv, ch) {
  const list = $id('messages-list');
  const box = $id('messages-container');
  if (!list) return;
  let anchor = null;
  const atBottom = !box || box.scrollHeight - box.scrollTop - box.clientHeight <= BOTTOM_SLACK_PX;
  if (!atBottom) {
    // The first row whose bottom shows, and where it stands in the viewport.
    const top = box.getBoundingClientRect().top;
    for (const row of list.children) {
      const r = row.getBoundingClientRect();
      if (r.bottom > top) {
        anchor = { id: row.getAttribute('data-msg-id'), offset: r.top - top, scrollTop: box.scrollTop };
        break;
      }
    }
  }
  list.replaceChildren();
  const cached = srv.messages && Array.isArray(srv.messages[ch.id]) ? srv.messages[ch.id] : [];
  if (atBottom) {
    renderChannelMessages(cached);
    return;
  }
  renderMessages(cached);
  if (!anchor) return;
  if (!anchor.id || !ensureMessageRowDrawn(anchor.id)) {
    box.scrollTop = anchor.scrollTop;
    return;
  }
  keepAnchor(box, anchor, ANCHOR_FRAMES);
}

// Rows near the viewport are drawn, and take their real height, over the
// next frames; the anchor row is held in place until they have.
const ANCHOR_FRAMES = 8;

function keepAnchor(box, anchor, frames) {
  const row = ensureMessageRowDrawn(anchor.id);
  if (!row || !row.isConnected) return;
  const delta = row.getBoundingClientRect().top - box.getBoundingClientRect().top - anchor.offset;
  if (Math.abs(delta) >= 1) box.scrollTop += delta;
  if (frames > 0) requestAnimationFrame(() => keepAnchor(box, anchor, frames - 1));
}

// ------------------------------------------------------------ drag and drop

// At most one of a category drag and a channel drag is active.
const drag = { categoryId: null, channelId: null, fromCategoryId: null };

function clearDragMarks() {
  const box = $id('categories-container');
  if (!box) return;
  for (const el of box.querySelectorAll('.dragging, .drag-over, .drag-over-empty')) {
    el.classList.remove('dragging', 'drag-over', 'drag-over-empty');
  }
}

function endCategoryDrag() {
  drag.categoryId = null;
  clearDragMarks();
}

function endChannelDrag() {
  drag.channelId = null;
  drag.fromCategoryId = null;
  clearDragMarks();
}

function sendChannelMove(srv, cat, target) {
  if (!drag.channelId) return;
  if (target.kind !== 'row' && !drag.fromCategoryId) return;
  const index = channelDropIndex(cat, target, drag.channelId);
  if (index === null) return;
  if (state.socket) {
    state.socket.emit('reorder-channels', {
      serverId: String(srv.id),
      targetCategoryId: String(cat.id),
      channelId: String(drag.channelId),
      targetIndex: index,
    });
  }
}

// Starts a drag of one item: the drag state, the transfer data and the mark.
function startDrag(el, e, next, id) {
  Object.assign(drag, next);
  if (e.dataTransfer) {
    e.dataTransfer.setData('text/plain', String(id));
    e.dataTransfer.effectAllowed = 'move';
  }
  el.classList.add('dragging');
}

// Drops the hover mark when the pointer leaves the element, not one of its children.
function unmarkOnLeave(el, mark) {
  el.addEventListener('dragleave', (e) => {
    if (e.relatedTarget && el.contains(e.relatedTarget)) return;
    el.classList.remove(mark);
  });
}

// A drop target for channel drags: marks itself while hovered and sends the
// move on drop; the events go no further than the target.
function channelDropTarget(el, mark, onDrop) {
  el.addEventListener('dragover', (e) => {
    if (!drag.channelId) return;
    e.preventDefault();
    e.stopPropagation();
    el.classList.add(mark);
  });
  unmarkOnLeave(el, mark);
  el.addEventListener('drop', (e) => {
    if (!drag.channelId) return;
    e.preventDefault();
    e.stopPropagation();
    el.classList.remove(mark);
    onDrop();
  });
}

function makeCategoryDraggable(wrap, cat, srv) {
  wrap.draggable = true;
  wrap.addEventListener('dragstart', (e) => {
    startDrag(wrap, e, { categoryId: cat.id, channelId: null, fromCategoryId: null }, cat.id);
  });
  wrap.addEventListener('dragover', (e) => {
    if (drag.categoryId === null || String(drag.categoryId) === String(cat.id)) return;
    e.preventDefault();
    wrap.classList.add('drag-over');
  });
  unmarkOnLeave(wrap, 'drag-over');
  wrap.addEventListener('drop', (e) => {
    if (drag.categoryId === null) return;
    e.preventDefault();
    const moved = moveCategory(srv.categories, drag.categoryId, cat.id);
    endCategoryDrag();
    if (!moved) return;
    srv.categories = moved;
    renderCategoriesAndChannels();
    if (state.socket) {
      state.socket.emit('reorder-categories', { serverId: String(srv.id), categoryIds: moved.map((c) => String(c.id)) });
    }
  });
  wrap.addEventListener('dragend', () => endCategoryDrag());
}

function makeChannelDraggable(row, ch, cat, srv) {
  row.draggable = true;
  row.addEventListener('dragstart', (e) => {
    e.stopPropagation();
    startDrag(row, e, { channelId: ch.id, fromCategoryId: cat.id, categoryId: null }, ch.id);
  });
  row.addEventListener('dragover', (e) => {
    if (!drag.channelId) return;
    e.preventDefault();
    e.stopPropagation();
    if (String(drag.channelId) !== String(ch.id)) row.classList.add('drag-over');
  });
  unmarkOnLeave(row, 'drag-over');
  row.addEventListener('drop', (e) => {
    if (!drag.channelId) return;
    e.preventDefault();
    e.stopPropagation();
    row.classList.remove('drag-over');
    sendChannelMove(srv, cat, { kind: 'row', channelId: ch.id });
  });
  row.addEventListener('dragend', (e) => {
    e.stopPropagation();
    endChannelDrag();
  });
}

function connectedUsers(channelId) {
  const out = [];
  for (const acc of state.accountsMap.values()) {
    if (acc && acc.currentVoice === channelId && state.liveUserIds.has(String(acc.id))) out.push(acc);
  }
  return out;
}

function channelRow(ch, srv, cat, manager) {
  const row = document.createElement('div');
  row.className = 'channel-item';
  row.dataset.channelId = String(ch.id);
  const icon = document.createElement('span');
  icon.className = 'channel-type-icon';
  const typeIcon = ch.type === 'stage' ? '📢' : ch.type === 'voice' ? '🔊' : '#';
  if (ch.isPrivate) {
    const lock = document.createElement('span');
    lock.title = 'Private Channel';
    lock.textContent = '🔒';
    icon.appendChild(lock);
  }
  icon.appendChild(document.createTextNode(typeIcon));
  const name = document.createElement('span');
  name.className = 'channel-name';
  name.textContent = String(ch.name || '');
  row.append(icon, name);

  const users = ch.type === 'voice' || ch.type === 'stage' ? connectedUsers(ch.id) : [];
  const limit = Number(ch.userLimit) || 0;
  const full = limit > 0 && users.length >= limit;
  if (limit > 0) {
    const badge = document.createElement('span');
    badge.className = `voice-user-limit-badge${full ? ' full' : ''}`;
    badge.textContent = `${users.length}/${limit}`;
    badge.title = full ? 'Channel Full' : `${users.length}/${limit} Users`;
    row.appendChild(badge);
  }
  if (full) row.classList.add('voice-channel-item-full');
  const gear = document.createElement('button');
  gear.type = 'button';
  gear.className = 'channel-settings-gear';
  gear.title = 'Channel Settings';
  gear.textContent = '⚙';
  gear.addEventListener('click', (e) => {
    e.stopPropagation();
    callFeature('openEditChannelModal', ch);
  });
  row.appendChild(gear);

  const isActive =
    (ch.type === 'text' && state.currentView === 'server' && String(ch.id) === String(state.activeTextChannel)) ||
    (ch.type === 'voice' && String(ch.id) === String(state.currentVoiceChannel));
  if (isActive) row.classList.add('active');
  if (manager) makeChannelDraggable(row, ch, cat, srv);

  row.addEventListener('click', () => {
    if (ch.type === 'text') {
      selectTextChannel(ch);
    } else {
      const inside = String(state.currentVoiceChannel) === String(ch.id);
      if (full && !inside && !isChannelManager(srv)) {
        showToast(`This channel is full! (${users.length}/${limit})`, 'warning');
        return;
      }
      callFeature('joinVoiceChannel', ch.id, ch.name, ch.type);
    }
    closeMobileDrawer();
  });

  const frag = document.createDocumentFragment();
  frag.appendChild(row);
  if (users.length > 0) {
    const list = document.createElement('div');
    list.className = 'voice-connected-members-list';
    for (const u of users) {
      const item = document.createElement('div');
      item.className = `voice-member-subitem${u.isSpeaking ? ' speaking' : ''}`;
      const av = document.createElement('span');
      av.className = 'voice-member-avatar';
      const src = u.avatarUrl ? safeImageUrl(resolveMediaUrl(u.avatarUrl)) : '';
      if (src) av.style.backgroundImage = cssUrlValue(src);
      else av.style.backgroundColor = safeCssColor(u.color, '#5865F2');
      const nm = document.createElement('span');
      nm.className = 'voice-member-name';
      nm.textContent = String(u.username || '');
      item.append(av, nm);
      const flags = [
        [u.isMuted, '🔇', 'Muted'], [u.isDeafened, '🎧', 'Deafened'],
        [u.isVideoOn, '📹', 'Video On'], [u.isScreenSharing, '🖥️', 'Screen Sharing'],
      ];
      for (const [on, glyph, tip] of flags) {
        if (!on) continue;
        const s = document.createElement('span');
        s.className = 'voice-member-flag';
        s.title = tip;
        s.textContent = glyph;
        item.appendChild(s);
      }
      list.appendChild(item);
    }
    frag.appendChild(list);
  }
  return frag;
}

export function renderCategoriesAndChannels() {
  if (state.currentView !== 'server') return;
  const srv = getCurrentServer();
  const container = $id('categories-container');
  if (!srv || !container) return;
  const manager = isChannelManager(srv);

  const events = Array.isArray(srv.events) ? srv.events : [];
  setShown($id('server-events-btn-wrap'), events.length > 0 || manager, 'block');
  const count = $id('server-events-count-label');
  if (count) count.textContent = events.length === 1 ? '1 Event' : `${events.length} Events`;
  setShown($id('server-events-live-pill'), events.some((e) => e && e.status === 'active'), 'inline-block');

  container.replaceChildren();
  for (const cat of srv.categories || []) {
    if (!cat) continue;
    const wrap = document.createElement('div');
    wrap.className = 'channel-category-wrap';
    wrap.dataset.categoryId = String(cat.id);
    if (manager) makeCategoryDraggable(wrap, cat, srv);
    const collapsed = state.collapsedCategories.has(cat.id);
    const header = document.createElement('div');
    header.className = 'category-header';
    const chevron = document.createElement('span');
    chevron.className = 'category-chevron';
    chevron.textContent = collapsed ? '▸' : '▾';
    const name = document.createElement('span');
    name.className = 'category-name';
    name.textContent = String(cat.name || '');
    const add = document.createElement('button');
    add.type = 'button';
    add.className = 'category-add-btn';
    add.title = 'Create Channel';
    add.textContent = '+';
    add.addEventListener('click', (e) => {
      e.stopPropagation();
      callFeature('openCreateChannelModal', cat.id, 'text');
    });
    header.append(chevron, name, add);
    header.addEventListener('click', () => {
      if (state.collapsedCategories.has(cat.id)) state.collapsedCategories.delete(cat.id);
      else state.collapsedCategories.add(cat.id);
      renderCategoriesAndChannels();
    });
    header.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      state.contextTargetCategory = cat;
      showCategoryContextMenu(e.clientX, e.clientY);
    });
    if (manager) channelDropTarget(header, 'drag-over', () => sendChannelMove(srv, cat, { kind: 'header' }));
    wrap.appendChild(header);
    if (!collapsed) {
      const box = document.createElement('div');
      box.className = 'category-channels-box';
      const visible = (cat.channels || []).filter((ch) => ch && canViewChannel(ch, srv));
      if (visible.length === 0) {
        const hint = document.createElement('div');
        hint.className = 'empty-category-drop-hint';
        hint.textContent = manager ? '📂 Empty Category — Drop channels here' : 'No channels';
        if (manager) channelDropTarget(hint, 'drag-over', () => sendChannelMove(srv, cat, { kind: 'hint' }));
        box.appendChild(hint);
      }
      if (manager) channelDropTarget(box, 'drag-over-empty', () => sendChannelMove(srv, cat, { kind: 'box' }));
      for (const ch of visible) box.appendChild(channelRow(ch, srv, cat, manager));
      wrap.appendChild(box);
    }
    container.appendChild(wrap);
  }
  callFeature('afterChannelTreeRendered', container, srv);
}

function clearDirectMessageState() {
  state.activeDmPeerId = null;
  state.activeDmIsGroup = false;
  state.activeDmKey = null;
  state.currentDmHistoryList = [];
  callFeature('clearDmConversationState');
}

export function setWelcome(icon, title, desc) {
  const i = $id('welcome-icon');
  if (i) i.textContent = icon;
  const t = $id('welcome-title');
  if (t) t.textContent = title;
  const d = $id('welcome-desc');
  if (d) d.textContent = desc;
}

export function selectTextChannel(ch) {
  if (!ch) return;
  // A channel the user may not see never opens (a stale record or a saved id).
  const current = getCurrentServer();
  if (current && !canViewChannel(ch, current)) return;
  state.activeTextChannel = String(ch.id);
  state.currentView = 'server';
  clearDirectMessageState();
  setItem(KEYS.activeView, 'server');
  if (state.currentServerId) setItem(KEYS.lastServerId, state.currentServerId);
  setItem(KEYS.lastChannelId, String(ch.id));
  removeItem(KEYS.activeDmPeer);
  setShown($id('dm-group-chat-banner'), false);
  const dms = $id('nav-dms');
  if (dms) dms.classList.remove('active');
  for (const el of document.querySelectorAll('.dm-conversation-item.active')) el.classList.remove('active');

  setShown($id('friends-main-stage'), false);
  setShown($id('discovery-main-stage'), false);
  const explore = $id('btn-explore-servers');
  if (explore) explore.classList.remove('active');
  setShown($id('chat-header'), true, 'flex');
  setShown($id('messages-container'), true, 'flex');
  setShown($id('chat-form-wrapper'), true, 'block');
  for (const id of DM_HEADER_BUTTONS) setShown($id(id), false);
  setShown($id('toggle-threads-btn'), true, 'inline-flex');

  const headerIcon = $id('active-header-icon');
  if (headerIcon) headerIcon.textContent = ch.isPrivate ? '🔒 #' : '#';
  callFeature('updateE2eeHeaderIndicator');
  const nameEl = $id('active-channel-name');
  if (nameEl) nameEl.textContent = String(ch.name || '');
  const topicEl = $id('active-channel-topic');
  if (topicEl) topicEl.textContent = ch.topic ? String(ch.topic) : '';
  setWelcome(
    ch.isPrivate ? '🔒' : '#',
    `Welcome to #${ch.name || ''}!`,
    ch.topic ? String(ch.topic) : 'This is the start of the channel. Send a message to get things rolling.',
  );

  const slow = Number(ch.slowmode) || 0;
  const indicator = $id('channel-slowmode-indicator');
  if (slow > 0) {
    if (indicator) {
      indicator.textContent = slow >= 60 ? `${Math.floor(slow / 60)}m` : `${slow}s`;
      indicator.style.display = 'inline-flex';
    }
    state.currentSlowmodeSeconds = slow;
  } else {
    setShown(indicator, false);
    state.currentSlowmodeSeconds = 0;
  }

  callFeature('closeThreadPanelIfOtherChannel', ch.id);
  callFeature('closePinnedMessagesPopover');
  callFeature('closeThreadsListPopover');
  if (window.innerWidth <= 850) callFeature('closeMembersSidebar');
  callFeature('updatePinsCountBadge');

  const srv = getCurrentServer();
  refreshComposerAccess();

  setShown($id('chat-area'), true, 'flex');
  setShown($id('call-stage-screen'), false);
  state.isCallStageActive = false;
  renderCategoriesAndChannels();
  callFeature('renderMembers');
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  const cached = srv && srv.messages && Array.isArray(srv.messages[ch.id]) ? srv.messages[ch.id] : [];
  renderChannelMessages(cached);
  callFeature('checkActiveCallForCurrentChat');
}

// The switch into the direct-message view, shared by the home button and the restore after sign-in.
export function enterDmHome({ showFriends = true } = {}) {
  state.currentView = 'dms';
  state.currentServerId = null;
  state.activeTextChannel = null;
  setItem(KEYS.activeView, 'dms');
  removeItem(KEYS.activeDmPeer);
  for (const id of ['nav-dms', 'btn-quick-nav-dms']) {
    const el = $id(id);
    if (el) el.classList.add('active');
  }
  const explore = $id('btn-explore-servers');
  if (explore) explore.classList.remove('active');
  setShown($id('discovery-main-stage'), false);
  renderServerRail();
  const title = $id('sidebar-title');
  if (title) title.textContent = 'Direct Messages';
  setShown($id('server-official-badge'), false);
  setShown($id('server-header-arrow'), false);
  setShown($id('server-banner-container'), false);
  setShown($id('server-channels-view'), false);
  setShown($id('dms-view'), true, 'flex');
  for (const el of document.querySelectorAll('.channel-item.active')) el.classList.remove('active');
  if (window.innerWidth <= 850) callFeature('closeMembersSidebar');
  clearDirectMessageState();
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  setWelcome('', '', '');
  const input = $id('chat-input');
  if (input) input.placeholder = 'Select a conversation...';
  refreshComposerAccess();
  setShown($id('dm-group-chat-banner'), false);
  callFeature('renderMembers');
  if (showFriends) {
    setShown($id('friends-main-stage'), true, 'flex');
    callFeature('renderFriendsMainStage', 'online');
  }
  callFeature('refreshDmConversations');
}

export function openDmHome() {
  enterDmHome();
}

// ------------------------------------------------------------------- menus

const MENU_WIDTH = 240;

function hideMenus() {
  for (const id of ['server-dropdown-menu', 'user-context-menu', 'category-context-menu']) setShown($id(id), false);
}

function isPlatformStaff() {
  const badges = (state.currentUser && Array.isArray(state.currentUser.globalBadges) && state.currentUser.globalBadges) || [];
  return ['PROJECT_OWNER', 'CREATOR', 'DEVELOPER'].some((b) => badges.includes(b));
}

export function toggleServerDropdown() {
  const menu = $id('server-dropdown-menu');
  const header = $id('server-header-btn');
  if (!menu || !header) return;
  if (menu.style.display !== 'none' && menu.style.display !== '') {
    setShown(menu, false);
    return;
  }
  const srv = getCurrentServer();
  const staff = isPlatformStaff();
  setShown($id('menu-verified-divider'), staff, 'block');
  const verified = $id('menu-toggle-verified');
  if (verified) verified.textContent = srv && srv.isOfficial ? '🛡️ Revoke Verified Server' : '🛡️ Grant Verified Server';
  setShown(verified, staff, 'block');
  const rect = header.getBoundingClientRect();
  let left = rect.left + 8;
  if (left + MENU_WIDTH > window.innerWidth) left = Math.max(10, window.innerWidth - MENU_WIDTH);
  menu.style.left = `${left}px`;
  menu.style.top = `${rect.bottom + 4}px`;
  setShown(menu, true, 'block');
}

export function showCategoryContextMenu(x, y) {
  const menu = $id('category-context-menu');
  if (!menu) return;
  setShown($id('server-dropdown-menu'), false);
  setShown($id('user-context-menu'), false);
  menu.style.left = `${Math.max(0, Number(x) || 0)}px`;
  menu.style.top = `${Math.max(0, Number(y) || 0)}px`;
  setShown(menu, true, 'block');
}

// ------------------------------------------------- creating and joining

const SERVER_MODAL_TITLES = { create: 'Create Your Server', join: 'Join a Server' };
let serverModal = { tab: 'create', title: SERVER_MODAL_TITLES.create };

function showServerModalTab(tab, title = SERVER_MODAL_TITLES[tab]) {
  const t = tab === 'join' ? 'join' : 'create';
  serverModal = { tab: t, title };
  const c = $id('tab-btn-create-server');
  const j = $id('tab-btn-join-server');
  if (c) c.classList.toggle('active', t === 'create');
  if (j) j.classList.toggle('active', t === 'join');
  setShown($id('create-server-form'), t === 'create', 'block');
  setShown($id('join-server-form'), t === 'join', 'block');
  const heading = $id('server-modal-title');
  if (heading) heading.textContent = title;
}

export function openCreateServerModalDirect() {
  closeMobileDrawer();
  showServerModalTab('create');
  openModal('create-server-modal');
}

// The server dialog on the tab and title it was left with.
export function openServerModalAsLeft() {
  showServerModalTab(serverModal.tab, serverModal.title);
  openModal('create-server-modal');
}

export function openJoinServerModalDirect() {
  closeMobileDrawer();
  showServerModalTab('join');
  openModal('create-server-modal');
}

function fieldValue(id) {
  const el = $id(id);
  return el ? String(el.value ?? '') : '';
}

function clearField(id) {
  const el = $id(id);
  if (el) el.value = '';
}

function wireServerModal() {
  const c = $id('tab-btn-create-server');
  if (c) c.addEventListener('click', () => showServerModalTab('create'));
  const j = $id('tab-btn-join-server');
  if (j) j.addEventListener('click', () => showServerModalTab('join'));
  const create = $id('create-server-form');
  if (create) {
    create.addEventListener('submit', (e) => {
      e.preventDefault();
      const name = fieldValue('new-server-name').trim();
      const icon = fieldValue('new-server-icon').trim();
      if (!name) return;
      if (state.socket) state.socket.emit('create-server', { name, icon });
      closeModal('create-server-modal');
      clearField('new-server-name');
      clearField('new-server-icon');
    });
  }
  const join = $id('join-server-form');
  if (join) {
    join.addEventListener('submit', (e) => {
      e.preventDefault();
      const code = fieldValue('join-server-code-input').trim();
      if (!code) return;
      if (state.socket) state.socket.emit('join-server-code', { code });
      closeModal('create-server-modal');
      clearField('join-server-code-input');
    });
  }
}

// ------------------------------------------------------------------ leaving

export function leaveServerDescription(srv, selfId) {
  const name = String((srv && srv.name) || '');
  const isOwner = !!srv && String(srv.ownerId) === String(selfId);
  const members = srv && srv.memberRoles && typeof srv.memberRoles === 'object' ? Object.keys(srv.memberRoles).length : 0;
  if (!isOwner) {
    return `Are you sure you want to leave **${name}**? You won't be able to rejoin unless you are re-invited or find it in Discovery.`;
  }
  if (members > 1) {
    return `Are you sure you want to leave **${name}**? Server ownership will be automatically transferred to an Admin or the longest-standing member.`;
  }
  return `Are you sure you want to leave **${name}**? As the only member, this server will be permanently deleted.`;
}

export async function leaveCurrentServer() {
  hideMenus();
  closeMobileDrawer();
  const srv = getCurrentServer();
  if (!srv) return;
  const serverId = String(srv.id);
  const name = String(srv.name || '');
  const ok = await showConfirmDialog({
    title: 'Leave Server',
    description: leaveServerDescription(srv, state.currentUser && state.currentUser.id),
    confirmText: 'Leave Server',
    isDanger: true,
    icon: '🚪',
  });
  if (!ok) return;
  const answer = await emitCommand('leave-server', { serverId });
  if (answer && answer.success) showToast(`You left ${name}.`, 'info');
  else showToast(ackErrorText(answer, 'Failed to leave server.'), 'error');
}

// ---------------------------------------------------------- server lifecycle

function isMemberOf(record, userId) {
  if (!record || userId === undefined || userId === null) return false;
  const uid = String(userId);
  const roles = record.memberRoles && typeof record.memberRoles === 'object' ? record.memberRoles : {};
  return Object.prototype.hasOwnProperty.call(roles, uid) || String(record.ownerId) === uid;
}

const isRecord = (r) => !!r && typeof r === 'object' && r.id !== undefined && r.id !== null;

export function removeServer(serverId) {
  const id = String(serverId);
  const wasCurrent = String(state.currentServerId) === id && state.currentServerId !== null;
  state.serversMap.delete(id);
  return wasCurrent;
}

// A record from the server replaces the stored one, but keeps the caches the
// client filled when the record comes without them (an admin change carries
// no history and must not wipe it).
// Cached history of a channel the record no longer lists (deleted, or no
// longer visible to the user) is dropped with it.
export function mergeServerRecord(previous, incoming) {
  const merged = incoming;
  if (previous) {
    if (!merged.messages || typeof merged.messages !== 'object') merged.messages = previous.messages || {};
    if (!merged.threads || typeof merged.threads !== 'object') merged.threads = previous.threads || {};
  }
  if (Array.isArray(merged.categories)) {
    const listed = new Set();
    for (const cat of merged.categories) for (const ch of (cat && cat.channels) || []) if (ch) listed.add(String(ch.id));
    merged.messages = keepListed(merged.messages, (channelId) => listed.has(channelId));
    merged.threads = keepListed(merged.threads, (_, t) => !t || t.channelId === undefined || listed.has(String(t.channelId)));
  }
  return merged;
}

function keepListed(map, keep) {
  if (!map || typeof map !== 'object') return map;
  const out = {};
  for (const [key, value] of Object.entries(map)) if (keep(key, value)) out[key] = value;
  return out;
}

function addServer(record) {
  const id = String(record.id);
  state.serversMap.set(id, mergeServerRecord(state.serversMap.get(id), record));
  renderServerRail();
  switchServer(id);
}

export function onServerCreated(record) {
  if (!isRecord(record)) return;
  addServer(record);
}

export function onServerJoined(record) {
  if (!isRecord(record)) return;
  addServer(record);
  showToast(`Joined ${record.name || ''}! 🎉`, 'success');
}

export function onServerUpdated(record) {
  if (!isRecord(record)) return;
  const id = String(record.id);
  const self = state.currentUser && state.currentUser.id;
  if (!isMemberOf(record, self)) {
    const wasCurrent = removeServer(id);
    renderServerRail();
    if (wasCurrent) {
      state.currentServerId = null;
      openDmHome();
    }
    return;
  }
  state.serversMap.set(id, mergeServerRecord(state.serversMap.get(id), record));
  if (state.currentView === 'server' && String(state.currentServerId) === id) {
    const title = $id('sidebar-title');
    if (title) title.textContent = String(record.name || '');
    setShown($id('server-official-badge'), !!record.isOfficial, 'inline-flex');
    renderServerBanner();
    renderCategoriesAndChannels();
    // The open channel went away or out of sight: its name, topic and
    // messages leave the screen for the first channel the user may see.
    const open = state.activeTextChannel;
    if (open !== null ? !findViewableTextChannel(record, open) : viewableTextChannels(record).length > 0) {
      openFirstViewableChannel(record);
    }
    callFeature('renderMembers');
    refreshComposerAccess();
    if (isModalOpen('server-settings-modal')) {
      callFeature('renderRolesManager');
      callFeature('renderBansTab');
      callFeature('renderServerWebhooksTab');
    }
  }
  renderServerRail();
}

export function onServerDeleted(payload) {
  const serverId = payload && typeof payload === 'object' ? payload.serverId : payload;
  if (serverId === undefined || serverId === null) return;
  const wasCurrent = removeServer(serverId);
  if (wasCurrent) {
    const next = state.serversMap.keys().next();
    if (!next.done) switchServer(next.value);
    else openDmHome();
  }
  renderServerRail();
}

export function onServerLeft(payload) {
  const serverId = payload && typeof payload === 'object' ? payload.serverId : payload;
  if (serverId === undefined || serverId === null) return;
  const wasCurrent = removeServer(serverId);
  renderServerRail();
  if (wasCurrent) openDmHome();
}

addCoreListeners((socket) => {
  socket.on('server-created', onServerCreated);
  socket.on('server-joined', onServerJoined);
  socket.on('server-updated', onServerUpdated);
  socket.on('server-deleted', onServerDeleted);
  socket.on('server-left', onServerLeft);
});

// ------------------------------------------------------------------ wiring

function onClick(id, fn) {
  const el = $id(id);
  if (el) el.addEventListener('click', fn);
}

export function wireNavigation() {
  onClick('nav-dms', () => openDmHome());
  onClick('btn-quick-nav-dms', () => openDmHome());
  onClick('btn-add-server', () => {
    closeMobileDrawer();
    showServerModalTab('create', 'Add a Server');
    openModal('create-server-modal');
  });
  onClick('btn-explore-servers', () => callFeature('openDiscovery'));
  onClick('server-events-btn', () => callFeature('openServerEventsModal'));
  const header = $id('server-header-btn');
  if (header) {
    header.addEventListener('click', (e) => {
      if (state.currentView !== 'server') return;
      if (e.target instanceof Element && e.target.closest('#mobile-sidebar-close')) return;
      e.stopPropagation();
      toggleServerDropdown();
    });
  }
  document.addEventListener('click', () => hideMenus());
  const item = (id, fn, { drawer = false } = {}) =>
    onClick(id, () => {
      hideMenus();
      if (drawer) closeMobileDrawer();
      fn();
    });
  item('menu-invite-people', () => callFeature('openServerInviteModal'));
  item('menu-create-event', () => callFeature('openCreateEventModal'));
  item('menu-server-leaderboard', () => callFeature('openServerLeaderboardModal'), { drawer: true });
  item('menu-server-settings', () => callFeature('openServerSettings'), { drawer: true });
  item('menu-create-category', () => callFeature('openCreateCategoryModal'), { drawer: true });
  item('menu-create-channel', () => callFeature('openCreateChannelModal', null, 'text'), { drawer: true });
  item('menu-add-join-server', openServerModalAsLeft, { drawer: true });
  item('menu-toggle-verified', () => callFeature('toggleServerVerified'));
  onClick('menu-leave-server', (e) => {
    e.stopPropagation();
    leaveCurrentServer();
  });
  wireServerModal();
}

provideFeature('renderServerRail', renderServerRail);
provideFeature('renderServerBanner', renderServerBanner);
provideFeature('switchServer', switchServer);
provideFeature('renderCategoriesAndChannels', renderCategoriesAndChannels);
provideFeature('selectTextChannel', selectTextChannel);
provideFeature('refreshServerView', refreshServerView);
provideFeature('openDmHome', openDmHome);
provideFeature('enterDmHomeForRestore', () => enterDmHome({ showFriends: false }));
provideFeature('openJoinServerModalDirect', openJoinServerModalDirect);
provideFeature('openCreateServerModalDirect', openCreateServerModalDirect);
provideFeature('openServerModalAsLeft', openServerModalAsLeft);
provideFeature('showCategoryContextMenu', showCategoryContextMenu);
