// Browse Together: the co-browse stage of a call. One participant opens a
// page, everyone in the call sees it: in the shell's own web view laid over
// the stage (native), in a frame of the page fetched through the server's
// proxy (proxy), or in a frame of the site itself (direct). Navigation,
// scrolling and cursors are shared in every mode; typing into search boxes
// and the main video in the native mode too.
//
// Everything that arrives (server events, the native view's reports, the
// proxy frame's messages) is hostile: addresses are shown only when http(s),
// scripts for the native view are built from JSON of checked values, and
// markup is built with DOM calls.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { callFeature } from '../core/hooks.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { bindCoBrowseSocketListeners } from '../core/events.js';
import {
  detectNativeCoBrowseSupport, nativeCoBrowseNavigate, nativeCoBrowseSetVisible, nativeCoBrowseSetBoundsIfChanged,
  nativeCoBrowseEval, nativeCoBrowseClose, startNativeSyncTimer,
} from './cobrowse-native.js';
import { updateActivitiesButtonState, isShownInline } from './launcher.js';
import {
  normalizeCoBrowseInputToUrl, canonicalizeCoBrowseUrl, unwrapClientRedirectUrl, safeHttpUrl, shareableCoBrowseUrl,
  peerCoBrowseUrl, carriesSignInSecret, isOriginOf,
} from './cobrowse-url.js';
import {
  applyScrollScript, renderCursorScript, applyInputScript, applyMediaScript, CLEAR_CURSORS_SCRIPT, cleanAnchor,
  cleanInputAnchor, safeCursorColor, chooseCoBrowseMode, nextCoBrowseMode, MODE_LABELS, MODE_TOASTS, shortTitle,
  MAX_INPUT_VALUE,
} from './cobrowse-rules.js';

const FRAME_IDS = ['cobrowse-iframe', 'cobrowse-iframe-buffer'];
const SANDBOX_FULL = 'allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-presentation';
const SANDBOX_OPAQUE = 'allow-scripts allow-forms allow-popups allow-modals allow-presentation';
const MIN_NATIVE_SIZE = 40;
const FALLBACK_RECT = Object.freeze({ x: 0, y: 120, width: 640, height: 400 });
const PROXY_SWAP_LIMIT_MS = 8000;
const NATIVE_ECHO_MS = 900;
const SYNC_INTERVAL_MS = 250;
const CURSOR_FADE_MS = 4500;
const CURSOR_SEND_MS = 50;
const MAX_FRAME_CURSORS = 32;
const PROXY_TICKET_WAIT_MS = 10000;

// ------------------------------------------------------------------ state
let coBrowseActive = false;
let coBrowseCurrentUrl = '';
let coBrowseUseProxy = true;
let coBrowseMode = 'proxy';
let coBrowseUserModeOverride = null;
let coBrowseShowCursors = true;
let coBrowseHistory = [];
let coBrowseHistoryIdx = -1;
// Whether the current address is the user's own (typed, a bookmark, or where
// the user's own page led): only those may be on the user's machine or
// network. Everything else (a peer's, a proxied page's) counts as a peer's
// again whenever it is shown anew.
let coBrowseCurrentTyped = false;
const typedCoBrowseUrls = new Set();
// Whether the native view shows an address the user typed (its reports are the user's own).
let nativeViewTyped = false;
let coBrowseFrontFrameId = 'cobrowse-iframe';
let nativeCoBrowseResizeObserver = null;
let lastSyncedNativeUrl = '';
let suppressNativeNavUntil = 0;
const coBrowsePeerCursors = new Map();
let renderSeq = 0;
let wired = false;

export {
  detectNativeCoBrowseSupport, nativeCoBrowseOpen, nativeCoBrowseNavigate, nativeCoBrowseSetBounds, nativeCoBrowseSetVisible,
  nativeCoBrowseEval, nativeCoBrowseClose,
} from './cobrowse-native.js';

export const isCoBrowseActive = () => coBrowseActive;
export const currentCoBrowseMode = () => coBrowseMode;

const str = (v) => (typeof v === 'string' ? v : '');
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const selfId = () => (state.currentUser ? String(state.currentUser.id) : '');
const inChannel = () => !!state.currentVoiceChannel;
const connected = () => !!state.socket && state.socket.connected !== false;
const otherChannel = (p) => isObj(p) && typeof p.channelId === 'string' && p.channelId !== '' && p.channelId !== state.currentVoiceChannel;
const errorText = (err) => (typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : String(err));

function emit(event, payload) {
  if (!state.socket || !state.currentVoiceChannel) return;
  state.socket.emit(event, { channelId: state.currentVoiceChannel, ...payload });
}

function serverOrigin() {
  try {
    return new URL(getAppServerBaseUrl()).origin;
  } catch {
    return '';
  }
}

export function getCoBrowseViewportRect() {
  const el = $id('cobrowse-viewport-wrap');
  if (!el) return { x: 0, y: 0, width: 0, height: 0 };
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
}

export function hasBlockingUiOverlayForCoBrowse() {
  for (const id of ['activities-launcher-popover', 'soundboard-popover']) {
    if (isShownInline($id(id))) return true;
  }
  for (const el of document.querySelectorAll('.modal-overlay')) if (isShownInline(el)) return true;
  for (const id of ['server-rail', 'channels-sidebar', 'members-sidebar']) {
    const el = $id(id);
    if (el && el.classList.contains('mobile-open')) return true;
  }
  return false;
}

export function syncNativeCoBrowseOverlay() {
  const stage = $id('cobrowse-stage');
  const viewport = $id('cobrowse-viewport-wrap');
  const hub = $id('cobrowse-home-hub');
  const rect = getCoBrowseViewportRect();
  const hidden =
    !coBrowseActive || coBrowseMode !== 'native' || !coBrowseCurrentUrl ||
    !stage || !viewport || stage.style.display === 'none' || !viewport.offsetParent ||
    (hub && hub.style.display !== 'none' && getComputedStyle(hub).display !== 'none') ||
    hasBlockingUiOverlayForCoBrowse() ||
    rect.width < MIN_NATIVE_SIZE || rect.height < MIN_NATIVE_SIZE;
  if (hidden) {
    nativeCoBrowseSetVisible(false);
    return;
  }
  nativeCoBrowseSetVisible(true);
  nativeCoBrowseSetBoundsIfChanged(rect);
}

export function ensureNativeCoBrowseBoundsTracking() {
  const viewport = $id('cobrowse-viewport-wrap');
  const whenNative = () => {
    if (coBrowseActive && coBrowseMode === 'native') syncNativeCoBrowseOverlay();
  };
  if (!nativeCoBrowseResizeObserver && viewport && typeof ResizeObserver === 'function') {
    nativeCoBrowseResizeObserver = new ResizeObserver(whenNative);
    nativeCoBrowseResizeObserver.observe(viewport);
  }
  if (!window.__chorviaNativeCbResizeBound) {
    window.__chorviaNativeCbResizeBound = true;
    window.addEventListener('resize', whenNative);
  }
  startNativeSyncTimer(syncNativeCoBrowseOverlay, SYNC_INTERVAL_MS);
}

// ------------------------------------------------------------- rendering

export function setCoBrowseLoadingProgress(on) {
  const bar = $id('cobrowse-progress-bar');
  const reload = $id('btn-cobrowse-reload');
  if (reload) reload.classList.toggle('spinning', !!on);
  if (!bar) return;
  if (on) {
    bar.classList.remove('done');
    bar.classList.add('loading');
  } else {
    bar.classList.remove('loading');
    bar.classList.add('done');
    setTimeout(() => bar.classList.remove('done'), 260);
  }
}

// The proxy serves members of the call only: each load carries a one-time
// ticket the server issues over the signed-in socket ('' when none came).
function proxyTicket() {
  return new Promise((resolve) => {
    if (!state.socket || !state.currentVoiceChannel) {
      resolve('');
      return;
    }
    const timer = setTimeout(() => resolve(''), PROXY_TICKET_WAIT_MS);
    state.socket.emit('cobrowse-proxy-ticket', { channelId: state.currentVoiceChannel }, (answer) => {
      clearTimeout(timer);
      resolve(isObj(answer) && typeof answer.ticket === 'string' ? answer.ticket : '');
    });
  });
}

function proxyUrlFor(url, ticket) {
  return `${getAppServerBaseUrl()}/api/cobrowse-proxy?url=${encodeURIComponent(url)}&ticket=${encodeURIComponent(ticket)}`;
}

function updateModeButton() {
  const btn = $id('btn-cobrowse-proxy-toggle');
  if (!btn) return;
  btn.textContent = MODE_LABELS[coBrowseMode] || MODE_LABELS.proxy;
  btn.classList.toggle('active', coBrowseMode === 'native' || coBrowseMode === 'proxy');
}

function setAddress(url, { unlessFocused = false } = {}) {
  const input = $id('cobrowse-url-input');
  if (input && !(unlessFocused && document.activeElement === input)) input.value = url;
}

function setDriverLabel(text) {
  const tag = $id('cobrowse-driver-tag');
  if (tag) tag.textContent = text;
}

function frames() {
  const front = $id(coBrowseFrontFrameId) || $id('cobrowse-iframe');
  const back = $id(FRAME_IDS.find((id) => id !== (front && front.id)) || 'cobrowse-iframe-buffer');
  return { front, back };
}

function blankFrame(f) {
  if (!f) return;
  f.removeAttribute('srcdoc');
  f.dataset.cbProxied = '';
  f.src = 'about:blank';
  f.style.display = 'none';
}

function blankFrames() {
  for (const id of FRAME_IDS) blankFrame($id(id));
}

function pushHistory(url) {
  if (coBrowseHistory[coBrowseHistoryIdx] === url) return;
  coBrowseHistory = coBrowseHistory.slice(0, coBrowseHistoryIdx + 1);
  coBrowseHistory.push(url);
  coBrowseHistoryIdx = coBrowseHistory.length - 1;
}

// A page of the client's own or the chat server's origin never runs with
// that origin's rights inside the stage.
function frameSandboxFor(url) {
  return isOriginOf(url, [location.origin, serverOrigin()]) ? SANDBOX_OPAQUE : SANDBOX_FULL;
}

// The proxied page is loaded by its proxy address into a frame without the
// client's origin. (Given as srcdoc it would inherit the client page's
// content policy, and neither its scripts nor its base address would work.)
// It loads behind the page shown and takes its place once loaded.
async function renderProxy(url, seq) {
  setCoBrowseLoadingProgress(true);
  const ticket = await proxyTicket();
  if (seq !== renderSeq) return;
  const { front, back } = frames();
  if (!back) return;
  let swapped = false;
  const swap = () => {
    if (swapped || seq !== renderSeq) return;
    swapped = true;
    clearTimeout(timer);
    back.style.cssText = 'display:block;opacity:1;pointer-events:auto;z-index:2;';
    if (front && front !== back) front.style.cssText = `display:${front.style.display || 'none'};opacity:0;pointer-events:none;z-index:1;`;
    coBrowseFrontFrameId = back.id;
    setCoBrowseLoadingProgress(false);
  };
  const timer = setTimeout(swap, PROXY_SWAP_LIMIT_MS);
  back.style.cssText = 'display:block;opacity:0;pointer-events:none;z-index:1;';
  back.onload = swap;
  back.removeAttribute('srcdoc');
  back.setAttribute('sandbox', SANDBOX_OPAQUE);
  back.dataset.cbProxied = '1';
  back.src = proxyUrlFor(url, ticket);
}

function renderDirect(url) {
  setCoBrowseLoadingProgress(false);
  const { front, back } = frames();
  if (!front) return;
  front.setAttribute('sandbox', frameSandboxFor(url));
  front.removeAttribute('srcdoc');
  front.dataset.cbProxied = '';
  front.style.cssText = 'display:block;opacity:1;pointer-events:auto;z-index:2;';
  front.src = url;
  blankFrame(back);
}

// Shows `target` on the stage. Unless `typed` (the user's own address), it
// is held to the rule for a peer's address: public, as it will load.
export async function renderCoBrowseUrlInViewport(target, useProxy = coBrowseUseProxy, pushHist = true, typed = false) {
  const seq = ++renderSeq;
  const games = $id('games-activity-stage');
  if (games && games.style.display && games.style.display !== 'none') callFeature('closeStageGamesArcade', false);
  setShown($id('cobrowse-stage'), true, 'flex');
  const card = $id('stage-cobrowse-btn');
  if (card) card.classList.add('active');
  coBrowseActive = true;
  coBrowseUseProxy = useProxy !== false;
  updateActivitiesButtonState();

  const nativeSupported = await detectNativeCoBrowseSupport();
  if (seq !== renderSeq) return;
  coBrowseMode = chooseCoBrowseMode({ override: coBrowseUserModeOverride, nativeSupported, useProxy: coBrowseUseProxy });
  updateModeButton();

  const url = target ? (typed ? shareableCoBrowseUrl(str(target)) : peerCoBrowseUrl(str(target))) : '';
  coBrowseCurrentUrl = url;
  coBrowseCurrentTyped = !!url && typed;
  if (url && typed) typedCoBrowseUrls.add(url);
  setAddress(url);

  if (!url) {
    setCoBrowseLoadingProgress(false);
    nativeCoBrowseClose();
    setShown($id('cobrowse-home-hub'), true, 'flex');
    blankFrames();
    return;
  }
  if (pushHist) pushHistory(url);
  setShown($id('cobrowse-home-hub'), false);

  if (coBrowseMode === 'native') {
    blankFrames();
    lastSyncedNativeUrl = url;
    suppressNativeNavUntil = Date.now() + NATIVE_ECHO_MS;
    setCoBrowseLoadingProgress(true);
    const r = getCoBrowseViewportRect();
    const rect = r.width >= MIN_NATIVE_SIZE && r.height >= MIN_NATIVE_SIZE ? r : FALLBACK_RECT;
    try {
      nativeViewTyped = typed;
      await nativeCoBrowseNavigate(url, rect);
      if (seq !== renderSeq) return;
      ensureNativeCoBrowseBoundsTracking();
      requestAnimationFrame(syncNativeCoBrowseOverlay);
      setTimeout(syncNativeCoBrowseOverlay, 120);
      return;
    } catch (err) {
      if (seq !== renderSeq) return;
      console.warn('Native co-browse view failed; using the proxy:', errorText(err));
      coBrowseMode = 'proxy';
      updateModeButton();
    }
  } else {
    nativeCoBrowseClose();
  }
  if (!$id('cobrowse-iframe')) return;
  if (coBrowseMode === 'proxy') renderProxy(url, seq);
  else renderDirect(url);
}

// Opens an address for everyone: text the user typed (or a bookmark), or,
// with `typed` false, an address the user did not choose (a proxied page's
// link), held to the rule for a peer's address.
export function navigateCoBrowseShared(raw, pushHist = true, typed = true) {
  const url = typed ? shareableCoBrowseUrl(normalizeCoBrowseInputToUrl(str(raw))) : peerCoBrowseUrl(str(raw));
  if (!url) return;
  renderCoBrowseUrlInViewport(url, coBrowseUseProxy, pushHist, typed);
  emit('cobrowse-navigate', { url, useProxy: coBrowseUseProxy });
}

export function closeCoBrowseLocalUI() {
  renderSeq++;
  coBrowseActive = false;
  coBrowseCurrentUrl = '';
  setCoBrowseLoadingProgress(false);
  nativeCoBrowseClose();
  const stage = $id('cobrowse-stage');
  if (stage) stage.classList.remove('expanded-fullscreen');
  setShown(stage, false);
  blankFrames();
  const card = $id('stage-cobrowse-btn');
  if (card) card.classList.remove('active');
  clearFrameCursors();
  updateActivitiesButtonState();
}

// ------------------------------------------------------- native view events

function onNativeCoBrowseEvent(evt) {
  if (!isObj(evt) || !coBrowseActive || coBrowseMode !== 'native') return;
  const type = evt.type;
  if (type === 'loaded' || type === 'url') {
    setCoBrowseLoadingProgress(false);
    const raw = unwrapClientRedirectUrl(str(evt.url).trim());
    // Where a peer's page went is a peer's address; where the user's own went, the user's.
    const url = nativeViewTyped ? safeHttpUrl(raw) : peerCoBrowseUrl(raw);
    if (!url) return;
    coBrowseCurrentUrl = url;
    coBrowseCurrentTyped = nativeViewTyped;
    if (nativeViewTyped) typedCoBrowseUrls.add(url);
    setAddress(url, { unlessFocused: true });
    const title = str(evt.title);
    if (title) setDriverLabel(shortTitle(title));
    pushHistory(url);
    const echo = type === 'loaded' && Date.now() < suppressNativeNavUntil;
    if (canonicalizeCoBrowseUrl(url) !== canonicalizeCoBrowseUrl(lastSyncedNativeUrl) && !echo && !carriesSignInSecret(url)) {
      emit('cobrowse-navigate', { url, useProxy: coBrowseUseProxy });
    }
    lastSyncedNativeUrl = url;
    return;
  }
  if (type === 'refused') {
    // The view refused a hop of a page a peer opened: say why.
    setCoBrowseLoadingProgress(false);
    let host = '';
    try {
      host = new URL(str(evt.url)).host;
    } catch {
      host = '';
    }
    showToast(`Browse Together did not open ${host || 'that address'}: it is on your own computer or network.`, 'warning');
    return;
  }
  if (type === 'scroll' && finite(evt.ry)) {
    emit('cobrowse-scroll', { ry: evt.ry, anchor: cleanAnchor(evt.anchor) });
  } else if (type === 'cursor' && finite(evt.rx) && finite(evt.ry)) {
    emit('cobrowse-cursor', { rx: evt.rx, ry: evt.ry, anchor: cleanAnchor(evt.anchor) });
  } else if (type === 'input') {
    emit('cobrowse-input', {
      value: String(evt.value === undefined || evt.value === null ? '' : evt.value).slice(0, MAX_INPUT_VALUE),
      submit: !!evt.submit,
      anchor: cleanInputAnchor(evt.anchor),
    });
  } else if (type === 'media') {
    emit('cobrowse-media', {
      action: typeof evt.action === 'string' && evt.action ? evt.action : 'sync',
      time: finite(evt.time) ? evt.time : 0,
      paused: !!evt.paused,
      rate: finite(evt.rate) ? evt.rate : 1,
    });
  }
}

// ------------------------------------------------------------ server events

function receivedUrl(value) {
  // '' for the hub; null for an address that must not be shown: a peer may
  // send the call to public web pages only, never to an address on someone's
  // own machine or network.
  if (value === undefined || value === null || value === '') return '';
  const url = peerCoBrowseUrl(str(value));
  return url || null;
}

function onCoBrowseStarted(s) {
  if (!isObj(s) || !inChannel() || otherChannel(s)) return;
  setDriverLabel(typeof s.hostName === 'string' && s.hostName ? `Host: ${s.hostName}` : 'Synced');
  if (String(s.hostId) === selfId() && coBrowseActive) return;
  const url = receivedUrl(s.url);
  renderCoBrowseUrlInViewport(url === null ? '' : url, s.useProxy !== false, true);
}

function onCoBrowseNavigated(p) {
  if (!isObj(p) || !inChannel() || otherChannel(p)) return;
  const url = receivedUrl(p.url);
  if (url === null) return;
  setDriverLabel(typeof p.hostName === 'string' && p.hostName ? `Driver: ${p.hostName}` : 'Synced');
  if (coBrowseActive && canonicalizeCoBrowseUrl(url) === canonicalizeCoBrowseUrl(coBrowseCurrentUrl)) return;
  renderCoBrowseUrlInViewport(url, p.useProxy !== false, true);
}

function onCoBrowseScrolled(p) {
  if (!isObj(p) || !coBrowseActive || otherChannel(p)) return;
  const ry = finite(p.ry) ? Math.max(0, Math.min(1, p.ry)) : 0;
  if (coBrowseMode === 'native') {
    nativeCoBrowseEval(applyScrollScript(ry, p.anchor));
    return;
  }
  const { front } = frames();
  if (front && front.contentWindow && front.dataset.cbProxied === '1') {
    front.contentWindow.postMessage({ type: 'chorvia-cobrowse-apply-scroll', ry }, '*');
  }
}

function clearFrameCursors() {
  for (const c of coBrowsePeerCursors.values()) clearTimeout(c.timer);
  coBrowsePeerCursors.clear();
  const layer = $id('cobrowse-cursors-layer');
  if (layer) layer.replaceChildren();
}

function cursorArrow(color) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '20');
  svg.setAttribute('viewBox', '0 0 16 20');
  svg.setAttribute('fill', 'none');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', 'M1 1L6.2 17.5L9.1 10.8L15 8.5L1 1Z');
  path.setAttribute('fill', color);
  path.setAttribute('stroke', '#ffffff');
  path.setAttribute('stroke-width', '1.5');
  path.setAttribute('stroke-linejoin', 'round');
  svg.appendChild(path);
  return svg;
}

export function renderCoBrowsePeerCursor(p) {
  if (!isObj(p) || !coBrowseShowCursors || !coBrowseActive || otherChannel(p)) return;
  if (p.userId !== undefined && p.userId !== null && String(p.userId) === selfId()) return;
  if (coBrowseMode === 'native') {
    nativeCoBrowseEval(renderCursorScript({
      userId: p.userId === undefined || p.userId === null ? '' : String(p.userId),
      username: p.username,
      color: p.color,
      rx: p.rx,
      ry: p.ry,
      anchor: p.anchor,
    }));
    return;
  }
  const layer = $id('cobrowse-cursors-layer');
  if (!layer) return;
  const id = p.userId === undefined || p.userId === null ? 'peer' : String(p.userId);
  let c = coBrowsePeerCursors.get(id);
  if (!c) {
    if (coBrowsePeerCursors.size >= MAX_FRAME_CURSORS) return;
    const color = safeCursorColor(p.color);
    const el = document.createElement('div');
    el.className = 'cobrowse-peer-cursor';
    const tag = document.createElement('span');
    tag.className = 'cobrowse-peer-cursor-tag';
    tag.style.background = color;
    tag.textContent = typeof p.username === 'string' && p.username ? p.username.slice(0, 64) : 'Peer';
    el.append(cursorArrow(color), tag);
    layer.appendChild(el);
    c = { el, timer: null };
    coBrowsePeerCursors.set(id, c);
  }
  const w = layer.clientWidth || 600;
  const h = layer.clientHeight || 400;
  const x = Math.round((finite(p.rx) ? p.rx : 0) * w);
  const y = Math.round((finite(p.ry) ? p.ry : 0) * h);
  c.el.style.transform = `translate3d(${x}px, ${y}px, 0)`;
  c.el.style.opacity = '1';
  clearTimeout(c.timer);
  c.timer = setTimeout(() => {
    c.el.style.opacity = '0';
  }, CURSOR_FADE_MS);
}

function nativePeerAction(p) {
  if (!isObj(p) || !coBrowseActive || coBrowseMode !== 'native' || otherChannel(p)) return false;
  if (p.byUserId !== undefined && p.byUserId !== null && String(p.byUserId) === selfId()) return false;
  return true;
}

function onCoBrowseInput(p) {
  if (!nativePeerAction(p)) return;
  if (typeof p.byUsername === 'string' && p.byUsername) setDriverLabel(`⌨️ ${p.byUsername}`);
  nativeCoBrowseEval(applyInputScript({ value: p.value, submit: p.submit, anchor: p.anchor }));
}

function onCoBrowseMedia(p) {
  if (!nativePeerAction(p)) return;
  nativeCoBrowseEval(applyMediaScript(p));
}

function onCoBrowseStopped(p) {
  if (otherChannel(p)) return;
  closeCoBrowseLocalUI();
}

// The activity of the call, as the server answers when the stage opens.
function applyCoBrowseState(s) {
  if (!isObj(s) || !inChannel() || otherChannel(s)) return;
  if (coBrowseActive && String(s.hostId) === selfId()) return;
  const url = receivedUrl(s.url);
  if (url === null) return;
  if (coBrowseActive && canonicalizeCoBrowseUrl(url) === canonicalizeCoBrowseUrl(coBrowseCurrentUrl)) return;
  if (typeof s.hostName === 'string' && s.hostName) setDriverLabel(`Host: ${s.hostName}`);
  renderCoBrowseUrlInViewport(url, s.useProxy !== false, true);
}

// ------------------------------------------------------------ frame messages

function onWindowMessage(event) {
  const source = event.source;
  const frame = FRAME_IDS.map((id) => $id(id)).find((f) => f && f.contentWindow && f.contentWindow === source);
  // Only a proxied page speaks for the stage: a site in a direct frame cannot drive it.
  if (!frame || frame.dataset.cbProxied !== '1') return;
  const d = event.data;
  if (!isObj(d) || typeof d.type !== 'string') return;
  switch (d.type) {
    // The proxied page's addresses are a peer's: never typed, never internal.
    case 'chorvia-cobrowse-nav':
      if (typeof d.url === 'string' && coBrowseActive) navigateCoBrowseShared(d.url, true, false);
      break;
    case 'chorvia-cobrowse-loaded': {
      const url = typeof d.url === 'string' ? peerCoBrowseUrl(d.url) : '';
      if (url && coBrowseActive) {
        coBrowseCurrentUrl = url;
        coBrowseCurrentTyped = false;
        setAddress(url);
      }
      break;
    }
    case 'chorvia-cobrowse-scroll':
      if (finite(d.ry) && coBrowseActive && inChannel() && connected()) emit('cobrowse-scroll', { ry: Math.max(0, Math.min(1, d.ry)) });
      break;
    case 'chorvia-cobrowse-cursor':
      if (finite(d.rx) && finite(d.ry) && coBrowseActive && inChannel() && connected()) {
        emit('cobrowse-cursor', { rx: Math.max(0, Math.min(1, d.rx)), ry: Math.max(0, Math.min(1, d.ry)) });
      }
      break;
    default:
      break;
  }
}

// --------------------------------------------------------------- controls

function openFromCard() {
  if (!inChannel()) {
    showToast('Join a voice channel or call first to Browse Together!', 'warning');
    return;
  }
  bindCoBrowseSocketListeners(state.socket);
  const stage = $id('cobrowse-stage');
  if (coBrowseActive && stage && stage.style.display !== 'none') {
    emit('cobrowse-stop', {});
    closeCoBrowseLocalUI();
    return;
  }
  callFeature('closeSpotifyPartyLocalUI');
  callFeature('handleWatchPartyStopped', true);
  coBrowseCurrentUrl = '';
  coBrowseHistory = [];
  coBrowseHistoryIdx = -1;
  typedCoBrowseUrls.clear();
  renderCoBrowseUrlInViewport('', coBrowseUseProxy, false);
  emit('cobrowse-start', { url: '', useProxy: coBrowseUseProxy });
}

function syncSoon(...delays) {
  requestAnimationFrame(syncNativeCoBrowseOverlay);
  for (const d of delays) setTimeout(syncNativeCoBrowseOverlay, d);
}

export function initCoBrowseUI() {
  if (wired) return;
  wired = true;
  const on = (id, fn) => {
    const el = $id(id);
    if (el) el.addEventListener('click', fn);
  };
  const submitFrom = (formId, inputId) => {
    const form = $id(formId);
    if (!form) return;
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const input = $id(inputId);
      const t = input ? input.value.trim() : '';
      if (t) navigateCoBrowseShared(t);
    });
  };
  submitFrom('cobrowse-omnibox-form', 'cobrowse-url-input');
  submitFrom('cobrowse-hub-search-form', 'cobrowse-hub-search-input');
  for (const el of document.querySelectorAll('.cobrowse-bookmark-pill, .cobrowse-hub-card')) {
    el.addEventListener('click', () => navigateCoBrowseShared(el.dataset.url || ''));
  }
  const historyStep = (delta, nativeScript) => {
    if (coBrowseMode === 'native' && coBrowseCurrentUrl) {
      nativeCoBrowseEval(nativeScript);
      return;
    }
    const idx = coBrowseHistoryIdx + delta;
    if (idx < 0 || idx >= coBrowseHistory.length) return;
    coBrowseHistoryIdx = idx;
    const entry = coBrowseHistory[idx];
    navigateCoBrowseShared(entry, false, typedCoBrowseUrls.has(entry));
  };
  on('btn-cobrowse-back', () => historyStep(-1, 'history.back()'));
  on('btn-cobrowse-forward', () => historyStep(1, 'history.forward()'));
  on('btn-cobrowse-reload', () => {
    if (coBrowseMode === 'native' && coBrowseCurrentUrl) {
      nativeCoBrowseEval('location.reload()');
      return;
    }
    if (!coBrowseCurrentUrl) return;
    renderCoBrowseUrlInViewport(coBrowseCurrentUrl, coBrowseUseProxy, false, coBrowseCurrentTyped);
  });
  on('btn-cobrowse-home', () => {
    renderCoBrowseUrlInViewport('', coBrowseUseProxy, false);
    emit('cobrowse-navigate', { url: '', useProxy: coBrowseUseProxy });
  });
  on('btn-cobrowse-proxy-toggle', async () => {
    const supported = await detectNativeCoBrowseSupport();
    const mode = nextCoBrowseMode(coBrowseMode, supported);
    coBrowseUserModeOverride = mode;
    coBrowseMode = mode;
    coBrowseUseProxy = mode === 'proxy';
    updateModeButton();
    showToast(MODE_TOASTS[mode], 'info');
    if (coBrowseCurrentUrl) renderCoBrowseUrlInViewport(coBrowseCurrentUrl, coBrowseUseProxy, false, coBrowseCurrentTyped);
  });
  on('btn-cobrowse-cursors-toggle', (e) => {
    coBrowseShowCursors = !coBrowseShowCursors;
    e.currentTarget.classList.toggle('active', coBrowseShowCursors);
    if (!coBrowseShowCursors) {
      clearFrameCursors();
      if (coBrowseMode === 'native') nativeCoBrowseEval(CLEAR_CURSORS_SCRIPT);
    }
  });
  on('btn-cobrowse-fullscreen', () => {
    const stage = $id('cobrowse-stage');
    if (stage) stage.classList.toggle('expanded-fullscreen');
    syncSoon(80);
  });
  on('btn-stop-cobrowse', () => {
    if (connected() && inChannel()) emit('cobrowse-stop', {});
    closeCoBrowseLocalUI();
  });
  const viewport = $id('cobrowse-viewport-wrap');
  if (viewport) {
    let last = 0;
    viewport.addEventListener('mousemove', (e) => {
      if (!coBrowseActive || !inChannel() || !connected()) return;
      const now = Date.now();
      if (now - last < CURSOR_SEND_MS) return;
      const r = viewport.getBoundingClientRect();
      if (!r.width || !r.height) return;
      last = now;
      emit('cobrowse-cursor', { rx: (e.clientX - r.left) / r.width, ry: (e.clientY - r.top) / r.height });
    }, { passive: true });
  }
  window.addEventListener('message', onWindowMessage);
  // Opening or closing a modal or a panel moves what covers the stage.
  document.addEventListener('click', () => {
    if (coBrowseActive && coBrowseMode === 'native') syncSoon(0);
  }, true);
}

export const coBrowseHandlers = Object.freeze({
  onCoBrowseStarted,
  onCoBrowseStopped,
  onCoBrowseNavigated,
  onCoBrowseScrolled,
  onCoBrowseCursorMoved: renderCoBrowsePeerCursor,
  onCoBrowseInput,
  onCoBrowseMedia,
  applyCoBrowseState,
});

export { onNativeCoBrowseEvent, openFromCard };
