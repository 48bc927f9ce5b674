
// Co-browse bridge: runs in every document of the co-browse view (in the
// view's isolated script world, so the site's own scripts can neither see it
// nor post through it). It reports what the local user does (address,
// scrolling, the mouse, typing into search boxes, the main video) and offers
// the functions that reproduce a remote participant's actions. Messages go
// through window.__chorviaCbTransport, which a short prelude defines.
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

  function post(msg) {
    try {
      if (transport) transport(JSON.stringify(msg));
    } catch (e) { /* lost */ }
  }

  // Addresses that carry a sign-in result are never shared.
  function carriesSecret(href) {
    try {
      var u = new URL(href);
      var keys = {};
      [u.search.replace(/^\?/, ''), u.hash.replace(/^#/, '')].forEach(function (part) {
        new URLSearchParams(part).forEach(function (_v, k) { keys[k.toLowerCase()] = 1; });
      });
      return !!(keys.access_token || keys.id_token || (keys.code && keys.state));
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

  // The first matches of a selector in a root, in document order, up to the
  // limit. A selector that matches most elements (text containers, links)
  // is walked lazily: the full list of a large page costs more than the
  // few hundred asked for.
  function firstMatches(root, selector, limit, broad) {
    var out = [];
    if (!broad) {
      var all = root.querySelectorAll(selector);
      for (var i = 0; i < all.length && out.length < limit; i++) out.push(all[i]);
      return out;
    }
    var walker = document.createTreeWalker(root, 1 /* elements */);
    for (var n = walker.nextNode(); n && out.length < limit; n = walker.nextNode()) {
      if (n.matches(selector)) out.push(n);
    }
    return out;
  }

  // The open shadow roots searched after the document, breadth first: the
  // document's first 350, then theirs, at most three deep and 220 in all.
  function walkShadowRoots() {
    var roots = [];
    var queue = [];
    var all = document.querySelectorAll('*');
    for (var j = 0; j < all.length && queue.length < 350; j++) {
      if (all[j].shadowRoot) queue.push({ root: all[j].shadowRoot, depth: 1 });
    }
    while (queue.length && roots.length < 220) {
      var item = queue.shift();
      roots.push(item.root);
      if (item.depth < 3) {
        var inner = item.root.querySelectorAll('*');
        for (var m = 0; m < inner.length && queue.length < 400; m++) {
          if (inner[m].shadowRoot) queue.push({ root: inner[m].shadowRoot, depth: item.depth + 1 });
        }
      }
    }
    return roots;
  }

  // What remote anchors are looked up in: the shadow roots, and (each
  // gathered when first asked for) the elements by thing value, the links by
  // path and the text candidates with their normalised text. Kept until the
  // page changes: a mutation outside the cursor layer in the document or a
  // known shadow root, another address, or other shadow roots found by a
  // check that runs at most once a second, after the lookup that asked.
  var index = null;
  var indexObserver = null;
  var WATCHED = {
    subtree: true, childList: true, characterData: true, attributes: true,
    attributeFilter: THING_ATTRS.concat(['href']),
  };

  function onlyCursorLayer(nodes) {
    for (var i = 0; i < nodes.length; i++) if (!isCursorLayerEl(nodes[i])) return false;
    return true;
  }

  function pageChanged(records) {
    if (!index) return;
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (isCursorLayerEl(r.target)) continue;
      if (r.type === 'childList' && onlyCursorLayer(r.addedNodes) && onlyCursorLayer(r.removedNodes)) continue;
      index = null;
      return;
    }
  }

  function sameRoots(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  function currentIndex() {
    if (indexObserver) pageChanged(indexObserver.takeRecords());
    var href = String(location.href || '');
    var t = now();
    if (index && index.href === href) {
      if (t - index.checkedAt > 1000 && !index.checking) {
        var ix = index;
        ix.checking = true;
        setTimeout(function () {
          try {
            if (index === ix && !sameRoots(walkShadowRoots(), ix.roots)) index = null;
          } catch (e) {
            index = null;
          }
          ix.checking = false;
          ix.checkedAt = now();
        }, 0);
      }
      return index;
    }
    var roots = walkShadowRoots();
    var fresh = { href: href, roots: roots, checkedAt: t, checking: false, things: null, links: null, texts: null };
    try {
      if (!indexObserver) indexObserver = new MutationObserver(pageChanged);
      indexObserver.disconnect();
      indexObserver.observe(document, WATCHED);
      for (var i = 0; i < roots.length; i++) indexObserver.observe(roots[i], WATCHED);
      index = fresh;
    } catch (e) {
      index = null; // unwatched: gathered again on every lookup
    }
    return fresh;
  }

  function collectShadowCandidates(selector, limit, broad) {
    var out = [];
    try {
      out = firstMatches(document, selector, limit, broad);
      if (out.length >= limit) return out;
      var roots = currentIndex().roots;
      for (var i = 0; i < roots.length && out.length < limit; i++) {
        var found = roots[i].querySelectorAll(selector);
        for (var k = 0; k < found.length && out.length < limit; k++) out.push(found[k]);
      }
    } catch (e) { /* partial answer */ }
    return out;
  }

  function thingOf(el) {
    for (var i = 0; i < THING_ATTRS.length; i++) {
      var v = el.getAttribute && el.getAttribute(THING_ATTRS[i]);
      if (v) return v;
    }
    return '';
  }

  function pickAnchorEl(el, forScroll) {
    var fallback = null;
    var start = el;
    var h = vh();
    for (var i = 0, n = el; n && i < 10; i++, n = upOne(n)) {
      if (n === document.body || n === document.documentElement) break;
      if (n.id === CURSOR_LAYER_ID || n === cursorLayer) return null;
      var r = rectOf(n);
      if (!r || r.width < 4 || r.height < 4) continue;
      var semantic = !!thingOf(n) || SEMANTIC_TAGS[n.tagName] === 1;
      if (semantic) {
        if (forScroll && r.height > 1.6 * h && !TALL_OK_TAGS[n.tagName]) {
          if (!fallback) fallback = n;
          continue;
        }
        return n;
      }
      if (!fallback) {
        var t = normTxt(n);
        if (t.length >= 10 && t.length <= 1400 && r.height <= 0.9 * h) fallback = n;
      }
    }
    if (fallback) return fallback;
    if (start && start !== document.body && start !== document.documentElement) return start;
    return null;
  }

  function pathOf(href) {
    try {
      var u = new URL(href, location.href);
      return u.pathname + u.search;
    } catch (e) {
      return '';
    }
  }

  function extractNormHref(el) {
    try {
      var a = el.closest ? el.closest('a[href]') : null;
      if (!a) return '';
      var p = pathOf(a.getAttribute('href'));
      return p && p !== '/' && p.length <= 120 ? p : '';
    } catch (e) {
      return '';
    }
  }

  function isStableId(id) {
    if (typeof id !== 'string' || !id || id.length > 40) return false;
    if (/^[\d_-]+$/.test(id)) return false;
    if (/[0-9a-f]{8}-[0-9a-f]{4}-/i.test(id)) return false;
    return true;
  }

  function buildAnchor(el, x, y, forScroll) {
    var r = el && rectOf(el);
    if (!r || r.width < 4 || r.height < 4) return null;
    var a = { tag: String(el.tagName || '').toLowerCase() };
    if (isStableId(el.id)) a.id = el.id;
    var thing = thingOf(el);
    if (thing && thing.length <= 100) a.thing = thing;
    var href = extractNormHref(el);
    if (href) a.href = href;
    var t = normTxt(el);
    if (t.length >= 8) a.txt = t.slice(0, 56);
    if (!a.id && !a.thing && !a.href && !a.txt) return null;
    if (forScroll) {
      a.relTop = round3(r.top / vh());
    } else {
      a.elRx = round3(clamp01((x - r.left) / Math.max(1, r.width)));
      a.elRy = round3(clamp01((y - r.top) / Math.max(1, r.height)));
    }
    return a;
  }

  // Elements by thing value: the document's, then the shadow roots', in order.
  var THING_ANY = THING_ATTRS.map(function (a) { return '[' + a + ']'; }).join(',');
  function thingIndex(ix) {
    if (ix.things) return ix.things;
    var byValue = new Map();
    var add = function (list) {
      for (var i = 0; i < list.length; i++) {
        var v = thingOf(list[i]);
        if (!v) continue;
        var same = byValue.get(v);
        if (!same) byValue.set(v, (same = []));
        if (same.length < 520) same.push(list[i]);
      }
    };
    add(document.querySelectorAll(THING_ANY));
    for (var r = 0; r < ix.roots.length; r++) add(ix.roots[r].querySelectorAll(THING_ANY));
    ix.things = byValue;
    return byValue;
  }

  // The first 320 links by path (path and query, as anchors carry them).
  function linkIndex(ix) {
    if (ix.links) return ix.links;
    var byPath = new Map();
    var links = collectShadowCandidates('a[href]', 320, true);
    for (var i = 0; i < links.length; i++) {
      var p = pathOf(links[i].getAttribute('href') || '');
      if (!p) continue;
      var same = byPath.get(p);
      if (!same) byPath.set(p, (same = []));
      same.push(links[i]);
    }
    ix.links = byPath;
    return byPath;
  }

  var MAX_ANCHOR_TEXT = 2200;
  // An element's text as an anchor compares it (lower case, spaces
  // collapsed), or '' when it is longer than an anchor's element can be:
  // its text nodes are read only until that is known, so a container of the
  // whole page costs no more than a paragraph.
  function anchorText(el) {
    var walker = document.createTreeWalker(el, 4 /* text */);
    var text = '';
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      text += n.data;
      if (text.length > MAX_ANCHOR_TEXT) {
        text = text.replace(/\s+/g, ' ');
        if (text.trim().length > MAX_ANCHOR_TEXT) return '';
      }
    }
    return text.replace(/\s+/g, ' ').trim().toLowerCase();
  }

  // The first 600 text candidates with their text.
  function textIndex(ix) {
    if (ix.texts) return ix.texts;
    var cands = collectShadowCandidates(TEXT_SELECTOR, 600, true);
    var out = [];
    for (var i = 0; i < cands.length; i++) out.push({ el: cands[i], text: anchorText(cands[i]) });
    ix.texts = out;
    return out;
  }

  var resolveCache = new Map();
  function resolveAnchor(anchor) {
    if (!anchor || typeof anchor !== 'object') return null;
    var id = str(anchor.id);
    var thing = str(anchor.thing);
    var href = str(anchor.href);
    var txt = str(anchor.txt);
    var occ = Math.max(0, Math.floor(num(anchor.occ, 0)));
    var key = [id, thing, href, txt, occ].join('|');
    var t = now();
    var hit = resolveCache.get(key);
    if (hit && t - hit.t < 180 && hit.el && hit.el.isConnected && isVisibleRect(hit.el)) return hit.el;
    var found = null;
    try {
      if (id) {
        var byId = document.getElementById(id);
        if (byId && isVisibleRect(byId)) found = byId;
      }
      if (!found && thing) {
        var things = thingIndex(currentIndex()).get(thing) || [];
        for (var i = 0; i < things.length && !found; i++) if (isVisibleRect(things[i])) found = things[i];
      }
      if (!found && href) {
        var links = linkIndex(currentIndex()).get(href) || [];
        var head = txt ? txt.slice(0, 24) : '';
        for (var j = 0; j < links.length; j++) {
          var l = links[j];
          if (!isVisibleRect(l)) continue;
          if (!found) found = l;
          if (head && normTxt(l).indexOf(head) >= 0) { found = l; break; }
        }
      }
      if (!found && txt.length >= 8) {
        var want = txt.toLowerCase();
        var head32 = want.slice(0, 32);
        var cands = textIndex(currentIndex());
        var hits = [];
        var limitH = 2.5 * vh();
        // Only the candidates whose text matches are measured.
        for (var k = 0; k < cands.length; k++) {
          var ct = cands[k].text;
          if (!ct) continue;
          var begins = ct.indexOf(want) === 0;
          if (!begins && ct.indexOf(head32) < 0) continue;
          var r = rectOf(cands[k].el);
          if (r && r.width >= 4 && r.height >= 4 && r.height <= limitH) hits.push({ el: cands[k].el, begins: begins, len: ct.length });
        }
        hits.sort(function (x, y) { return (y.begins - x.begins) || (x.len - y.len); });
        if (hits.length) found = (hits[occ] || hits[hits.length - 1]).el;
      }
    } catch (e) { /* none */ }
    if (resolveCache.size > 200) resolveCache.clear();
    resolveCache.set(key, { el: found, t: t });
    return found;
  }

  function getScrollingEl() {
    return document.scrollingElement || document.documentElement || document.body;
  }
  function maxScroll(se) {
    return Math.max(1, (se ? se.scrollHeight : 0) - vh());
  }

  // ------------------------------------------------------------ scroll
  // The scroll anchor of one element of the stack at a point; null when it
  // gives none.
  function scrollAnchorOf(el, x, y) {
    if (isCursorLayerEl(el) || isFixedOrSticky(el)) return null;
    var pick = pickAnchorEl(el, true);
    if (!pick || isFixedOrSticky(pick)) return null;
    return buildAnchor(pick, x, y, true);
  }

  // The first anchor among the elements at the point, top first. The top
  // element answers almost always; the whole stack (a hit test that cannot
  // stop at the first box, costly on a large page) is asked for only when
  // it does not, under a fixed bar for instance.
  function scrollAnchorAt(x, y) {
    var els;
    try {
      var top = document.elementFromPoint(x, y);
      if (!top) return null;
      var a = scrollAnchorOf(top, x, y);
      if (a) return a;
      els = document.elementsFromPoint(x, y);
    } catch (e) {
      return null;
    }
    for (var i = 0; i < els.length; i++) {
      var b = scrollAnchorOf(els[i], x, y);
      if (b) return b;
    }
    return null;
  }

  function emitScroll() {
    if (now() < W.__chorviaSuppressScrollUntil) return;
    try {
      var se = getScrollingEl();
      var ry = clamp01((se ? se.scrollTop : 0) / maxScroll(se));
      var x = Math.round(vw() / 2);
      var anchor = scrollAnchorAt(x, Math.round(vh() * 0.28)) || scrollAnchorAt(x, Math.round(vh() * 0.45));
      post({ type: 'scroll', ry: ry, anchor: anchor || null });
    } catch (e) { /* ignore */ }
  }

  var lastScrollSent = 0;
  var scrollTimer = null;
  W.addEventListener('scroll', function (ev) {
    if (!isUserEvent(ev) || now() < W.__chorviaSuppressScrollUntil) return;
    if (now() - lastScrollSent >= 60) {
      lastScrollSent = now();
      emitScroll();
    }
    clearTimeout(scrollTimer);
    scrollTimer = setTimeout(function () {
      lastScrollSent = now();
      emitScroll();
    }, 75);
  }, { capture: true, passive: true });

  W.__chorviaApplyScroll = function (ry, anchor) {
    try {
      W.__chorviaSuppressScrollUntil = now() + 280;
      var se = getScrollingEl();
      var el = resolveAnchor(anchor);
      if (el) {
        var h = vh();
        var want = Math.max(0, Math.min(0.72 * h, num(anchor.relTop, 0.25) * h));
        var top = el.getBoundingClientRect().top;
        var diff = top - want;
        if (Math.abs(diff) > 4) {
          var target = Math.max(0, (se ? se.scrollTop : W.scrollY) + diff);
          W.scrollTo(0, target);
          if (se) se.scrollTop = target;
        }
        return;
      }
      var y = clamp01(num(ry, 0)) * maxScroll(se);
      W.scrollTo(0, y);
      if (se) se.scrollTop = y;
    } catch (e) { /* ignore */ }
  };

  // ------------------------------------------------------------ cursor
  var lastCursorSent = 0;
  var lastCursorEl = null;
  var lastCursorAnchor = null;
  var lastCursorAnchorAt = 0;
  W.addEventListener('mousemove', function (ev) {
    try {
      if (!isUserEvent(ev)) return;
      var t = now();
      if (t - lastCursorSent < 50) return;
      lastCursorSent = t;
      var x = ev.clientX;
      var y = ev.clientY;
      var rx = clamp01(x / vw());
      var ry = clamp01(y / vh());
      var deep = deepElementFromPoint(x, y);
      var el = deep ? pickAnchorEl(deep, false) : null;
      var anchor = null;
      if (el && el === lastCursorEl && lastCursorAnchor && t - lastCursorAnchorAt < 100) {
        var r = rectOf(el);
        anchor = Object.assign({}, lastCursorAnchor);
        if (r) {
          anchor.elRx = round3(clamp01((x - r.left) / Math.max(1, r.width)));
          anchor.elRy = round3(clamp01((y - r.top) / Math.max(1, r.height)));
        }
      } else if (el) {
        anchor = buildAnchor(el, x, y, false);
        lastCursorEl = el;
        lastCursorAnchor = anchor;
        lastCursorAnchorAt = t;
      }
      post({ type: 'cursor', rx: rx, ry: ry, anchor: anchor || null });
    } catch (e) { /* ignore */ }
  }, { capture: true, passive: true });

  function getCursorLayer() {
    if (cursorLayer && cursorLayer.isConnected) return cursorLayer;
    var host = document.documentElement || document.body;
    if (!host) return null;
    var layer = document.createElement('div');
    layer.id = CURSOR_LAYER_ID;
    layer.style.cssText = 'position:fixed;inset:0;pointer-events:none;z-index:2147483647;overflow:hidden;';
    host.appendChild(layer);
    cursorLayer = layer;
    cursorNodes.clear();
    return layer;
  }

  var cursorNodes = new Map();
  function safeColor(c) {
    return typeof c === 'string' && /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(c) ? c : DEFAULT_COLOR;
  }

  function makeCursorNode(color) {
    var node = document.createElement('div');
    node.style.cssText = 'position:absolute;left:0;top:0;pointer-events:none;display:flex;align-items:flex-start;gap:4px;' +
      'transition:transform 60ms linear, opacity 0.25s ease;';
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('width', '16');
    svg.setAttribute('height', '20');
    svg.setAttribute('viewBox', '0 0 16 20');
    svg.setAttribute('fill', 'none');
    var path = document.createElementNS(ns, 'path');
    path.setAttribute('d', 'M1 1L6.2 17.5L9.1 10.8L15 8.5L1 1Z');
    path.setAttribute('fill', color);
    path.setAttribute('stroke', '#ffffff');
    path.setAttribute('stroke-width', '1.5');
    path.setAttribute('stroke-linejoin', 'round');
    svg.appendChild(path);
    var tag = document.createElement('span');
    tag.style.cssText = 'margin-top:12px;padding:2px 6px;border-radius:4px;font:bold 11px system-ui;color:#fff;' +
      'white-space:nowrap;box-shadow:0 2px 6px rgba(0,0,0,0.45);';
    tag.style.background = color;
    node.appendChild(svg);
    node.appendChild(tag);
    return { node: node, tag: tag, timer: null };
  }

  W.__chorviaRenderCursor = function (id, name, color, rx, ry, anchor) {
    try {
      var layer = getCursorLayer();
      if (!layer) return;
      var key = String(id);
      var entry = cursorNodes.get(key);
      if (!entry) {
        if (cursorNodes.size >= MAX_CURSORS) return;
        entry = makeCursorNode(safeColor(color));
        cursorNodes.set(key, entry);
        layer.appendChild(entry.node);
      }
      var w = vw();
      var h = vh();
      var x = Math.round(clamp01(num(rx, 0)) * w);
      var y = Math.round(clamp01(num(ry, 0)) * h);
      var prefix = '';
      var el = resolveAnchor(anchor);
      if (el) {
        var r = el.getBoundingClientRect();
        x = Math.round(r.left + clamp01(num(anchor.elRx, 0.5)) * r.width);
        y = Math.round(r.top + clamp01(num(anchor.elRy, 0.5)) * r.height);
        x = Math.max(4, Math.min(Math.max(4, w - 24), x));
        if (y < 4) {
          y = 6;
          prefix = '\u2191 ';
        } else if (y > h - 24) {
          y = Math.max(6, h - 28);
          prefix = '\u2193 ';
        }
      }
      // Unchanged text is not written again: a write would make the next
      // anchor's measuring lay the page out anew.
      var label = prefix + (typeof name === 'string' && name ? name : 'Peer');
      if (entry.tag.textContent !== label) entry.tag.textContent = label;
      entry.node.style.transform = 'translate3d(' + x + 'px,' + y + 'px,0)';
      entry.node.style.opacity = '1';
      clearTimeout(entry.timer);
      entry.timer = setTimeout(function () { entry.node.style.opacity = '0'; }, 4000);
    } catch (e) { /* ignore */ }
  };

  W.__chorviaClearCursors = function () {
    try {
      cursorNodes.forEach(function (e) { clearTimeout(e.timer); });
      cursorNodes.clear();
      if (cursorLayer) cursorLayer.remove();
      cursorLayer = null;
    } catch (e) { /* ignore */ }
  };

  // ------------------------------------------------------------ input
  var NOT_TEXT_TYPES = {
    button: 1, submit: 1, reset: 1, checkbox: 1, radio: 1, file: 1, image: 1, range: 1, color: 1, hidden: 1,
  };
  var SENSITIVE_RE = /passw|pwd|secret|token|cvv|cvc|card.?num|otp|\bpin\b|ssn/;

  function attr(el, name) {
    try {
      return String((el.getAttribute && el.getAttribute(name)) || '');
    } catch (e) {
      return '';
    }
  }

  function isSensitiveInput(el) {
    if (!el || el.nodeType !== 1) return true;
    var type = attr(el, 'type').toLowerCase();
    if (el.tagName === 'INPUT' && el.type) type = String(el.type).toLowerCase();
    if (type === 'password' || type === 'hidden' || type === 'file') return true;
    var ac = attr(el, 'autocomplete').toLowerCase();
    if (ac.indexOf('password') >= 0 || ac.indexOf('cc-') >= 0 || ac.indexOf('one-time-code') >= 0) return true;
    var words = [attr(el, 'name'), el.id || '', attr(el, 'aria-label'), attr(el, 'placeholder')].join(' ').toLowerCase();
    return SENSITIVE_RE.test(words);
  }

  function isEditableEl(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.tagName === 'INPUT') return !NOT_TEXT_TYPES[String(el.type || 'text').toLowerCase()];
    if (el.tagName === 'TEXTAREA') return true;
    return !!el.isContentEditable;
  }

  function isSearchField(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'search') return true;
    if (attr(el, 'role').toLowerCase() === 'searchbox') return true;
    var name = attr(el, 'name');
    if (name === 'q' || name === 'search_query' || name === 'search' || name === 'query' || name === 's') return true;
    var words = [el.id || '', attr(el, 'aria-label'), attr(el, 'placeholder')].join(' ').toLowerCase();
    return /search|find|query|caut/.test(words);
  }

  function buildInputAnchor(el) {
    var ce = !!el.isContentEditable && el.tagName !== 'INPUT' && el.tagName !== 'TEXTAREA';
    var type = attr(el, 'type').toLowerCase();
    if (el.tagName === 'INPUT') type = String(el.type || 'text').toLowerCase();
    return {
      id: isStableId(el.id) ? el.id : '',
      name: attr(el, 'name').slice(0, 80),
      inputType: (type || (ce ? 'ce' : 'text')).slice(0, 24),
      placeholder: attr(el, 'placeholder').slice(0, 80),
      ariaLabel: attr(el, 'aria-label').slice(0, 80),
      isSearch: isSearchField(el),
      ce: ce,
    };
  }

  function readInputValue(el) {
    if (el.isContentEditable && el.tagName !== 'INPUT' && el.tagName !== 'TEXTAREA') {
      return String(el.innerText || el.textContent || '');
    }
    return String(el.value || '');
  }

  function eventTarget(ev) {
    try {
      var path = ev.composedPath ? ev.composedPath() : [];
      return path && path.length ? path[0] : ev.target;
    } catch (e) {
      return ev.target;
    }
  }

  // Only search boxes are shared: whatever else the user types (a message,
  // a form) stays on this machine.
  function isSharedField(el) {
    return isEditableEl(el) && !isSensitiveInput(el) && isSearchField(el);
  }

  var inputTimer = null;
  var pendingInput = null;
  document.addEventListener('input', function (ev) {
    try {
      if (!isUserEvent(ev) || now() < W.__chorviaSuppressInputUntil) return;
      var el = eventTarget(ev);
      if (!isSharedField(el)) return;
      pendingInput = { value: readInputValue(el).slice(0, 300), anchor: buildInputAnchor(el) };
      clearTimeout(inputTimer);
      inputTimer = setTimeout(function () {
        var p = pendingInput;
        pendingInput = null;
        if (p) post({ type: 'input', value: p.value, submit: false, anchor: p.anchor });
      }, 55);
    } catch (e) { /* ignore */ }
  }, true);

  document.addEventListener('keydown', function (ev) {
    try {
      if (!isUserEvent(ev) || now() < W.__chorviaSuppressInputUntil || ev.key !== 'Enter') return;
      var el = eventTarget(ev);
      if (!isSharedField(el)) return;
      clearTimeout(inputTimer);
      pendingInput = null;
      post({ type: 'input', value: readInputValue(el).slice(0, 300), submit: true, anchor: buildInputAnchor(el) });
    } catch (e) { /* ignore */ }
  }, true);

  function collectAllInputs() {
    var list = collectShadowCandidates('input,textarea,[contenteditable="true"],[contenteditable=""]', 160);
    return list.filter(function (el) { return isSharedField(el) && isVisibleRect(el); });
  }

  // The field named by the anchor, among the search boxes only; without an
  // anchor nothing is chosen.
  function findTargetInput(anchor) {
    if (!anchor || typeof anchor !== 'object') return null;
    var list = collectAllInputs();
    if (!list.length) return null;
    var id = str(anchor.id);
    var name = str(anchor.name);
    var ph = str(anchor.placeholder).toLowerCase();
    var al = str(anchor.ariaLabel).toLowerCase();
    var tests = [];
    if (id) tests.push(function (el) { return el.id === id; });
    if (name) tests.push(function (el) { return attr(el, 'name') === name; });
    if (ph) tests.push(function (el) { return attr(el, 'placeholder').toLowerCase() === ph; });
    if (al) tests.push(function (el) { return attr(el, 'aria-label').toLowerCase() === al; });
    if (anchor.isSearch === true) tests.push(function () { return true; });
    for (var i = 0; i < tests.length; i++) {
      for (var j = 0; j < list.length; j++) if (tests[i](list[j])) return list[j];
    }
    return null;
  }

  function writeInputAndDispatch(el, value) {
    W.__chorviaSuppressInputUntil = now() + 450;
    if (el.isContentEditable && el.tagName !== 'INPUT' && el.tagName !== 'TEXTAREA') {
      el.textContent = value;
    } else {
      var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      var desc = Object.getOwnPropertyDescriptor(proto, 'value');
      if (desc && desc.set) desc.set.call(el, value);
      else el.value = value;
    }
    el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
    el.dispatchEvent(new Event('change', { bubbles: true, composed: true }));
  }

  // Submits this field only: its form when the field is the form's one
  // visible text field, otherwise an Enter key on the field itself.
  function submitField(el) {
    W.__chorviaSuppressInputUntil = now() + 450;
    var form = el.form || (el.closest ? el.closest('form') : null);
    var alone = false;
    if (form) {
      alone = true;
      var fields = form.querySelectorAll('input,textarea,[contenteditable="true"],[contenteditable=""]');
      for (var i = 0; i < fields.length; i++) {
        if (fields[i] !== el && isEditableEl(fields[i]) && !NOT_TEXT_TYPES[String(fields[i].type || '').toLowerCase()]) {
          alone = false;
          break;
        }
      }
    }
    if (form && alone) {
      if (typeof form.requestSubmit === 'function') form.requestSubmit();
      else form.submit();
      return;
    }
    ['keydown', 'keyup'].forEach(function (type) {
      el.dispatchEvent(new KeyboardEvent(type, {
        key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, composed: true,
      }));
    });
  }

  W.__chorviaApplyInput = function (value, submit, anchor) {
    try {
      var text = typeof value === 'string' ? value.slice(0, 300) : '';
      var apply = function (el) {
        writeInputAndDispatch(el, text);
        if (submit === true) {
          setTimeout(function () {
            try {
              submitField(el);
            } catch (e) { /* ignore */ }
          }, 25);
        }
      };
      var target = findTargetInput(anchor);
      if (target) {
        apply(target);
        return;
      }
      if (!anchor || anchor.isSearch !== true) return;
      var toggles = collectShadowCandidates('button[aria-label*="search" i],[data-testid*="search" i] button,' +
        '.icon-button[aria-label*="search" i],ytm-mobile-topbar-renderer button,button.search-icon', 30);
      for (var i = 0; i < toggles.length; i++) {
        if (!isVisibleRect(toggles[i])) continue;
        toggles[i].click();
        setTimeout(function () {
          try {
            var again = findTargetInput(anchor);
            if (again) apply(again);
          } catch (e) { /* ignore */ }
        }, 160);
        return;
      }
    } catch (e) { /* ignore */ }
  };

  // ------------------------------------------------------------ media
  function findPrimaryVideo() {
    try {
      var main = document.querySelector('video.html5-main-video');
      if (main) return main;
      var vids = document.querySelectorAll('video');
      var best = null;
      var bestArea = 0;
      for (var i = 0; i < vids.length; i++) {
        var r = rectOf(vids[i]);
        var area = r ? r.width * r.height : 0;
        if (area > bestArea) {
          best = vids[i];
          bestArea = area;
        }
      }
      return best || vids[0] || null;
    } catch (e) {
      return null;
    }
  }

  var lastMediaSig = '';
  var lastMediaAt = 0;
  ['play', 'pause', 'seeked', 'ratechange'].forEach(function (name) {
    document.addEventListener(name, function (ev) {
      try {
        if (!isUserEvent(ev) || now() < W.__chorviaSuppressMediaUntil) return;
        var v = ev.target;
        if (!v || v.tagName !== 'VIDEO' || v !== findPrimaryVideo()) return;
        var action = name === 'ratechange' ? 'rate' : name;
        var time = num(v.currentTime, 0);
        var sig = [action, Math.round(time * 2), v.paused ? 1 : 0].join(':');
        var t = now();
        if (sig === lastMediaSig && t - lastMediaAt < 180) return;
        lastMediaSig = sig;
        lastMediaAt = t;
        post({ type: 'media', action: action, time: time, paused: !!v.paused, rate: num(v.playbackRate, 1) });
      } catch (e) { /* ignore */ }
    }, true);
  });

  W.__chorviaApplyMedia = function (action, time, paused, rate) {
    try {
      var v = findPrimaryVideo();
      if (!v) return;
      W.__chorviaSuppressMediaUntil = now() + 900;
      if (typeof rate === 'number' && isFinite(rate) && rate > 0 && Math.abs(rate - v.playbackRate) > 0.01) {
        v.playbackRate = rate;
      }
      if (typeof time === 'number' && isFinite(time) && Math.abs(time - v.currentTime) > 0.7) {
        v.currentTime = Math.max(0, time);
      }
      if (paused === true || action === 'pause') {
        v.pause();
      } else if (action === 'play' || paused === false) {
        var p = v.play();
        if (p && typeof p.catch === 'function') p.catch(function () {});
      }
    } catch (e) { /* ignore */ }
  };
})();
