// The member list at the right: members of the current server grouped by role,
// and its visibility (side column on wide windows, slide-over on narrow ones).
import { state } from '../core/state.js';
import { $id, drawProgressively } from '../core/dom.js';
import { getCurrentServer } from '../core/permissions.js';
import { isGroupConversation } from '../core/keys.js';
import { fillAvatar, applyAvatarDecoration } from '../core/profile.js';
import { safeCssColor } from '../core/sanitize.js';
import { callFeature, provideFeature } from '../core/hooks.js';

function setListTitle(text) {
  const title = $id('members-list-title');
  if (title) title.textContent = text;
}

function memberItem(userId, roleColor) {
  const id = String(userId);
  const self = state.currentUser && String(state.currentUser.id) === id ? state.currentUser : null;
  const acc = self || state.accountsMap.get(id);
  const name = acc ? String(acc.username || '') : `User_${id.slice(0, 4)}`;
  let color;
  if (roleColor && String(roleColor).toUpperCase() !== '#949BA4') color = roleColor;
  else color = acc ? acc.color : '#5865F2';
  color = safeCssColor(color, '#5865F2');
  const online = state.liveUserIds.has(id);

  const item = document.createElement('div');
  item.className = 'member-item';
  item.dataset.userId = id;
  const avatarWrap = document.createElement('div');
  avatarWrap.className = 'member-avatar-wrap';
  const avatar = document.createElement('div');
  avatar.className = 'user-avatar';
  fillAvatar(avatar, { ...(acc || {}), username: name, color }, { initials: 1 });
  applyAvatarDecoration(avatar, acc && acc.avatarDecoration);
  const dot = document.createElement('span');
  dot.className = `status-dot ${online ? 'online' : 'offline'}`;
  avatarWrap.append(avatar, dot);

  const info = document.createElement('div');
  info.className = 'member-info';
  const nameEl = document.createElement('div');
  nameEl.className = 'member-name';
  nameEl.style.color = color;
  nameEl.textContent = name;
  const badges = acc && Array.isArray(acc.globalBadges) ? acc.globalBadges : [];
  if (badges.includes('PROJECT_OWNER') || badges.includes('CREATOR')) {
    const b = document.createElement('span');
    b.className = 'badge-creator';
    b.title = 'Creator of Chorvia';
    b.textContent = '👑 Creator';
    nameEl.append(' ', b);
  }
  const status = document.createElement('div');
  status.className = 'member-status';
  status.textContent = online ? (acc && acc.customStatus) || 'Online' : 'Offline';
  info.append(nameEl, status);
  item.append(avatarWrap, info);

  item.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    state.contextTargetUser = acc || { id, username: name };
    callFeature('showUserContextMenu', e.clientX, e.clientY, id);
  });
  item.addEventListener('click', () => {
    callFeature('openUserProfileCard', {
      id, username: name, color, avatarUrl: acc && acc.avatarUrl,
      avatarDecoration: acc && acc.avatarDecoration, status: status.textContent, globalBadges: badges,
    });
  });
  return item;
}

export function renderMembers() {
  const list = $id('members-list');
  if (!list) return;
  list.replaceChildren();
  // Any steps still pending of the list drawn before are dropped.
  drawProgressively(list, 0, () => {});
  if (state.currentView === 'dms') {
    if (state.activeDmPeerId && isGroupConversation(state.activeDmPeerId)) {
      callFeature('renderDmGroupSidebar');
    } else if (state.activeDmPeerId) {
      callFeature('renderDmUserProfileSidebar');
    } else {
      setListTitle('Direct Messages');
      const empty = document.createElement('div');
      empty.className = 'members-empty';
      empty.textContent = 'Select a conversation to view details.';
      list.appendChild(empty);
    }
    return;
  }
  const srv = getCurrentServer();
  setListTitle('Server Members');
  if (!srv) return;
  const roles = (Array.isArray(srv.roles) ? srv.roles.filter(Boolean) : [])
    .slice()
    .sort((a, b) => (Number(b.position) || 0) - (Number(a.position) || 0));
  const memberRoles = srv.memberRoles && typeof srv.memberRoles === 'object' ? srv.memberRoles : {};
  const groups = new Map(roles.map((r) => [r, []]));
  const lowest = roles[roles.length - 1];
  const ungrouped = [];
  for (const uid of Object.keys(memberRoles)) {
    const held = Array.isArray(memberRoles[uid]) ? memberRoles[uid].map(String) : [];
    const role = roles.find((r) => held.includes(String(r.id))) || lowest;
    if (role) groups.get(role).push(uid);
    else ungrouped.push(uid);
  }
  // Group headers and items in order, drawn in steps on long lists.
  const rows = [];
  for (const [role, members] of groups) {
    if (members.length === 0) continue;
    rows.push(() => {
      const header = document.createElement('div');
      header.className = 'member-role-group-header';
      header.textContent = `${role.badge ? `${role.badge} ` : ''}${role.name || ''} — ${members.length}`;
      return header;
    });
    for (const uid of members) rows.push(() => memberItem(uid, role.color));
  }
  for (const uid of ungrouped) rows.push(() => memberItem(uid, null));
  drawProgressively(list, rows.length, (start, end, before) => {
    const frag = document.createDocumentFragment();
    for (let i = start; i < end; i++) frag.appendChild(rows[i]());
    list.insertBefore(frag, before);
    if (start > 0) callFeature('refreshP2PPresenceMarks');
  }, { root: $id('members-sidebar') });
  callFeature('refreshP2PPresenceMarks');
}

// ----------------------------------------------------------------- visibility

let backdropTimer = null;

const isNarrow = () => window.innerWidth <= 850;

export function isMembersSidebarOpen() {
  const bar = $id('members-sidebar');
  if (!bar) return false;
  return isNarrow() ? bar.classList.contains('mobile-open') : !bar.classList.contains('collapsed');
}

export function openMembersSidebar() {
  const bar = $id('members-sidebar');
  if (!bar) return;
  if (isNarrow()) {
    bar.classList.add('mobile-open');
    const backdrop = $id('members-backdrop');
    if (backdrop) {
      clearTimeout(backdropTimer);
      backdrop.style.display = 'block';
      setTimeout(() => backdrop.classList.add('active'), 10);
    }
  } else {
    bar.classList.remove('collapsed');
  }
  const btn = $id('toggle-members-btn');
  if (btn) btn.classList.add('active');
}

export function closeMembersSidebar() {
  const bar = $id('members-sidebar');
  if (!bar) return;
  bar.classList.remove('mobile-open');
  if (!isNarrow()) bar.classList.add('collapsed');
  const backdrop = $id('members-backdrop');
  if (backdrop) {
    backdrop.classList.remove('active');
    clearTimeout(backdropTimer);
    backdropTimer = setTimeout(() => {
      if (!backdrop.classList.contains('active')) backdrop.style.display = 'none';
    }, 250);
  }
  const btn = $id('toggle-members-btn');
  if (btn) btn.classList.remove('active');
}

export function toggleMembersSidebar() {
  if (isMembersSidebarOpen()) closeMembersSidebar();
  else openMembersSidebar();
}

export function wireMembersSidebar() {
  const toggle = $id('toggle-members-btn');
  if (toggle) toggle.addEventListener('click', toggleMembersSidebar);
  const close = $id('close-members-sidebar-btn');
  if (close) close.addEventListener('click', closeMembersSidebar);
  const backdrop = $id('members-backdrop');
  if (backdrop) backdrop.addEventListener('click', closeMembersSidebar);
}

provideFeature('renderMembers', renderMembers);
provideFeature('openMembersSidebar', openMembersSidebar);
provideFeature('closeMembersSidebar', closeMembersSidebar);
