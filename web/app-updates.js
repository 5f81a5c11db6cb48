(function () {
  'use strict';
  // app-updates.js: placeholder until the page is built.
})();
