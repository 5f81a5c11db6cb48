'use strict';
// The controller's requests: the state poll, one action at a time, failures in the error line, the safety rule.
const { test, expect, advance, settle, setVisibility } = require('../harness/page-test');
const { readScreen } = require('../harness/page-read');
const { fail } = require('../harness/fake-host');
const { state, usb } = require('../harness/fixtures');

test('the state is asked at load and every 300 ms, and polls do not wait for each other', async ({ openPage, host }) => {
  const page = await openPage();
  expect(host.apiCalls('state').length).toBe(1);
  await advance(page, 900);
  expect(host.apiCalls('state').length).toBe(4);
  const stamps = host.apiCalls('state').map((c) => Math.round(c.at - host.log[0].at));
  expect(stamps).toEqual([0, 300, 600, 900]);
  for (const call of host.apiCalls('state')) expect(call.args).toEqual({ path: 'state', body: {} });

  // Unanswered polls do not hold the next ones back; answers render as they arrive.
  const held = host.hold('api:state');
  await advance(page, 900);
  await held.arrived(3);
  expect(host.apiCalls('state').length).toBe(7);
  held.resolve(state({ remote: { state: 'idle' } }));
  await settle(page);
  await expect(page.locator('#state')).toHaveText('NIET KLAARGEZET');
});

// A hidden window is not polled; shown again, it is polled at once and then every 300 ms.
const HIDDEN = [
  // name, visibility at load, hidden after the first tick, polls sent before it is shown
  ['hidden after load', 'visible', true, 2],
  ['hidden from load', 'hidden', false, 1],
];
for (const [name, visibility, hideLater, before] of HIDDEN) {
  test(`a hidden page sends no state poll and polls at once when shown: ${name}`, async ({ openPage, host }) => {
    const page = await openPage({ visibility });
    if (hideLater) {
      await advance(page, 300);
      await setVisibility(page, 'hidden');
    }
    await advance(page, 3000);
    expect(host.apiCalls('state').length).toBe(before);

    const shownAt = await page.evaluate(() => performance.now());
    await setVisibility(page, 'visible');
    await settle(page);
    expect(host.apiCalls('state').length).toBe(before + 1);
    await advance(page, 600);
    expect(host.apiCalls('state').map((c) => c.at - shownAt).slice(before)).toEqual([0, 300, 600]);
    // Shown twice in a row still polls on one timer.
    await setVisibility(page, 'visible');
    await advance(page, 300);
    expect(host.apiCalls('state').length).toBe(before + 4);
  });
}

test('one action at a time: polls pause while it runs and further presses send nothing', async ({ openPage, host }) => {
  const page = await openPage();
  await advance(page, 300);
  const held = host.hold('api:prepare_night');
  await page.locator('#prepare').click();
  await held.arrived();
  const polls = host.apiCalls('state').length;

  // Each is disabled while the action is unanswered; pressed anyway, none sends anything.
  await expect(page.locator('#stop')).toBeDisabled();
  await expect(page.locator('#follow')).toBeDisabled();
  await page.locator('#stop').click({ force: true });
  await page.locator('#startReaper').evaluate((b) => b.click());
  await page.locator('#follow').click({ force: true });
  await advance(page, 1500);
  expect(host.apiCalls('state').length).toBe(polls);
  expect(host.log.filter((c) => c.command === 'api' && c.sub !== 'state').map((c) => c.sub)).toEqual(['prepare_night']);

  // The answer renders while the action still counts as running.
  held.resolve(state({ busy: true }));
  await settle(page);
  let screen = await readScreen(page);
  expect(screen.state).toBe('BEVESTIGING AFWACHTEN');
  expect(screen.follow).toBe(false);
  expect(screen.buttons.prepare.disabled && screen.buttons.findMac.disabled).toBe(true);

  await advance(page, 300);
  expect(host.apiCalls('state').length).toBe(polls + 1);
  screen = await readScreen(page);
  expect([screen.state, screen.buttons.prepare.disabled]).toEqual(['KLAAR', false]);
});

test('each control sends its request with its body', async ({ openPage, host }) => {
  host.state = state({ connected: false, launcher: { candidates: [{ name: 'Studio', host: '10.0.0.8' }] } });
  const page = await openPage();
  await advance(page, 300);
  await page.locator('#settings').click();
  const presses = [
    [() => page.locator('#follow').click(), 'enable', { enabled: true }],
    [() => page.locator('#startReaper').click(), 'start_reaper', {}],
    [() => page.locator('#findMac').click(), 'launcher_find', {}],
    [() => page.locator('#macCandidates button').click(), 'launcher_select', { host: '10.0.0.8' }],
    [async () => {
      await page.locator('#host').fill(' 10.0.0.9 ');
      await page.locator('#saveHost').click();
    }, 'host', { host: ' 10.0.0.9 ' }],
  ];
  host.state = state({ launcher: { candidates: [{ name: 'Studio', host: '10.0.0.8' }] } });
  await advance(page, 300);
  host.state = state({ connected: false, launcher: { candidates: [{ name: 'Studio', host: '10.0.0.8' }] } });
  await advance(page, 300);
  for (const [press, path, body] of presses) {
    host.clearLog();
    await press();
    await settle(page);
    expect(host.log.filter((c) => c.command === 'api' && c.sub !== 'state').map((c) => c.args), path).toEqual([{ path, body }]);
    await advance(page, 300);
  }
  host.state = state({});
  await advance(page, 300);
  host.clearLog();
  await page.locator('#prepare').click();
  await settle(page);
  // The action's answer rendered while it still ran, so the buttons wait for the next poll.
  await expect(page.locator('#stop')).toBeDisabled();
  await advance(page, 300);
  await page.locator('#stop').click();
  await settle(page);
  expect(host.log.filter((c) => c.command === 'api' && c.sub !== 'state').map((c) => c.args)).toEqual([
    { path: 'prepare_night', body: {} },
    { path: 'song_stop', body: {} },
  ]);
});

test('a failed poll shows its text until the next render rewrites the error line', async ({ openPage, host }) => {
  const page = await openPage();
  await expect(page.locator('#error')).toHaveText('');

  host.script('api:state', [fail('Divodovo start nog'), state({ error: 'Schijf vol' })]);
  await advance(page, 300);
  await expect(page.locator('#error')).toHaveText('Divodovo start nog');
  await expect(page.locator('#state')).toHaveText('KLAAR');
  await advance(page, 300);
  await expect(page.locator('#error')).toHaveText('Schijf vol');
});

const errorLine = (page) => page.locator('#error').evaluate((e) => e.textContent);

// An action's failure is seen on stage only when it stays: it stands through the polls, beside the state's own
// errors (each once), until the user acts again.
test('a refused OPSLAAN stays through the polls and goes with the next action; the field keeps the refused address', async ({ openPage, host }) => {
  const REFUSED = 'Vul alleen het adres van de opname-Mac in, zonder poort of pad';
  host.onApi('host', () => fail(REFUSED));
  // host.state may be a failure here, for one poll.
  host.onApi('state', () => host.state);
  host.state = state({ error: 'Schijf vol' });
  const page = await openPage();
  await page.locator('#settings').click();
  await page.locator('#host').fill('10.0.0.9:8080');
  await page.locator('#saveHost').click();
  await settle(page);
  expect(await errorLine(page)).toBe(`${REFUSED}\nSchijf vol`);
  await expect(page.locator('#state')).toHaveText('KLAAR');

  // Ten polls and more, whatever they bring: the refusal leads, every other text shows once.
  const polls = [
    [state({ error: 'Schijf vol' }), `${REFUSED}\nSchijf vol`],
    [state({}), REFUSED],
    [state({ local_error: REFUSED, error: 'Schijf vol' }), `${REFUSED}\nSchijf vol`],
    [fail('Divodovo start nog'), `${REFUSED}\nDivodovo start nog`],
    [state({ connected: false, remote: { last_error: 'Reaper weigert' } }), REFUSED],
    [state({ remote: { last_error: 'Reaper weigert' } }), `${REFUSED}\nReaper weigert`],
  ];
  const before = host.apiCalls('state').length;
  for (let round = 0; round < 2; round++) {
    for (const [answer, expected] of polls) {
      host.state = answer;
      await advance(page, 300);
      expect(await errorLine(page), JSON.stringify(answer)).toBe(expected);
      await expect(page.locator('#host')).toHaveValue('10.0.0.9:8080');
    }
  }
  expect(host.apiCalls('state').length - before).toBeGreaterThanOrEqual(10);
  host.state = state({ error: 'Schijf vol' });
  await advance(page, 300);

  // The next action ends it: another button, the follow switch, or editing the refused address.
  const nextActions = [
    ['ZOEK OPNAME-MAC', () => page.locator('#findMac').click()],
    ['the follow switch', () => page.locator('#follow').click()],
    ['editing the address', () => page.locator('#host').fill('10.0.0.9')],
    ['TERUG in the close dialog', async () => {
      await page.locator('#close').click();
      await page.locator('#cancelClose').click();
    }],
  ];
  for (const [name, act] of nextActions) {
    await page.locator('#host').fill('10.0.0.9:8080');
    await page.locator('#saveHost').click();
    await settle(page);
    await advance(page, 900);
    expect(await errorLine(page), name).toBe(`${REFUSED}\nSchijf vol`);
    await act();
    await settle(page);
    expect(await errorLine(page), name).toBe('Schijf vol');
    await advance(page, 300);
    expect(await errorLine(page), name).toBe('Schijf vol');
  }
  // A failure of the next action takes the place of the earlier one.
  await page.locator('#host').fill('10.0.0.9:8080');
  await page.locator('#saveHost').click();
  await settle(page);
  // The buttons held while OPSLAAN ran come back with the next poll.
  await advance(page, 300);
  host.script('api:launcher_find', [fail('Zoeken lukt nu niet')]);
  await page.locator('#findMac').click();
  await settle(page);
  await advance(page, 300);
  expect(await errorLine(page)).toBe('Zoeken lukt nu niet\nSchijf vol');
});

// The refused address stays in the field to be corrected, but only until the user does something else: then, and
// when a search moves the recorder to another Mac, the field shows the address in use.
test('a refused address leaves the field with the next action other than typing, and when a search moves the Mac', async ({ openPage, host }) => {
  const REFUSED = 'Vul alleen het adres van de opname-Mac in, zonder poort of pad';
  const FOUND = { launcher: { candidates: [{ name: 'Studio', host: '10.0.0.8' }] } };
  host.onApi('host', () => fail(REFUSED));
  host.state = state(FOUND);
  const page = await openPage();
  await page.locator('#settings').click();
  const field = page.locator('#host');
  const refuse = async () => {
    await field.fill('10.0.0.9:8080');
    await page.locator('#saveHost').click();
    await settle(page);
    await advance(page, 900);
    await expect(field).toHaveValue('10.0.0.9:8080');
    expect(await errorLine(page)).toBe(REFUSED);
  };

  const endings = [
    // name, the action, the field's text after it, the addresses it sent to be saved
    ['ZOEK OPNAME-MAC', () => page.locator('#findMac').click(), '10.0.0.5', []],
    ['a found Mac', () => page.locator('#macCandidates button').click(), '10.0.0.5', []],
    ['the follow switch', () => page.locator('#follow').click(), '10.0.0.5', []],
    ['the record mode', () => page.locator('#recordMode').selectOption('both'), '10.0.0.5', []],
    ['TERUG in the close dialog', async () => {
      await page.locator('#close').click();
      await page.locator('#cancelClose').click();
    }, '10.0.0.5', []],
    // Typing corrects the refused text, and OPSLAAN again sends it again: both keep what the field holds.
    ['typing in the field', () => field.fill('10.0.0.9'), '10.0.0.9', []],
    ['OPSLAAN again', () => page.locator('#saveHost').click(), '10.0.0.9:8080', ['10.0.0.9:8080']],
  ];
  for (const [name, act, shown, saved] of endings) {
    await refuse();
    host.clearLog();
    await act();
    await settle(page);
    await advance(page, 600);
    await expect(field, name).toHaveValue(shown);
    expect(host.apiCalls('host').map((c) => c.args.body.host), name).toEqual(saved);
    // Renders that follow leave a shown address as it is.
    await advance(page, 600);
    await expect(field, name).toHaveValue(shown);
  }

  // A search that verifies the Mac somewhere else moves the address in use: no action of the user's is needed.
  await refuse();
  host.state = state({ ...FOUND, host: '10.0.0.8', launcher: { ...FOUND.launcher, host: '10.0.0.8' } });
  await advance(page, 300);
  await expect(field).toHaveValue('10.0.0.8');
  expect(await errorLine(page)).toBe(REFUSED);
});

test('in USB-only mode a refused action stays beside the local error until the next button, also one of the USB pane', async ({ openPage, host }) => {
  const REFUSED = 'Wacht tot de vorige opdracht is bevestigd';
  host.state = state({ local_error: 'Map niet schrijfbaar', usb: usb({ mode: 'usb', owned: true, state: 4 }) });
  host.script('api:song_stop', [fail(REFUSED)]);
  const page = await openPage();
  await advance(page, 300);
  await page.locator('#stop').click();
  await settle(page);
  for (let i = 0; i < 10; i++) {
    await advance(page, 300);
    expect(await errorLine(page), `poll ${i}`).toBe(`${REFUSED}\nMap niet schrijfbaar`);
  }
  await page.locator('#usbStop').click();
  await settle(page);
  await advance(page, 300);
  expect(await errorLine(page)).toBe('Map niet schrijfbaar');
});

test('without the shell\'s invoke function every request fails into the error line', async ({ openPage, page }) => {
  await page.addInitScript(() => {
    Object.defineProperty(window, 'vostelHost', { configurable: true, get: () => undefined, set: () => {} });
  });
  await openPage();
  await expect(page.locator('#error')).not.toHaveText('');
  await page.locator('#prepare').click();
  await expect(page.locator('#state')).toHaveText('VERBINDEN');
});

test('Mac address: renders leave the field alone from its first focus until OPSLAAN, also while an action runs', async ({ openPage, host }) => {
  const page = await openPage();
  await page.locator('#settings').click();
  await expect(page.locator('#host')).toHaveValue('10.0.0.5');
  await expect(page.locator('#host')).toHaveAttribute('placeholder', '127.0.0.1');
  await page.locator('#host').fill('10.0.0.');
  await page.locator('#findMac').focus();
  await advance(page, 900);
  await expect(page.locator('#host')).toHaveValue('10.0.0.');

  const held = host.hold('api:launcher_find');
  await page.locator('#findMac').click();
  await held.arrived();
  // OPSLAAN waits for the answer: pressed now it could only be dropped.
  await expect(page.locator('#saveHost')).toBeDisabled();
  held.resolve(state({}));
  await settle(page);
  await advance(page, 300);
  await expect(page.locator('#host')).toHaveValue('10.0.0.');
  await page.locator('#saveHost').click();
  await settle(page);
  expect(host.apiCalls('host').map((c) => c.args.body)).toEqual([{ host: '10.0.0.' }]);
  await advance(page, 300);
  await expect(page.locator('#host')).toHaveValue('10.0.0.5');
});

test('safety rule: follow goes off at every render while REAPER alone records into an audio fault', async ({ openPage, host }) => {
  const fault = { enabled: true, remote: { audio_fault: true } };
  const cases = [
    [state(fault), 3],
    [state({ ...fault, connected: false }), 3],
    [state({ ...fault, usb: usb({ mode: 'reaper' }) }), 3],
    [state({ ...fault, usb: usb({ mode: 'usb' }) }), 0],
    [state({ ...fault, usb: usb({ mode: 'both' }) }), 0],
    [state({ enabled: false, remote: { audio_fault: true } }), 0],
    [state({ enabled: true, remote: { audio_fault: 'true' } }), 0],
  ];
  const page = await openPage();
  for (const [answer, expected] of cases) {
    host.state = answer;
    await advance(page, 300);
    host.clearLog();
    await advance(page, 900);
    const sent = host.apiCalls('enable');
    expect(sent.length, JSON.stringify(answer.usb && answer.usb.mode)).toBe(expected);
    for (const call of sent) expect(call.args.body).toEqual({ enabled: false });
  }
});

test('safety rule: its request neither pauses the poll nor shows its failure, and stops with follow off', async ({ openPage, host }) => {
  host.state = state({ enabled: true, remote: { audio_fault: true } });
  host.script('api:enable', [fail('Divodovo gesloten')]);
  const page = await openPage();
  await advance(page, 900);
  expect(host.apiCalls('enable').length).toBe(4);
  expect(host.apiCalls('state').length).toBe(4);
  await expect(page.locator('#error')).toHaveText('');

  const held = host.hold('api:enable');
  await advance(page, 900);
  expect(host.apiCalls('state').length).toBe(7);
  held.resolve(state({}));
  host.state = state({ enabled: false, remote: { audio_fault: true } });
  await advance(page, 300);
  const before = host.apiCalls('enable').length;
  await advance(page, 900);
  expect(host.apiCalls('enable').length).toBe(before);
});

test('VostelUpdateBusy answers from the running action and the last rendered state', async ({ openPage, host }) => {
  const held = host.hold('api:state');
  const page = await openPage();
  const busy = () => page.evaluate(() => window.VostelUpdateBusy());
  expect(await busy()).toBe(false);
  held.resolve(state({}));
  await advance(page, 300);
  const cases = [
    [{}, false],
    [{ busy: true }, true],
    [{ starting_reaper: true }, true],
    [{ remote: { state: 'recording' } }, true],
    [{ remote: { state: 'backing_up' } }, true],
    [{ remote: { state: 'closed' } }, false],
    [{ usb: usb({ busy: true }) }, true],
    [{ usb: usb({ owned: true }) }, true],
    [{ usb: usb({ sample_link_active: true }) }, true],
    [{ usb: usb({}) }, false],
  ];
  for (const [changes, expected] of cases) {
    host.state = state(changes);
    await advance(page, 300);
    expect(await busy(), JSON.stringify(changes)).toBe(expected);
  }
  host.state = state({});
  await advance(page, 300);
  const action = host.hold('api:song_stop');
  await page.locator('#stop').click();
  await action.arrived();
  expect(await busy()).toBe(true);
  action.resolve(state({}));
  await settle(page);
  expect(await busy()).toBe(false);
});

test('every render hands the state to the USB pane when its render function exists', async ({ openPage, host }) => {
  const page = await openPage();
  await page.evaluate(() => {
    const original = window.renderUsb;
    window.seenByUsb = [];
    window.renderUsb = function (s) {
      window.seenByUsb.push(s.host);
      if (typeof original === 'function') original(s);
    };
  });
  await advance(page, 600);
  host.onApi('prepare_night', () => state({ host: 'na-actie' }));
  await page.locator('#prepare').click();
  await settle(page);
  expect(await page.evaluate(() => window.seenByUsb)).toEqual(['10.0.0.5', '10.0.0.5', 'na-actie']);
});
