// Discovery: the listed communities by category and search, joining one with
// a click, and the listing form of the server settings.
import { state } from '../core/state.js';
import { $id, setShown, drawProgressively } from '../core/dom.js';
import { PUBLIC_ORIGIN } from '../core/config.js';
import { cleanOrigin, safeMediaUrl } from '../core/env.js';
import { escapeHTML, escapeAttr } from '../core/escape.js';
import { cssUrlValue } from '../core/sanitize.js';
import { showToast, closeMobileDrawer, openMobileDrawer, closeModal } from '../core/ui.js';
import { provideFeature } from '../core/hooks.js';
import { addCoreListeners, emitCommand, ackErrorText } from '../core/events.js';
import { settingsServer } from './server-settings.js';
import { handleInviteLink, wireInvites } from './invites.js';
import { openServerModalAsLeft, switchServer } from './servers.js';

export const DISCOVERY_CATEGORIES = Object.freeze(['gaming', 'tech', 'music', 'chill', 'study']);

const TITLES = {
  all: 'Featured Communities',
  gaming: 'Gaming Communities',
  tech: 'Tech & Dev Hubs',
  music: 'Music & Audio Lounges',
  chill: 'Chill & Hangout Spaces',
  study: 'Study & Education Lounges',
};

export const discoveryTitle = (category) => (Object.prototype.hasOwnProperty.call(TITLES, category) ? TITLES[category] : 'Public Communities');
export const countBadgeText = (n) => `${n} server${n === 1 ? '' : 's'}`;

// An entry's category: lower-cased, and gaming when it has none.
export const entryCategory = (entry) => (entry && typeof entry.category === 'string' && entry.category ? entry.category.toLowerCase() : 'gaming');

const lower = (v) => (v === undefined || v === null ? '' : String(v).toLowerCase());

// The entries of the category (`all` for every one) whose name, description
// or a tag holds the search text, without case.
export function filterDiscoverable(list, category, search) {
  const entries = (Array.isArray(list) ? list : []).filter((e) => e && typeof e === 'object');
  const byCategory = category === 'all' ? entries : entries.filter((e) => entryCategory(e) === category);
  const q = String(search || '').trim().toLowerCase();
  if (!q) return byCategory;
  return byCategory.filter((e) =>
    lower(e.name).includes(q) ||
    lower(e.description).includes(q) ||
    (Array.isArray(e.tags) && e.tags.some((t) => lower(t).includes(q))));
}

// The vanity field's fixed prefix: the service's public address and "/invite/".
export const vanityPrefix = () => `${cleanOrigin(PUBLIC_ORIGIN)}/invite/`;

// Tags typed as "a, b,,c " -> ['a', 'b', 'c'].
export const parseTags = (text) => String(text || '').split(',').map((t) => t.trim()).filter(Boolean);

// ------------------------------------------------------------ the view

export function openDiscoveryView() {
  state.currentView = 'discovery';
  state.activeDmPeerId = null;
  for (const el of document.querySelectorAll('.server-icon.active, #nav-dms.active, #btn-quick-nav-dms.active')) el.classList.remove('active');
  const explore = $id('btn-explore-servers');
  if (explore) explore.classList.add('active');
  closeMobileDrawer();
  setShown($id('discovery-main-stage'), true, 'flex');
  for (const id of ['friends-main-stage', 'chat-header', 'messages-container', 'chat-form-wrapper']) setShown($id(id), false);
  fetchDiscoverableServers();
}

export async function fetchDiscoverableServers() {
  const badge = $id('discovery-count-badge');
  if (badge) badge.textContent = 'Loading...';
  const answer = await emitCommand('get-discoverable-servers', {});
  if (answer && answer.success) {
    state.discoverableServersCache = Array.isArray(answer.servers) ? answer.servers : [];
    renderDiscoveryGrid();
  } else if (badge) {
    badge.textContent = 'Failed to load';
  }
}

function cardHTML(entry, index) {
  const name = entry.name === undefined || entry.name === null ? '' : String(entry.name);
  const banner = entry.bannerUrl ? safeMediaUrl(String(entry.bannerUrl)) : '';
  const bannerStyle = banner ? `background-image:${cssUrlValue(banner)}` : 'background:linear-gradient(135deg,#5865F2,#eb459e)';
  const icon = entry.iconUrl ? safeMediaUrl(String(entry.iconUrl)) : '';
  const iconInner = icon ? '' : escapeHTML(entry.icon ? String(entry.icon) : name.slice(0, 2).toUpperCase());
  const iconStyle = icon ? ` style="${escapeAttr(`background-image:${cssUrlValue(icon)}`)}"` : '';
  const desc = entry.description === undefined || entry.description === null ? '' : String(entry.description);
  const tags = Array.isArray(entry.tags) ? entry.tags.map((t) => `<span class="discovery-tag-chip">${escapeHTML(t)}</span>`).join('') : '';
  const members = Number(entry.memberCount) || 1;
  const live = Number(entry.liveVoiceCount) || 0;
  const joined = state.serversMap.has(String(entry.id));
  return `<div class="discovery-server-card" data-index="${index}">`
    + `<div class="discovery-card-banner" style="${escapeAttr(bannerStyle)}"></div>`
    + `<div class="discovery-card-icon"${iconStyle}>${iconInner}</div>`
    + '<div class="discovery-card-body">'
    + `<div class="discovery-card-name" title="${escapeAttr(name)}">${escapeHTML(name)}`
    + `${entry.isOfficial ? '<span class="discovery-verified" title="Verified Community">✓</span>' : ''}</div>`
    + `<div class="discovery-card-desc" title="${escapeAttr(desc)}">${escapeHTML(desc)}</div>`
    + `<div class="discovery-card-tags">${tags}</div>`
    + '<div class="discovery-card-footer">'
    + `<span class="discovery-stat" title="Total Members">👥 ${members}</span>`
    + `<span class="discovery-stat" title="In Voice / Stage">🟢 ${live}</span>`
    + `<button type="button" class="btn-join-community${joined ? ' joined' : ''}">${joined ? 'Joined ✓' : 'Join Server'}</button>`
    + '</div></div></div>';
}

// The entries the grid shows, by card index.
let shownEntries = [];

export function renderDiscoveryGrid() {
  const category = state.currentDiscoveryCategory || 'all';
  const search = $id('discovery-search-input') ? $id('discovery-search-input').value : '';
  const entries = filterDiscoverable(state.discoverableServersCache, category, search);
  const title = $id('discovery-category-title');
  if (title) title.textContent = discoveryTitle(category);
  const badge = $id('discovery-count-badge');
  if (badge) badge.textContent = countBadgeText(entries.length);
  const grid = $id('discovery-cards-grid');
  if (!grid) return;
  shownEntries = entries;
  if (entries.length === 0) {
    drawProgressively(grid, 0, () => {});
    grid.innerHTML = '<div class="discovery-empty"><div class="discovery-empty-icon">🧭</div>'
      + '<h3>No communities found</h3><p>Try searching for something else or switch categories above.</p></div>';
    return;
  }
  grid.replaceChildren();
  drawProgressively(grid, entries.length, (start, end, before) => {
    let html = '';
    for (let i = start; i < end; i++) html += cardHTML(entries[i], i);
    if (before) before.insertAdjacentHTML('beforebegin', html);
    else grid.insertAdjacentHTML('beforeend', html);
  }, { first: 24, step: 48, root: $id('discovery-main-stage') });
}

async function joinFromCard(button, entry) {
  const id = String(entry.id);
  if (state.serversMap.has(id)) {
    switchServer(id);
    return;
  }
  if (button.classList.contains('joining')) return;
  button.classList.add('joining');
  button.textContent = 'Joining...';
  const answer = await emitCommand('join-discoverable-server', { serverId: id });
  button.classList.remove('joining');
  if (answer && answer.success) {
    button.textContent = 'Joined ✓';
    button.classList.add('joined');
    // The record arrives before the answer; without it, its arrival switches.
    if (state.serversMap.has(id)) switchServer(id);
  } else {
    button.textContent = 'Join Server';
    showToast(ackErrorText(answer, 'Failed to join community'), 'warning');
  }
}

// ------------------------------------------------------ listing settings

export function fillDiscoverySettings(srv) {
  if (!srv) return;
  $id('settings-discovery-enable').checked = srv.isDiscoverable === true;
  const cat = DISCOVERY_CATEGORIES.includes(srv.discoveryCategory) ? srv.discoveryCategory : 'gaming';
  $id('settings-discovery-cat').value = cat;
  $id('settings-discovery-desc').value = srv.discoveryDescription ? String(srv.discoveryDescription) : '';
  $id('settings-discovery-tags').value = Array.isArray(srv.discoveryTags) ? srv.discoveryTags.map(String).join(', ') : '';
  $id('settings-discovery-vanity').value = srv.vanityUrl ? String(srv.vanityUrl) : '';
  $id('settings-discovery-vanity-prefix').textContent = vanityPrefix();
}

// The listing sent last and not yet confirmed: the success toast waits for
// the server's record carrying it, so a refused listing never shows as saved.
let pendingListing = null;

const LISTING_KEYS = ['isDiscoverable', 'discoveryCategory', 'discoveryDescription', 'discoveryTags', 'vanityUrl'];

export function listingMatches(record, listing) {
  if (!record || !listing) return false;
  return LISTING_KEYS.every((k) => {
    const want = listing[k];
    const got = record[k];
    if (Array.isArray(want)) return Array.isArray(got) && got.length === want.length && got.every((v, i) => v === want[i]);
    return (got === undefined || got === null ? (typeof want === 'boolean' ? false : '') : got) === want;
  });
}

export function listingPayload(srv) {
  return {
    serverId: String(srv.id),
    name: String(srv.name || ''),
    iconUrl: srv.iconUrl || '',
    bannerUrl: srv.bannerUrl || '',
    inviteCode: srv.inviteCode || '',
    isDiscoverable: $id('settings-discovery-enable').checked,
    discoveryCategory: $id('settings-discovery-cat').value,
    discoveryDescription: $id('settings-discovery-desc').value.trim(),
    discoveryTags: parseTags($id('settings-discovery-tags').value),
    vanityUrl: $id('settings-discovery-vanity').value.trim(),
  };
}

function saveListing() {
  const srv = settingsServer();
  if (!srv || !state.socket) return;
  const payload = listingPayload(srv);
  pendingListing = payload;
  state.socket.emit('update-server-overview', payload);
  closeModal('server-settings-modal');
}

addCoreListeners((socket) => {
  socket.on('server-updated', (record) => {
    if (!pendingListing || !record || String(record.id) !== pendingListing.serverId) return;
    if (!listingMatches(record, pendingListing)) return;
    pendingListing = null;
    showToast('Community discovery settings saved! 🧭', 'success');
  });
  socket.on('error-msg', () => {
    pendingListing = null;
  });
});

// ------------------------------------------------------------- wiring

// Page-start hook: discovery, the listing form and the invite link (the
// profile feature wires its own decoration cards).
export function initPhase2UI() {
  const on = (id, event, fn) => {
    const el = $id(id);
    if (el) el.addEventListener(event, fn);
  };
  const search = $id('discovery-search-input');
  const clear = $id('btn-discovery-clear-search');
  on('discovery-search-input', 'input', () => {
    setShown(clear, search.value !== '', 'inline-flex');
    renderDiscoveryGrid();
  });
  on('btn-discovery-clear-search', 'click', () => {
    search.value = '';
    setShown(clear, false);
    renderDiscoveryGrid();
  });
  for (const btn of document.querySelectorAll('.discovery-cat-btn')) {
    btn.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.discovery-cat-btn')) other.classList.toggle('active', other === btn);
      state.currentDiscoveryCategory = btn.dataset.cat || 'all';
      renderDiscoveryGrid();
    });
  }
  on('discovery-cards-grid', 'click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('.btn-join-community') : null;
    const card = button && button.closest('.discovery-server-card');
    const entry = card ? shownEntries[Number(card.dataset.index)] : undefined;
    if (entry) joinFromCard(button, entry);
  });
  on('btn-discovery-create-server', 'click', () => openServerModalAsLeft());
  on('discovery-mobile-menu-toggle', 'click', () => openMobileDrawer());
  on('save-discovery-settings-btn', 'click', saveListing);
  wireInvites();
  handleInviteLink();
}

provideFeature('openDiscovery', openDiscoveryView);
provideFeature('openDiscoveryView', openDiscoveryView);
provideFeature('fetchDiscoverableServers', fetchDiscoverableServers);
provideFeature('renderDiscoveryGrid', renderDiscoveryGrid);
provideFeature('fillDiscoverySettings', fillDiscoverySettings);
provideFeature('initPhase2UI', initPhase2UI);
