// The signed-in user's panel, platform badges and avatars.
import { state } from './state.js';
import { escapeHTML } from './escape.js';
import { $id } from './dom.js';
import { safeCssColor, safeImageUrl } from './sanitize.js';
import { resolveMediaUrl } from './env.js';

export const AVATAR_DECORATIONS = ['none', 'sakura', 'neon', 'flame', 'galaxy', 'pixel', 'crystal'];

// Markup of the platform badges.
export function renderGlobalBadgesHTML(badges) {
  if (!Array.isArray(badges) || badges.length === 0) return '';
  let html = '';
  if (badges.includes('PROJECT_OWNER') || badges.includes('CREATOR')) {
    html += `<span class="badge-creator">${escapeHTML('👑 Creator')}</span> `;
  }
  if (badges.includes('DEVELOPER')) {
    html += `<span class="badge-platform-dev">${escapeHTML('🛠️ Dev')}</span> `;
  }
  return html;
}

export function initialsOf(name, count = 2) {
  const n = String(name || '').trim();
  return n ? n.slice(0, count).toUpperCase() : 'U';
}

// Fills an avatar element: the image when set, else the initials on the colour.
export function fillAvatar(el, account, { initials = 2 } = {}) {
  if (!el) return;
  const acc = account || {};
  el.replaceChildren();
  el.style.backgroundColor = safeCssColor(acc.color, '#5865F2');
  const src = acc.avatarUrl ? safeImageUrl(resolveMediaUrl(acc.avatarUrl)) : '';
  if (src) {
    const img = document.createElement('img');
    img.className = 'avatar-img';
    img.alt = '';
    img.src = src;
    el.appendChild(img);
  } else {
    el.textContent = initialsOf(acc.username, initials);
  }
}

// Puts the frame class of an avatar decoration on an element: every
// "avatar-frame-" class goes, and a known decoration other than "none" adds its
// own (an unknown value from a record adds nothing).
export function applyAvatarDecoration(el, decoration) {
  if (!el) return;
  for (const cls of [...el.classList]) if (cls.startsWith('avatar-frame-')) el.classList.remove(cls);
  if (decoration !== 'none' && AVATAR_DECORATIONS.includes(decoration)) el.classList.add(`avatar-frame-${decoration}`);
}

export function updateSelfProfileUI() {
  const user = state.currentUser;
  if (!user) return;
  const name = $id('self-username');
  if (name) name.textContent = user.username || '';
  const status = $id('self-status-label');
  if (status) status.textContent = user.customStatus || 'Online';
  const badge = $id('self-global-badge');
  if (badge) badge.replaceChildren();
  const avatar = $id('self-avatar');
  fillAvatar(avatar, user);
  applyAvatarDecoration(avatar, user.avatarDecoration);
}
