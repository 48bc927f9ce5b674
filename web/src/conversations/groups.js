// Group conversations: the create-or-add dialog, the settings dialog (edit,
// delete, leave, remove members), clearing a conversation, the group banner
// above the chat, the group member panel, and the group events.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { str } from '../core/escape.js';
import { openModal, closeModal, showConfirmDialog, showToast, showDesktopNotification } from '../core/ui.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { addCoreListeners } from '../core/events.js';
import {
  DEFAULT_COLOR, isRecord, entryId, mergeGroupFromMeta, memberIdsOf, memberCount,
  groupCandidates, groupDialogSubmission, checkGroupImage,
} from './logic.js';
import { el, button, imageSrc, imageOrText, fillAvatarEl, avatarWithDot, isUserOnline, setBackground } from './ui.js';
import {
  openDmWithUser, renderDmConversationsList, renderDmWelcomeBox, renderConversationHeader, callIfAvailable,
} from './dms.js';

const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');
const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};
const groupIsOpen = (id) => state.currentView === 'dms' && !!state.activeDmIsGroup && str(state.activeDmPeerId) === str(id);
const listEntryFor = (id) => state.cachedDmThreads.find((t) => entryId(t) === id);

function setText(id, text) {
  const e = $id(id);
  if (e) e.textContent = text;
}

// ------------------------------------------------------ create-or-add dialog

export function openAddFriendsToDmModal(targetId, targetName) {
  const target = targetId === undefined || targetId === null || targetId === '' ? '' : str(targetId);
  const isExistingGroup = target.startsWith('grp_');
  state.currentGroupModalContext = { targetId: target || null, targetName: str(targetName), isExistingGroup, checked: new Set() };
  if (target && !isExistingGroup) state.currentGroupModalContext.checked.add(target);
  const nameInput = $id('create-group-name-input');
  if (isExistingGroup) {
    const group = state.groupMetadataCache.get(target) || listEntryFor(target) || {};
    setText('create-group-modal-title', `Add Members to ${str(targetName) || str(group.name) || 'Group'}`);
    setText('create-group-modal-desc', 'Select friends or users to invite into this group conversation.');
    setShown(nameInput, false);
    setShown($id('create-group-name-label'), false);
    setText('btn-submit-create-group', 'Add to Group');
  } else {
    setText('create-group-modal-title', target ? `Create Group with @${str(targetName)}` : 'Create Group DM');
    setText('create-group-modal-desc', 'Select friends or any users to create a private group chat and call.');
    setShown(nameInput, true, 'block');
    setShown($id('create-group-name-label'), true, 'block');
    if (nameInput) nameInput.value = '';
    setText('btn-submit-create-group', 'Create Group');
  }
  const search = $id('create-group-search-input');
  if (search) search.value = '';
  renderGroupCandidates();
  openModal('create-dm-group-modal');
  setTimeout(() => {
    if (search) search.focus();
  }, 50);
}

function existingMembers(groupId) {
  const group = state.groupMetadataCache.get(groupId) || listEntryFor(groupId) || {};
  const ids = memberIdsOf(group);
  for (const m of group.resolvedMembers || []) if (isRecord(m) && m.id !== undefined) ids.push(str(m.id));
  return ids;
}

function candidatesFor(ctx, search) {
  return groupCandidates({
    friends: state.cachedFriends,
    accounts: state.accountsMap.values(),
    threads: state.cachedDmThreads,
    selfId: selfId(),
    liveIds: state.liveUserIds,
    targetId: ctx.isExistingGroup ? null : ctx.targetId,
    excludeIds: ctx.isExistingGroup ? existingMembers(ctx.targetId) : [],
    search,
  });
}

export function renderGroupCandidates() {
  const box = $id('create-group-friends-list');
  const ctx = state.currentGroupModalContext;
  if (!box || !ctx) return;
  const search = $id('create-group-search-input');
  const text = search ? String(search.value || '') : '';
  const candidates = candidatesFor(ctx, text);
  box.replaceChildren();
  if (candidates.length === 0) {
    const empty = el('div', 'group-candidates-empty');
    if (text.trim()) empty.textContent = `No user found matching "${text.trim()}".`;
    else if (ctx.isExistingGroup) empty.textContent = 'All known users are already in this group!';
    else empty.append(el('div', '', 'No other users found on the server.'), el('div', 'group-candidates-hint', 'Invite friends or have another user log in!'));
    box.appendChild(empty);
    return;
  }
  for (const c of candidates) {
    const row = el('label', 'group-candidate-row');
    const box2 = document.createElement('input');
    box2.type = 'checkbox';
    box2.className = 'group-friend-checkbox';
    box2.value = c.id;
    box2.checked = ctx.checked.has(c.id);
    box2.addEventListener('change', () => {
      if (box2.checked) ctx.checked.add(c.id);
      else ctx.checked.delete(c.id);
    });
    const info = el('div', 'group-candidate-info');
    const nameRow = el('div', 'group-candidate-name', `@${c.username || 'User'}`);
    if (c.isFriend) nameRow.appendChild(el('span', 'group-candidate-tag', 'FRIEND'));
    if (!ctx.isExistingGroup && c.id === ctx.targetId) nameRow.appendChild(el('span', 'group-candidate-tag current', 'CURRENT DM'));
    info.append(nameRow, el('div', 'group-candidate-status', c.isOnline ? '🟢 Online' : '⚪ Offline'));
    row.append(box2, avatarWithDot(c, { online: c.isOnline, decoration: false }), info);
    box.appendChild(row);
  }
}

function submitGroupDialog() {
  const ctx = state.currentGroupModalContext;
  if (!ctx) return;
  // The checked ids in the order the dialog lists them without a search.
  const listed = candidatesFor(ctx, '').map((c) => c.id);
  const checked = [...listed.filter((id) => ctx.checked.has(id)), ...[...ctx.checked].filter((id) => !listed.includes(id))];
  const nameInput = $id('create-group-name-input');
  const result = groupDialogSubmission({
    isExistingGroup: ctx.isExistingGroup, targetId: ctx.targetId, name: nameInput ? nameInput.value : '', checkedIds: checked,
  });
  if (result.warning) {
    showToast(result.warning, 'warning');
    return;
  }
  emit(result.event, result.payload);
  showToast(ctx.isExistingGroup ? 'Adding members to group...' : 'Creating group...', 'info');
  closeModal('create-dm-group-modal');
  if (nameInput) nameInput.value = '';
}

export function onDmGroupCreated(payload) {
  if (!isRecord(payload)) return;
  const id = entryId(payload);
  if (!id) return;
  closeModal('create-dm-group-modal');
  const name = str(payload.name);
  showToast(`Group "${name}" ready! 👥`, 'success');
  showDesktopNotification('Group Chat Created 👥', `Group "${name}" is now ready!`);
  const ids = memberIdsOf(payload);
  const count = memberCount(ids);
  const entry = {
    id, peerId: id, isGroup: true, name, username: name, membersCount: count, memberIds: ids, avatarUrl: payload.avatarUrl,
    color: DEFAULT_COLOR, customStatus: `${count} members`, isOnline: true, lastMessage: null,
  };
  state.cachedDmThreads = [entry, ...state.cachedDmThreads.filter((t) => entryId(t) !== id)];
  if (state.currentView === 'dms') renderDmConversationsList();
  emit('get-dm-threads');
  openDmWithUser(entry);
}

// ------------------------------------------------------------ settings dialog

let settingsGroupId = null;

function previewIcon(url) {
  const box = $id('group-settings-icon-preview');
  if (box) fillAvatarEl(box, { avatarUrl: url }, { fallback: '👥' });
}

function previewBanner(url) {
  const box = $id('group-settings-banner-preview');
  if (!box) return;
  box.classList.toggle('has-image', setBackground(box, url));
}

export function openGroupSettingsModal(group) {
  const open = state.currentDmGroupMeta;
  const openId = state.activeDmIsGroup && state.activeDmPeerId ? str(state.activeDmPeerId) : '';
  const id = (isRecord(group) && entryId(group)) || (open && entryId(open)) || openId;
  if (!id) return;
  settingsGroupId = id;
  const entry = listEntryFor(id);
  const record = (isRecord(group) && group) || (open && entryId(open) === id && open) || entry || { id };
  state.tempGroupAvatarData = null;
  state.tempGroupBannerData = null;
  for (const fid of ['group-settings-icon-file', 'group-settings-banner-file']) {
    const f = $id(fid);
    if (f) f.value = '';
  }
  const firstDefined = (key) => [record, entry, open].find((r) => isRecord(r) && r[key] !== undefined && r[key] !== null);
  const nameSrc = firstDefined('name');
  const descSrc = firstDefined('description');
  const nameInput = $id('group-settings-name');
  if (nameInput) nameInput.value = nameSrc ? str(nameSrc.name) : '';
  const desc = $id('group-settings-description');
  if (desc) desc.value = descSrc ? str(descSrc.description) : '';
  previewIcon(record.avatarUrl);
  previewBanner(record.bannerUrl);
  const isOwner = str(record.ownerId || (entry && entry.ownerId) || (open && open.ownerId)) === selfId();
  setShown($id('btn-delete-group'), isOwner, 'inline-block');
  setShown($id('btn-leave-group'), !isOwner, 'inline-block');
  renderSettingsMembers(id, record, isOwner);
  openModal('dm-group-settings-modal');
}

// A member line's end: the creator's crown, or for the owner viewing another
// member the kick button.
function crownOrKick(row, isCreator, canKick, kickButton) {
  if (isCreator) {
    const crown = el('span', 'group-owner-crown', '👑');
    crown.title = 'Group Creator';
    row.appendChild(crown);
  } else if (canKick) {
    row.appendChild(kickButton());
  }
}

function renderSettingsMembers(groupId, record, isOwner) {
  const box = $id('group-settings-members-list');
  if (!box) return;
  box.replaceChildren();
  const members = groupIsOpen(groupId) ? state.currentDmGroupMembers : record.resolvedMembers;
  const list = Array.isArray(members) ? members.filter(isRecord) : [];
  if (list.length === 0) {
    box.appendChild(el('div', 'group-members-empty', 'No members.'));
    return;
  }
  const owner = str(record.ownerId);
  for (const m of list) {
    const id = str(m.id);
    const name = str(m.username) || 'Member';
    const row = el('div', 'group-settings-member');
    row.append(avatarWithDot(m, { online: isUserOnline(m, id) }), el('span', 'group-member-name', name));
    crownOrKick(row, id === owner, isOwner, () => button('btn-danger btn-small', 'Kick', '', () => kickGroupMember(groupId, id, name)));
    box.appendChild(row);
  }
}

// Reads a chosen icon or banner whole, as a data URL, after checking it.
async function readGroupImage(input, kind) {
  const file = input.files && input.files[0];
  if (!file) return null;
  const head = new Uint8Array(await file.slice(0, 16).arrayBuffer());
  const problem = checkGroupImage({ size: file.size, type: file.type, head }, kind);
  if (problem) {
    showToast(problem, 'error');
    input.value = '';
    return null;
  }
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : null);
    reader.onerror = () => resolve(null);
    reader.readAsDataURL(file);
  });
}

function saveGroupSettings() {
  const id = settingsGroupId;
  if (!id) return;
  const name = String(($id('group-settings-name') || {}).value || '').trim();
  const description = String(($id('group-settings-description') || {}).value || '').trim();
  const avatarData = state.tempGroupAvatarData;
  const bannerData = state.tempGroupBannerData;
  emit('update-dm-group', { groupId: id, name, description, avatarData, bannerData });
  // Shown at once; the server's next update or list replaces it.
  const apply = (r) => {
    if (!isRecord(r)) return;
    if (name) {
      r.name = name;
      r.username = name;
    } else if (!r.name) {
      r.name = 'Group DM';
      r.username = 'Group DM';
    }
    r.description = description;
    if (avatarData) r.avatarUrl = avatarData;
    if (bannerData) r.bannerUrl = bannerData;
  };
  const cached = state.groupMetadataCache.get(id) || { id, peerId: id, isGroup: true };
  apply(cached);
  state.groupMetadataCache.set(id, cached);
  if (state.currentDmGroupMeta && entryId(state.currentDmGroupMeta) === id) apply(state.currentDmGroupMeta);
  const entry = listEntryFor(id);
  if (entry) apply(entry);
  else state.cachedDmThreads = [{ ...cached, color: DEFAULT_COLOR, isOnline: true }, ...state.cachedDmThreads];
  if (state.currentView === 'dms') renderDmConversationsList();
  if (groupIsOpen(id)) redrawOpenGroup(state.currentDmGroupMeta || cached, null, memberCount(cached.membersCount));
  closeModal('dm-group-settings-modal');
  showToast('Group settings updated!', 'success');
}

async function deleteGroup() {
  const id = settingsGroupId;
  const group = state.groupMetadataCache.get(id) || listEntryFor(id) || {};
  const ok = await showConfirmDialog({
    title: 'Delete Group?',
    description: `Are you sure you want to permanently delete "${str(group.name) || 'Group DM'}"? This will delete all messages and remove all members.`,
    confirmText: 'Delete Group', isDanger: true, icon: '🗑️',
  });
  if (!ok) return;
  emit('delete-dm-group', { groupId: id });
  closeModal('dm-group-settings-modal');
}

async function leaveGroup() {
  const id = settingsGroupId;
  const group = state.groupMetadataCache.get(id) || listEntryFor(id) || {};
  const ok = await showConfirmDialog({
    title: 'Leave Group?', description: `Are you sure you want to leave "${str(group.name) || 'Group DM'}"?`,
    confirmText: 'Leave Group', isDanger: true, icon: '🚪',
  });
  if (!ok) return;
  emit('kick-dm-group-member', { groupId: id, memberId: selfId() });
  closeModal('dm-group-settings-modal');
}

export async function kickGroupMember(groupId, memberId, memberName) {
  const ok = await showConfirmDialog({
    title: 'Remove Member?', description: `Are you sure you want to remove @${str(memberName)} from this group?`,
    confirmText: 'Remove', isDanger: true, icon: '👢',
  });
  if (!ok) return;
  emit('kick-dm-group-member', { groupId: str(groupId), memberId: str(memberId) });
  showToast(`Removed @${str(memberName)} from group.`, 'info');
}

export async function clearActiveDmConversation() {
  if (!state.activeDmPeerId) return;
  const targetId = str(state.activeDmPeerId);
  const group = !!state.activeDmIsGroup;
  const ok = await showConfirmDialog({
    title: group ? 'Clear Group Messages?' : 'Delete Entire Conversation?',
    description: group
      ? 'Are you sure you want to clear all messages in this group DM for all members?'
      : 'Are you sure you want to delete this entire conversation? Messages will be cleared for both users and this cannot be undone.',
    confirmText: 'Delete', isDanger: true, icon: '🗑️',
  });
  if (!ok) return;
  emit('clear-dm-conversation', { targetId });
}

// ------------------------------------------------------ banner and panel

export function renderActiveGroupHeaderBanner(group) {
  const banner = $id('dm-group-chat-banner');
  if (!banner) return;
  const openId = state.activeDmIsGroup && state.activeDmPeerId ? str(state.activeDmPeerId) : '';
  if (state.currentView !== 'dms' || !openId) {
    setShown(banner, false);
    return;
  }
  const g = isRecord(group) ? group : state.currentDmGroupMeta || state.groupMetadataCache.get(openId) || { id: openId };
  banner.replaceChildren();
  const hasImage = setBackground(banner, g.bannerUrl, null, 'linear-gradient(rgba(0, 0, 0, 0.15), rgba(0, 0, 0, 0.75))');
  banner.classList.toggle('has-image', hasImage);
  const avatar = el('div', 'dm-group-banner-avatar');
  if (imageOrText(avatar, imageSrc(g.avatarUrl), '👥')) {
    const img = avatar.firstChild;
    img.addEventListener('error', () => {
      img.src = imageSrc('/uploads/chorbot.svg');
    }, { once: true });
  }
  const info = el('div', 'dm-group-banner-info');
  const nameRow = el('div', 'dm-group-banner-name-row');
  const count = memberCount(g.membersCount, memberIdsOf(g), g.resolvedMembers);
  nameRow.append(el('span', 'dm-group-banner-name', str(g.name) || 'Group DM'), el('span', 'dm-group-banner-pill', `${count} members`));
  info.append(nameRow, el('div', 'dm-group-banner-desc', str(g.description) || 'No group description set yet.'));
  banner.append(avatar, info, button('btn-secondary dm-group-banner-info-btn', '⚙️ Group Info', '', () => openGroupSettingsModal(g)));
  setShown(banner, true, 'flex');
}

// The members of a group panel as records: given ones with a name stay; ids
// become the user's own account, the known account, or a stand-in.
function resolveMembers(list) {
  const self = selfId();
  return list.map((m) => {
    if (isRecord(m) && str(m.username)) return m;
    const id = str(isRecord(m) ? m.id : m);
    if (id === self && state.currentUser) return state.currentUser;
    return state.accountsMap.get(id) || { id, username: 'Member', color: DEFAULT_COLOR };
  });
}

export function renderDmGroupSidebar(group, members) {
  const list = $id('members-list');
  if (!list) return;
  const given = isRecord(group) ? group : state.currentDmGroupMeta || {};
  const id = entryId(given) || str(state.activeDmPeerId || '');
  const cached = state.groupMetadataCache.get(id) || {};
  const own = (key) => (given[key] !== undefined && given[key] !== null && given[key] !== '' ? given[key] : cached[key]);
  const g = { ...cached, ...given, name: own('name'), description: own('description'), bannerUrl: own('bannerUrl'), avatarUrl: own('avatarUrl'), ownerId: own('ownerId') };
  if (id) {
    g.id = id;
    g.peerId = id;
  }
  state.currentDmGroupMeta = g;
  const source = [members, g.resolvedMembers, g.members, g.memberIds].find((l) => Array.isArray(l) && l.length > 0) || [];
  const people = resolveMembers(source);
  if (groupIsOpen(id)) state.currentDmGroupMembers = people;
  const title = $id('members-list-title');
  if (title) title.textContent = `Group Members (${people.length})`;
  if (window.innerWidth > 850) callFeature('openMembersSidebar');

  const card = el('div', 'dm-group-card');
  const banner = el('div', 'dm-group-card-banner');
  banner.classList.toggle('has-image', setBackground(banner, g.bannerUrl));
  const head = el('div', 'dm-group-card-head');
  const avatar = el('div', 'user-avatar dm-group-card-avatar');
  fillAvatarEl(avatar, g, { fallback: '👥' });
  const text = el('div', 'dm-group-card-text');
  text.append(el('div', 'dm-group-card-name', str(g.name) || 'Group DM'));
  if (g.description) text.append(el('div', 'dm-group-card-desc', str(g.description)));
  head.append(avatar, text);
  const actions = el('div', 'dm-group-card-actions');
  actions.append(
    button('btn-secondary', '👥+ Add Members', 'Add Members', () => openAddFriendsToDmModal(id, str(g.name))),
    button('btn-secondary', '⚙️', 'Group Settings', () => openGroupSettingsModal(g)),
    button('btn-secondary', '📞 Call', 'Call', () => callIfAvailable('startGroupDmCall', id, false)),
    button('btn-secondary', '🎥 Video', 'Video', () => callIfAvailable('startGroupDmCall', id, true)),
  );
  card.append(banner, head, actions);

  const heading = el('div', 'member-role-group-header', `MEMBERS — ${people.length}`);
  const rows = el('div', 'dm-group-members');
  const owner = str(g.ownerId);
  const iOwn = owner === selfId();
  for (const m of people) {
    const mid = str(m.id);
    const name = str(m.username) || 'Member';
    const row = el('div', 'member-item dm-group-member');
    row.title = 'View Profile';
    row.dataset.userId = mid;
    const info = el('div', 'member-info');
    info.appendChild(el('div', 'member-name', name));
    row.append(avatarWithDot(m, { online: isUserOnline(m, mid) }), info);
    crownOrKick(row, mid === owner, iOwn, () => button('dm-group-kick-btn', '✕', 'Kick from Group', () => kickGroupMember(id, mid, name)));
    row.addEventListener('click', () => callFeature('openUserProfileCard', { ...m, id: mid }));
    rows.appendChild(row);
  }
  if (people.length === 0) rows.appendChild(el('div', 'members-empty', 'No members found.'));
  list.replaceChildren(card, heading, rows);
}

// Redraws what an open group shows: header, banner, welcome box and panel.
function redrawOpenGroup(meta, members, count) {
  renderConversationHeader(true, meta, count);
  const input = $id('chat-input');
  if (input) input.placeholder = `Message ${str(meta.name) || 'Group DM'}`;
  renderActiveGroupHeaderBanner(meta);
  renderDmWelcomeBox(meta, true);
  renderDmGroupSidebar(meta, members);
}

// ------------------------------------------------------------------ events

export function onDmGroupUpdated(payload) {
  if (!isRecord(payload) || !isRecord(payload.groupMeta)) return;
  const id = entryId(payload.groupMeta);
  if (!id) return;
  const members = Array.isArray(payload.members) ? payload.members.filter(isRecord) : [];
  const merged = mergeGroupFromMeta(state.groupMetadataCache.get(id), payload.groupMeta, members);
  state.groupMetadataCache.set(id, merged);
  const ids = memberIdsOf(payload.groupMeta);
  const entry = listEntryFor(id);
  const count = memberCount(ids, entry && entry.membersCount);
  const fields = {
    name: merged.name, username: merged.name, ownerId: merged.ownerId, avatarUrl: merged.avatarUrl, bannerUrl: merged.bannerUrl,
    description: merged.description, memberIds: ids, membersCount: count, customStatus: `${count} members`,
  };
  if (members.length) fields.members = members;
  if (entry) Object.assign(entry, fields);
  else state.cachedDmThreads = [{ id, peerId: id, isGroup: true, ...fields, color: DEFAULT_COLOR, isOnline: true, lastMessage: null }, ...state.cachedDmThreads];
  if (state.currentView === 'dms') renderDmConversationsList();
  if (groupIsOpen(id)) {
    state.currentDmGroupMeta = merged;
    state.currentDmGroupMembers = members.length ? members : merged.resolvedMembers;
    redrawOpenGroup(merged, state.currentDmGroupMembers, memberCount(ids, state.currentDmGroupMembers));
  }
  emit('get-dm-threads');
}

function leaveGroupView(groupId) {
  const id = str(groupId);
  state.cachedDmThreads = state.cachedDmThreads.filter((t) => entryId(t) !== id);
  state.groupMetadataCache.delete(id);
  if (groupIsOpen(id)) callFeature('renderFriendsMainStage', 'online');
  if (state.currentView === 'dms') renderDmConversationsList();
  emit('get-dm-threads');
}

export function onDmGroupRemoved(payload) {
  if (!isRecord(payload)) return;
  showToast(`You were removed from ${str(payload.groupName) || 'the group'}.`, 'warning');
  leaveGroupView(payload.groupId);
}

export function onDmGroupDeleted(payload) {
  if (!isRecord(payload)) return;
  showToast(`Group "${str(payload.groupName) || 'Chat'}" was deleted.`, 'info');
  leaveGroupView(payload.groupId);
}

addCoreListeners((socket) => {
  socket.on('dm-group-created', onDmGroupCreated);
  socket.on('dm-group-updated', onDmGroupUpdated);
  socket.on('dm-group-removed', onDmGroupRemoved);
  socket.on('dm-group-deleted', onDmGroupDeleted);
});

// ------------------------------------------------------------------ wiring

function onClick(id, fn) {
  const e = $id(id);
  if (e) e.addEventListener('click', fn);
}

export function wireGroups() {
  onClick('btn-open-create-group', () => openAddFriendsToDmModal());
  const search = $id('create-group-search-input');
  if (search) search.addEventListener('input', renderGroupCandidates);
  const form = $id('create-group-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      submitGroupDialog();
    });
  }
  for (const [trigger, fileId, kind, store, preview] of [
    ['group-settings-icon-preview', 'group-settings-icon-file', 'Image', 'tempGroupAvatarData', previewIcon],
    ['btn-group-icon-upload', 'group-settings-icon-file', 'Image', 'tempGroupAvatarData', previewIcon],
    ['group-settings-banner-preview', 'group-settings-banner-file', 'Banner', 'tempGroupBannerData', previewBanner],
    ['btn-group-banner-upload', 'group-settings-banner-file', 'Banner', 'tempGroupBannerData', previewBanner],
  ]) {
    const input = $id(fileId);
    onClick(trigger, () => input && input.click());
    if (input && !input.dataset.wired) {
      input.dataset.wired = '1';
      input.addEventListener('change', async () => {
        const data = await readGroupImage(input, kind);
        if (!data) return;
        state[store] = data;
        preview(data);
      });
    }
  }
  onClick('btn-save-group-settings', (e) => {
    e.preventDefault();
    saveGroupSettings();
  });
  onClick('btn-delete-group', () => deleteGroup());
  onClick('btn-leave-group', () => leaveGroup());
}

provideFeature('openAddFriendsToDmModal', openAddFriendsToDmModal);
provideFeature('openGroupSettingsModal', openGroupSettingsModal);
provideFeature('kickGroupMember', kickGroupMember);
provideFeature('clearActiveDmConversation', clearActiveDmConversation);
provideFeature('renderActiveGroupHeaderBanner', renderActiveGroupHeaderBanner);
provideFeature('renderDmGroupSidebar', renderDmGroupSidebar);
