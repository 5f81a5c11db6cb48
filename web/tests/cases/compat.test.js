'use strict';
// The stand-ins for what older Mac web views lack, checked with those APIs taken away.
const { test, expect, advance, LEGACY_APIS } = require('../harness/page-test');
const { readScreen } = require('../harness/page-read');
const { state } = require('../harness/fixtures');

test('with the APIs taken away the page gets stand-ins and still works', async ({ openPage, host }) => {
  host.state = state({ remote: { state: 'recording', song: 'Intro' }, launcher: { candidates: [{ name: 'Studio', host: '10.0.0.5' }] } });
  const page = await openPage({ remove: LEGACY_APIS });
  const checks = await page.evaluate(() => {
    const uuids = Array.from({ length: 200 }, () => crypto.randomUUID());
    const target = document.createElement('div');
    target.innerHTML = '<span>old</span><b>old</b>';
    const node = document.createElement('i');
    node.textContent = 'node';
    target.replaceChildren(node, 'text', 7);
    return {
      classes: ['native-legacy-webview', 'native-rotate-faders'].filter((c) => document.body.classList.contains(c)),
      uuidShape: uuids.every((u) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u)),
      uuidsDistinct: new Set(uuids).size,
      variants: Array.from(new Set(uuids.map((u) => u[19]))).sort().join(''),
      cloneUndefined: structuredClone(undefined) === undefined,
      cloneDate: structuredClone({ at: new Date(0), list: [1, { a: null }] }),
      cloneIsCopy: (() => { const o = { a: { b: 1 } }; return structuredClone(o).a !== o.a; })(),
      hasOwn: [Object.hasOwn({ a: 1 }, 'a'), Object.hasOwn({}, 'toString'), Object.hasOwn(Object.create({ a: 1 }), 'a')],
      replaced: target.innerHTML,
      nativeShowModal: 'showModal' in HTMLDialogElement.prototype,
    };
  });
  expect(checks).toEqual({
    classes: ['native-legacy-webview', 'native-rotate-faders'],
    uuidShape: true,
    uuidsDistinct: 200,
    variants: '89ab',
    cloneUndefined: true,
    cloneDate: { at: '1970-01-01T00:00:00.000Z', list: [1, { a: null }] },
    cloneIsCopy: true,
    hasOwn: [true, false, false],
    replaced: '<i>node</i>text7',
    nativeShowModal: false,
  });
  await advance(page, 300);
  const screen = await readScreen(page);
  expect([screen.state, screen.title, screen.recording, screen.candidates.length]).toEqual(['REC', 'Intro', true, 1]);
});

test('a modern engine keeps its own functions and dialogs, and is not marked legacy', async ({ openPage }) => {
  const page = await openPage();
  const checks = await page.evaluate(() => {
    const isNative = (f) => /\[native code\]/.test(Function.prototype.toString.call(f));
    return {
      classes: ['native-legacy-webview', 'native-rotate-faders'].filter((c) => document.body.classList.contains(c)),
      native: [Object.hasOwn, structuredClone, crypto.randomUUID, Element.prototype.replaceChildren].map(isNative),
      dialog: document.getElementById('confirm').classList.contains('native-compat-dialog'),
      ownShowModal: Object.prototype.hasOwnProperty.call(document.getElementById('confirm'), 'showModal'),
      closedHidden: getComputedStyle(document.getElementById('confirm')).display,
    };
  });
  expect(checks).toEqual({
    classes: ['native-rotate-faders'], native: [true, true, true, true], dialog: false, ownShowModal: false, closedHidden: 'none',
  });
});

test('without "Macintosh" in the user agent the hint, the placeholder and the body mark stay as they are', async ({ browser, server, host }) => {
  const context = await browser.newContext({ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' });
  await host.attach(context);
  await context.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective), true);
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url + 'index.html');
  await expect(page.locator('#state')).toHaveText('KLAAR');
  expect(await page.locator('.hint').textContent()).toBe(
    'Dovedovo geeft nieuwe nummerkeuzes op dit toestel door. Wifi weg? Reaper neemt door. Wegswipen sluit Divodovo af; het vangnet in Reaper bewaakt de take.');
  await expect(page.locator('#host')).toHaveAttribute('placeholder', 'Adres van de opname-Mac');
  expect(await page.evaluate(() => document.body.className)).toBe('');
  expect(errors).toEqual([]);
  expect(await page.evaluate(() => window.violations)).toEqual([]);
  await context.close();
});
