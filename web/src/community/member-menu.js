// The member context menu of the server view (role toggles, direct message,
// kick, ban, ownership transfer, the platform's developer badge) and what
// happens when the user is kicked or banned. The server decides every action.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { getCurrentServer } from '../core/permissions.js';
import { showToast, showConfirmDialog } from '../core/ui.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import { addCoreListeners, emitCommand, ackErrorText } from '../core/events.js';
import { roleColour } from './channel-settings.js';
import { removeServer, renderServerRail, openDmHome } from './servers.js';

export const MENU_RIGHT_MARGIN = 220;
export const MENU_BOTTOM_MARGIN = 260;

// The menu's corner: at the pointer, but kept inside the window.
export function menuPosition(x, y, width, height) {
  return {
    left: Math.max(0, Math.min(Number(x) || 0, width - MENU_RIGHT_MARGIN)),
    top: Math.max(0, Math.min(Number(y) || 0, height - MENU_BOTTOM_MARGIN)),
  };
}

const badgesOf = (user) => (user && Array.isArray(user.globalBadges) ? user.globalBadges : []);
export const isPlatformOwner = (user) => badgesOf(user).some((b) => b === 'PROJECT_OWNER' || b === 'CREATOR');

// The toast of a removal, with the defaults for a missing name or reason.
export function removalToast(kind, payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const server = p.serverName ? String(p.serverName) : 'the server';
  const given = typeof p.reason === 'string' && p.reason ? p.reason : '';
  if (kind === 'banned') return { text: `You have been banned from ${server}. Reason: ${given || 'Banned by staff'}`, level: 'error' };
  return { text: `You have been kicked from ${server}. Reason: ${given || 'Kicked by staff'}`, level: 'warning' };
}

function hideMenu() {
  setShown($id('user-context-menu'), false);
}

function renderRoleRows(srv, member) {
  const list = $id('ctx-roles-list');
  if (!list) return;
  list.replaceChildren();
  const held = srv.memberRoles && Array.isArray(srv.memberRoles[member.id]) ? srv.memberRoles[member.id].map(String) : [];
  for (const role of Array.isArray(srv.roles) ? srv.roles : []) {
    if (!role || role.id === undefined || role.id === null) continue;
    const row = document.createElement('div');
    row.className = 'ctx-role-row';
    row.dataset.roleId = String(role.id);
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = held.includes(String(role.id));
    box.tabIndex = -1;
    const label = document.createElement('span');
    label.textContent = `${role.badge ? `${role.badge} ` : ''}${role.name ?? ''}`;
    label.style.color = roleColour(role.color);
    row.append(box, label);
    // The menu stays open: the click never reaches the document's hide listener.
    // The box keeps the server's state (the click's own toggle is undone);
    // the server's answer redraws the rows.
    row.addEventListener('click', (e) => {
      e.stopPropagation();
      e.preventDefault();
      if (state.socket) state.socket.emit('toggle-user-role', { serverId: String(srv.id), targetId: member.id, roleId: String(role.id) });
    });
    list.appendChild(row);
  }
}

export function showMemberContextMenu(member, x, y) {
  const menu = $id('user-context-menu');
  const srv = getCurrentServer();
  if (!menu || !srv || state.currentView !== 'server' || !member || member.id === undefined || member.id === null) return;
  state.contextTargetUser = { id: String(member.id), username: String(member.username ?? '') };
  setShown($id('server-dropdown-menu'), false);
  setShown($id('category-context-menu'), false);
  const pos = menuPosition(x, y, window.innerWidth, window.innerHeight);
  menu.style.left = `${pos.left}px`;
  menu.style.top = `${pos.top}px`;
  const owner = isPlatformOwner(state.currentUser);
  for (const id of ['ctx-global-divider', 'ctx-global-label', 'ctx-toggle-dev']) setShown($id(id), owner, 'block');
  const me = state.currentUser ? String(state.currentUser.id) : '';
  const canTransfer = String(srv.ownerId) === me && String(srv.ownerId) !== state.contextTargetUser.id;
  setShown($id('ctx-transfer-owner'), canTransfer, 'block');
  renderRoleRows(srv, state.contextTargetUser);
  setShown(menu, true, 'block');
}

// The member list calls it with the pointer position and the member's id.
function showUserContextMenu(x, y, id) {
  const acc = state.accountsMap.get(String(id));
  const own = state.currentUser && String(state.currentUser.id) === String(id) ? state.currentUser : null;
  const username = (own && own.username) || (acc && acc.username) || `User_${String(id).slice(0, 4)}`;
  showMemberContextMenu({ id: String(id), username }, x, y);
}

async function transferTo(target) {
  const srv = getCurrentServer();
  if (!srv || !target) return;
  const ok = await showConfirmDialog({
    title: 'Transfer Server Ownership',
    description: `Are you sure you want to transfer server ownership of **${srv.name}** to **@${target.username}**? You will become an Admin and lose owner privileges.`,
    confirmText: 'Transfer Ownership',
    isDanger: true,
    icon: '👑',
  });
  if (!ok) return;
  const answer = await emitCommand('transfer-server-ownership', { serverId: String(srv.id), targetUserId: target.id });
  if (answer.success) showToast(`Server ownership transferred to @${target.username}.`, 'success');
  else showToast(ackErrorText(answer, 'Failed to transfer ownership.'), 'error');
}

function onRemoved(kind, payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  if (p.serverId === undefined || p.serverId === null) return;
  const wasCurrent = removeServer(p.serverId);
  renderServerRail();
  const toast = removalToast(kind, p);
  showToast(toast.text, toast.level);
  if (wasCurrent || (state.currentServerId !== null && !state.serversMap.has(String(state.currentServerId)))) {
    state.currentServerId = null;
    openDmHome();
  }
}

// An open menu follows the server's record: a granted or removed role shows at once.
function onServerUpdated(record) {
  const menu = $id('user-context-menu');
  if (!menu || menu.style.display === 'none' || !state.contextTargetUser) return;
  if (!record || typeof record !== 'object' || String(record.id) !== String(state.currentServerId)) return;
  const srv = getCurrentServer();
  if (srv) renderRoleRows(srv, state.contextTargetUser);
}

// Registered after the server list's own listener (this module imports it),
// so the record read here is the updated one.
addCoreListeners((socket) => {
  socket.on('server-updated', onServerUpdated);
  socket.on('banned-from-server', (p) => onRemoved('banned', p));
  socket.on('kicked-from-server', (p) => onRemoved('kicked', p));
});

export function wireMemberMenu() {
  const on = (id, fn) => {
    const el = $id(id);
    if (el) el.addEventListener('click', fn);
  };
  const target = () => state.contextTargetUser;
  on('ctx-toggle-dev', () => {
    hideMenu();
    if (target() && state.socket) state.socket.emit('toggle-global-badge', { targetUserId: target().id, badge: 'DEVELOPER' });
  });
  on('ctx-transfer-owner', () => {
    hideMenu();
    transferTo(target());
  });
  on('ctx-send-dm', () => {
    hideMenu();
    if (target() && hasFeature('openDmWithUser')) callFeature('openDmWithUser', { id: target().id, username: target().username });
  });
  on('ctx-kick', async () => {
    hideMenu();
    const t = target();
    const srv = getCurrentServer();
    if (!t || !srv) return;
    const ok = await showConfirmDialog({
      title: 'Kick Member',
      description: `Are you sure you want to kick @${t.username} from the server? They can rejoin with an invite link.`,
      confirmText: 'Kick Member',
      isDanger: true,
      icon: '👢',
    });
    if (ok && state.socket) state.socket.emit('kick-user', { serverId: String(srv.id), targetId: t.id });
  });
  on('ctx-ban', () => {
    hideMenu();
    const t = target();
    const srv = getCurrentServer();
    if (!t || !srv) return;
    const reason = window.prompt(`Enter ban reason for ${t.username}:`, 'Violating server rules');
    if (reason === null) return;
    if (state.socket) state.socket.emit('ban-user', { serverId: String(srv.id), targetId: t.id, reason });
  });
}

provideFeature('showMemberContextMenu', showMemberContextMenu);
provideFeature('showUserContextMenu', showUserContextMenu);
