'use strict';
// The style rules that carry a state or a layout the band relies on.
const { test, expect, advance } = require('../harness/page-test');
const fixtures = require('../harness/fixtures');
const { WEB, DL } = require('../harness/constants');

const { state, stateWithUsb } = fixtures;

const style = (page, selector, props) => page.evaluate(([sel, list]) => {
  const cs = getComputedStyle(document.querySelector(sel));
  return Object.fromEntries(list.map((p) => [p, cs.getPropertyValue(p)]));
}, [selector, props]);

test('the hidden attribute wins over every display rule', async ({ openPage }) => {
  const page = await openPage();
  const shown = await page.evaluate(() => {
    const ids = ['prepare', 'usbPane', 'usbLibrary', 'macCandidates', 'follow', 'error', 'config'];
    return ids.filter((id) => {
      const e = document.getElementById(id);
      e.hidden = true;
      const visible = getComputedStyle(e).display !== 'none';
      e.hidden = false;
      return visible;
    });
  });
  expect(shown).toEqual([]);
});

test('switch, recording mark, disabled buttons and the prepare button look as their state says', async ({ openPage, host }) => {
  host.state = state({ enabled: true, remote: { state: 'recording', can_prepare: false } });
  const page = await openPage();
  await advance(page, 300);
  // Colours fade over 0.15 s of real time, which the fake clock does not drive: wait for the end state.
  await expect.poll(() => style(page, '#follow', ['width', 'height', 'background-color', 'border-top-color'])).toEqual({
    width: '52px', height: '30px', 'background-color': 'rgb(169, 38, 65)', 'border-top-color': 'rgb(255, 83, 103)',
  });
  expect(await style(page, '#record', ['color'])).toEqual({ color: 'rgb(255, 83, 103)' });
  expect(await style(page, '#dot', ['color'])).toEqual({ color: 'rgb(255, 83, 103)' });
  expect(await style(page, '#prepare', ['background-color', 'color', 'opacity', 'cursor'])).toEqual({
    'background-color': 'rgb(255, 83, 103)', color: 'rgb(22, 12, 14)', opacity: '0.45', cursor: 'wait',
  });
  host.state = state({});
  await advance(page, 300);
  await expect.poll(() => style(page, '#follow', ['background-color', 'border-top-color'])).toEqual({
    'background-color': 'rgb(38, 48, 57)', 'border-top-color': 'rgb(86, 98, 107)',
  });
  expect(await style(page, '#record', ['color'])).toEqual({ color: 'rgb(154, 169, 180)' });
  expect(await style(page, '#dot', ['color'])).toEqual({ color: 'rgb(103, 119, 129)' });
  expect(await style(page, '#prepare', ['opacity'])).toEqual({ opacity: '1' });
  // The diagnose and update panels and the update banner size their own buttons: at least 44 px.
  const heights = await page.evaluate(() => Array.from(document.querySelectorAll('button'))
    .filter((b) => b.offsetParent !== null)
    .map((b) => [b.id || b.textContent, b.getBoundingClientRect().height,
      b.closest('.xv-app-updates, .xv-app-update-notice') ? 44 : 48])
    .filter(([, h, least]) => h < least));
  expect(heights).toEqual([]);
  expect(await style(page, 'body', ['background-color', 'color', 'font-size', 'color-scheme'])).toEqual({
    'background-color': 'rgb(16, 20, 23)', color: 'rgb(237, 243, 245)', 'font-size': '16px', 'color-scheme': 'dark',
  });
  expect(await style(page, '#elapsed', ['font-size', 'font-variant-numeric'])).toEqual({
    'font-size': '60.8px', 'font-variant-numeric': 'tabular-nums',
  });
});

const LAYOUTS = [
  ['portrait 440x760', { width: 440, height: 760 }, { columns: 1, actionsInRow: 1, targetsColumn: false, usbPerRow: 2, elapsed: '60.8px' }],
  ['landscape 760x440', { width: 760, height: 440 }, { columns: 2, actionsInRow: 3, targetsColumn: false, usbPerRow: 2, elapsed: '43.2px' }],
  ['narrow 320x600', { width: 320, height: 600 }, { columns: 1, actionsInRow: 1, targetsColumn: true, usbPerRow: 1, elapsed: '60.8px' }],
];

for (const [name, viewport, expected] of LAYOUTS) {
  test(`layout: ${name}`, async ({ openPage, page }) => {
    await page.setViewportSize(viewport);
    await openPage({ state: stateWithUsb({}) });
    await page.evaluate(() => { document.getElementById('usbPane').hidden = false; });
    const got = await page.evaluate(() => {
      const top = (id) => Math.round(document.getElementById(id).getBoundingClientRect().top);
      const left = (e) => Math.round(e.getBoundingClientRect().left);
      const lefts = (sel) => new Set(Array.from(document.querySelectorAll(sel)).filter((e) => !e.hidden).map(left)).size;
      const label = document.querySelector('.targets label').getBoundingClientRect();
      const select = document.getElementById('recordMode').getBoundingClientRect();
      return {
        columns: left(document.querySelector('.switch')) === left(document.querySelector('.take')) ? 1 : 2,
        actionsInRow: new Set(['prepare', 'stop', 'close'].map(top)).size === 1 ? 3 : 1,
        targetsColumn: select.top >= label.bottom,
        usbPerRow: lefts('#usbPane > .usb-actions button'),
        elapsed: getComputedStyle(document.getElementById('elapsed')).fontSize,
      };
    });
    expect(got).toEqual(expected);
  });
}

// A long text without a break opportunity (a file name, an address with a path, a mixer label) must wrap inside
// its line or button: the window never gets wider than itself, and the error line stays on screen.
const LONG = 'Zwanenmeer_' + 'XLR_stagebox_kanaal_'.repeat(12) + '.wav';
const LONG_TEXTS = [
  // case, state changes (the usb member as usb changes), section to open, element(s) that carry the text
  ['error line', { error: LONG }, {}, null, '#error'],
  ['notice line', { remote: { focus_notice: LONG } }, {}, null, '#notice'],
  ['details line', { remote: { take: LONG } }, {}, null, '#details'],
  ['title', { song: { title: LONG } }, {}, null, '#title'],
  ['known-Mac line', { launcher: { verified: false, error: LONG } }, {}, 'config', '#macIdentity'],
  ['candidate button', { launcher: { candidates: [{ name: LONG, host: '10.0.0.9' }] } }, {}, 'config', '#macCandidates button'],
  ['USB status', {}, { title: LONG }, null, '#usbStatus'],
  ['USB error line', {}, { error: LONG }, null, '#usbError'],
  ['USB notice line', {}, { notice: LONG }, null, '#usbNotice'],
  ['sample hint', {}, { sample_usb_reserved: true, record_blocked_reason: LONG }, null, '#usbSampleHint'],
  ['USB-only details and title', {}, { mode: 'usb', owned: true, title: LONG }, null, '#title'],
  ['mixer line', {}, { mixer: { label: LONG } }, 'usbConfig', '#usbMixerInfo'],
  ['found-mixer button', {}, { devices: ['192.168.1.60'], device_details: [{ host: '192.168.1.60', label: LONG }] }, 'usbConfig', '#usbDevices button'],
  ['USB file choice', {}, { files: [{ index: 1, name: LONG, title: LONG + '_titel' }] }, null, '#usbFile'],
  ['update banner', {}, {}, null, '.xv-app-update-notice'],
  ['consent card', {}, {}, null, '.support-consent'],
];

for (const viewport of [{ width: 320, height: 600 }, { width: 440, height: 760 }, { width: 760, height: 440 }]) {
  test(`long unbroken texts wrap inside their lines and buttons at ${viewport.width}x${viewport.height}`, async ({ openPage, page, host }) => {
    await page.setViewportSize(viewport);
    host.on('app_update_check', () => ({ ...fixtures.available(WEB, fixtures.release(DL)), message: LONG }));
    host.onSupport('pending', () => [{ request_id: 'r-1', member: LONG }]);
    await openPage();
    await advance(page, 8000);
    await expect(page.locator('.xv-app-update-notice')).toBeVisible();
    await expect(page.locator('.support-consent')).toBeVisible();
    const failing = {};
    for (const [name, changes, usbChanges, section, selector] of LONG_TEXTS) {
      host.state = stateWithUsb(usbChanges, changes);
      await advance(page, 300);
      if (section) await page.evaluate((id) => { document.getElementById(id).open = true; }, section);
      const got = await page.evaluate((sel) => {
        const nodes = Array.from(document.querySelectorAll(sel)).filter((e) => e.getClientRects().length > 0);
        const width = document.documentElement.clientWidth;
        return {
          shown: nodes.length > 0 && nodes.every((e) => e.textContent.indexOf('XLR_stagebox') !== -1 || e.tagName === 'SELECT'),
          documentFits: document.documentElement.scrollWidth <= width && document.body.scrollWidth <= width,
          inWindow: nodes.every((e) => e.getBoundingClientRect().left >= 0 && e.getBoundingClientRect().right <= width),
          noOverflow: nodes.every((e) => e.scrollWidth <= e.clientWidth + 1),
        };
      }, selector);
      const wrong = Object.keys(got).filter((check) => !got[check]);
      if (wrong.length) failing[name] = wrong;
    }
    expect(failing).toEqual({});
  });
}

// The consent cards and the update banner carry colours of their own; the page's colours are named apart so
// that they do not take them over.
test('the consent card and the update banner keep their own colours', async ({ openPage, page, host }) => {
  host.on('app_update_check', () => fixtures.available(WEB, fixtures.release(DL)));
  host.onSupport('pending', () => [{ request_id: 'r-1', member: 'Anne' }]);
  await openPage();
  await advance(page, 8000);
  await expect(page.locator('.xv-app-update-notice')).toBeVisible();
  const colours = ['background-color', 'color', 'border-top-color'];
  expect(await style(page, '.support-consent', colours)).toEqual({
    'background-color': 'rgb(24, 32, 34)', color: 'rgb(240, 241, 242)', 'border-top-color': 'rgb(226, 181, 59)',
  });
  expect(await style(page, '.xv-app-update-notice', colours)).toEqual({
    'background-color': 'rgb(27, 35, 40)', color: 'rgb(237, 244, 246)', 'border-top-color': 'rgb(255, 174, 36)',
  });
  // The page's own cards and text keep the page's colours.
  expect(await style(page, '.take', ['background-color'])).toEqual({ 'background-color': 'rgb(22, 28, 32)' });
  expect(await style(page, 'body', ['color'])).toEqual({ color: 'rgb(237, 243, 245)' });
});
