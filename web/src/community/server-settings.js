// The server settings dialog: overview (name, icon, banner, invite code, the
// official badge), ownership transfer and deletion, the roles manager and the
// bans list. Every change is one event; the result returns as `server-updated`.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { getCurrentServer } from '../core/permissions.js';
import { safeImageUrl, cssUrlValue } from '../core/sanitize.js';
import { compressImage } from '../core/image.js';
import { showToast, showConfirmDialog, openModal, closeModal } from '../core/ui.js';
import { provideFeature, callFeature } from '../core/hooks.js';
import { emitCommand, ackErrorText } from '../core/events.js';
import { roleColour } from './channel-settings.js';

const CODE_ALPHABET = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';
// The largest multiple of 36 below 256: bytes at or above it are drawn again,
// so every character is equally likely.
const CODE_BYTE_LIMIT = 252;

// "CHV-" and exactly five random base-36 characters.
export function newInviteCode(fillRandom = (a) => crypto.getRandomValues(a)) {
  let out = '';
  while (out.length < 5) {
    for (const b of fillRandom(new Uint8Array(8))) {
      if (b < CODE_BYTE_LIMIT && out.length < 5) out += CODE_ALPHABET[b % 36];
    }
  }
  return `CHV-${out}`;
}

// Roles by position, highest first (stable for equal positions).
export const sortRolesByPosition = (roles) =>
  (Array.isArray(roles) ? roles : []).filter((r) => r && r.id !== undefined && r.id !== null)
    .map((r, i) => [r, i])
    .sort((a, b) => (Number(b[0].position) || 0) - (Number(a[0].position) || 0) || a[1] - b[1])
    .map(([r]) => r);

// The permissions a save sends: a role holding `ALL` keeps `ALL` (its boxes
// are disabled), whatever ids the list holds today.
export function permissionsToSave(role, checkedIds) {
  if (role && Array.isArray(role.permissions) && role.permissions.includes('ALL')) return ['ALL'];
  return [...new Set(checkedIds)];
}

export const editorColour = (value) => (typeof value === 'string' && value.startsWith('#') ? roleColour(value) : '#949BA4');

const PLATFORM_STAFF = ['PROJECT_OWNER', 'CREATOR', 'DEVELOPER'];
const isStaff = () => {
  const badges = state.currentUser && Array.isArray(state.currentUser.globalBadges) ? state.currentUser.globalBadges : [];
  return badges.some((b) => PLATFORM_STAFF.includes(b));
};

const TAB_HEADINGS = {
  'tab-overview': 'Server Overview',
  'tab-roles': 'Server Roles & Permissions',
  'tab-bans': 'Server Bans',
  'tab-discovery': 'Public Discovery Settings',
  'tab-webhooks': 'Bots & Incoming Webhooks',
};
let currentTab = 'tab-overview';
// The server the dialog was opened for.
let openedServerId = null;

const openedServer = () => (openedServerId !== null ? state.serversMap.get(openedServerId) || null : null);

// The record of the server the settings dialog was opened for, while it exists.
export const settingsServer = () => openedServer();

function showTab(tab) {
  currentTab = Object.prototype.hasOwnProperty.call(TAB_HEADINGS, tab) ? tab : 'tab-overview';
  for (const item of document.querySelectorAll('#server-settings-modal .settings-tab-item')) {
    item.classList.toggle('active', item.dataset.tab === currentTab);
  }
  for (const id of Object.keys(TAB_HEADINGS)) setShown($id(id), id === currentTab, 'block');
  const heading = $id('settings-tab-heading');
  if (heading) heading.textContent = TAB_HEADINGS[currentTab];
  if (currentTab === 'tab-webhooks') callFeature('renderServerWebhooksTab');
}

function paintImage(el, url, fallbackText) {
  if (!el) return;
  const safe = safeImageUrl(url || '');
  el.textContent = safe ? '' : fallbackText;
  el.style.backgroundImage = safe ? cssUrlValue(safe) : '';
}

function paintPreviews(srv) {
  const initials = srv.icon ? String(srv.icon) : String(srv.name || '').slice(0, 2).toUpperCase();
  paintImage($id('server-icon-preview'), state.draftServerIconUrl, initials);
  paintImage($id('server-banner-preview'), state.draftServerBannerUrl, 'No Banner');
}

const accountName = (id) => {
  if (state.currentUser && String(state.currentUser.id) === id) return state.currentUser.username;
  const acc = state.accountsMap.get(id);
  return acc ? acc.username : null;
};

export function openServerSettingsModal() {
  const srv = getCurrentServer();
  if (!srv) return;
  openedServerId = String(srv.id);
  $id('settings-srv-title').textContent = `${srv.name ?? ''} Settings`;
  $id('settings-overview-name').value = String(srv.name ?? '');
  state.draftServerIconUrl = srv.iconUrl || null;
  state.draftServerBannerUrl = srv.bannerUrl || null;
  paintPreviews(srv);
  // A server without a code shows an empty field.
  $id('settings-invite-code-input').value = srv.inviteCode ? String(srv.inviteCode) : '';
  setShown($id('setting-official-badge-box'), isStaff(), 'block');
  $id('settings-is-official-checkbox').checked = !!srv.isOfficial;

  const me = state.currentUser ? String(state.currentUser.id) : '';
  const owner = String(srv.ownerId) === me;
  setShown($id('transfer-ownership-card'), owner, 'block');
  const select = $id('transfer-owner-member-select');
  select.replaceChildren(new Option('-- Choose a member to become owner --', ''));
  for (const id of Object.keys(srv.memberRoles || {})) {
    if (id === String(srv.ownerId)) continue;
    const name = accountName(id);
    select.appendChild(new Option(name ? `@${name}` : `User (${id})`, id));
  }
  callFeature('fillDiscoverySettings', srv);
  // A new opening drops the edits of the last one.
  editorBase = null;
  renderRolesManager();
  renderBansTab();
  showTab(currentTab);
  openModal('server-settings-modal');
}

// ---------------------------------------------------------------- roles

// The editor's values as they were last filled from a record or saved: a
// form that differs from them holds the user's unsaved edits.
let editorBase = null;

function editorValues() {
  return {
    id: $id('edit-role-id').value,
    name: $id('edit-role-name').value,
    color: $id('edit-role-color').value.toLowerCase(),
    badge: $id('edit-role-badge').value,
    checked: [...document.querySelectorAll('#permissions-checklist .perm-checkbox')].filter((b) => b.checked).map((b) => b.value).join(','),
  };
}

const sameValues = (a, b) => !!a && !!b && Object.keys(a).every((k) => a[k] === b[k]);

// True while the editor shows the role with edits the user has not saved.
function hasUnsavedEdits(roleId) {
  const form = $id('role-editor-form');
  if (!form || form.style.display === 'none' || !editorBase || editorBase.id !== String(roleId)) return false;
  return !sameValues(editorValues(), editorBase);
}

function markActiveRole() {
  for (const item of document.querySelectorAll('#roles-items-list .role-sidebar-item')) {
    item.classList.toggle('active', item.dataset.roleId === state.selectedRoleId);
  }
}

export function selectRoleForEditing(roleId) {
  const srv = openedServer() || getCurrentServer();
  const role = srv && (srv.roles || []).find((r) => r && String(r.id) === String(roleId));
  if (!role) return;
  state.selectedRoleId = String(role.id);
  markActiveRole();
  setShown($id('role-editor-empty'), false);
  setShown($id('role-editor-form'), true, 'block');
  $id('edit-role-id').value = state.selectedRoleId;
  $id('edit-role-name').value = String(role.name ?? '');
  $id('edit-role-color').value = editorColour(role.color);
  $id('edit-role-badge').value = String(role.badge ?? '');
  const perms = Array.isArray(role.permissions) ? role.permissions : [];
  const all = perms.includes('ALL');
  const list = $id('permissions-checklist');
  list.replaceChildren();
  for (const entry of Array.isArray(state.permissionsList) ? state.permissionsList : []) {
    if (!entry || typeof entry.id !== 'string') continue;
    const row = document.createElement('label');
    row.className = 'perm-check-row';
    const label = document.createElement('span');
    label.textContent = String(entry.label ?? entry.id);
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'perm-checkbox';
    box.value = entry.id;
    box.checked = all || perms.includes(entry.id);
    box.disabled = all;
    row.append(label, box);
    list.appendChild(row);
  }
  editorBase = editorValues();
}

export function renderRolesManager() {
  const srv = openedServer() || getCurrentServer();
  const list = $id('roles-items-list');
  if (!srv || !list) return;
  const roles = sortRolesByPosition(srv.roles);
  list.replaceChildren();
  for (const role of roles) {
    const item = document.createElement('div');
    item.className = 'role-sidebar-item';
    item.dataset.roleId = String(role.id);
    const dot = document.createElement('span');
    dot.className = 'role-color-dot';
    dot.style.background = roleColour(role.color);
    const name = document.createElement('span');
    name.textContent = `${role.badge ? `${role.badge} ` : ''}${role.name ?? ''}`;
    item.append(dot, name);
    item.addEventListener('click', () => selectRoleForEditing(role.id));
    list.appendChild(item);
  }
  if (roles.length === 0) return;
  const still = roles.find((r) => String(r.id) === String(state.selectedRoleId));
  // A server update while the role is being edited keeps the user's draft.
  if (still && hasUnsavedEdits(still.id)) {
    markActiveRole();
    return;
  }
  selectRoleForEditing((still || roles[0]).id);
}

// ---------------------------------------------------------------- bans

export function renderBansTab() {
  const srv = openedServer() || getCurrentServer();
  const box = $id('bans-list-container');
  if (!srv || !box) return;
  box.replaceChildren();
  const bans = Array.isArray(srv.bans) ? srv.bans : [];
  if (bans.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'form-hint';
    empty.textContent = 'No banned members on this server.';
    box.appendChild(empty);
    return;
  }
  for (const ban of bans) {
    if (!ban) continue;
    const card = document.createElement('div');
    card.className = 'ban-row-card';
    const text = document.createElement('div');
    const who = document.createElement('strong');
    who.textContent = String(ban.username ?? '');
    const why = document.createElement('div');
    why.className = 'form-hint';
    why.textContent = String(ban.reason ?? '');
    text.append(who, why);
    const unban = document.createElement('button');
    unban.type = 'button';
    unban.className = 'btn-secondary';
    unban.textContent = 'Unban';
    unban.addEventListener('click', () => {
      if (state.socket) state.socket.emit('unban-user', { serverId: String(srv.id), targetId: String(ban.userId) });
    });
    card.append(text, unban);
    box.appendChild(card);
  }
}

// ---------------------------------------------------------------- wiring

export function wireServerSettings() {
  const on = (id, event, fn) => {
    const el = $id(id);
    if (el) el.addEventListener(event, fn);
  };
  for (const item of document.querySelectorAll('#server-settings-modal .settings-tab-item')) {
    item.addEventListener('click', () => showTab(item.dataset.tab));
  }
  const pick = (inputId, draftKey, w, h, q) =>
    on(inputId, 'change', async (e) => {
      const file = e.target.files && e.target.files[0];
      if (!file) return;
      try {
        const url = await compressImage(file, w, h, q);
        // Only raster results become drafts.
        if (typeof url === 'string' && /^data:image\/(png|jpeg|webp|gif);/.test(url)) state[draftKey] = url;
      } catch {
        /* the draft stays as it was */
      }
      const srv = openedServer();
      if (srv) paintPreviews(srv);
      e.target.value = '';
    });
  pick('server-icon-file-input', 'draftServerIconUrl', 256, 256, 0.85);
  pick('server-banner-file-input', 'draftServerBannerUrl', 960, 320, 0.82);
  on('btn-settings-regen-invite', 'click', () => {
    $id('settings-invite-code-input').value = newInviteCode();
  });
  on('save-server-overview-btn', 'click', () => {
    const srv = openedServer();
    if (!srv || !state.socket) return;
    const payload = {
      serverId: String(srv.id),
      name: $id('settings-overview-name').value.trim(),
      iconUrl: state.draftServerIconUrl || '',
      bannerUrl: state.draftServerBannerUrl || '',
      inviteCode: $id('settings-invite-code-input').value.trim(),
    };
    if (isStaff()) payload.isOfficial = $id('settings-is-official-checkbox').checked;
    state.socket.emit('update-server-overview', payload);
    closeModal('server-settings-modal');
  });
  on('btn-confirm-transfer-owner', 'click', async () => {
    const srv = openedServer();
    const targetId = $id('transfer-owner-member-select').value;
    if (!srv) return;
    if (!targetId) {
      showToast('Please select a member to transfer ownership to.', 'warning');
      return;
    }
    const name = accountName(targetId);
    const target = name ? `@${name}` : 'this user';
    const ok = await showConfirmDialog({
      title: 'Transfer Server Ownership',
      description: `Are you sure you want to transfer ownership of **${srv.name}** to **${target}**? You will become an Admin and lose owner privileges.`,
      confirmText: 'Transfer Ownership',
      isDanger: true,
      icon: '👑',
    });
    if (!ok) return;
    const answer = await emitCommand('transfer-server-ownership', { serverId: String(srv.id), targetUserId: targetId });
    if (answer.success) {
      showToast(`Server ownership transferred to ${target}.`, 'success');
      closeModal('server-settings-modal');
    } else showToast(ackErrorText(answer, 'Failed to transfer ownership.'), 'error');
  });
  on('delete-server-btn', 'click', async () => {
    const srv = openedServer();
    if (!srv) return;
    const ok = await showConfirmDialog({
      title: 'Delete Server',
      description: `Are you absolutely sure you want to permanently delete "${srv.name}"? This action cannot be undone and will delete all channels and messages.`,
      confirmText: 'Delete Server',
      isDanger: true,
      icon: '💣',
    });
    if (!ok) return;
    if (state.socket) state.socket.emit('delete-server', { serverId: String(srv.id) });
    closeModal('server-settings-modal');
  });
  on('add-role-btn', 'click', () => {
    const srv = openedServer();
    if (srv && state.socket) {
      state.socket.emit('create-role', { serverId: String(srv.id), name: 'New Role', color: '#949BA4', badge: '⭐', permissions: ['SEND_MESSAGES', 'CONNECT_VOICE'] });
    }
  });
  on('role-editor-form', 'submit', (e) => {
    e.preventDefault();
    const srv = openedServer();
    const role = srv && (srv.roles || []).find((r) => r && String(r.id) === $id('edit-role-id').value);
    if (!role || !state.socket) return;
    const checked = [...document.querySelectorAll('#permissions-checklist .perm-checkbox')].filter((b) => b.checked).map((b) => b.value);
    // What is sent is no longer a draft: the server's answer may refill the form.
    editorBase = editorValues();
    state.socket.emit('edit-role', {
      serverId: String(srv.id),
      roleId: String(role.id),
      name: $id('edit-role-name').value.trim(),
      color: $id('edit-role-color').value,
      badge: $id('edit-role-badge').value.trim(),
      permissions: permissionsToSave(role, checked),
    });
  });
  on('delete-role-btn', 'click', async () => {
    const srv = openedServer();
    const roleId = $id('edit-role-id').value;
    if (!srv || !roleId) return;
    const role = (srv.roles || []).find((r) => r && String(r.id) === roleId);
    const ok = await showConfirmDialog({
      title: 'Delete Role',
      description: `Are you sure you want to delete the role ${role ? `"${role.name}"` : 'this role'}? Members with this role will lose its permissions.`,
      confirmText: 'Delete Role',
      isDanger: true,
      icon: '🛡️',
    });
    if (!ok) return;
    if (state.socket) state.socket.emit('delete-role', { serverId: String(srv.id), roleId });
    state.selectedRoleId = null;
  });
}

export function toggleServerVerified() {
  const srv = getCurrentServer();
  if (srv && state.socket) state.socket.emit('toggle-server-verified', { serverId: String(srv.id) });
}

provideFeature('openServerSettings', openServerSettingsModal);
provideFeature('openServerSettingsModal', openServerSettingsModal);
provideFeature('renderRolesManager', renderRolesManager);
provideFeature('renderBansTab', renderBansTab);
provideFeature('toggleServerVerified', toggleServerVerified);
