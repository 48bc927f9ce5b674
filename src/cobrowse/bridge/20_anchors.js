  // Co-browse bridge, continued: finding elements again from the anchors
  // peers send, and the anchors this side sends.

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

