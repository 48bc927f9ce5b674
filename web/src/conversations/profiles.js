// The profile card and the user settings dialog: other users' cards with
// message, friend, mute and block; the own profile's avatar, banner,
// decoration, name, status and bio; linking a Google account; and the
// profile updates every client receives, applied to accounts, the member
// list, the user panel, rendered messages and an open card.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { str } from '../core/escape.js';
import { safeCssColor } from '../core/sanitize.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { getItem, setItem } from '../core/storage.js';
import { isShellDesktop } from '../core/shell.js';
import { mobileBridge } from '../core/mobile.js';
import { compressImage } from '../core/image.js';
import { openModal, closeModal, isModalOpen, showConfirmDialog, showToast } from '../core/ui.js';
import { renderGlobalBadgesHTML, updateSelfProfileUI, applyAvatarDecoration, initialsOf, AVATAR_DECORATIONS } from '../core/profile.js';
import { startGoogleSignIn } from '../core/google-auth.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { AUTO_OTA_KEY } from '../core/update-rules.js';
import { addCoreListeners } from '../core/events.js';
import { getCurrentServer } from '../core/permissions.js';
import {
  DEFAULT_COLOR, isRecord, profileBadges, checkProfileImage, AVATAR_LIMIT, BANNER_LIMIT, isBannerColour, changedProfileFields, profileAnswers,
} from './logic.js';
import { el, imageSrc, imageOrText, fillAvatarEl, setBackground } from './ui.js';
import { openDmWithUser } from './dms.js';

export const PROFILE_CONFIRM_MS = 10000;
const PROFILE_FIELDS = ['username', 'avatarUrl', 'avatarDecoration', 'bannerUrl', 'bannerColor', 'bio', 'customStatus', 'globalBadges'];

const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');
const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};
const isPlatformOwner = (acc) => {
  const b = (acc && Array.isArray(acc.globalBadges) && acc.globalBadges) || [];
  return b.includes('PROJECT_OWNER') || b.includes('CREATOR');
};

function setText(id, text) {
  const e = $id(id);
  if (e) e.textContent = text;
}

function setToggle(btn, on, onText, offText) {
  if (!btn) return;
  btn.textContent = on ? onText : offText;
  btn.classList.toggle('active', on);
}

// ------------------------------------------------------------ profile card

export function openUserProfileCard(brief) {
  if (!isRecord(brief) || brief.id === undefined || brief.id === null || brief.id === '') return;
  const id = str(brief.id);
  const own = id === selfId();
  const account = (own && state.currentUser) || state.accountsMap.get(id) || brief;
  const online = state.liveUserIds.has(id);
  state.activeProfileUser = account;
  const name = str(account.username) || 'User';

  const banner = $id('pcard-banner');
  if (banner) {
    setBackground(banner, account.bannerUrl);
    banner.style.backgroundColor = safeCssColor(account.bannerColor, '#5865f2');
  }
  const avatar = $id('pcard-avatar');
  if (avatar) {
    fillAvatarEl(avatar, account, { fallback: (str(account.username)[0] || 'U').toUpperCase() });
    applyAvatarDecoration(avatar, account.avatarDecoration);
  }
  const dot = $id('pcard-status-dot');
  if (dot) dot.className = `status-dot ${online ? 'online' : 'offline'}`;
  setText('pcard-username', name);
  const platform = $id('pcard-badges');
  if (platform) platform.innerHTML = renderGlobalBadgesHTML(account.globalBadges);
  setText('pcard-status', str(account.customStatus) || (online ? 'Online' : 'Offline'));
  setText('pcard-bio', str(account.bio) || 'No bio provided.');

  const row = $id('pcard-badges-row');
  if (row) {
    row.replaceChildren();
    for (const b of profileBadges({ ...account, id }, state.serversMap.values())) {
      const chip = el('span', `profile-badge ${b.cls}`, b.text);
      chip.title = b.title;
      row.appendChild(chip);
    }
  }

  setShown($id('pcard-btn-edit'), own, 'inline-flex');
  for (const bid of ['pcard-btn-dm', 'pcard-btn-friend', 'pcard-btn-mute', 'pcard-btn-block']) setShown($id(bid), !own, 'inline-flex');
  if (!own) {
    setToggle($id('pcard-btn-friend'), state.friendsSet.has(id), '✓ Friends', '👥 Add Friend');
    setToggle($id('pcard-btn-mute'), state.mutedUsersSet.has(id), '🔊 Unmute', '🔇 Mute');
    setToggle($id('pcard-btn-block'), state.blockedUsersSet.has(id), 'Unblock', '🚫 Block');
  }
  renderCardRoles(id, own);
  openModal('user-profile-panel-modal');
}

function renderCardRoles(id, own) {
  const list = $id('pcard-roles-list');
  const srv = state.currentView === 'server' ? getCurrentServer() : undefined;
  setShown($id('pcard-roles-section'), !!srv, 'block');
  if (list) list.replaceChildren();
  const viewer = state.currentUser;
  const manager = !!srv && (str(srv.ownerId) === selfId() || isPlatformOwner(viewer));
  setShown($id('pcard-mod-section'), !!srv && !own && manager, 'block');
  if (!srv || !list) return;
  const held = srv.memberRoles && Array.isArray(srv.memberRoles[id]) ? srv.memberRoles[id].map(str) : [];
  let chips = 0;
  for (const role of Array.isArray(srv.roles) ? srv.roles : []) {
    if (!isRecord(role)) continue;
    const rid = str(role.id);
    const has = held.includes(rid);
    if (!has && !manager) continue;
    const color = safeCssColor(role.color, '#949BA4');
    const chip = el('span', 'profile-role-chip');
    chip.style.borderColor = color;
    if (manager && !own) {
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.title = 'Assign/Unassign Role';
      box.checked = has;
      // The box shows the server's state: the request goes out and the box
      // changes when the server's record does, so a refusal leaves it as it was.
      box.addEventListener('change', () => {
        box.checked = has;
        emit('toggle-user-role', { serverId: str(srv.id), targetId: id, roleId: rid });
      });
      chip.appendChild(box);
    }
    const dot = el('span', 'profile-role-dot');
    dot.style.backgroundColor = color;
    chip.append(dot, el('span', 'profile-role-name', `${role.badge ? `${str(role.badge)} ` : ''}${str(role.name)}`));
    list.appendChild(chip);
    chips += 1;
  }
  if (chips === 0) list.appendChild(el('div', 'pcard-empty', 'No roles assigned.'));
}

function cardUserId() {
  return state.activeProfileUser ? str(state.activeProfileUser.id) : '';
}

function wireCard() {
  const onClick = (id, fn) => {
    const e = $id(id);
    if (e) e.addEventListener('click', fn);
  };
  onClick('pcard-btn-edit', () => {
    closeModal('user-profile-panel-modal');
    openUserSettingsModal();
  });
  onClick('pcard-btn-dm', () => {
    const acc = state.activeProfileUser;
    if (!acc) return;
    closeModal('user-profile-panel-modal');
    openDmWithUser({ ...acc, id: str(acc.id) });
  });
  onClick('pcard-btn-friend', () => {
    const id = cardUserId();
    if (!id) return;
    const btn = $id('pcard-btn-friend');
    if (state.friendsSet.has(id)) {
      emit('remove-friend', { friendId: id });
      state.friendsSet.delete(id);
      setToggle(btn, false, '', '👥 Add Friend');
    } else {
      emit('send-friend-request', { username: str(state.activeProfileUser.username) });
      setToggle(btn, true, '📨 Requested', '');
    }
  });
  const flip = (btnId, set, onText, offText) => () => {
    const id = cardUserId();
    if (!id) return;
    if (set().has(id)) set().delete(id);
    else set().add(id);
    setToggle($id(btnId), set().has(id), onText, offText);
  };
  onClick('pcard-btn-mute', flip('pcard-btn-mute', () => state.mutedUsersSet, '🔊 Unmute', '🔇 Mute'));
  onClick('pcard-btn-block', flip('pcard-btn-block', () => state.blockedUsersSet, 'Unblock', '🚫 Block'));
  onClick('pcard-btn-kick', async () => {
    const srv = getCurrentServer();
    const id = cardUserId();
    if (!srv || !id) return;
    const ok = await showConfirmDialog({
      title: 'Kick Member',
      description: `Are you sure you want to kick ${str(state.activeProfileUser.username)} from ${str(srv.name)}?`,
      confirmText: 'Kick Member', isDanger: true, icon: '👢',
    });
    if (!ok) return;
    emit('kick-user', { serverId: str(srv.id), targetId: id });
    closeModal('user-profile-panel-modal');
  });
  onClick('pcard-btn-ban', () => {
    const srv = getCurrentServer();
    const id = cardUserId();
    if (!srv || !id) return;
    const reason = window.prompt(`Enter ban reason for ${str(state.activeProfileUser.username)}:`, 'Violating server rules');
    if (reason === null) return;
    emit('ban-user', { serverId: str(srv.id), targetId: id, reason });
    closeModal('user-profile-panel-modal');
  });
  onClick('user-profile-btn', () => {
    if (state.currentUser) openUserProfileCard({ id: selfId() });
  });
}

// ----------------------------------------------- profile changes on screen

// Rendered rows of one author: avatar, frame and name; reply headers quoting them.
export function updateRenderedRowsFor(userId, account) {
  const id = str(userId);
  const name = str(account.username);
  const src = imageSrc(account.avatarUrl);
  for (const row of document.querySelectorAll('.message-row[data-sender-id]')) {
    if (row.getAttribute('data-sender-id') !== id) continue;
    const avatar = row.querySelector('.message-avatar');
    if (avatar) {
      avatar.classList.toggle('no-image', !imageOrText(avatar, src, (name[0] || 'U').toUpperCase()));
      applyAvatarDecoration(avatar, account.avatarDecoration);
    }
    const author = row.querySelector('.message-author');
    if (author) author.textContent = name;
  }
  for (const quote of document.querySelectorAll('.message-reply-preview[data-reply-sender-id]')) {
    if (quote.getAttribute('data-reply-sender-id') !== id) continue;
    const author = quote.querySelector('.message-reply-author');
    if (author) author.textContent = `@${name}`;
  }
}

function redrawProfileEverywhere(id, account) {
  if (id === selfId()) updateSelfProfileUI();
  callFeature('renderMembers');
  updateRenderedRowsFor(id, account);
  if (isModalOpen('user-profile-panel-modal') && cardUserId() === id) openUserProfileCard({ id });
}

// The own profile saved and not yet confirmed: what was sent, its timer and
// the server's last values.
let pendingSave = null;
// The settings dialog's values when it opened.
let openedWith = null;

export function onUserProfileUpdated(payload) {
  if (!isRecord(payload) || payload.userId === undefined || payload.userId === null) return;
  const id = str(payload.userId);
  const acc = state.accountsMap.get(id) || { id };
  const apply = (target) => {
    for (const key of PROFILE_FIELDS) target[key] = payload[key];
    if (!target.avatarDecoration) target.avatarDecoration = 'none';
    if (payload.googleEmail) target.googleEmail = payload.googleEmail;
  };
  apply(acc);
  state.accountsMap.set(id, acc);
  if (id === selfId()) {
    apply(state.currentUser);
    // Only the answer to this page's own save confirms it (another tab's
    // change is the server's newest state, to fall back on).
    if (pendingSave && profileAnswers(pendingSave.sent, payload)) {
      clearTimeout(pendingSave.timer);
      pendingSave = null;
      showToast('Profile and banner updated successfully! ✨', 'success');
    } else if (pendingSave) {
      pendingSave.lastConfirmed = profileOf(state.currentUser);
    }
  }
  redrawProfileEverywhere(id, acc);
}

// ------------------------------------------------------------ user settings

const field = (id) => $id(id);

function previewAvatar() {
  const box = field('settings-avatar-preview');
  if (box) {
    const user = state.currentUser || {};
    fillAvatarEl(box, { avatarUrl: state.draftAvatarUrl, color: user.color }, { fallback: initialsOf(user.username, 2) });
  }
  setShown(field('btn-remove-avatar'), !!state.draftAvatarUrl, 'inline-block');
}

function previewBanner() {
  const box = field('settings-banner-preview');
  if (box) {
    setBackground(box, state.draftBannerUrl);
    box.style.backgroundColor = safeCssColor(state.draftBannerColor, DEFAULT_COLOR);
  }
  setShown(field('btn-remove-banner'), !!state.draftBannerUrl, 'inline-block');
}

function chooseDecoration(value) {
  const d = AVATAR_DECORATIONS.includes(value) ? value : 'none';
  const hidden = field('settings-avatar-decoration');
  if (hidden) hidden.value = d;
  for (const card of document.querySelectorAll('.avatar-dec-card')) card.classList.toggle('active', (card.dataset.frame || 'none') === d);
  applyAvatarDecoration(field('settings-avatar-preview'), d);
}

function showGoogleLink(email) {
  const status = field('settings-google-status');
  const btn = field('btn-link-google');
  if (email) {
    if (status) status.textContent = `Linked: ${email}`;
    if (btn) {
      btn.textContent = 'Linked ✓';
      btn.disabled = true;
    }
  } else {
    if (status) status.textContent = 'Not Linked to Google';
    if (btn) {
      btn.textContent = 'Link Google Account';
      btn.disabled = false;
    }
  }
}

export function openUserSettingsModal() {
  const user = state.currentUser;
  if (!user) return;
  for (const [id, key] of [['settings-username', 'username'], ['settings-status', 'customStatus'], ['settings-bio', 'bio']]) {
    const f = field(id);
    if (f) f.value = str(user[key]);
  }
  state.draftAvatarUrl = user.avatarUrl || null;
  state.draftBannerUrl = user.bannerUrl || null;
  state.draftBannerColor = user.bannerColor || DEFAULT_COLOR;
  const color = field('settings-banner-color');
  if (color) color.value = isBannerColour(state.draftBannerColor) ? state.draftBannerColor : DEFAULT_COLOR;
  for (const id of ['settings-avatar-file', 'settings-banner-file']) {
    const f = field(id);
    if (f) f.value = '';
  }
  previewAvatar();
  previewBanner();
  chooseDecoration(user.avatarDecoration || 'none');
  openedWith = settingsValues();
  showGoogleLink(user.googleEmail);
  const ota = field('settings-auto-ota-toggle');
  if (ota) ota.checked = getItem(AUTO_OTA_KEY) !== '0';
  setShown(field('btn-native-shell-update'), isShellDesktop() || !!mobileBridge(), 'inline-block');
  callFeature('updateSettingsVersionLabel', null);
  const apps = field('settings-download-apps');
  if (apps) apps.href = `${getAppServerBaseUrl()}/download`;
  openModal('profile-settings-modal');
}

async function chooseImage(input, { width, height, quality, limit, label, store, preview }) {
  const file = input.files && input.files[0];
  if (!file) return;
  const data = await compressImage(file, width, height, quality);
  if (!data) return;
  const problem = checkProfileImage(data, limit, label);
  if (problem) {
    showToast(problem, 'error');
    return;
  }
  state[store] = data;
  preview();
}

function profileOf(user) {
  const out = {};
  for (const key of PROFILE_FIELDS) out[key] = user[key];
  return out;
}

// The dialog's values in the form update-profile sends them.
function settingsValues() {
  const user = state.currentUser || {};
  const hidden = field('settings-avatar-decoration');
  return {
    username: String((field('settings-username') || {}).value || '').trim(),
    customStatus: String((field('settings-status') || {}).value || '').trim(),
    bio: String((field('settings-bio') || {}).value || '').trim(),
    avatarUrl: state.draftAvatarUrl || null,
    avatarDecoration: (hidden && hidden.value) || user.avatarDecoration || 'none',
    bannerUrl: state.draftBannerUrl || null,
    bannerColor: state.draftBannerColor,
  };
}

function saveSettings() {
  const user = state.currentUser;
  if (!user) return;
  const now = settingsValues();
  if (!now.username) return;
  closeModal('profile-settings-modal');
  // Only what the user changed goes out, so a stored value the server would
  // now refuse (an old colour, say) never blocks the rest of the save.
  const sent = changedProfileFields(openedWith || {}, now);
  if (Object.keys(sent).length === 0) return;
  const lastConfirmed = pendingSave ? pendingSave.lastConfirmed : profileOf(user);
  Object.assign(user, sent);
  for (const key of ['avatarUrl', 'bannerUrl']) if (key in sent) user[key] = sent[key] || '';
  state.accountsMap.set(str(user.id), { ...user });
  redrawProfileEverywhere(str(user.id), user);
  emit('update-profile', sent);
  if (pendingSave) clearTimeout(pendingSave.timer);
  pendingSave = {
    sent,
    lastConfirmed,
    timer: setTimeout(() => {
      const back = pendingSave.lastConfirmed;
      pendingSave = null;
      showToast('The server did not confirm your profile change.', 'warning');
      if (!state.currentUser) return;
      Object.assign(state.currentUser, back);
      state.accountsMap.set(selfId(), { ...state.currentUser });
      redrawProfileEverywhere(selfId(), state.currentUser);
    }, PROFILE_CONFIRM_MS),
  };
}

function onGoogleLinked(payload) {
  const p = isRecord(payload) ? payload : {};
  const email = str(p.googleEmail);
  if (!state.currentUser || !email) return;
  showToast(`Google account (${email}) successfully linked!`, 'success');
  state.currentUser.googleEmail = email;
  if (!state.currentUser.avatarUrl && p.avatarUrl) state.currentUser.avatarUrl = str(p.avatarUrl);
  updateSelfProfileUI();
  showGoogleLink(email);
}

// An open card inside the server view follows the server's roles.
function onServerUpdated(record) {
  if (!isRecord(record) || !isModalOpen('user-profile-panel-modal') || !cardUserId()) return;
  if (state.currentView !== 'server' || str(record.id) !== str(state.currentServerId)) return;
  renderCardRoles(cardUserId(), cardUserId() === selfId());
}

addCoreListeners((socket) => {
  socket.on('server-updated', onServerUpdated);
  socket.on('user-profile-updated', onUserProfileUpdated);
  socket.on('google-linked-success', onGoogleLinked);
});

function wireSettings() {
  const gear = $id('user-settings-gear-btn');
  if (gear) {
    gear.addEventListener('click', (e) => {
      e.stopPropagation();
      openUserSettingsModal();
    });
  }
  const pick = (triggerId, inputId, opts) => {
    const input = field(inputId);
    const trigger = field(triggerId);
    if (trigger && input) {
      trigger.addEventListener('click', () => {
        input.value = '';
        input.click();
      });
    }
    if (input) input.addEventListener('change', () => chooseImage(input, opts));
  };
  pick('btn-trigger-avatar-file', 'settings-avatar-file', {
    width: 256, height: 256, quality: 0.85, limit: AVATAR_LIMIT, label: 'Avatar', store: 'draftAvatarUrl', preview: previewAvatar,
  });
  pick('btn-trigger-banner-file', 'settings-banner-file', {
    width: 960, height: 320, quality: 0.82, limit: BANNER_LIMIT, label: 'Banner', store: 'draftBannerUrl', preview: previewBanner,
  });
  const remove = (btnId, inputId, store, preview) => {
    const btn = field(btnId);
    if (!btn) return;
    btn.addEventListener('click', () => {
      state[store] = null;
      const input = field(inputId);
      if (input) input.value = '';
      preview();
    });
  };
  remove('btn-remove-avatar', 'settings-avatar-file', 'draftAvatarUrl', previewAvatar);
  remove('btn-remove-banner', 'settings-banner-file', 'draftBannerUrl', previewBanner);
  const color = field('settings-banner-color');
  if (color) {
    color.addEventListener('input', () => {
      state.draftBannerColor = color.value;
      previewBanner();
    });
  }
  for (const card of document.querySelectorAll('.avatar-dec-card')) {
    card.addEventListener('click', () => chooseDecoration(card.dataset.frame || 'none'));
  }
  const form = field('profile-settings-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      saveSettings();
    });
  }
  const link = field('btn-link-google');
  if (link) {
    link.addEventListener('click', () => {
      if (!link.disabled) startGoogleSignIn('link', (text) => setText('settings-google-status', text));
    });
  }
  const ota = field('settings-auto-ota-toggle');
  if (ota) {
    ota.addEventListener('change', () => {
      setItem(AUTO_OTA_KEY, ota.checked ? '1' : '0');
      showToast(ota.checked ? 'Auto OTA updates enabled ⚡' : 'Auto OTA updates paused (manual check only)', 'info');
    });
  }
}

export function wireProfiles() {
  wireCard();
  wireSettings();
}

provideFeature('openUserProfileCard', openUserProfileCard);
provideFeature('openUserSettingsModal', openUserSettingsModal);
provideFeature('openProfileSettings', openUserSettingsModal);
provideFeature('applyAvatarDecoration', applyAvatarDecoration);
