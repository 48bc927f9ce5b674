// Boot loader: the socket.io client from the bundle (or, when it did not load,
// from the server's own copy), then the client's script.
(function () {
  'use strict';
  var BAKED_TIME = 1797189091505;
  window.__CHORVIA_BAKED_TIME__ = BAKED_TIME;
  window.__CHORVIA_OTA_ACTIVE__ = false;
  window.__CHORVIA_RUNNING_HASH__ = null;
  window.__CHORVIA_RUNNING_TIME__ = BAKED_TIME;

  function load(src, done) {
    var s = document.createElement('script');
    s.src = src;
    s.async = false;
    s.onload = function () { done(true); };
    s.onerror = function () { s.remove(); done(false); };
    document.body.appendChild(s);
  }

  function tag() {
    var t = null;
    try { t = localStorage.getItem('chorvia_active_build_hash'); } catch (e) { /* no storage */ }
    return encodeURIComponent(t || '5.4');
  }

  function loadApp() {
    load('app.js?v=' + tag(), function () {});
  }

  load('socket.io.min.js', function () {
    if (typeof window.io === 'function') { loadApp(); return; }
    load('/socket.io/socket.io.js', loadApp);
  });
})();
