'use strict';
// What a state looks like on the main screen: one page, one state after another, each read after a poll.
const { test, expect, advance } = require('../harness/page-test');
const { readScreen } = require('../harness/page-read');
const { state, stateWithUsb } = require('../harness/fixtures');

// Runs each case on one page: the state is answered by the next poll and read back.
async function eachCase(openPage, host, cases, check) {
  const page = await openPage();
  for (const [changes, expected] of cases) {
    host.state = state(changes);
    await advance(page, 300);
    const screen = await readScreen(page);
    check(screen, expected, JSON.stringify(changes));
  }
}

test('before the first answer the page shows its own texts', async ({ openPage, host }) => {
  const held = host.hold('api:state');
  const page = await openPage();
  await held.arrived();
  const screen = await readScreen(page);
  expect([screen.state, screen.title, screen.elapsed, screen.details]).toEqual(['VERBINDEN', 'Nog geen nummer', '00:00', '']);
  held.resolve(state({}));
});

test('the state label follows the first row of its table that holds', async ({ openPage, host }) => {
  const cases = [
    [{ busy: true, uncertain: true }, 'BEVESTIGING AFWACHTEN'],
    [{ uncertain: true, starting_reaper: true }, 'OPDRACHT ONBEVESTIGD'],
    [{ starting_reaper: true, reaper_closed: true, connected: false }, 'REAPER WORDT GESTART'],
    [{ reaper_closed: true, connected: false }, 'AVOND BEWAARD · REAPER AFGESLOTEN'],
    [{ connected: false }, 'VERBINDEN'],
    [{ remote: { state: 'ready', project_selected: false } }, 'AVOND IN ANDER TABBLAD'],
    [{ remote: { state: 'ready', project_selected: null } }, 'KLAAR'],
    [{ remote: { state: 'idle', project_selected: false } }, 'NIET KLAARGEZET'],
    [{ remote: { state: 'recording' } }, 'REC'],
    [{ remote: { state: 'backing_up' } }, 'AVOND WORDT BEWAARD'],
    [{ remote: { state: 'closed' } }, 'AVOND BEWAARD'],
    [{ remote: { state: 'backup_failed' } }, 'BEWAREN ONVOLLEDIG'],
    [{ remote: { state: 'paused' } }, 'VERBINDEN'],
    [{ remote: null }, 'VERBINDEN'],
  ];
  await eachCase(openPage, host, cases, (screen, label, what) => expect(screen.state, what).toBe(label));
});

test('title, elapsed time and the recording mark', async ({ openPage, host }) => {
  const cases = [
    [{}, ['Zwanenmeer', '12:34', false]],
    [{ remote: { state: 'recording', song: 'Intro' } }, ['Intro', '12:34', true]],
    [{ remote: { state: 'recording', song: '' } }, ['', '12:34', true]],
    [{ connected: false, remote: { state: 'recording', song: 'Intro' } }, ['Zwanenmeer', '12:34', false]],
    [{ song: null, remote: { song: 'Uit REAPER', elapsed: 3725 } }, ['Uit REAPER', '62:05', false]],
    [{ song: { title: '' }, remote: { song: '', elapsed: 59.99 } }, ['Nog geen nummer', '00:59', false]],
    [{ song: null, remote: null }, ['Nog geen nummer', '00:00', false]],
    [{ remote: { elapsed: null } }, ['Zwanenmeer', '00:00', false]],
  ];
  await eachCase(openPage, host, cases, (screen, [title, elapsed, recording], what) => {
    expect([screen.title, screen.elapsed, screen.recording], what).toEqual([title, elapsed, recording]);
  });
});

test('the details line', async ({ openPage, host }) => {
  const cases = [
    [{}, 'Take 3 · 41.2 GB vrij · X-USB · 48 kHz'],
    [{ remote: { take: 0, free_gb: '41.2', sample_rate: 44100 } }, 'X-USB · 44,1 kHz'],
    [{ remote: { take: 'A7', free_gb: 7, sample_rate: 96000 } }, 'Take A7 · 7.0 GB vrij · X-USB'],
    [{ remote: { take: '', free_gb: 0.25, device_ok: false } }, '0.3 GB vrij · X-USB nog niet klaar'],
    [{ remote: { take: null, free_gb: null, device_ok: 'true' } }, 'X-USB nog niet klaar'],
    [{ connected: false, reaper_closed: true, starting_reaper: true }, 'Avond bewaard · start Reaper voor een nieuwe avond'],
    [{ connected: false, starting_reaper: true }, 'Wachten tot Reaper en Divodovo klaar zijn'],
    [{ connected: false }, 'Verbinding met Reaper controleren…'],
  ];
  await eachCase(openPage, host, cases, (screen, details, what) => expect(screen.details, what).toBe(details));
});

test('the follow switch and its help text', async ({ openPage, host }) => {
  const on = 'Aan · alleen een nieuwe nummerkeuze start een take. Inschakelen of opnieuw verbinden herhaalt geen nummer.';
  const off = 'Uit · nieuwe nummerkeuzes starten geen opname. Een lopende take stop je met Pauze / stop.';
  const cases = [
    [{ enabled: true }, [true, on]],
    [{ enabled: false }, [false, off]],
    [{ enabled: 'true' }, [false, off]],
  ];
  await eachCase(openPage, host, cases, (screen, expected, what) => {
    expect([screen.follow, screen.followHelp], what).toEqual(expected);
  });
});

test('the error line: local, command and REAPER errors, each once, one per line', async ({ openPage, host }) => {
  const cases = [
    [{}, ''],
    [{ local_error: 'Titelpoort bezet', error: 'Titelpoort bezet', remote: { last_error: 'Schijf vol' } }, 'Titelpoort bezet\nSchijf vol'],
    [{ error: 'Geen opdrachtbevestiging', remote: { last_error: 'Geen opdrachtbevestiging' } }, 'Geen opdrachtbevestiging'],
    [{ connected: false, error: 'Wacht', network_error: 'Niet bereikbaar', remote: { last_error: 'Schijf vol' } }, 'Wacht'],
    [{ local_error: 'A', error: 'B', remote: { last_error: 'C' } }, 'A\nB\nC'],
  ];
  await eachCase(openPage, host, cases, (screen, error, what) => expect(screen.error, what).toBe(error));
});

test('the notice line: start notice, REAPER notices and warnings, repeats kept', async ({ openPage, host }) => {
  const select = 'Selecteer de klaargezette Divodovo-avond in Reaper.';
  const cases = [
    [{ start_notice: 'Reaper wordt geopend' }, ''],
    [{ connected: false, starting_reaper: true, start_notice: 'Reaper wordt geopend' }, 'Reaper wordt geopend'],
    [{ connected: false, reaper_closed: true, start_notice: 'Reaper is verbonden. Klaar.' }, ''],
    [{ connected: false, start_notice: 'Reaper wordt geopend' }, ''],
    [
      { remote: { state: 'ready', project_selected: false, project_available: true, focus_notice: 'F', project_notice: 'P', storage_warning: 'S', backup_warning: 'S', backup: 'klaar' } },
      `F\nP\n${select}\nS\nS\nBackup: klaar`,
    ],
    [{ remote: { state: 'ready', project_selected: false, project_available: false } }, ''],
    [{ connected: false, remote: { focus_notice: 'F', backup: 'klaar' } }, ''],
  ];
  await eachCase(openPage, host, cases, (screen, notice, what) => expect(screen.notice, what).toBe(notice));
});

test('error lines keep line breaks, notices run together, and empty lines take no room', async ({ openPage, host }) => {
  host.state = state({ local_error: 'A', error: 'B', remote: { focus_notice: 'F', project_notice: 'P' } });
  const page = await openPage();
  await advance(page, 300);
  const lines = (id) => page.evaluate((i) => {
    const e = document.getElementById(i);
    const lineHeight = parseFloat(getComputedStyle(e).lineHeight);
    return Math.round(e.getBoundingClientRect().height / lineHeight);
  }, id);
  expect(await lines('error')).toBe(2);
  expect(await lines('notice')).toBe(1);
  host.state = state({});
  await advance(page, 300);
  await expect(page.locator('#error')).toBeHidden();
  await expect(page.locator('#notice')).toBeHidden();
});

test('an empty error or notice line takes no room, in the main view and in the USB pane', async ({ openPage, host }) => {
  // The room a line takes: the space between its shown neighbours beyond the one gap of their column.
  const room = (id) => page.evaluate((i) => {
    const line = document.getElementById(i);
    const shown = (e) => e && e.getClientRects().length > 0;
    let before = line.previousElementSibling;
    while (before && !shown(before)) before = before.previousElementSibling;
    let after = line.nextElementSibling;
    while (after && !shown(after)) after = after.nextElementSibling;
    const gap = parseFloat(getComputedStyle(line.parentElement).rowGap) || 0;
    return Math.round(after.getBoundingClientRect().top - before.getBoundingClientRect().bottom - gap);
  }, id);
  const filled = stateWithUsb({ error: 'Stick vol', notice: 'Stick bijna vol' }, { error: 'Schijf vol', remote: { focus_notice: 'F' } });
  const page = await openPage({ state: filled });
  await advance(page, 300);
  const lines = ['error', 'notice', 'usbError', 'usbNotice'];
  for (const id of lines) expect(await room(id), id).toBeGreaterThan(12);
  host.state = stateWithUsb({});
  await advance(page, 300);
  for (const id of lines) expect(await room(id), id).toBe(0);
});

test('the evening buttons and the REAPER start button', async ({ openPage, host }) => {
  const b = (prepare, stop, close) => ({ prepare, stop, close });
  const cases = [
    [{}, [b(false, false, false), { hidden: true }]],
    [{ busy: true }, [b(true, true, true), { hidden: true }]],
    [{ remote: { state: 'backing_up' } }, [b(true, true, true), { hidden: true }]],
    [{ connected: false }, [b(true, true, true), { hidden: false, disabled: false, text: 'REAPER STARTEN OP MAC' }]],
    [{ uncertain: true }, [b(true, false, false), { hidden: true }]],
    [{ remote: { can_prepare: false } }, [b(true, false, false), { hidden: true }]],
    [{ remote: { can_prepare: null, state: 'ready' } }, [b(true, false, false), { hidden: true }]],
    [{ remote: { can_prepare: null, state: 'recording' } }, [b(true, false, false), { hidden: true }]],
    [{ remote: { can_prepare: null, state: 'idle' } }, [b(false, false, false), { hidden: true }]],
    [{ remote: { project_available: false } }, [b(false, true, true), { hidden: true }]],
    [{ remote: { state: 'closed' } }, [b(false, true, true), { hidden: true }]],
    [{ starting_reaper: true }, [b(false, false, false), { hidden: false, disabled: true, text: 'REAPER WORDT GESTART…' }]],
    [{ connected: false, busy: true }, [b(true, true, true), { hidden: false, disabled: true, text: 'REAPER STARTEN OP MAC' }]],
  ];
  await eachCase(openPage, host, cases, (screen, [evening, start], what) => {
    const got = screen.buttons;
    expect({ prepare: got.prepare.disabled, stop: got.stop.disabled, close: got.close.disabled }, what).toEqual(evening);
    expect(start.hidden ? { hidden: got.startReaper.hidden } : got.startReaper, what).toEqual(start);
  });
});

test('the Mac section: known Mac line and the candidates', async ({ openPage, host }) => {
  const two = [{ name: 'Studio', host: '10.0.0.5', host_id: 'h1' }, { name: '', host: '10.0.0.9', host_id: 'h2' }];
  const cases = [
    [{}, ['Bekende Mac: Studio · 10.0.0.5', false, []]],
    [{ launcher: { name: '', host: '' }, host: '10.0.0.7' }, ['Bekende Mac: opname-Mac · 10.0.0.7', false, []]],
    [{ launcher: { searching: true } }, ['Opname-Mac zoeken…', true, []]],
    [{ launcher: { verified: false, error: 'Koppelbestand onleesbaar' } }, ['Koppelbestand onleesbaar', false, []]],
    [{ launcher: { verified: false, error: '' } }, ['Gebruik het bewaarde Mac-adres of zoek de bekende opname-Mac.', false, []]],
    [{ launcher: null }, ['Gebruik het bewaarde Mac-adres of zoek de bekende opname-Mac.', false, []]],
    [{ launcher: { candidates: two } }, ['Bekende Mac: Studio · 10.0.0.5', false, ['Studio · 10.0.0.5', 'Opname-Mac · 10.0.0.9']]],
    [{ busy: true, launcher: { candidates: two } }, ['Bekende Mac: Studio · 10.0.0.5', true, ['Studio · 10.0.0.5', 'Opname-Mac · 10.0.0.9']]],
  ];
  await eachCase(openPage, host, cases, (screen, [identity, disabled, candidates], what) => {
    expect(screen.macIdentity, what).toBe(identity);
    expect(screen.buttons.findMac.disabled, what).toBe(disabled);
    expect(screen.candidates, what).toEqual(candidates.map((text) => ({ text, disabled })));
  });
});
