
// Co-browse bridge: runs in every document of the co-browse view (in the
// view's isolated script world, so the site's own scripts can neither see it
// nor post through it). It reports what the local user does (address,
// scrolling, the mouse, typing into search boxes, the main video) and offers
// the functions that reproduce a remote participant's actions. Messages go
// through window.__chorviaCbTransport, which a short prelude defines.
// The files of this folder, joined in the order of their names, are the one
// script (CMakeLists.txt compiles it in; ../bridge_script.mjs joins it the
// same way for the tests and the benchmark).
(function () {
  'use strict';
  var W = window;
  if (W.__chorviaNativeCbBridge === true) return;
  W.__chorviaNativeCbBridge = true;
  W.__chorviaSuppressScrollUntil = 0;
  W.__chorviaSuppressInputUntil = 0;
  W.__chorviaSuppressMediaUntil = 0;

  var transport = typeof W.__chorviaCbTransport === 'function' ? W.__chorviaCbTransport : null;
  var CURSOR_LAYER_ID = '__chorvia_cb_cursors';
  var THING_ATTRS = ['thing-id', 'comment-id', 'data-comment-id', 'data-testid'];
  var SEMANTIC_TAGS = {
    'SHREDDIT-COMMENT': 1, 'YTD-COMMENT-THREAD-RENDERER': 1, 'YTM-COMMENT-RENDERER': 1, 'SHREDDIT-POST': 1,
    ARTICLE: 1, P: 1, H1: 1, H2: 1, H3: 1, H4: 1, LI: 1, A: 1, BUTTON: 1, BLOCKQUOTE: 1, IMG: 1, VIDEO: 1,
  };
  var TALL_OK_TAGS = { P: 1, H1: 1, H2: 1, H3: 1 };
  var TEXT_SELECTOR = 'shreddit-comment,ytd-comment-thread-renderer,ytm-comment-renderer,article,h1,h2,h3,h4,p,li,' +
    'blockquote,a,button,yt-formatted-string,yt-attributed-string,span,div';
  var MAX_CURSORS = 32;
  var DEFAULT_COLOR = '#5865F2';

  var now = function () { return Date.now(); };
  var num = function (v, d) { return typeof v === 'number' && !isNaN(v) && isFinite(v) ? v : d; };
  var clamp01 = function (v) { return Math.max(0, Math.min(1, v)); };
  var round3 = function (v) { return Math.round(v * 1000) / 1000; };
  var str = function (v) { return typeof v === 'string' ? v : ''; };
  var vw = function () { return Math.max(1, W.innerWidth || 0); };
  var vh = function () { return Math.max(1, W.innerHeight || 0); };
  // Only what the user did is shared: events a page makes up and dispatches
  // itself are not trusted.
  var isUserEvent = function (ev) { return !!ev && ev.isTrusted === true; };

  // The browser trusts the events a site's own script causes too (scrollTo,
  // focus and insertText, play, seeking): a scroll, a text change or a media
  // change counts as the user's only shortly after the user's own hand moved
  // (a trusted pointer, wheel, touch or key event), or while a pointer is
  // held down (a scrollbar drag).
  var lastUserInputAt = -Infinity;
  var pointerHeld = false;
  ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'wheel', 'touchstart', 'touchmove', 'touchend', 'keydown', 'keyup']
    .forEach(function (name) {
      W.addEventListener(name, function (ev) {
        if (!isUserEvent(ev)) return;
        lastUserInputAt = now();
        if (name === 'pointerdown' || name === 'mousedown') pointerHeld = true;
        else if (name === 'pointerup' || name === 'mouseup') pointerHeld = false;
      }, { capture: true, passive: true });
    });
  W.addEventListener('pointermove', function (ev) {
    if (isUserEvent(ev) && ev.buttons) lastUserInputAt = now();
  }, { capture: true, passive: true });
  W.addEventListener('blur', function () { pointerHeld = false; });
  var userActedWithin = function (ms) { return pointerHeld || now() - lastUserInputAt <= ms; };

  function post(msg) {
    try {
      if (transport) transport(JSON.stringify(msg));
    } catch (e) { /* lost */ }
  }

  // The tables the page reads too (web/src/activities/cobrowse-tables.json),
  // put in when the script is put together.
  var TABLES = __CHORVIA_COBROWSE_TABLES__;
  var SIGN_IN_KEYS = {};
  TABLES.signInKeys.forEach(function (k) { SIGN_IN_KEYS[k] = 1; });

  // Addresses that carry a sign-in result are never shared: a key of the
  // list in the query, the fragment, or the query of a hash route
  // ("#/callback?code=…").
  function carriesSecret(href) {
    try {
      var u = new URL(href);
      var hash = u.hash.replace(/^#/, '');
      var parts = [u.search.replace(/^\?/, ''), hash];
      if (hash.indexOf('?') >= 0) parts.push(hash.slice(hash.indexOf('?') + 1));
      var found = false;
      parts.forEach(function (part) {
        new URLSearchParams(part).forEach(function (_v, k) { if (SIGN_IN_KEYS[k.toLowerCase()] === 1) found = true; });
      });
      return found;
    } catch (e) {
      return false;
    }
  }

  // ------------------------------------------------------------ address
  var lastUrl = String(location.href || '');
  function notifyUrl() {
    try {
      var href = String(location.href || '');
      if (!href || href === lastUrl) return;
      lastUrl = href;
      if (carriesSecret(href)) return;
      post({ type: 'url', url: href, title: String(document.title || '') });
    } catch (e) { /* ignore */ }
  }
  try {
    ['pushState', 'replaceState'].forEach(function (name) {
      var orig = history[name];
      if (typeof orig !== 'function') return;
      history[name] = function () {
        var out = orig.apply(this, arguments);
        setTimeout(notifyUrl, 0);
        return out;
      };
    });
  } catch (e) { /* ignore */ }
  W.addEventListener('popstate', function () { setTimeout(notifyUrl, 0); });
  W.addEventListener('hashchange', function () { setTimeout(notifyUrl, 0); });
  try {
    if (W.navigation && typeof W.navigation.addEventListener === 'function') {
      W.navigation.addEventListener('navigatesuccess', function () { setTimeout(notifyUrl, 20); });
    }
  } catch (e) { /* ignore */ }
  W.addEventListener('yt-navigate-finish', function () { setTimeout(notifyUrl, 30); });
  document.addEventListener('click', function () {
    setTimeout(notifyUrl, 120);
    setTimeout(notifyUrl, 450);
  }, true);
  setInterval(notifyUrl, 300);

  // ------------------------------------------------------------ elements
  function normTxt(el) {
    try {
      var t = el.innerText;
      if (typeof t !== 'string' || !t) t = el.textContent || '';
      return String(t).replace(/\s+/g, ' ').trim();
    } catch (e) {
      return '';
    }
  }

  function rectOf(el) {
    try {
      return el.getBoundingClientRect();
    } catch (e) {
      return null;
    }
  }

  function isVisibleRect(el) {
    var r = el && rectOf(el);
    return !!r && r.width >= 4 && r.height >= 4;
  }

  var cursorLayer = null;
  function isCursorLayerEl(el) {
    for (var n = el; n; n = n.parentElement || (n.parentNode && n.parentNode.host) || null) {
      if (n === cursorLayer || n.id === CURSOR_LAYER_ID) return true;
    }
    return false;
  }

  function upOne(n) {
    if (n.parentElement) return n.parentElement;
    var root = n.parentNode;
    return root && root.host ? root.host : null;
  }

  function deepElementFromPoint(x, y) {
    try {
      var el = document.elementFromPoint(x, y);
      for (var i = 0; el && i < 4; i++) {
        var sr = el.shadowRoot;
        if (!sr || typeof sr.elementFromPoint !== 'function') break;
        var inner = sr.elementFromPoint(x, y);
        if (!inner || inner === el) break;
        el = inner;
      }
      return el && !isCursorLayerEl(el) ? el : null;
    } catch (e) {
      return null;
    }
  }

  function isFixedOrSticky(el) {
    var n = el;
    for (var i = 0; n && i < 5; i++) {
      if (n === document.documentElement || n === document.body) break;
      try {
        var pos = getComputedStyle(n).position;
        if (pos === 'fixed' || pos === 'sticky') return true;
      } catch (e) { /* ignore */ }
      n = upOne(n);
    }
    return false;
  }

