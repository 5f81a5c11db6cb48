(function () {
  'use strict';
  // native-compat.js: placeholder until the page is built.
})();
