// Interface infrastructure every feature uses: dialogs, the confirmation
// dialog, toasts, desktop notifications, chimes, the lightbox, the mobile
// drawer and the terms dialog.
import { escapeHTML } from './escape.js';
import { $id, isShownInline } from './dom.js';
import { TOS_TABS } from './tos-content.js';

export function openModal(id) {
  const el = $id(id);
  if (el) el.style.display = 'flex';
}

export function closeModal(id) {
  const el = $id(id);
  if (el) el.style.display = 'none';
}

export function isModalOpen(id) {
  return isShownInline($id(id));
}

// ---------------------------------------------------------------- confirmation

let pendingConfirm = null;

function settleConfirm(value) {
  const resolve = pendingConfirm;
  pendingConfirm = null;
  if (resolve) resolve(value);
}

export function showConfirmDialog(options = {}) {
  const {
    title = 'Are you sure?',
    description = 'This action cannot be undone.',
    previewText,
    confirmText = 'Confirm',
    isDanger = true,
    icon = '⚠️',
  } = options || {};
  // A dialog already open is answered "no" before this one takes it over.
  settleConfirm(false);
  return new Promise((resolve) => {
    pendingConfirm = resolve;
    const set = (id, value) => {
      const el = $id(id);
      if (el) el.textContent = value === undefined || value === null ? '' : String(value);
    };
    set('confirm-modal-title', title);
    set('confirm-modal-desc', description);
    set('confirm-modal-icon', icon);
    const preview = $id('confirm-modal-preview');
    if (preview) {
      if (previewText !== undefined && previewText !== null && previewText !== '') {
        preview.textContent = String(previewText);
        preview.style.display = 'block';
      } else {
        preview.textContent = '';
        preview.style.display = 'none';
      }
    }
    const action = $id('confirm-modal-action-btn');
    if (action) {
      action.textContent = String(confirmText);
      action.classList.toggle('btn-danger', !!isDanger);
      action.classList.toggle('btn-primary', !isDanger);
    }
    openModal('confirm-warning-modal');
  });
}

export function wireConfirmDialog() {
  const action = $id('confirm-modal-action-btn');
  const cancel = $id('confirm-modal-cancel-btn');
  if (action) {
    action.addEventListener('click', () => {
      closeModal('confirm-warning-modal');
      settleConfirm(true);
    });
  }
  if (cancel) {
    cancel.addEventListener('click', () => {
      closeModal('confirm-warning-modal');
      settleConfirm(false);
    });
  }
}

// ---------------------------------------------------------------------- toasts

export const TOAST_LIFETIME_MS = 3200;
export const TOAST_FADE_MS = 250;

export function showToast(message, kind = 'info') {
  const container = $id('toast-container');
  if (!container) return;
  const k = ['info', 'success', 'warning', 'error'].includes(kind) ? kind : 'info';
  const item = document.createElement('div');
  item.className = `toast-item ${k}`;
  const icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.textContent = k === 'error' ? '❌' : k === 'success' ? '✅' : 'ℹ️';
  const body = document.createElement('span');
  body.className = 'toast-text';
  body.innerHTML = escapeHTML(message);
  item.append(icon, body);
  container.appendChild(item);
  setTimeout(() => {
    item.classList.add('toast-leaving');
    setTimeout(() => item.remove(), TOAST_FADE_MS);
  }, TOAST_LIFETIME_MS);
}

// --------------------------------------------------------------- notifications

let notificationPermissionAsked = false;

export function showDesktopNotification(title, body) {
  try {
    if (typeof document !== 'undefined' && document.hasFocus()) return;
    if (typeof Notification === 'undefined') return;
    if (Notification.permission === 'granted') {
      const n = new Notification(title || 'Chorvia', { body: body || '', icon: '/favicon.ico', silent: true });
      n.onclick = () => {
        try {
          window.focus();
          n.close();
        } catch {
          /* ignore */
        }
      };
    } else if (Notification.permission === 'default' && !notificationPermissionAsked) {
      notificationPermissionAsked = true;
      const p = Notification.requestPermission();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    }
  } catch {
    /* notifications are best effort */
  }
}

// ---------------------------------------------------------------------- chimes

const CHIMES = {
  join: { from: 440, to: 880, rampEnd: 0.15, ramp: 'exp', end: 0.25 },
  leave: { from: 660, to: 330, rampEnd: 0.15, ramp: 'exp', end: 0.25 },
  mute: { from: 300, end: 0.1 },
  'call-outgoing': { from: 440, to: 480, stepAt: 0.12, end: 0.4 },
  'call-incoming': { from: 523.25, to: 659.25, stepAt: 0.12, end: 0.35 },
};

export function playChime(kind) {
  const spec = CHIMES[kind];
  if (!spec) return;
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    const t0 = ctx.currentTime;
    osc.frequency.setValueAtTime(spec.from, t0);
    if (spec.ramp === 'exp') osc.frequency.exponentialRampToValueAtTime(spec.to, t0 + spec.rampEnd);
    if (spec.stepAt) osc.frequency.setValueAtTime(spec.to, t0 + spec.stepAt);
    gain.gain.setValueAtTime(0.08, t0);
    gain.gain.exponentialRampToValueAtTime(0.001, t0 + spec.end);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t0);
    osc.stop(t0 + spec.end);
    osc.onended = () => {
      try {
        ctx.close();
      } catch {
        /* ignore */
      }
    };
  } catch {
    /* no audio */
  }
}

// -------------------------------------------------------------------- lightbox

// Only addresses a picture may come from: http(s), data: images and blob:.
export function isSafeImageUrl(url) {
  if (typeof url !== 'string' || !url) return false;
  if (/^data:image\//i.test(url)) return true;
  try {
    const u = new URL(url, typeof location !== 'undefined' ? location.href : undefined);
    return u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'blob:';
  } catch {
    return false;
  }
}

export function openImageLightbox(url, fileName) {
  const modal = $id('image-lightbox-modal');
  const img = $id('lightbox-image');
  if (!modal || !img) return;
  if (!isSafeImageUrl(url)) return;
  img.src = url;
  const name = fileName ? String(fileName) : '';
  const label = $id('lightbox-filename');
  if (label) label.textContent = name || 'Photo Preview';
  const link = $id('lightbox-download-link');
  if (link) {
    link.href = url;
    link.setAttribute('download', name || 'chorvia-image.png');
  }
  modal.style.display = 'flex';
}

export function closeLightboxModal(event) {
  if (event) {
    if (typeof event.preventDefault === 'function') event.preventDefault();
    if (typeof event.stopPropagation === 'function') event.stopPropagation();
  }
  closeModal('image-lightbox-modal');
}

export function wireLightbox() {
  const modal = $id('image-lightbox-modal');
  if (!modal) return;
  modal.addEventListener('click', (e) => {
    if (e.target === modal) closeLightboxModal(e);
  });
  const close = $id('lightbox-close-btn');
  if (close) close.addEventListener('click', (e) => closeLightboxModal(e));
}

export function toggleCodeFilePreview(messageId) {
  const el = $id(`code-preview-${messageId}`);
  if (!el) return;
  el.style.display = el.style.display === 'block' ? 'none' : 'block';
}

// --------------------------------------------------------------- mobile drawer

function railElement() {
  return $id('server-rail') || document.querySelector('.server-rail');
}

export function openMobileDrawer() {
  const rail = railElement();
  if (rail) rail.classList.add('mobile-open');
  const sidebar = $id('channels-sidebar');
  if (sidebar) sidebar.classList.add('mobile-open');
  const backdrop = $id('mobile-drawer-backdrop');
  if (backdrop) backdrop.classList.add('active');
}

export function closeMobileDrawer() {
  const rail = railElement();
  if (rail) rail.classList.remove('mobile-open');
  const sidebar = $id('channels-sidebar');
  if (sidebar) sidebar.classList.remove('mobile-open');
  const backdrop = $id('mobile-drawer-backdrop');
  if (backdrop) backdrop.classList.remove('active');
}

export function wireMobileDrawer() {
  for (const id of ['mobile-menu-toggle', 'stage-mobile-menu-toggle']) {
    const el = $id(id);
    if (el) el.addEventListener('click', openMobileDrawer);
  }
  for (const id of ['mobile-sidebar-close', 'mobile-drawer-backdrop']) {
    const el = $id(id);
    if (el) {
      el.addEventListener('click', (e) => {
        e.stopPropagation();
        closeMobileDrawer();
      });
    }
  }
}

// ---------------------------------------------------------------- terms dialog

export function switchTosModalTab(key) {
  const tab = TOS_TABS[key];
  const body = $id('tos-modal-body');
  if (tab && body) body.replaceChildren(tab.render());
  for (const k of Object.keys(TOS_TABS)) {
    const btn = $id(`modal-tab-${k}-btn`);
    if (btn) btn.classList.toggle('active', k === key);
  }
}

export function openTosModal(key = 'tos') {
  openModal('tos-modal');
  switchTosModalTab(key);
}

export function wireTosModal() {
  for (const k of Object.keys(TOS_TABS)) {
    const btn = $id(`modal-tab-${k}-btn`);
    if (btn) btn.addEventListener('click', () => switchTosModalTab(k));
  }
  for (const el of document.querySelectorAll('[data-open-tos]')) {
    el.addEventListener('click', (e) => {
      e.preventDefault();
      openTosModal(el.getAttribute('data-open-tos') || 'tos');
    });
  }
}

// Buttons that close a dialog name it in data-close-modal.
export function wireCloseButtons() {
  for (const el of document.querySelectorAll('[data-close-modal]')) {
    el.addEventListener('click', (e) => {
      e.preventDefault();
      closeModal(el.getAttribute('data-close-modal'));
    });
  }
}
