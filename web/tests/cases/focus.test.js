'use strict';
// Keyboard use: every stop of the Tab key shows where the focus is.
const { test, expect, advance } = require('../harness/page-test');
const fixtures = require('../harness/fixtures');
const { WEB, DL } = require('../harness/constants');

// Long evenings on a busy machine: this test steps through many polls.
test.describe.configure({ timeout: 90 * 1000 });

// Where the focus is, whether it draws a ring there, and whether that is on screen.
function focusMark() {
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return { name: 'nothing focused', ring: false };
  const cs = getComputedStyle(e);
  const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0;
  const shadow = cs.boxShadow !== 'none' && cs.boxShadow !== '';
  const r = e.getBoundingClientRect();
  return {
    name: e.id || (e.tagName.toLowerCase() + ' ' + (e.getAttribute('aria-label') || e.textContent.trim().slice(0, 30))),
    ring: e.matches(':focus-visible') && (outline || shadow) && r.bottom > 0 && r.top < window.innerHeight,
  };
}

const MIXER_FOUND = fixtures.stateWithUsb({
  devices: ['10.0.0.40'],
  files: [{ index: 1, name: 'R_0001.wav', title: 'Zwanenmeer' }],
  last: { file: 'R_0001.wav', title: 'Zwanenmeer' },
  producer_confirmation_required: true,
}, { launcher: { candidates: [{ name: 'Studio', host: '10.0.0.5', host_id: 'h1' }] } });
// No mixer answers: "VERBINDEN" is the last control of the page.
const NO_MIXER = fixtures.stateWithUsb({ connected: false, mounted: false });

const CASES = [
  // case, state, stops the walk must pass
  ['a mixer found, the banner shown', MIXER_FOUND, ['settings', 'recordMode', 'follow', 'usbLast', 'usbRole', 'usbHost',
    'usbConnect', 'button 10.0.0.40', 'usbConfirmProducer', 'button LATER']],
  ['no mixer: VERBINDEN is the last control', NO_MIXER, ['settings', 'recordMode', 'usbFind', 'usbConnect']],
];

for (const [name, state, passed] of CASES) {
  test(`after VERBINDEN every Tab stop shows a focus ring on screen, round the page and back: ${name}`, async ({ openPage, host, page }) => {
    host.on('app_update_check', () => fixtures.available(WEB, fixtures.release(DL)));
    host.state = state;
    await openPage();
    await advance(page, 8100);
    await page.locator('#usbConfig > summary').click();
    await page.locator('#usbConnect').click();
    await expect.poll(() => host.apiCalls('usb_connect').length).toBe(1);

    // Forward once round the page and a little further, then back the same way.
    for (const key of ['Tab', 'Shift+Tab']) {
      const stops = [];
      for (let i = 0; i < 60; i++) {
        await page.keyboard.press(key);
        // The band looks at the screen after the key: the state polls go on meanwhile.
        await advance(page, 300);
        const mark = await page.evaluate(focusMark);
        stops.push(mark);
        if (stops.filter((s) => s.name === 'usbConnect').length === 2) break;
      }
      const names = stops.map((s) => s.name);
      for (const stop of passed) expect(names, `${key}: ${stop} in ${names.join(', ')}`).toContain(stop);
      expect(stops.filter((s) => !s.ring), key).toEqual([]);
    }
  });
}
