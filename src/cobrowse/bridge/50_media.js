  // Co-browse bridge, continued: the main video, shared and applied.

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

  // A media change is the user's shortly after a click or a key (a seek may
  // land a moment after the pointer let go); a site playing, seeking or
  // changing the rate by itself is not shared.
  var MEDIA_ACT_MS = 2500;
  var lastMediaSig = '';
  var lastMediaAt = 0;
  ['play', 'pause', 'seeked', 'ratechange'].forEach(function (name) {
    document.addEventListener(name, function (ev) {
      try {
        if (!isUserEvent(ev) || !userActedWithin(MEDIA_ACT_MS) || now() < W.__chorviaSuppressMediaUntil) return;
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
