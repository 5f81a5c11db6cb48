(function () {
  'use strict';
  // details-accordion.js: placeholder until the page is built.
})();
