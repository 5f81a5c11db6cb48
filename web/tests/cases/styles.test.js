'use strict';
// The style rules that carry a state or a layout the band relies on.
const { test, expect, advance } = require('../harness/page-test');
const { state, stateWithUsb } = require('../harness/fixtures');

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
