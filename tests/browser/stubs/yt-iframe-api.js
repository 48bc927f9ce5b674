// Stand-in for the YouTube IFrame Player API, served to browser tests in place
// of https://www.youtube.com/iframe_api. YT.Player keeps a fake media clock
// that only the test moves (window.__ytStub.advance(seconds)); hooks act as the
// user (pause, play, seek, speed) and every call of the page is recorded.
(() => {
  const ST = { UNSTARTED: -1, ENDED: 0, PLAYING: 1, PAUSED: 2, BUFFERING: 3, CUED: 5 };
  const stub = {
    clock: 0,
    rates: [0.25, 0.5, 0.75, 0.95, 1, 1.05, 1.25, 1.5, 1.75, 2],
    players: [],
    created: 0,
    // Speeds the players offer (a list without 1.05 makes the follower seek instead).
    setRates(list) {
      stub.rates = list.slice();
    },
    advance(seconds) {
      stub.clock += seconds;
    },
    current() {
      return stub.players.filter((p) => !p.destroyed).pop() || null;
    },
  };

  class Player {
    constructor(target, opts = {}) {
      const el = typeof target === 'string' ? document.getElementById(target) : target;
      const vars = opts.playerVars || {};
      this.opts = opts;
      this.vars = vars;
      this.videoId = opts.videoId || '';
      this.base = Number(vars.start) || 0;
      this.anchor = stub.clock;
      this.rate = 1;
      this.state = ST.UNSTARTED;
      this.calls = [];
      this.destroyed = false;
      this.el = document.createElement('div');
      this.el.className = 'yt-stub-player';
      this.el.dataset.videoId = this.videoId;
      if (el) el.replaceWith(this.el);
      stub.players.push(this);
      stub.created += 1;
      setTimeout(() => this.fire('onReady', undefined), 0);
    }

    fire(name, data) {
      const fn = this.opts.events && this.opts.events[name];
      if (typeof fn === 'function' && !this.destroyed) fn({ target: this, data });
    }

    now() {
      return this.state === ST.PLAYING ? this.base + (stub.clock - this.anchor) * this.rate : this.base;
    }

    rebase() {
      this.base = this.now();
      this.anchor = stub.clock;
    }

    setState(s) {
      this.rebase();
      if (this.state === s) return;
      this.state = s;
      setTimeout(() => this.fire('onStateChange', s), 0);
    }

    record(name, ...args) {
      this.calls.push([name, ...args]);
    }

    getCurrentTime() {
      return this.now();
    }
    getPlayerState() {
      return this.state;
    }
    getPlaybackRate() {
      return this.rate;
    }
    getAvailablePlaybackRates() {
      return stub.rates.slice();
    }
    playVideo() {
      this.record('playVideo');
      this.setState(ST.PLAYING);
    }
    pauseVideo() {
      this.record('pauseVideo');
      this.setState(ST.PAUSED);
    }
    seekTo(seconds, allowSeekAhead) {
      this.record('seekTo', seconds, allowSeekAhead);
      this.base = Number(seconds) || 0;
      this.anchor = stub.clock;
    }
    setPlaybackRate(rate) {
      this.record('setPlaybackRate', rate);
      if (!stub.rates.includes(rate) || rate === this.rate) return;
      this.rebase();
      this.rate = rate;
      setTimeout(() => this.fire('onPlaybackRateChange', rate), 0);
    }
    loadVideoById(arg, start) {
      const o = typeof arg === 'object' && arg ? arg : { videoId: arg, startSeconds: start };
      this.record('loadVideoById', o.videoId, o.startSeconds);
      this.videoId = o.videoId;
      this.el.dataset.videoId = o.videoId;
      this.base = Number(o.startSeconds) || 0;
      this.anchor = stub.clock;
      this.setState(ST.PLAYING);
    }
    stopVideo() {
      this.record('stopVideo');
      this.setState(ST.UNSTARTED);
    }
    destroy() {
      this.record('destroy');
      this.destroyed = true;
      this.el.remove();
    }

    // The user's own actions on the player.
    userPause() {
      this.setState(ST.PAUSED);
    }
    userPlay() {
      this.setState(ST.PLAYING);
    }
    userSeek(seconds) {
      this.base = seconds;
      this.anchor = stub.clock;
      this.state = ST.BUFFERING;
      this.fire('onStateChange', ST.BUFFERING);
      this.state = ST.PLAYING;
      this.fire('onStateChange', ST.PLAYING);
    }
    userRate(rate) {
      this.setPlaybackRate(rate);
    }
    userEnd() {
      this.setState(ST.ENDED);
    }
  }

  window.__ytStub = stub;
  window.YT = { Player, PlayerState: ST, loaded: 1 };
  setTimeout(() => {
    if (typeof window.onYouTubeIframeAPIReady === 'function') window.onYouTubeIframeAPIReady();
  }, 0);
})();
