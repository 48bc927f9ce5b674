// Channel and category settings: creating, renaming and deleting categories;
// creating, configuring and deleting channels with their private roles,
// per-role read and write matrix, voice user limit and slowmode. Every change
// is one event; the new state comes back as `server-updated`.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { getCurrentServer } from '../core/permissions.js';
import { showToast, showConfirmDialog, openModal, closeModal } from '../core/ui.js';
import { provideFeature } from '../core/hooks.js';

export const SLOWMODE_RANGE_MAX = 300;
export const SLOWMODE_MAX = 3600;
export const VOICE_LIMIT_MAX = 99;
export const PRIVATE_WITHOUT_ROLE = 'Choose at least one role for a private channel.';

const GREY = { color: '#949BA4', background: 'rgba(148, 155, 164, 0.15)' };
const BLUE = { color: '#5865F2', background: 'rgba(88, 101, 242, 0.15)' };
const ORANGE = { color: '#FAA61A', background: 'rgba(250, 166, 26, 0.15)' };

// A decimal integer clamped to 0..max; anything else counts as 0.
function clampInt(value, max) {
  const s = typeof value === 'number' ? String(value) : String(value ?? '').trim();
  if (!/^-?\d+$/.test(s)) return 0;
  return Math.min(max, Math.max(0, parseInt(s, 10)));
}

export const parseVoiceLimit = (value) => clampInt(value, VOICE_LIMIT_MAX);
export const parseSlowmode = (value) => clampInt(value, SLOWMODE_MAX);

export function voiceLimitLabel(n) {
  if (n === 0) return { text: 'No Limit', ...GREY };
  return { text: `${n} ${n === 1 ? 'User' : 'Users'}`, ...BLUE };
}

export function slowmodeLabel(n) {
  if (n === 0) return { text: 'Off', ...GREY };
  if (n >= 60) {
    const minutes = Math.floor(n / 60);
    return { text: `${minutes} Minute${n >= 120 ? 's' : ''}`, ...ORANGE };
  }
  return { text: `${n} Seconds`, ...ORANGE };
}

// The role every member holds.
export const isEveryoneRole = (role) => !!role && (role.name === '@everyone' || !!role.isEveryone);

// Role colours reach element styles only as #RRGGBB.
export const roleColour = (value) => (typeof value === 'string' && /^#[0-9a-fA-F]{6}$/.test(value) ? value : '#949BA4');

// The matrix as the boxes stand: role id -> { canRead, canWrite }.
export function collectMatrix(boxes) {
  const out = {};
  for (const box of boxes) {
    const roleId = box.roleId;
    if (typeof roleId !== 'string' || (box.flag !== 'canRead' && box.flag !== 'canWrite')) continue;
    if (!Object.prototype.hasOwnProperty.call(out, roleId)) out[roleId] = { canRead: true, canWrite: true };
    out[roleId][box.flag] = !!box.checked;
  }
  return out;
}

// A matrix box is checked unless the map holds false for that role and flag.
export function matrixChecked(rolePermissions, roleId, flag) {
  const map = rolePermissions && typeof rolePermissions === 'object' ? rolePermissions : {};
  const entry = Object.prototype.hasOwnProperty.call(map, roleId) ? map[roleId] : null;
  return !(entry && entry[flag] === false);
}

// The channel fields of a create or edit event, or { error } when the dialog
// must refuse (empty name, a private channel without any role).
export function channelFieldsPayload({ type, name, topic, isPrivate, allowedRoles, rolePermissions, userLimit, slowmode }) {
  const n = String(name ?? '').trim();
  if (!n) return { error: '' };
  const roles = Array.isArray(allowedRoles) ? allowedRoles : [];
  if (isPrivate && roles.length === 0) return { error: PRIVATE_WITHOUT_ROLE };
  return {
    payload: {
      name: n,
      topic: String(topic ?? '').trim(),
      isPrivate: !!isPrivate,
      allowedRoles: roles,
      rolePermissions: rolePermissions || {},
      userLimit: type === 'voice' ? parseVoiceLimit(userLimit) : 0,
      slowmode: type === 'text' ? parseSlowmode(slowmode) : 0,
    },
  };
}

// ------------------------------------------------------------ the controls

// The values the controls hold, per prefix ("new", "edit"). Slowmode keeps
// the server's value above the range's top until the user moves the range or
// picks a pill, so that saving another field never shortens it.
const controls = { new: { limit: 0, slowmode: 0 }, edit: { limit: 0, slowmode: 0 } };

function paintLabel(el, label) {
  if (!el) return;
  el.textContent = label.text;
  el.style.color = label.color;
  el.style.background = label.background;
}

function markPills(target, value) {
  for (const pill of document.querySelectorAll(`.preset-pill[data-target="${target}"]`)) {
    pill.classList.toggle('active', parseInt(pill.dataset.val, 10) === value);
  }
}

export function setVoiceLimit(prefix, value) {
  const n = parseVoiceLimit(value);
  controls[prefix].limit = n;
  const range = $id(`${prefix}-channel-voice-limit-range`);
  if (range) range.value = String(n);
  paintLabel($id(`${prefix}-channel-voice-limit-val`), voiceLimitLabel(n));
  markPills(prefix, n);
}

export function setSlowmode(prefix, value) {
  const n = parseSlowmode(value);
  controls[prefix].slowmode = n;
  const range = $id(`${prefix}-channel-slowmode-range`);
  if (range) range.value = String(Math.min(n, SLOWMODE_RANGE_MAX));
  paintLabel($id(`${prefix}-channel-slowmode-val`), slowmodeLabel(n));
  markPills(`${prefix}-slow`, n);
}

export const controlValues = (prefix) => ({ ...controls[prefix] });

function wireControls(prefix) {
  const limit = $id(`${prefix}-channel-voice-limit-range`);
  if (limit) limit.addEventListener('input', () => setVoiceLimit(prefix, limit.value));
  const slow = $id(`${prefix}-channel-slowmode-range`);
  if (slow) slow.addEventListener('input', () => setSlowmode(prefix, slow.value));
  for (const pill of document.querySelectorAll(`.preset-pill[data-target="${prefix}"]`)) {
    pill.addEventListener('click', () => setVoiceLimit(prefix, pill.dataset.val));
  }
  for (const pill of document.querySelectorAll(`.preset-pill[data-target="${prefix}-slow"]`)) {
    pill.addEventListener('click', () => setSlowmode(prefix, pill.dataset.val));
  }
  const priv = $id(`${prefix}-channel-is-private`);
  if (priv) priv.addEventListener('change', () => setShown($id(`${prefix}-channel-roles-wrap`), priv.checked, 'block'));
}

// ------------------------------------------------- roles list and matrix

function roleLabel(role) {
  const span = document.createElement('span');
  span.textContent = `${role.badge ? `${role.badge} ` : ''}${role.name ?? ''}`;
  span.style.color = roleColour(role.color);
  return span;
}

function renderRolesAndMatrix(prefix, srv, selected, rolePermissions) {
  const roles = (srv && Array.isArray(srv.roles) ? srv.roles : []).filter((r) => r && typeof r.id === 'string');
  const list = $id(`${prefix}-channel-roles-list`);
  if (list) {
    list.replaceChildren();
    for (const role of roles) {
      if (isEveryoneRole(role)) continue;
      const row = document.createElement('label');
      row.className = 'ch-role-row';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.className = 'ch-role-check';
      box.value = role.id;
      box.checked = selected.includes(role.id);
      row.append(box, roleLabel(role));
      list.appendChild(row);
    }
  }
  const matrix = $id(`${prefix}-channel-perms-list`);
  if (matrix) {
    matrix.replaceChildren();
    for (const role of roles) {
      const row = document.createElement('div');
      row.className = 'perm-matrix-row';
      const name = roleLabel(role);
      name.classList.add('perm-matrix-name');
      row.appendChild(name);
      for (const [flag, text] of [['canRead', '👁️ Read'], ['canWrite', '✍️ Write']]) {
        const label = document.createElement('label');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.className = 'perm-matrix-check';
        box.dataset.roleId = role.id;
        box.dataset.flag = flag;
        box.checked = matrixChecked(rolePermissions, role.id, flag);
        label.append(box, document.createTextNode(` ${text}`));
        row.appendChild(label);
      }
      matrix.appendChild(row);
    }
  }
}

function collectDialog(prefix, type) {
  const checked = [...document.querySelectorAll(`#${prefix}-channel-roles-list .ch-role-check`)]
    .filter((b) => b.checked)
    .map((b) => b.value);
  const boxes = [...document.querySelectorAll(`#${prefix}-channel-perms-list .perm-matrix-check`)].map((b) => ({
    roleId: b.dataset.roleId,
    flag: b.dataset.flag,
    checked: b.checked,
  }));
  return channelFieldsPayload({
    type,
    name: ($id(`${prefix}-channel-name`) || {}).value,
    topic: ($id(`${prefix}-channel-topic`) || {}).value,
    isPrivate: !!($id(`${prefix}-channel-is-private`) || {}).checked,
    allowedRoles: checked,
    rolePermissions: collectMatrix(boxes),
    userLimit: controls[prefix].limit,
    slowmode: controls[prefix].slowmode,
  });
}

// ------------------------------------------------------------ the dialogs

// Each dialog keeps the server (and category or channel) it was opened for.
const opened = { createChannel: null, editChannel: null, createCategory: null, editCategory: null };

function emit(event, payload) {
  if (state.socket) state.socket.emit(event, payload);
}

function showTypeControls(prefix, type) {
  setShown($id(`${prefix}-channel-voice-limit-wrap`), type === 'voice', 'block');
  setShown($id(`${prefix}-channel-slowmode-wrap`), type === 'text', 'block');
}

function findChannelRecord(srv, channelId) {
  for (const cat of (srv && srv.categories) || []) {
    const ch = (cat.channels || []).find((c) => c && String(c.id) === String(channelId));
    if (ch) return ch;
  }
  return null;
}

const selectedType = () => {
  const radio = document.querySelector('#create-channel-form input[name="channelType"]:checked');
  return radio ? radio.value : 'text';
};

export function openCreateChannelModal(categoryId, type = 'text') {
  const srv = getCurrentServer();
  if (!srv) return;
  const t = ['text', 'voice', 'stage'].includes(type) ? type : 'text';
  opened.createChannel = { serverId: String(srv.id), categoryId: categoryId ? String(categoryId) : '' };
  const hidden = $id('channel-target-category-id');
  if (hidden) hidden.value = opened.createChannel.categoryId;
  for (const radio of document.querySelectorAll('#create-channel-form input[name="channelType"]')) radio.checked = radio.value === t;
  showTypeControls('new', t);
  setVoiceLimit('new', 0);
  setSlowmode('new', 0);
  const priv = $id('new-channel-is-private');
  if (priv) priv.checked = false;
  setShown($id('new-channel-roles-wrap'), false);
  renderRolesAndMatrix('new', srv, [], {});
  openModal('create-channel-modal');
}

// Takes the channel record (the channel tree's gear) or its id, name and topic.
export function openEditChannelModal(channelOrId, name, topic) {
  const srv = getCurrentServer();
  if (!srv) return;
  const given = channelOrId && typeof channelOrId === 'object' ? channelOrId : { id: channelOrId, name, topic };
  const ch = findChannelRecord(srv, given.id);
  if (!ch) return;
  opened.editChannel = { serverId: String(srv.id), channelId: String(ch.id), type: ch.type };
  $id('edit-channel-id').value = String(ch.id);
  $id('edit-channel-name').value = String(given.name ?? ch.name ?? '');
  $id('edit-channel-topic').value = String(given.topic ?? ch.topic ?? '');
  showTypeControls('edit', ch.type);
  setVoiceLimit('edit', ch.type === 'voice' ? ch.userLimit || 0 : 0);
  setSlowmode('edit', ch.type === 'text' ? ch.slowmode || 0 : 0);
  const priv = $id('edit-channel-is-private');
  if (priv) priv.checked = !!ch.isPrivate;
  setShown($id('edit-channel-roles-wrap'), !!ch.isPrivate, 'block');
  const allowed = Array.isArray(ch.allowedRoles) ? ch.allowedRoles.map(String) : [];
  renderRolesAndMatrix('edit', srv, allowed, ch.rolePermissions);
  openModal('edit-channel-modal');
}

export function openCreateCategoryModal() {
  const srv = getCurrentServer();
  if (!srv) return;
  opened.createCategory = { serverId: String(srv.id) };
  openModal('create-category-modal');
}

export function openEditCategoryModal(category = state.contextTargetCategory) {
  const srv = getCurrentServer();
  if (!srv || !category) return;
  opened.editCategory = { serverId: String(srv.id), categoryId: String(category.id) };
  $id('edit-category-id').value = String(category.id);
  $id('edit-category-name').value = String(category.name ?? '');
  openModal('edit-category-modal');
}

async function confirmDeleteCategory(target, name, long) {
  const ok = await showConfirmDialog({
    title: 'Delete Category',
    description: `Are you sure you want to delete the category "${name}" and all channels inside it?${long ? ' This cannot be undone.' : ''}`,
    confirmText: 'Delete Category',
    isDanger: true,
    icon: '📁',
  });
  if (!ok) return false;
  emit('delete-category', target);
  return true;
}

export function wireChannelSettings() {
  wireControls('new');
  wireControls('edit');
  for (const radio of document.querySelectorAll('#create-channel-form input[name="channelType"]')) {
    radio.addEventListener('change', () => showTypeControls('new', selectedType()));
  }

  const on = (id, event, fn) => {
    const el = $id(id);
    if (el) el.addEventListener(event, fn);
  };

  on('create-category-form', 'submit', (e) => {
    e.preventDefault();
    const field = $id('new-category-name');
    const name = field.value.trim();
    if (!name || !opened.createCategory) return;
    emit('create-category', { serverId: opened.createCategory.serverId, name });
    closeModal('create-category-modal');
    field.value = '';
  });

  on('edit-category-form', 'submit', (e) => {
    e.preventDefault();
    const name = $id('edit-category-name').value.trim();
    if (!name || !opened.editCategory) return;
    emit('rename-category', { ...opened.editCategory, name });
    closeModal('edit-category-modal');
  });

  on('delete-category-btn', 'click', async () => {
    if (!opened.editCategory) return;
    const target = { ...opened.editCategory };
    if (await confirmDeleteCategory(target, $id('edit-category-name').value, true)) closeModal('edit-category-modal');
  });

  on('cat-ctx-rename', 'click', () => {
    setShown($id('category-context-menu'), false);
    openEditCategoryModal();
  });

  on('cat-ctx-delete', 'click', () => {
    setShown($id('category-context-menu'), false);
    const srv = getCurrentServer();
    const cat = state.contextTargetCategory;
    if (!srv || !cat) return;
    confirmDeleteCategory({ serverId: String(srv.id), categoryId: String(cat.id) }, cat.name ?? '', false);
  });

  on('create-channel-form', 'submit', (e) => {
    e.preventDefault();
    if (!opened.createChannel) return;
    const type = selectedType();
    const r = collectDialog('new', type);
    if (!r.payload) {
      if (r.error) showToast(r.error, 'warning');
      return;
    }
    emit('create-channel', { serverId: opened.createChannel.serverId, categoryId: opened.createChannel.categoryId, type, ...r.payload });
    closeModal('create-channel-modal');
    $id('new-channel-name').value = '';
    $id('new-channel-topic').value = '';
  });

  on('edit-channel-form', 'submit', (e) => {
    e.preventDefault();
    if (!opened.editChannel) return;
    const r = collectDialog('edit', opened.editChannel.type);
    if (!r.payload) {
      if (r.error) showToast(r.error, 'warning');
      return;
    }
    emit('edit-channel', { serverId: opened.editChannel.serverId, channelId: opened.editChannel.channelId, ...r.payload });
    closeModal('edit-channel-modal');
  });

  on('delete-channel-btn', 'click', async () => {
    if (!opened.editChannel) return;
    const target = { serverId: opened.editChannel.serverId, channelId: opened.editChannel.channelId };
    const ok = await showConfirmDialog({
      title: 'Delete Channel',
      description: `Are you sure you want to delete #${$id('edit-channel-name').value}? All message history in this channel will be permanently removed.`,
      confirmText: 'Delete Channel',
      isDanger: true,
      icon: '🗑️',
    });
    if (!ok) return;
    emit('delete-channel', target);
    closeModal('edit-channel-modal');
  });
}

provideFeature('openCreateChannelModal', openCreateChannelModal);
provideFeature('openEditChannelModal', openEditChannelModal);
provideFeature('openCreateCategoryModal', openCreateCategoryModal);
