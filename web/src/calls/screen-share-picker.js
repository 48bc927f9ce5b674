// The "Share Your Screen" dialog: the desktop source picker with its tabs and
// tiles, the web source cards, the resolution and rate pills, and Go Live,
// which starts the share on the road the page can take.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast, showConfirmDialog, openModal, closeModal } from '../core/ui.js';
import { shellInvoke, isShellDesktop } from '../core/shell.js';
import { isMobileNativeApp } from '../core/mobile.js';
import { cssUrlValue } from '../core/sanitize.js';
import { inCall } from './mesh.js';
import { pickerView, tileSubtitle, safeThumbnail, pillValue, isMobileBrowser } from './screen-share-rules.js';
import {
  share, NOT_IN_CALL, SCREEN_BUTTONS, mayShare, stopScreenShare, startNativeAndroidScreenCapture, startShellDesktopScreenCapture, startDirectScreenShare,
} from './screen-share.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));
const win = () => (typeof window !== 'undefined' ? window : globalThis);
const errText = (err) => str(err && err.message ? err.message : err);
const log = (...args) => console.warn('[screen]', ...args);

export async function handleScreenShareToggle() {
  if (!inCall()) {
    showToast(NOT_IN_CALL, 'error');
    return;
  }
  if (state.isScreenSharing) {
    const ok = await showConfirmDialog({
      title: 'Stop Screen Share?',
      description: 'Are you sure you want to stop sharing your screen with this voice channel?',
      confirmText: 'Stop Streaming',
      isDanger: true,
      icon: '🖥️',
    });
    if (ok) stopScreenShare();
    return;
  }
  openScreenShareSetupModal();
}

export function openScreenShareSetupModal() {
  if (isMobileNativeApp()) {
    startNativeAndroidScreenCapture();
    return;
  }
  const w = win();
  const nav = w.navigator || {};
  const touch = 'ontouchstart' in w || Number(nav.maxTouchPoints) > 0;
  if (isMobileBrowser({ userAgent: nav.userAgent, innerWidth: w.innerWidth, touch })) {
    showToast('Screen sharing is not supported on mobile web browsers.', 'warning');
    return;
  }
  const desktop = isShellDesktop();
  setShown($id('shell-source-selector'), desktop, 'flex');
  setShown($id('web-source-cards'), !desktop, 'grid');
  if (desktop) loadShellDesktopSources();
  openModal('screenshare-modal');
}

function gridNote(textValue, cls) {
  const grid = $id('shell-sources-grid');
  if (!grid) return;
  const p = document.createElement('div');
  p.className = cls;
  p.textContent = textValue;
  grid.replaceChildren(p);
}

export async function loadShellDesktopSources() {
  if (!share.shellDesktopSources.length) gridNote('Scanning open displays & windows...', 'shell-sources-note muted');
  try {
    const list = await shellInvoke('get_desktop_sources');
    if (Array.isArray(list)) {
      share.shellDesktopSources = list;
      renderShellSourceList();
    }
  } catch (err) {
    log('listing desktop sources failed', err);
    gridNote(`⚠️ Could not scan desktop windows: ${errText(err)}`, 'shell-sources-note error');
  }
}

function sourceTile(s) {
  const tile = document.createElement('div');
  tile.className = `shell-source-tile${s.id === share.selectedShellSourceId ? ' active' : ''}`;
  tile.dataset.sourceId = str(s.id);
  tile.title = `${str(s.name)} (Click to select, double-click to Go Live)`;
  const thumb = document.createElement('div');
  thumb.className = 'source-tile-thumb';
  const image = safeThumbnail(s.thumbnail);
  if (image) {
    thumb.style.backgroundImage = cssUrlValue(image);
  } else {
    const icon = document.createElement('span');
    icon.className = 'source-tile-icon';
    icon.textContent = s.is_window ? '🪟' : '🖥️';
    thumb.appendChild(icon);
  }
  const info = document.createElement('div');
  info.className = 'source-tile-info';
  const title = document.createElement('div');
  title.className = 'source-tile-title';
  title.textContent = str(s.name);
  const sub = document.createElement('div');
  sub.className = 'source-tile-sub';
  sub.textContent = tileSubtitle(s);
  info.append(title, sub);
  tile.append(thumb, info);
  const select = () => {
    share.selectedShellSourceId = s.id;
    const grid = $id('shell-sources-grid');
    if (grid) for (const t of grid.querySelectorAll('.shell-source-tile')) t.classList.toggle('active', t === tile);
  };
  tile.addEventListener('click', select);
  tile.addEventListener('dblclick', () => {
    select();
    closeModal('screenshare-modal');
    startShellDesktopScreenCapture(s.id, share.selectedStreamRes, share.selectedStreamFps);
  });
  return tile;
}

export function renderShellSourceList() {
  const view = pickerView(share.shellDesktopSources, share.currentShellTab, share.selectedShellSourceId);
  share.selectedShellSourceId = view.selected;
  const count = (id, n) => {
    const el = $id(id);
    if (el) el.textContent = String(n);
  };
  count('count-shell-screens', view.screens);
  count('count-shell-apps', view.apps);
  const grid = $id('shell-sources-grid');
  if (!grid) return;
  if (!view.list.length) {
    gridNote(view.empty, 'shell-sources-note muted');
    return;
  }
  grid.replaceChildren(...view.list.map(sourceTile));
}

function selectTab(tab) {
  share.currentShellTab = tab;
  for (const [id, t] of [['tab-shell-screens', 'screens'], ['tab-shell-apps', 'apps']]) {
    const el = $id(id);
    if (el) el.classList.toggle('active', t === tab);
  }
  renderShellSourceList();
}

function makeOnlyActive(el, selector) {
  const row = el.parentElement;
  if (row) for (const other of row.querySelectorAll(selector)) other.classList.toggle('active', other === el);
}

function goLive() {
  closeModal('screenshare-modal');
  if (isShellDesktop() && share.selectedShellSourceId) {
    startShellDesktopScreenCapture(share.selectedShellSourceId, share.selectedStreamRes, share.selectedStreamFps);
  } else {
    startDirectScreenShare(share.selectedStreamSurface, share.selectedStreamRes, share.selectedStreamFps);
  }
}

// Binds the share buttons, and the dialog's tabs, source cards, pills and
// its Go Live button.
export function wirePicker() {
  const on = (id, fn) => {
    const el = $id(id);
    if (el) el.addEventListener('click', fn);
  };
  // A stage listener gets no share dialog (a running share can still be stopped).
  for (const id of SCREEN_BUTTONS) on(id, () => (state.isScreenSharing || mayShare() ? handleScreenShareToggle() : null));
  on('tab-shell-screens', () => selectTab('screens'));
  on('tab-shell-apps', () => selectTab('apps'));
  on('btn-start-stream', () => goLive());
  for (const card of document.querySelectorAll('#web-source-cards .stream-source-card')) {
    card.addEventListener('click', () => {
      makeOnlyActive(card, '.stream-source-card');
      share.selectedStreamSurface = card.dataset.surface || 'monitor';
    });
  }
  for (const pill of document.querySelectorAll('#stream-res-selector .stream-pill')) {
    pill.addEventListener('click', () => {
      makeOnlyActive(pill, '.stream-pill');
      share.selectedStreamRes = pillValue(pill.dataset.res, 1080);
    });
  }
  for (const pill of document.querySelectorAll('#stream-fps-selector .stream-pill')) {
    pill.addEventListener('click', () => {
      makeOnlyActive(pill, '.stream-pill');
      share.selectedStreamFps = pillValue(pill.dataset.fps, 30);
    });
  }
}
