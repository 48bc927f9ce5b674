  // Co-browse bridge, continued: typing into search boxes, shared and applied.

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
  // Text the user typed or pasted follows a key or pointer event at once;
  // text a site's script puts in (focus and insertText) does not.
  var INPUT_ACT_MS = 1000;
  document.addEventListener('input', function (ev) {
    try {
      if (!isUserEvent(ev) || !userActedWithin(INPUT_ACT_MS) || now() < W.__chorviaSuppressInputUntil) return;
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

