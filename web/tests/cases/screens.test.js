'use strict';
// The main states at the window's size (440x760): a picture of each in build/page-artefacts/ for whoever reads
// the run, and the accessibility check in each.
const { test, expect, advance, accessibilityFindings, saveScreenshot } = require('../harness/page-test');
const fixtures = require('../harness/fixtures');

const SCREENS = [
  ['idle', fixtures.state({}), 'KLAAR', null],
  ['recording', fixtures.state({ enabled: true, remote: { state: 'recording', song: 'Zwanenmeer', take: 4, can_prepare: false } }), 'REC', null],
  ['lost-connection', fixtures.state({ connected: false, remote: null, network_error: 'Reaper-webremote niet bereikbaar op 10.0.0.5:8080' }), 'VERBINDING WEG', null],
  ['close-dialog', fixtures.state({}), 'KLAAR', async (page) => {
    await page.locator('#close').click();
    await expect(page.locator('#confirm')).toBeVisible();
    await expect(page.locator('#cancelClose')).toBeFocused();
  }],
];

for (const [name, state, label, step] of SCREENS) {
  test(`screen: ${name}`, async ({ openPage, host }) => {
    host.state = state;
    const page = await openPage();
    await advance(page, 10500);
    await expect(page.locator('#state')).toHaveText(label);
    if (step) await step(page);
    await saveScreenshot(page, name);
    expect(await accessibilityFindings(page)).toEqual([]);
  });
}
