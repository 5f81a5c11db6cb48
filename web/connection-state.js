(function () {
  'use strict';
  // connection-state.js: placeholder until the page is built.
})();
