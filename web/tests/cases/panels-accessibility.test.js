'use strict';
// The accessibility check of the page with the USB pane, the diagnose panel with a report, a consent card and
// the update banner on screen.
const { test, expect, advance, accessibilityFindings, saveScreenshot } = require('../harness/page-test');
const fixtures = require('../harness/fixtures');
const { WEB, DL } = require('../harness/constants');

// Long evenings on a busy machine: these tests step through many polls.
test.describe.configure({ timeout: 90 * 1000 });

test('the page with its panels open passes the accessibility check', async ({ openPage, host }) => {
  host.on('app_update_check', () => fixtures.available(WEB, fixtures.release(DL)));
  host.onSupport('diagnose', () => ({ apps: [{ app: 'recorder', logs: ['x'.repeat(400)] }], protocol: 'vostel-diagnose-1' }));
  let pending = [];
  host.onSupport('pending', () => pending);
  const usb = {
    state: 2, owned: true, listening: true, title: 'Zwanenmeer', remaining: 130, notice: 'USB naar alle vijf IEM-mixen via Aux 7/8.',
    error: 'Verbind eerst met de X32', files: [{ index: 1, name: 'R_0001.wav', title: 'Zwanenmeer' }], recovery: false,
    sample_usb_reserved: true,
  };
  const page = await openPage({ state: fixtures.stateWithUsb(usb) });
  await advance(page, 8100);
  await page.locator('#config > summary').click();
  await page.locator('#supportPanel > summary').click();
  await page.getByRole('button', { name: 'DIAGNOSE BEKIJKEN' }).click();
  await advance(page, 0);
  // The card covers the bottom of the window; it comes last.
  pending = [{ request_id: 'r-1', member: 'Anne' }];
  await advance(page, 3000);
  for (const shown of ['#usbPane', '#supportPanel pre', '.xv-app-update-notice', '.support-consent', '#usbSampleHint', '#usbLibrary']) {
    await expect(page.locator(shown), shown).toBeVisible();
  }
  await saveScreenshot(page, 'panels');
  expect(await accessibilityFindings(page)).toEqual([]);
});
