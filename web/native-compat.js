(function () {
  'use strict';
  // Runs first in the body, while the page is parsed: older Mac web views get what the suite's scripts use, and
  // dialogs get a modal fallback where the engine has none. Nothing the engine has is replaced.

  var body = document.body;
  var ua = navigator.userAgent || '';
  /* eslint-disable-next-line es-x/no-object-hasown, compat/compat -- feature test */
  var legacy = typeof Object.hasOwn !== 'function' || typeof window.structuredClone !== 'function';
  var rotateFaders = legacy || ua.indexOf('Macintosh') !== -1;

  if (legacy) body.classList.add('native-legacy-webview');
  if (rotateFaders) body.classList.add('native-rotate-faders');

  /* eslint-disable es-x/no-object-hasown -- each is supplied only where it is missing */
  if (typeof Object.hasOwn !== 'function') {
    Object.defineProperty(Object, 'hasOwn', {
      configurable: true,
      writable: true,
      value: function (object, key) {
        return Object.prototype.hasOwnProperty.call(Object(object), key);
      },
    });
  }

  if (typeof window.structuredClone !== 'function') {
    // Only plain JSON data is copied with it on these pages.
    window.structuredClone = function (value) {
      var text = JSON.stringify(value);
      return text === undefined ? undefined : JSON.parse(text);
    };
  }

  var cryptoObject = window.crypto;
  if (cryptoObject && typeof cryptoObject.getRandomValues === 'function' && typeof cryptoObject.randomUUID !== 'function') {
    cryptoObject.randomUUID = function () {
      var bytes = new Uint8Array(16);
      cryptoObject.getRandomValues(bytes);
      bytes[6] = (bytes[6] & 0x0f) | 0x40;
      bytes[8] = (bytes[8] & 0x3f) | 0x80;
      var hex = [];
      for (var i = 0; i < 16; i++) hex.push((bytes[i] < 16 ? '0' : '') + bytes[i].toString(16));
      return (
        hex.slice(0, 4).join('') + '-' + hex.slice(4, 6).join('') + '-' + hex.slice(6, 8).join('') + '-' +
        hex.slice(8, 10).join('') + '-' + hex.slice(10, 16).join('')
      );
    };
  }

  if (typeof Element.prototype.replaceChildren !== 'function') {
    Object.defineProperty(Element.prototype, 'replaceChildren', {
      configurable: true,
      writable: true,
      value: function () {
        while (this.firstChild) this.removeChild(this.firstChild);
        for (var i = 0; i < arguments.length; i++) {
          var item = arguments[i];
          this.appendChild(item instanceof Node ? item : document.createTextNode(String(item)));
        }
      },
    });
  }
  /* eslint-enable es-x/no-object-hasown */

  // The fallback modal dialog.
  var active = null;
  var backdrop = null;
  var focus = null;
  var FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]';

  function focusables(dialog) {
    return Array.prototype.slice.call(dialog.querySelectorAll(FOCUSABLE));
  }

  function closeDialog(dialog) {
    dialog.removeAttribute('open');
    dialog.removeAttribute('aria-modal');
    if (active === dialog) {
      active = null;
      if (backdrop && backdrop.parentNode) backdrop.parentNode.removeChild(backdrop);
      backdrop = null;
      document.body.classList.remove('native-compat-modal');
      var back = focus;
      focus = null;
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    }
    dialog.dispatchEvent(new Event('close'));
  }

  function showDialog(dialog) {
    if (active && active !== dialog) closeDialog(active);
    if (dialog.hasAttribute('open')) return;
    active = dialog;
    focus = document.activeElement;
    backdrop = document.createElement('div');
    backdrop.className = 'native-compat-backdrop';
    backdrop.setAttribute('aria-hidden', 'true');
    document.body.appendChild(backdrop);
    dialog.setAttribute('open', '');
    dialog.setAttribute('aria-modal', 'true');
    document.body.classList.add('native-compat-modal');
    var first = focusables(dialog)[0];
    if (first) first.focus();
  }

  function install(dialog) {
    if (typeof dialog.showModal === 'function') return;
    dialog.classList.add('native-compat-dialog');
    dialog.setAttribute('role', 'dialog');
    Object.defineProperty(dialog, 'open', {
      configurable: true,
      get: function () {
        return dialog.hasAttribute('open');
      },
    });
    dialog.showModal = function () {
      showDialog(dialog);
    };
    dialog.close = function () {
      closeDialog(dialog);
    };
  }

  function scan() {
    var dialogs = document.getElementsByTagName('dialog');
    for (var i = 0; i < dialogs.length; i++) install(dialogs[i]);
  }

  scan();
  if (typeof MutationObserver === 'function') {
    new MutationObserver(scan).observe(document.documentElement, { childList: true, subtree: true });
  }

  document.addEventListener(
    'keydown',
    function (event) {
      var dialog = active;
      if (!dialog) return;
      if (event.key === 'Escape' || event.key === 'Esc') {
        event.preventDefault();
        var cancel = new Event('cancel', { cancelable: true });
        if (dialog.dispatchEvent(cancel) && active === dialog) closeDialog(dialog);
        return;
      }
      if (event.key !== 'Tab') return;
      var list = focusables(dialog);
      if (list.length === 0) {
        event.preventDefault();
        return;
      }
      var first = list[0];
      var last = list[list.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    },
    true
  );
})();
