'use strict';
// The shared test fixture: every test gets a fake host, a page on the loopback server with the fake clock
// installed, controls for visibility and the network, and a closing check that no policy violation and no
// page error happened.
const fs = require('fs');
const path = require('path');
const base = require('@playwright/test');
const { AxeBuilder } = require('@axe-core/playwright');
const { startServer } = require('./server');
const { FakeHost } = require('./fake-host');

const ARTEFACTS = process.env.PAGE_ARTEFACTS || path.resolve(__dirname, '..', '..', '..', 'build', 'page-artefacts');

// Runs in the page before its scripts: counts policy violations, lets the test choose visibility, and can
// take away APIs to stand in for an older web view.
function pageSetup(options) {
  window.__vostelViolations = [];
  document.addEventListener('securitypolicyviolation', function (e) {
    window.__vostelViolations.push(e.violatedDirective + ' ' + (e.blockedURI || ''));
  }, true);
  var visibility = options.visibility || 'visible';
  window.__vostelSetVisibility = function (value) {
    visibility = value;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: function () { return visibility; } });
  Object.defineProperty(document, 'hidden', { configurable: true, get: function () { return visibility !== 'visible'; } });
  (options.remove || []).forEach(function (name) {
    var parts = name.split('.');
    var owner = window;
    for (var i = 0; i < parts.length - 1 && owner; i++) owner = owner[parts[i]];
    if (owner) {
      var last = parts[parts.length - 1];
      delete owner[last];
      // What the prototype chain would give instead (an own property higher up) is taken away too.
      if (last in owner) {
        Object.defineProperty(owner, last, { configurable: true, writable: true, value: undefined });
      }
    }
  });
}

// An evening at eight, so that dates in screenshots stay the same.
const START_TIME = Date.parse('2026-12-17T20:00:00Z');
const PAUSED_AFTER_MS = 5 * 60 * 1000;

// What an older web view lacks: the page must work with these deleted.
const LEGACY_APIS = [
  'Object.hasOwn',
  'structuredClone',
  'Crypto.prototype.randomUUID',
  'Element.prototype.replaceChildren',
  'HTMLDialogElement.prototype.showModal',
  'HTMLDialogElement.prototype.close',
];

const test = base.test.extend({
  server: [
    async ({}, use) => {
      const server = await startServer();
      await use(server);
      await server.close();
    },
    { scope: 'worker' },
  ],

  host: async ({ context }, use) => {
    const host = new FakeHost();
    await host.attach(context);
    await use(host);
  },

  pageErrors: async ({ page }, use) => {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e && e.stack ? e.stack : e)));
    await use(errors);
  },

  // openPage({ remove, state, visibility }): sets up the page, loads it under the fake clock and pauses the
  // clock, so that time moves only by page.clock.runFor / fastForward. visibility 'hidden' loads it hidden.
  openPage: async ({ page, server, host, pageErrors }, use) => {
    void pageErrors;
    let opened = false;
    await use(async (options = {}) => {
      if (options.state) host.state = options.state;
      await page.addInitScript(pageSetup, { remove: options.remove || [], visibility: options.visibility });
      // Paused before the page exists, so the page's timers start from a still clock.
      await page.clock.install({ time: START_TIME });
      // Far enough ahead that the blank page's running clock cannot pass it on a loaded machine.
      await page.clock.pauseAt(START_TIME + PAUSED_AFTER_MS);
      await page.goto(server.url + 'index.html');
      await settle(page);
      opened = true;
      return page;
    });
    if (opened && !page.isClosed()) {
      const violations = await page.evaluate(() => window.__vostelViolations);
      base.expect(violations, 'policy violations').toEqual([]);
    }
  },
});

// Lets answers of the fake host reach the page: binding round trips take real time, timers do not. Waits (in
// real time, up to 5 s) until every call the page sent has reached the host and every answer the host gave
// has reached the page; held calls count as neither. Then the page gets a few rounds to act on them.
async function settle(page, rounds = 3) {
  const host = page.context().__vostelHost;
  const deadline = Date.now() + 5000;
  while (host && Date.now() < deadline) {
    const counts = await page.evaluate(() => [window.__vostelSent, window.__vostelDelivered]);
    if (counts[0] === host.received && counts[1] === host.answered) break;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  for (let i = 0; i < rounds; i++) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }
}

// Advances the fake clock by ms and lets the answers that it set off arrive.
async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

async function setVisibility(page, value) {
  await page.evaluate((v) => window.__vostelSetVisibility(v), value);
}

async function goOnline(page) {
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
}

// Serious and critical accessibility findings, except the rules listed in allow (each with its reason).
// axe waits on timers, and the page's clock is paused: the fake clock is stepped in small steps until axe is
// done, so the page's own timers run meanwhile. Check at the end of a test, in a state that a poll keeps.
async function accessibilityFindings(page, allow = {}) {
  let finished = false;
  const analysis = new AxeBuilder({ page }).analyze().finally(() => {
    finished = true;
  });
  while (!finished) {
    await Promise.race([analysis.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 20))]);
    if (!finished) {
      try {
        await page.clock.runFor(16);
      } catch (e) {
        // A step reaches every page of the context, and axe closes a scratch page of its own at the end.
        if (page.isClosed()) throw e;
      }
    }
  }
  const results = await analysis;
  return results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .filter((v) => !Object.prototype.hasOwnProperty.call(allow, v.id))
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

async function saveScreenshot(page, name) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const file = path.join(ARTEFACTS, name + '.png');
  // Written whole and then renamed, so that a reader never sees a half-written file.
  const partial = file + '.' + process.pid + '.part';
  fs.writeFileSync(partial, await page.screenshot({ animations: 'disabled' }));
  fs.renameSync(partial, file);
  return file;
}

// Every test checks at its end that the page raised no error and sent no command it must never send.
test.afterEach(async ({ pageErrors, host }) => {
  base.expect(pageErrors, 'page errors').toEqual([]);
  base.expect(host.unexpected, 'unexpected host calls').toEqual([]);
});

module.exports = {
  test, expect: base.expect, settle, advance, setVisibility, goOnline, accessibilityFindings, saveScreenshot,
  LEGACY_APIS, ARTEFACTS, START_TIME,
};
