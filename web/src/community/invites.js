// Invitations: the invite dialog (the code to share, and invitations sent as
// direct messages), joining from an invitation card, and the invite link of
// the page address.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { getCurrentServer } from '../core/permissions.js';
import { fillAvatar } from '../core/profile.js';
import { cssUrlValue } from '../core/sanitize.js';
import { safeMediaUrl } from '../core/env.js';
import { showToast, openModal } from '../core/ui.js';
import { provideFeature } from '../core/hooks.js';

// How long after the page-start hooks the invite link of the address is used.
export const INVITE_LINK_DELAY_MS = 1500;

// The code a server is shared by: its invite code, else its id (which joins
// too). Never a made-up code, which could be another server's.
export const shareCodeOf = (srv) => (srv ? String(srv.inviteCode || srv.id || '') : '');

export const memberCountText = (n) => `${n} Member(s)`;

function paintServerIcon(el, srv) {
  if (!el) return;
  const url = srv.iconUrl ? safeMediaUrl(String(srv.iconUrl)) : '';
  el.style.backgroundImage = url ? cssUrlValue(url) : '';
  el.textContent = url ? '' : srv.icon ? String(srv.icon) : String(srv.name || '').slice(0, 2).toUpperCase();
}

function inviteRow(srv, acc) {
  const row = document.createElement('div');
  row.className = 'invite-dm-row';
  row.dataset.userId = String(acc.id);
  const avatar = document.createElement('div');
  avatar.className = 'user-avatar';
  fillAvatar(avatar, acc, { initials: 1 });
  const name = document.createElement('span');
  name.className = 'invite-dm-name';
  name.textContent = String(acc.username || '');
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn-secondary btn-invite-dm';
  btn.textContent = 'Invite';
  btn.addEventListener('click', () => {
    if (!state.socket) return;
    state.socket.emit('send-server-invite-dm', { serverId: String(srv.id), targetUserId: String(acc.id) });
    btn.textContent = 'Sent ✓';
    btn.classList.add('sent');
    showToast(`Invite sent to @${acc.username || ''}! ✉️`, 'success');
  });
  row.append(avatar, name, btn);
  return row;
}

// The server the invite dialog shows.
let inviteServerId = null;

export function openServerInviteModal() {
  const srv = getCurrentServer();
  if (!srv) return;
  inviteServerId = String(srv.id);
  $id('invite-server-name').textContent = String(srv.name || '');
  const members = srv.memberRoles && typeof srv.memberRoles === 'object' ? Object.keys(srv.memberRoles).length : 0;
  $id('invite-server-members-count').textContent = memberCountText(members);
  setShown($id('invite-server-official-badge'), !!srv.isOfficial, 'inline-block');
  paintServerIcon($id('invite-server-avatar'), srv);
  $id('invite-code-display').value = shareCodeOf(srv);
  const list = $id('invite-dm-friends-list');
  list.replaceChildren();
  const self = state.currentUser ? String(state.currentUser.id) : '';
  for (const [id, acc] of state.accountsMap) {
    if (String(id) === self || !acc) continue;
    list.appendChild(inviteRow(srv, { ...acc, id }));
  }
  openModal('server-invite-modal');
}

export function copyInviteCode() {
  const code = $id('invite-code-display').value;
  if (!code || !navigator.clipboard) return;
  navigator.clipboard.writeText(code).then(
    () => showToast('Invite code copied to clipboard! 📋', 'success'),
    () => {},
  );
}

export function joinServerFromInviteCard(code) {
  const c = typeof code === 'string' ? code.trim() : '';
  if (!c || !state.socket) return;
  state.socket.emit('join-server-code', { code: c });
}

// The page address's invite link: joined once, 1500 ms after start, when the
// user is signed in by then (a join before sign-in would only ask to sign
// in); either way the parameter leaves the address.
export function handleInviteLink(win = window) {
  let code;
  try {
    code = new URL(win.location.href).searchParams.get('invite');
  } catch {
    return;
  }
  if (code === null) return;
  setTimeout(() => {
    const socket = state.socket;
    if (code.trim() && socket && socket.connected && state.currentUser) joinServerFromInviteCard(code);
    try {
      const url = new URL(win.location.href);
      url.searchParams.delete('invite');
      win.history.replaceState(win.history.state, '', `${url.pathname}${url.search}${url.hash}`);
    } catch {
      /* the address stays */
    }
  }, INVITE_LINK_DELAY_MS);
}

export function wireInvites() {
  const copy = $id('btn-copy-invite-code');
  if (copy) copy.addEventListener('click', copyInviteCode);
}

export const inviteDialogServerId = () => inviteServerId;

provideFeature('openServerInviteModal', openServerInviteModal);
provideFeature('joinServerFromInviteCard', joinServerFromInviteCard);
