// Navigation: the server rail, the channel sidebar of the selected server,
// opening a text channel, and the direct-message home.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { setItem, removeItem, KEYS } from '../core/storage.js';
import { canViewChannel, checkChannelWritePermission, getCurrentServer, isChannelManager } from '../core/permissions.js';
import { safeImageUrl, safeCssColor, cssUrlValue } from '../core/sanitize.js';
import { resolveMediaUrl } from '../core/env.js';
import { closeMobileDrawer, showToast } from '../core/ui.js';
import { callFeature, provideFeature } from '../core/hooks.js';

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
  for (const cat of srv.categories || []) {
    const ch = (cat.channels || []).find((c) => c && c.type === 'text');
    if (ch) {
      selectTextChannel(ch);
      return;
    }
  }
}

function connectedUsers(channelId) {
  const out = [];
  for (const acc of state.accountsMap.values()) {
    if (acc && acc.currentVoice === channelId && state.liveUserIds.has(String(acc.id))) out.push(acc);
  }
  return out;
}

function channelRow(ch, srv) {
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
      callFeature('showCategoryContextMenu', e.clientX, e.clientY);
    });
    wrap.appendChild(header);
    if (!collapsed) {
      const box = document.createElement('div');
      box.className = 'category-channels-box';
      const visible = (cat.channels || []).filter((ch) => ch && canViewChannel(ch, srv));
      if (visible.length === 0) {
        const hint = document.createElement('div');
        hint.className = 'empty-category-drop-hint';
        hint.textContent = manager ? '📂 Empty Category — Drop channels here' : 'No channels';
        box.appendChild(hint);
      }
      for (const ch of visible) box.appendChild(channelRow(ch, srv));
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

function setWelcome(icon, title, desc) {
  const i = $id('welcome-icon');
  if (i) i.textContent = icon;
  const t = $id('welcome-title');
  if (t) t.textContent = title;
  const d = $id('welcome-desc');
  if (d) d.textContent = desc;
}

export function selectTextChannel(ch) {
  if (!ch) return;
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
  setShown($id('pinned-messages-popover'), false);
  setShown($id('threads-list-popover'), false);
  if (window.innerWidth <= 850) callFeature('closeMembersSidebar');
  callFeature('refreshPinsCount');

  const srv = getCurrentServer();
  const input = $id('chat-input');
  const form = $id('chat-form');
  if (!checkChannelWritePermission(srv, ch)) {
    if (input) {
      input.disabled = true;
      input.placeholder = '🔒 You do not have permission to send messages in this channel (Read-only).';
    }
    if (form) form.classList.add('disabled');
  } else {
    if (input) {
      input.disabled = false;
      input.placeholder = `Message #${ch.name || ''} (use /code for code, /thread for threads)`;
    }
    if (form) form.classList.remove('disabled');
  }

  setShown($id('chat-area'), true, 'flex');
  setShown($id('call-stage-screen'), false);
  state.isCallStageActive = false;
  renderCategoriesAndChannels();
  callFeature('renderMembers');
  const list = $id('messages-list');
  if (list) list.replaceChildren();
  const cached = srv && srv.messages && Array.isArray(srv.messages[ch.id]) ? srv.messages[ch.id] : [];
  callFeature('renderChannelMessages', cached);
  const scroller = $id('messages-container');
  if (scroller) scroller.scrollTop = scroller.scrollHeight;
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

export function wireNavigation() {
  const dms = $id('nav-dms');
  if (dms) dms.addEventListener('click', () => openDmHome());
  const quick = $id('btn-quick-nav-dms');
  if (quick) quick.addEventListener('click', () => openDmHome());
}

provideFeature('renderServerRail', renderServerRail);
provideFeature('renderServerBanner', renderServerBanner);
provideFeature('switchServer', switchServer);
provideFeature('renderCategoriesAndChannels', renderCategoriesAndChannels);
provideFeature('selectTextChannel', selectTextChannel);
provideFeature('openDmHome', openDmHome);
provideFeature('enterDmHomeForRestore', () => enterDmHome({ showFriends: false }));
