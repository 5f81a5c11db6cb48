'use strict';
// The USB pane: what the band sees of the mixer's USB recorder, what it may press, and what each press sends.
const { test, expect, advance } = require('../harness/page-test');
const { fail } = require('../harness/fake-host');
const fixtures = require('../harness/fixtures');

// Long evenings on a busy machine: these tests step through many polls.
test.describe.configure({ timeout: 90 * 1000 });

const BUTTONS = ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbRecover', 'usbFind', 'usbConnect', 'usbPlay',
  'usbConfirmProducer', 'follow', 'recordMode'];

// Lets the next state poll render host.state.
async function poll(page) {
  await advance(page, 300);
}

async function showState(page, host, usbChanges, changes) {
  host.state = fixtures.stateWithUsb(usbChanges, changes);
  await poll(page);
}

async function openMixerSettings(page) {
  await page.locator('#usbConfig > summary').click();
}

function usbWithout(member, changes) {
  const u = fixtures.usb(changes);
  delete u[member];
  return u;
}

test('the status line names the transport, the take and the minutes left in a played file', async ({ openPage, host }) => {
  const page = await openPage({ state: fixtures.stateWithUsb({}) });
  const cases = [
    [{ searching: true, connected: false }, 'X32 zoeken…'],
    [{ connected: false }, 'X32 niet verbonden'],
    [{ mounted: false }, 'Geen USB-stick'],
    [{ state: 0 }, 'GESTOPT'],
    [{ state: 0, file: 'R_0001.wav' }, 'GESTOPT · R_0001.wav'],
    [{ state: 1, file: 'R_0001.wav', remaining: 59 }, 'GEPAUZEERD · R_0001.wav · 0 min resterend in bestand'],
    [{ state: 2, title: 'Zwanenmeer', file: 'R_0002.wav', remaining: 185 }, 'LUISTEREN · Zwanenmeer · 3 min resterend in bestand'],
    [{ state: 2, remaining: 0 }, 'LUISTEREN'],
    [{ state: 3, remaining: 600 }, 'OPNAME GEPAUZEERD'],
    [{ state: 4, title: 'Zwanenmeer', remaining: 600 }, 'REC · Zwanenmeer'],
    [{ state: 5, remaining: 120 }, 'VOORUITSPOELEN · 2 min resterend in bestand'],
    [{ state: 6, remaining: 61 }, 'TERUGSPOELEN · 1 min resterend in bestand'],
    [{ state: 9 }, 'USB'],
    [{ state: 2, reference_playing: true, remaining: 120 }, 'REFERENTIETOON · 2 min resterend in bestand'],
  ];
  for (const [usb, expected] of cases) {
    await showState(page, host, usb);
    await expect(page.locator('#usbStatus'), JSON.stringify(usb)).toHaveText(expected);
  }
});

test('errors show once each, notices of a finished take or playback are not shown', async ({ openPage, host }) => {
  const page = await openPage({ state: fixtures.stateWithUsb({}) });
  const recording = 'USB neemt Main L/R op. Stop zet de instellingen terug.';
  const playing = 'USB naar alle vijf IEM-mixen via Aux 7/8.';
  const own = { owned: true };
  const cases = [
    [{ error: 'Verbind eerst met de X32', status_error: 'Verbind eerst met de X32' }, 'Verbind eerst met de X32', ''],
    [{ error: 'Ongeldige titel', status_error: 'Mixer antwoordt niet' }, 'Ongeldige titel\nMixer antwoordt niet', ''],
    [{ status_error: 'Mixer antwoordt niet' }, 'Mixer antwoordt niet', ''],
    [{ notice: 'Testmixer bevestigd.' }, '', 'Testmixer bevestigd.'],
    [{ ...own, state: 4, notice: recording }, '', recording],
    [{ ...own, state: 3, notice: recording }, '', recording],
    [{ state: 0, notice: recording }, '', ''],
    [{ ...own, state: 4, listening: true, notice: recording }, '', ''],
    [{ ...own, state: 4, connected: false, notice: recording }, '', ''],
    [{ ...own, listening: true, state: 2, notice: playing }, '', playing],
    [{ ...own, listening: true, state: 5, notice: playing }, '', playing],
    [{ ...own, listening: true, state: 0, notice: playing }, '', ''],
    [{ owned: false, listening: true, state: 2, notice: playing }, '', ''],
  ];
  for (const [usb, error, notice] of cases) {
    await showState(page, host, usb);
    const label = JSON.stringify(usb);
    await expect.poll(() => page.locator('#usbError').evaluate((e) => e.textContent), label).toBe(error);
    await expect.poll(() => page.locator('#usbNotice').evaluate((e) => e.textContent), label).toBe(notice);
  }
});

test('buttons are offered only when the mixer can take the request', async ({ openPage, host }) => {
  const page = await openPage();
  const idle = { files: [{ index: 0, name: 'R_0001.wav', title: 'R_0001.wav' }], last: { file: 'R_0001.wav', title: 'Zwanenmeer' } };
  const cases = [
    ['an idle mixer', fixtures.usb(idle), {}, ['usbStop']],
    ['a request waiting for the worker', fixtures.usb({ ...idle, busy: true }), {},
      BUTTONS],
    ['a mixer that may not be written to', fixtures.usb({ ...idle, write_allowed: false }), {},
      ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbRecover', 'usbPlay']],
    ['no word on writing counts as allowed', usbWithout('write_allowed', idle), {}, ['usbStop']],
    ['an own take running', fixtures.usb({ ...idle, owned: true, state: 4 }), {},
      ['usbRecord', 'usbLast', 'usbFiles', 'usbRecover', 'usbFind', 'usbConnect', 'usbPlay', 'recordMode']],
    ['an interrupted session to recover', fixtures.usb({ ...idle, recovery: true }), {},
      ['usbRecord', 'usbStop', 'usbLast', 'usbPlay', 'follow', 'recordMode']],
    ['recovery without a stick', fixtures.usb({ ...idle, recovery: true, mounted: false }), {},
      ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbPlay', 'follow', 'recordMode']],
    ['recovery while the mixer plays', fixtures.usb({ ...idle, recovery: true, state: 2 }), {},
      ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbRecover', 'usbPlay', 'follow', 'recordMode']],
    ['the mixer playing a file of its own', fixtures.usb({ ...idle, state: 2 }), {},
      ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbRecover', 'usbPlay']],
    ['no stick', fixtures.usb({ ...idle, mounted: false }), {}, ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbPlay']],
    ['no mixer', fixtures.usb({ ...idle, connected: false }), {},
      ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbRecover', 'usbPlay']],
    ['no own take yet and no files read', fixtures.usb({}), {}, ['usbStop', 'usbLast', 'usbPlay']],
    ['the stick reserved for samples', fixtures.usb({ ...idle, sample_usb_reserved: true }), {}, ['usbRecord', 'usbStop']],
    ['following the setlist', fixtures.usb(idle), { enabled: true }, ['usbStop', 'recordMode']],
    ['a producer awaiting confirmation', fixtures.usb({ ...idle, producer_confirmation_required: true, write_allowed: false }), {},
      ['usbRecord', 'usbStop', 'usbLast', 'usbFiles', 'usbRecover', 'usbPlay']],
  ];
  for (const [name, usb, changes, disabled] of cases) {
    host.state = fixtures.merge(fixtures.state(changes), { usb });
    await poll(page);
    await expect.poll(() => page.evaluate((ids) => ids.filter((id) => document.getElementById(id).disabled), BUTTONS), name)
      .toEqual(disabled);
  }

  // What is hidden with it.
  const hiddenCases = [
    ['REAPER only', fixtures.usb({ mode: 'reaper' }), ['usbRecover', 'usbRecord', 'usbConfirmProducer', 'usbProducerWarning', 'usbSampleHint', 'usbLibrary']],
    ['recovery, a producer, files and a reserved stick', fixtures.usb({ recovery: true, producer_confirmation_required: true, sample_usb_reserved: true, files: [{ index: 1, name: 'a.wav', title: 'a.wav' }] }), []],
    ['no stick', fixtures.usb({ mounted: false }), ['usbRecover', 'usbConfirmProducer', 'usbProducerWarning', 'usbSampleHint', 'usbLibrary', 'usbSpace']],
  ];
  const hideable = ['usbRecover', 'usbRecord', 'usbConfirmProducer', 'usbProducerWarning', 'usbSampleHint', 'usbLibrary', 'usbSpace'];
  for (const [name, usb, hidden] of hiddenCases) {
    host.state = fixtures.merge(fixtures.S(), { usb });
    await poll(page);
    await expect.poll(() => page.evaluate((ids) => ids.filter((id) => document.getElementById(id).hidden), hideable), name)
      .toEqual(hidden);
  }

  await showState(page, host, { sample_usb_reserved: true });
  await expect(page.locator('#usbSampleHint')).toHaveText('USB opnemen uit: de leider gebruikt de USB-stick voor samples.');
  await showState(page, host, { sample_usb_reserved: true, record_blocked_reason: 'Stick gereserveerd.' });
  await expect(page.locator('#usbSampleHint')).toHaveText('Stick gereserveerd.');
  await expect(page.locator('#usbSpace')).toHaveText('Divodovo kan de vrije ruimte op de USB-stick niet uitlezen. Controleer die op de X32.');
  await showState(page, host, { owned: true, state: 4 });
  await expect.poll(() => page.locator('#usbHost').evaluate((e) => e.readOnly)).toBe(true);
  await showState(page, host, {});
  await expect.poll(() => page.locator('#usbHost').evaluate((e) => e.readOnly)).toBe(false);
});

test('each button sends its request with a plain body, and a refusal stays through the polls', async ({ openPage, host }) => {
  const files = [
    { index: 3, name: 'R_0003.wav', title: 'Zwanenmeer' },
    { index: 7, name: 'R_0007.wav', title: 'R_0007.wav' },
  ];
  const page = await openPage({ state: fixtures.stateWithUsb({ files, last: { file: 'R_0003.wav', title: 'Zwanenmeer' } }) });
  await poll(page);
  await expect(page.locator('#usbFile option')).toHaveText(['Zwanenmeer · R_0003.wav', 'R_0007.wav']);
  await page.locator('#usbFile').selectOption('7');
  await poll(page);
  await expect(page.locator('#usbFile')).toHaveValue('7');

  const send = async (path, press) => {
    host.clearLog();
    await press();
    await expect.poll(() => host.apiCalls(path).length).toBeGreaterThan(0);
    await advance(page, 0);
    return host.apiCalls(path).map((c) => c.args.body);
  };
  expect(await send('usb_play', () => page.locator('#usbPlay').click())).toEqual([{ index: 7, name: 'R_0007.wav' }]);
  expect(await send('usb_record', () => page.locator('#usbRecord').click())).toEqual([{ title: 'Zwanenmeer' }]);
  expect(await send('usb_last', () => page.locator('#usbLast').click())).toEqual([{}]);
  expect(await send('usb_files', () => page.locator('#usbFiles').click())).toEqual([{}]);
  expect(await send('usb_mode', () => page.locator('#recordMode').selectOption('usb'))).toEqual([{ mode: 'usb' }]);

  await showState(page, host, { files, owned: true, state: 4, recovery: false }, { song: null });
  expect(await send('usb_stop', () => page.locator('#usbStop').click())).toEqual([{}]);
  await showState(page, host, { recovery: true });
  expect(await send('usb_recover', () => page.locator('#usbRecover').click())).toEqual([{}]);
  await showState(page, host, {}, { song: null });
  expect(await send('usb_record', () => page.locator('#usbRecord').click())).toEqual([{ title: 'USB-opname' }]);
  await showState(page, host, {}, { song: { title: '' } });
  expect(await send('usb_record', () => page.locator('#usbRecord').click())).toEqual([{ title: 'USB-opname' }]);

  await openMixerSettings(page);
  expect(await send('usb_find', () => page.locator('#usbFind').click())).toEqual([{}]);
  await page.locator('#usbHost').fill('  192.168.1.60 ');
  await page.locator('#usbRole').fill(' thuis ');
  expect(await send('usb_connect', () => page.locator('#usbConnect').click())).toEqual([{ host: '192.168.1.60', mixer_role: ' thuis ' }]);
  await page.locator('#usbHost').fill('');
  expect((await send('usb_connect', () => page.locator('#usbConnect').click()))[0].host).toBe('');

  await showState(page, host, { producer_confirmation_required: true, producer_context: 'ctx-41', write_allowed: false });
  await expect(page.locator('#usbProducerWarning')).toBeVisible();
  expect(await send('usb_confirm_producer', () => page.locator('#usbConfirmProducer').click())).toEqual([{ confirm: true, context: 'ctx-41' }]);
  await showState(page, host, { producer_confirmation_required: true, producer_context: '', write_allowed: false });
  expect(await send('usb_confirm_producer', () => page.locator('#usbConfirmProducer').click())).toEqual([{ confirm: true }]);

  // A refusal is not kept in the state, so the pane keeps it: through the polls, before the state's own texts.
  host.onApi('usb_find', () => fail('Wacht op de vorige USB-opdracht'));
  await page.locator('#usbFind').click();
  await advance(page, 0);
  await expect(page.locator('#usbError')).toHaveText('Wacht op de vorige USB-opdracht');
  for (let round = 0; round < 10; round++) {
    await showState(page, host, { error: round % 2 ? 'Geen USB-stick in de X32' : '' });
    await expect(page.locator('#usbError')).toHaveText(
      round % 2 ? 'Wacht op de vorige USB-opdracht\nGeen USB-stick in de X32' : 'Wacht op de vorige USB-opdracht');
  }
  await showState(page, host, {});

  // An accepted request's answer shows in the pane at once, before the next poll: the clock stands still after
  // the last poll has been rendered.
  await showState(page, host, { notice: 'Laatste poll' });
  await expect(page.locator('#usbNotice')).toHaveText('Laatste poll');
  host.onApi('usb_files', () => fixtures.stateWithUsb({ busy: true }));
  await page.locator('#usbFiles').click();
  await expect(page.locator('#usbFiles')).toBeDisabled();
  await expect(page.locator('#usbNotice')).toHaveText('');
});

test('only a changed file list rebuilds the choice', async ({ openPage, host }) => {
  const files = [{ index: 1, name: 'a.wav', title: 'a.wav' }, { index: 2, name: 'b.wav', title: 'Song B' }];
  const page = await openPage({ state: fixtures.stateWithUsb({ files }) });
  await poll(page);
  await page.locator('#usbFile').selectOption('2');
  const first = await page.locator('#usbFile option').first().elementHandle();
  await poll(page);
  await poll(page);
  expect(await first.evaluate((o) => o.isConnected)).toBe(true);
  await expect(page.locator('#usbFile')).toHaveValue('2');

  await showState(page, host, { files: files.concat([{ index: 4, name: 'c.wav', title: 'c.wav' }]) });
  expect(await first.evaluate((o) => o.isConnected)).toBe(false);
  await expect(page.locator('#usbFile option')).toHaveText(['a.wav', 'Song B · b.wav', 'c.wav']);
  await showState(page, host, { files: [] });
  await expect(page.locator('#usbLibrary')).toBeHidden();
  await expect(page.locator('#usbPlay')).toBeDisabled();
});

test('the mixer line and the found mixers, and a press between two polls still counts', async ({ openPage, host }) => {
  const page = await openPage({ state: fixtures.stateWithUsb({}) });
  await openMixerSettings(page);
  const lines = [
    [{}, 'bandmixer · X32 Rack'],
    [{ mixer_role: '' }, 'X32 Rack'],
    [{ mixer: null }, 'bandmixer · 192.168.1.50'],
    [{ mixer: { label: '' }, mixer_role: '' }, '192.168.1.50'],
    [{ connected: false, choice_required: true, reconnecting: true },
      'Kies de juiste mixer hieronder. Alleen de naam of het model is niet genoeg om de mixer te herkennen.'],
    [{ connected: false, reconnecting: true }, 'De bekende mixer wordt opnieuw gezocht. Opname en luisteren worden niet hervat.'],
    [{ connected: false }, ''],
  ];
  for (const [usb, expected] of lines) {
    await showState(page, host, usb);
    await expect.poll(() => page.locator('#usbMixerInfo').evaluate((e) => e.textContent), JSON.stringify(usb)).toBe(expected);
  }

  const found = {
    connected: false, choice_required: true,
    devices: ['192.168.1.50', '192.168.1.51', '192.168.1.52'],
    device_details: [
      { host: '192.168.1.51', label: 'X32 Producer · Thuis', model: 'X32P' },
      { host: '192.168.1.50', label: 'X32 Rack · Bandmixer' },
      { host: '192.168.1.51', label: 'tweede vermelding' },
      { host: '192.168.1.52', label: '' },
    ],
  };
  await showState(page, host, found);
  const buttons = page.locator('#usbDevices button');
  await expect(buttons).toHaveText(['X32 Rack · Bandmixer', 'X32 Producer · Thuis', '192.168.1.52']);

  // The user types a role, then presses a found mixer while the polls go on: the press lands.
  await page.locator('#usbRole').fill('thuis');
  await poll(page);
  await expect(page.locator('#usbRole')).toHaveValue('thuis');
  host.clearLog();
  await buttons.nth(1).scrollIntoViewIfNeeded();
  const box = await buttons.nth(1).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await poll(page);
  await poll(page);
  await page.mouse.up();
  await advance(page, 0);
  await expect.poll(() => host.apiCalls('usb_connect').map((c) => c.args.body)).toEqual([{ host: '192.168.1.51', mixer_role: 'thuis' }]);

  // The press ended editing the role only: the role follows the state again, the typed address stays.
  await page.locator('#usbHost').fill('192.168.1.99');
  await showState(page, host, { ...found, mixer_role: 'bandmixer', host: '192.168.1.50' });
  await expect(page.locator('#usbRole')).toHaveValue('bandmixer');
  await expect(page.locator('#usbHost')).toHaveValue('192.168.1.99');
  await page.locator('#usbRole').focus();
  await page.locator('#usbRole').fill('FOH');
  await buttons.nth(0).click();
  await poll(page);
  await expect(page.locator('#usbRole')).toHaveValue('bandmixer');
  await expect(page.locator('#usbHost')).toHaveValue('192.168.1.99');
  // "VERBINDEN" ends both.
  await page.locator('#usbConnect').click();
  await poll(page);
  await expect(page.locator('#usbHost')).toHaveValue('192.168.1.50');

  // A changed list rebuilds the buttons; busy and owned disable them.
  await showState(page, host, { ...found, devices: ['192.168.1.52'] });
  await expect(buttons).toHaveText(['192.168.1.52']);
  await showState(page, host, { ...found, busy: true });
  await expect(buttons).toHaveCount(3);
  for (const button of await buttons.all()) await expect(button).toBeDisabled();
  await showState(page, host, { ...found, owned: true, busy: false });
  for (const button of await buttons.all()) await expect(button).toBeDisabled();
  await showState(page, host, { devices: [] });
  await expect(buttons).toHaveCount(0);
});

test('USB-only recording takes over the main screen; the combined mode marks a USB take', async ({ openPage, host }) => {
  const page = await openPage({ state: fixtures.stateWithUsb({ mode: 'usb' }) });
  const main = () => page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      state: text('state'), title: text('title'), details: text('details'), elapsed: text('elapsed'),
      error: text('error'), notice: text('notice'),
      hidden: ['config', 'prepare', 'close', 'startReaper'].filter((id) => document.getElementById(id).hidden),
      stop: document.getElementById('stop').disabled,
      recording: document.body.classList.contains('recording'),
    };
  });
  const idle = { details: 'Main L/R · USB-stereo · terugluisteren via Aux 7/8', hidden: ['config', 'prepare', 'close', 'startReaper'], error: '', notice: '' };
  const cases = [
    [{ mode: 'usb', searching: true, busy: true }, { ...idle, state: 'X32 ZOEKEN…', stop: true, recording: false, elapsed: '00:00' }],
    [{ mode: 'usb', busy: true }, { ...idle, state: 'USB BEVESTIGING AFWACHTEN', stop: true, recording: false, elapsed: '00:00' }],
    [{ mode: 'usb', connected: false, recovery: true }, { ...idle, state: 'X32 NIET VERBONDEN', stop: true, recording: false, elapsed: '00:00' }],
    [{ mode: 'usb', recovery: true, mounted: false }, { ...idle, state: 'USB-HERSTEL NODIG', stop: true, recording: false, elapsed: '00:00' }],
    [{ mode: 'usb', mounted: false }, { ...idle, state: 'GEEN USB-STICK', stop: true, recording: false, elapsed: '00:00' }],
    [{ mode: 'usb', owned: true, state: 4, title: 'Zwanenmeer · USB', elapsed: 3725 },
      { ...idle, state: 'REC', title: 'Zwanenmeer · USB', stop: false, recording: true, elapsed: '62:05' }],
    [{ mode: 'usb', state: 4, elapsed: -4 }, { ...idle, state: 'REC', stop: true, recording: true, elapsed: '00:00' }],
    [{ mode: 'usb', owned: true, listening: true, state: 2, reference_playing: true, elapsed: 65 },
      { ...idle, state: 'LUISTEREN', details: 'Referentietoon · Aux 7/8 · luisterniveaus ongewijzigd', stop: false, recording: false, elapsed: '01:05' }],
    [{ mode: 'usb', state: 9 }, { ...idle, state: 'USB', stop: true, recording: false, elapsed: '00:00' }],
  ];
  const reaperSide = { error: 'Geen opdrachtbevestiging', local_error: 'Titelpoort bezet', start_notice: 'Reaper wordt op de achtergrond geopend op de Mac…', starting_reaper: true };
  for (const [usb, expected] of cases) {
    await showState(page, host, usb, reaperSide);
    await expect.poll(main, JSON.stringify(usb)).toEqual({ title: expected.title || 'Zwanenmeer', ...expected, error: 'Titelpoort bezet' });
  }

  // Back in a mode with REAPER, the Mac parts return and the controller's texts stand.
  await showState(page, host, { mode: 'both', state: 4 }, { remote: { state: 'ready' } });
  await expect.poll(async () => { const got = await main(); return [got.hidden, got.recording]; }).toEqual([['startReaper'], true]);
  const combined = [
    [{ mode: 'both', state: 0 }, { remote: { state: 'recording' } }, true],
    [{ mode: 'both', state: 0 }, { connected: false, remote: { state: 'recording' } }, false],
    [{ mode: 'both', state: 4, connected: false }, {}, false],
    [{ mode: 'both', state: 0 }, {}, false],
  ];
  for (const [usb, changes, recording] of combined) {
    await showState(page, host, usb, changes);
    await expect.poll(async () => (await main()).recording, JSON.stringify([usb, changes])).toBe(recording);
  }

  // A state without a USB part: the pane hides, REAPER's mode is shown and the follow switch is free.
  await showState(page, host, { mode: 'usb', busy: true });
  await expect(page.locator('#follow')).toBeDisabled();
  host.state = fixtures.S();
  await poll(page);
  await expect(page.locator('#usbPane')).toBeHidden();
  await expect(page.locator('#recordMode')).toHaveValue('reaper');
  await expect(page.locator('#follow')).toBeEnabled();
  await expect.poll(async () => (await main()).hidden).toEqual(['startReaper']);
});

test('while a take still runs on the mixer, the disabled recovery says why; stopped, the button enables and the reason goes', async ({ openPage, host }) => {
  const REASON = 'USB is al bezig. Stop eerst op de mixer; daarna kun je Herstel USB-instellingen kiezen.';
  const page = await openPage({ state: fixtures.stateWithUsb({}) });
  const read = () => page.evaluate(() => {
    const help = document.getElementById('usbRecoverHelp');
    const button = document.getElementById('usbRecover');
    return {
      button: button.hidden ? 'hidden' : button.disabled ? 'disabled' : 'enabled',
      reason: help.hidden || help.getClientRects().length === 0 ? '' : help.textContent,
      describes: button.getAttribute('aria-describedby') === help.id,
    };
  });
  const cases = [
    // a crash in the middle of a take, the mixer still recording: the reason stands beside the disabled button
    ['recovery while the mixer records', { recovery: true, state: 4 }, 'disabled', REASON],
    ['recovery while the take is paused', { recovery: true, state: 3 }, 'disabled', REASON],
    ['recovery while the mixer plays', { recovery: true, state: 2 }, 'disabled', REASON],
    ['recovery while the worker is busy as well', { recovery: true, state: 4, busy: true }, 'disabled', REASON],
    // once the take is stopped on the mixer the button enables as before and the reason is gone
    ['recovery with the mixer stopped', { recovery: true, state: 0 }, 'enabled', ''],
    ['recovery, mixer stopped, worker busy', { recovery: true, state: 0, busy: true }, 'disabled', ''],
    ['recovery without the mixer', { recovery: true, state: 4, connected: false }, 'disabled', ''],
    ['nothing to recover while the mixer records', { state: 4 }, 'hidden', ''],
  ];
  for (const [name, usb, button, reason] of cases) {
    await showState(page, host, usb);
    expect(await read(), name).toEqual({ button, reason, describes: true });
  }
  // The same in USB-only mode, where the main view shows that recovery is needed.
  await showState(page, host, { mode: 'usb', recovery: true, state: 4 });
  await expect(page.locator('#state')).toHaveText('USB-HERSTEL NODIG');
  expect(await read()).toEqual({ button: 'disabled', reason: REASON, describes: true });
  await showState(page, host, { mode: 'usb', recovery: true, state: 0 });
  expect(await read()).toEqual({ button: 'enabled', reason: '', describes: true });
});

test('whatever ended USB following, a lasting line says why and what to do until following is on again', async ({ openPage, host }) => {
  const LOST = 'de verbinding met de X32 of de USB-stick viel weg';
  const TAKE = 'de USB-opname van het nummer startte niet (Geen USB-stick in de X32)';
  const REQUEST = 'een USB-opdracht mislukte (Nog geen eigen USB-opname)';
  const line = (reason, switchOn) =>
    `USB neemt niet meer mee op: ${reason}. Zet Opnemen volgt dovedovo ${switchOn ? 'uit en weer aan' : 'weer aan'} zodra de X32 en de USB-stick weer klaar zijn.`;
  const page = await openPage({ state: fixtures.stateWithUsb({}) });
  const shown = () => page.locator('#usbFollowEnded').evaluate((e) => (e.hidden || e.getClientRects().length === 0 ? '' : e.textContent));
  const cases = [
    ['combined mode, the switch still on', { follow_ended: LOST, mode: 'both' }, { enabled: true }, line(LOST, true)],
    ['combined mode, a take that did not start', { follow_ended: TAKE, mode: 'both', error: 'USB-opname niet gestart: Geen USB-stick in de X32. Zet Opnemen volgt dovedovo opnieuw aan wanneer Divodovo klaar is' }, { enabled: true }, line(TAKE, true)],
    ['beside a USB error, reconnected', { follow_ended: LOST, mode: 'both', status_error: 'Mixer antwoordt niet', reconnecting: true, connected: false }, { enabled: true }, line(LOST, true)],
    // As the native side sends it in USB-only mode: following ended there switches the recorder off as well.
    ['USB-only, the switch shows off', { follow_ended: REQUEST, mode: 'usb' }, { enabled: false }, line(REQUEST, false)],
    ['USB-only, a lost mixer', { follow_ended: LOST, mode: 'usb', connected: false, reconnecting: true }, { enabled: false }, line(LOST, false)],
    ['REAPER only', { follow_ended: LOST, mode: 'reaper' }, { enabled: true }, ''],
    ['following switched on again', { follow_ended: '' }, { enabled: true }, ''],
    ['an older state without the member', usbWithout('follow_ended', {}), { enabled: true }, ''],
  ];
  for (const [name, usb, changes, expected] of cases) {
    host.state = fixtures.merge(fixtures.state(changes), { usb: name.startsWith('an older') ? usb : fixtures.usb(usb) });
    await poll(page);
    expect(await shown(), name).toBe(expected);
  }
  // It lasts through the polls, also once the next request has cleared the error line, and goes once following is
  // on again.
  await showState(page, host, { follow_ended: TAKE, mode: 'usb', error: 'Nog een fout' }, { enabled: false });
  for (let i = 0; i < 10; i++) {
    if (i === 5) host.state = fixtures.merge(fixtures.state({ enabled: false }), { usb: fixtures.usb({ follow_ended: TAKE, mode: 'usb' }) });
    await poll(page);
    expect(await shown(), `poll ${i}`).toBe(line(TAKE, false));
  }
  await expect(page.locator('#usbFollowEnded')).toHaveAttribute('role', 'alert');
  await expect(page.locator('#follow')).not.toBeChecked();
  await showState(page, host, { mode: 'usb' }, { enabled: true });
  expect(await shown()).toBe('');
});

test('a refused USB request goes with the next action: any button, a choice, or editing a field of the pane', async ({ openPage, host }) => {
  const REFUSED = 'Wacht op de vorige USB-opdracht';
  host.onApi('usb_find', () => fail(REFUSED));
  host.onApi('usb_files', () => host.state);
  host.onApi('usb_mode', () => host.state);
  const page = await openPage({ state: fixtures.stateWithUsb({}) });
  await poll(page);
  await openMixerSettings(page);
  const nextActions = [
    ['another USB button', () => page.locator('#usbFiles').click()],
    ['the record mode', () => page.locator('#recordMode').selectOption('usb')],
    ['editing the mixer address', () => page.locator('#usbHost').fill('10.0.0.5')],
    ['editing the mixer role', () => page.locator('#usbRole').fill('thuis')],
    ['a button outside the pane', () => page.locator('#settings').click()],
  ];
  for (const [name, act] of nextActions) {
    await page.locator('#usbFind').click();
    await advance(page, 0);
    await poll(page);
    await expect(page.locator('#usbError'), name).toHaveText(REFUSED);
    await act();
    await advance(page, 0);
    await expect(page.locator('#usbError'), name).toHaveText('');
    await poll(page);
    await expect(page.locator('#usbError'), name).toHaveText('');
  }
});
