'use strict';
// A press is never lost: a control that cannot act yet is disabled and looks so, and the follow switch shows only
// positions that were sent. Presses here are real mouse clicks at a control's centre, as on stage: they do not
// wait for the control to be enabled or still.
const { test, expect, advance, settle } = require('../harness/page-test');
const { state, stateWithUsb } = require('../harness/fixtures');

async function clickAtCentre(page, selector) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  const box = await page.locator(selector).boundingBox();
  expect(box, selector).not.toBeNull();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

function requests(host) {
  return host.log.filter((c) => c.command === 'api' && c.sub !== 'state').map((c) => c.args);
}

const looksDisabled = (page, selector) => page.locator(selector).evaluate((e) => {
  const cs = getComputedStyle(e);
  return { disabled: e.disabled, opacity: cs.opacity, cursor: cs.cursor };
});
const DISABLED_LOOK = { disabled: true, opacity: '0.45', cursor: 'wait' };

const CANDIDATES = { launcher: { candidates: [{ name: 'Studio', host: '10.0.0.8' }] } };
const PRESSES = [
  // name, state besides following on, the section to open first, the press, the request it sends once it can
  ['the follow switch, switched on again', {}, null, ['#follow'], { path: 'enable', body: { enabled: true } }],
  ['REAPER STARTEN OP MAC', { connected: false }, null, ['#startReaper'], { path: 'start_reaper', body: {} }],
  ['AVOND KLAARZETTEN', {}, null, ['#prepare'], { path: 'prepare_night', body: {} }],
  ['PAUZE / STOP', {}, null, ['#stop'], { path: 'song_stop', body: {} }],
  ['AVOND AFSLUITEN, then AFSLUITEN EN BEWAREN', {}, null, ['#close', '#confirmClose'], { path: 'close_night', body: {} }],
  ['ZOEK OPNAME-MAC', {}, '#settings', ['#findMac'], { path: 'launcher_find', body: {} }],
  ['a found Mac', CANDIDATES, '#settings', ['#macCandidates button'], { path: 'launcher_select', body: { host: '10.0.0.8' } }],
  ['OPSLAAN', {}, '#settings', ['#saveHost'], { path: 'host', body: { host: '10.0.0.5' } }],
];

for (const [name, changes, section, presses, request] of PRESSES) {
  test(`pressed while following is being switched off, ${name} is disabled; once answered it sends`, async ({ openPage, host }) => {
    host.state = state({ enabled: true, ...changes });
    const page = await openPage();
    await advance(page, 300);
    if (section) await page.locator(section).click();
    const press = async () => {
      for (const selector of presses) {
        // A control of a closed dialog has no place on the screen to click.
        if (await page.locator(selector).isVisible()) await clickAtCentre(page, selector);
      }
    };

    const held = host.hold('api:enable');
    await clickAtCentre(page, '#follow');
    await held.arrived();
    expect(await looksDisabled(page, presses[0])).toEqual(DISABLED_LOOK);
    await press();
    await advance(page, 900);
    expect(requests(host)).toEqual([{ path: 'enable', body: { enabled: false } }]);
    expect(await page.locator('#confirm').evaluate((d) => d.open)).toBe(false);
    // The switch shows the position that was sent, not the one of a press that was not.
    await expect(page.locator('#follow')).not.toBeChecked();

    host.state = state({ enabled: false, ...changes });
    held.resolve(host.state);
    await settle(page);
    await advance(page, 300);
    await expect(page.locator(presses[0])).toBeEnabled();
    host.clearLog();
    await press();
    await settle(page);
    expect(requests(host)).toEqual([request]);
  });
}

test('the follow switch looks disabled while the USB pane disables it: the worker busy or a session to recover', async ({ openPage, host }) => {
  const page = await openPage();
  const cases = [
    ['the USB worker busy', stateWithUsb({ mode: 'both', busy: true })],
    ['a USB session to recover', stateWithUsb({ mode: 'usb', recovery: true })],
  ];
  for (const [name, answer] of cases) {
    host.state = answer;
    await advance(page, 300);
    expect(await looksDisabled(page, '#follow'), name).toEqual(DISABLED_LOOK);
    host.state = state({});
    await advance(page, 300);
    expect(await looksDisabled(page, '#follow'), name).toEqual({ disabled: false, opacity: '1', cursor: 'pointer' });
  }
});

test('a USB request answered while the follow switch is being switched on keeps the switch disabled', async ({ openPage, host }) => {
  host.state = stateWithUsb({ mode: 'both' });
  const page = await openPage();
  await advance(page, 300);
  const held = host.hold('api:enable');
  await clickAtCentre(page, '#follow');
  await held.arrived();
  await clickAtCentre(page, '#usbFiles');
  await settle(page);
  expect(requests(host).map((r) => r.path)).toEqual(['enable', 'usb_files']);
  expect(await looksDisabled(page, '#follow')).toEqual(DISABLED_LOOK);
  await clickAtCentre(page, '#follow');
  await settle(page);
  expect(requests(host).map((r) => r.path)).toEqual(['enable', 'usb_files']);
  await expect(page.locator('#follow')).toBeChecked();
  held.resolve(stateWithUsb({ mode: 'both' }, { enabled: true }));
  await settle(page);
  await advance(page, 300);
  await expect(page.locator('#follow')).toBeEnabled();
});

// A state asked for just before a press can be answered after it: the poll's and the press's requests run on
// separate threads of the app. Shown then, it would put the switch back where it was, and the next press at
// the switch would send the opposite of what the band wants.
const OLD_ANSWERS = [
  // name, whether the old state arrives before the press's own answer
  ['after the press is answered', false],
  ['while the press is unanswered', true],
];
for (const [name, beforeAnswer] of OLD_ANSWERS) {
  test(`a state asked for before following was switched off and answered ${name} does not turn the switch back`, async ({ openPage, host }) => {
    host.state = state({ enabled: true });
    const page = await openPage();
    await advance(page, 300);
    const poll = host.hold('api:state');
    await advance(page, 300);
    await poll.arrived();
    const enable = host.hold('api:enable');
    await clickAtCentre(page, '#follow');
    await enable.arrived();
    const old = state({ enabled: true });
    host.state = state({ enabled: false });
    if (beforeAnswer) {
      poll.resolve(old);
      await settle(page);
      await expect(page.locator('#follow')).not.toBeChecked();
    }
    enable.resolve(host.state);
    await settle(page);
    if (!beforeAnswer) poll.resolve(old);
    await settle(page);
    await expect(page.locator('#follow')).not.toBeChecked();
    await advance(page, 300);

    // Moments later the band switches following on again.
    host.clearLog();
    host.state = state({ enabled: true });
    await clickAtCentre(page, '#follow');
    await settle(page);
    expect(requests(host)).toEqual([{ path: 'enable', body: { enabled: true } }]);
    await expect(page.locator('#follow')).toBeChecked();
  });
}

// Scrolled to the end of a tall window, a page that gets shorter moves everything above its end down: the next
// press at the switch's centre would land beside it. What follows the switch's position keeps its height.
const SIZES = [[320, 1000], [440, 1100], [900, 1000]];
const ENDED = 'de verbinding met de X32 of de USB-stick viel weg';
for (const [width, height] of SIZES) {
  test(`switched off and on at the end of a ${width}×${height} window, the switch stays where it was pressed`, async ({ openPage, host }) => {
    const page = await openPage();
    await page.setViewportSize({ width, height });
    for (const mode of ['usb', 'both', 'reaper']) {
      for (const on of [true, false]) {
        host.state = stateWithUsb({ mode, follow_ended: ENDED }, { enabled: on });
        await advance(page, 300);
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await advance(page, 0);
        const before = await page.locator('#follow').boundingBox();
        host.state = stateWithUsb({ mode, follow_ended: ENDED }, { enabled: !on });
        await page.mouse.click(before.x + before.width / 2, before.y + before.height / 2);
        await settle(page);
        await advance(page, 300);
        await expect(page.locator('#follow'), `${mode}, ${on ? 'off' : 'on'}`).toBeChecked({ checked: !on });
        expect(await page.locator('#follow').boundingBox(), `${mode}, switched ${on ? 'off' : 'on'}`).toEqual(before);
      }
    }
  });
}
