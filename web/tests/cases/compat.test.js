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

const PHONE_HINT = 'Dovedovo geeft nieuwe nummerkeuzes op dit toestel door. Wifi weg? Reaper neemt door. Wegswipen sluit Divodovo af; het vangnet in Reaper bewaakt de take.';
const MAC_HINT = 'Dovedovo geeft nieuwe nummerkeuzes op deze Mac door. Het rode vensterknopje laat de koppeling actief; ⌘Q sluit Divodovo helemaal af. Bij netwerkverlies neemt Reaper door en bewaakt het vangnet de take.';
const DESKTOP_HINT = 'Dovedovo geeft nieuwe nummerkeuzes op deze computer door. De sluitknop van het venster laat de koppeling actief; Ctrl+Q sluit Divodovo helemaal af. Bij netwerkverlies neemt Reaper door en bewaakt het vangnet de take.';
const PHONE_PLACEHOLDER = 'Adres van de opname-Mac';
const TAP = 'Tik ZOEK OPNAME-MAC en kies de gevonden Mac. Niet gevonden? Vul het adres van de opname-Mac in en tik OPSLAAN.';
const CLICK = 'Klik op ZOEK OPNAME-MAC en kies de gevonden Mac. Niet gevonden? Vul het adres van de opname-Mac in en klik op OPSLAAN.';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const AGENTS = [
  // case, user agent, Android host object, hint, placeholder, body classes, the Mac section's instruction
  ['Linux desktop', LINUX, false, DESKTOP_HINT, '127.0.0.1', '', CLICK],
  ['Linux without X11', 'Mozilla/5.0 (Wayland; Linux x86_64) AppleWebKit/605.1.15', false, DESKTOP_HINT, '127.0.0.1', '', CLICK],
  ['another desktop under X11', 'Mozilla/5.0 (X11; FreeBSD amd64) AppleWebKit/605.1.15', false, DESKTOP_HINT, '127.0.0.1', '', CLICK],
  ['Mac', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', false, MAC_HINT, '127.0.0.1', 'native-rotate-faders', TAP],
  ['Android phone', 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36', false, PHONE_HINT, PHONE_PLACEHOLDER, '', TAP],
  ['iPhone', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15', false, PHONE_HINT, PHONE_PLACEHOLDER, '', TAP],
  ['Linux with the Android host object', LINUX, true, PHONE_HINT, PHONE_PLACEHOLDER, '', TAP],
];

for (const [name, userAgent, android, hint, placeholder, classes, instruction] of AGENTS) {
  test(`the hint, the placeholder and the body mark follow the user agent: ${name}`, async ({ browser, server, host }) => {
    const context = await browser.newContext({ userAgent });
    await host.attach(context);
    await context.addInitScript((withAndroid) => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective), true);
      if (withAndroid) window.VostelRecorderAndroid = {};
    }, android);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(server.url + 'index.html');
    await expect(page.locator('#state')).toHaveText('KLAAR');
    expect(await page.locator('.hint').textContent()).toBe(hint);
    await expect(page.locator('#host')).toHaveAttribute('placeholder', placeholder);
    expect(await page.locator('#config > p:not([id])').textContent()).toBe(instruction);
    expect(await page.evaluate(() => document.body.className)).toBe(classes);
    expect(errors).toEqual([]);
    expect(await page.evaluate(() => window.violations)).toEqual([]);
    await context.close();
  });
}
