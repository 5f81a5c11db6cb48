(function () {
  'use strict';
  // One open collapsible section per level: opening one closes its open siblings of the same scope.
  if (window.VostelDetailsAccordion) return;
  window.VostelDetailsAccordion = true;

  function isScope(element) {
    return (
      element.tagName === 'DETAILS' ||
      element.tagName === 'DIALOG' ||
      element.getAttribute('role') === 'dialog' ||
      element.hasAttribute('data-workspace') ||
      element.id === 'settingsPanel' ||
      element.id === 'settingsDialog'
    );
  }

  function scopeOf(section) {
    for (var element = section.parentElement; element; element = element.parentElement) {
      if (isScope(element)) return element;
    }
    return document.body;
  }

  function opened(section) {
    if (!section.open || !section.isConnected) return;
    var scope = scopeOf(section);
    var open = document.querySelectorAll('details[open]');
    for (var i = 0; i < open.length; i++) {
      if (open[i] !== section && scopeOf(open[i]) === scope) open[i].open = false;
    }
  }

  function isSection(node) {
    return node && node.nodeType === 1 && node.tagName === 'DETAILS';
  }

  // Toggle events do not bubble; the capture phase sees them, also for sections added later.
  document.addEventListener(
    'toggle',
    function (event) {
      if (isSection(event.target)) opened(event.target);
    },
    true
  );

  if (typeof MutationObserver === 'function') {
    new MutationObserver(function (records) {
      // Newest first: of several sections opened in one step, the last one stays open.
      for (var i = records.length - 1; i >= 0; i--) {
        if (isSection(records[i].target)) opened(records[i].target);
      }
    }).observe(document.documentElement, { attributes: true, attributeFilter: ['open'], subtree: true });
  }

  function settle() {
    var seen = [];
    var open = document.querySelectorAll('details[open]');
    for (var i = 0; i < open.length; i++) {
      var scope = scopeOf(open[i]);
      if (seen.indexOf(scope) === -1) seen.push(scope);
      else open[i].open = false;
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', settle);
  else settle();
})();
