(function () {
  'use strict';
  // app.js: placeholder until the page is built.
})();
