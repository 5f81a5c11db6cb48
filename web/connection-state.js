(function () {
  'use strict';
  // Whether the connection to REAPER counts as lost: 10 s without one, never while REAPER is closed on purpose
  // or being started. It is asked at every render and keeps no timer of its own.
  var LOST_AFTER_MS = 10000;

  class VostelRecorderConnection {
    constructor() {
      this.host = null;
      this.since = null;
      this.starting = false;
    }

    update(state, now) {
      var s = state && typeof state === 'object' ? state : {};
      var at = typeof now === 'number' ? now : performance.now();
      var host = s.host === undefined ? null : s.host;
      var connected = s.connected === true;
      var closed = s.reaper_closed === true;
      var starting = s.starting_reaper === true;
      if (host !== this.host || connected || closed) {
        this.host = host;
        this.since = null;
      }
      if (!connected && !closed && (this.since === null || (starting && !this.starting))) {
        this.since = at;
      }
      this.starting = starting;
      return {
        failed: !connected && !closed && !starting && this.since !== null && at - this.since >= LOST_AFTER_MS,
      };
    }
  }

  window.VostelRecorderConnection = VostelRecorderConnection;
})();
