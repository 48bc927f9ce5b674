  // Co-browse bridge, continued: scrolling and cursors, shared and applied.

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
  // A scroll is the user's while the wheel, a key, a touch or a pointer
  // drives it (momentum included); a page scrolling itself is not shared.
  var SCROLL_ACT_MS = 1000;
  W.addEventListener('scroll', function (ev) {
    if (!isUserEvent(ev) || !userActedWithin(SCROLL_ACT_MS) || now() < W.__chorviaSuppressScrollUntil) return;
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

