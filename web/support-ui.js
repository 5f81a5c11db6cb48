(function () {
  'use strict';
  // support-ui.js: placeholder until the page is built.
})();
