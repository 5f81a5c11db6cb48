(function () {
  'use strict';
  // usb.js: placeholder until the page is built.
})();
