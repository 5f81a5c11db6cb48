'use strict';
// The lost-connection warning: 10 s without REAPER, never while it is closed on purpose or being started.
const { test, expect, advance, settle } = require('../harness/page-test');
const { readScreen } = require('../harness/page-read');
const { state } = require('../harness/fixtures');

const away = (changes) => state({
  connected: false, remote: null, network_error: 'Reaper niet bereikbaar', start_notice: 'Reaper wordt op de achtergrond geopend op de Mac…', ...changes,
});

async function lostAt(page) {
  const screen = await readScreen(page);
  return {
    state: screen.state, details: screen.details, error: screen.error, notice: screen.notice,
  };
}

const LOST = {
  state: 'VERBINDING WEG', details: 'Geen actuele gegevens van Reaper', error: 'Reaper niet bereikbaar',
  notice: 'Reaper wordt op de achtergrond geopend op de Mac…',
};
const COUNTING = { state: 'VERBINDEN', details: 'Verbinding met Reaper controleren…', error: '', notice: '' };

test('the warning shows at the first render 10 s into the lost period, with the start button', async ({ openPage, host }) => {
  host.state = away({});
  const page = await openPage();
  await advance(page, 9900);
  expect(await lostAt(page)).toEqual(COUNTING);
  await advance(page, 300);
  expect(await lostAt(page)).toEqual(LOST);
  await expect(page.locator('#startReaper')).toBeVisible();
  await expect(page.locator('#startReaper')).toBeEnabled();

  // Pressing start: the start runs, no warning; after it, ten fresh seconds.
  host.onApi('start_reaper', () => away({ starting_reaper: true }));
  host.state = away({ starting_reaper: true });
  await page.locator('#startReaper').click();
  await settle(page);
  expect(host.apiCalls('start_reaper').length).toBe(1);
  await advance(page, 3000);
  expect((await lostAt(page)).state).toBe('REAPER WORDT GESTART');
  await expect(page.locator('#startReaper')).toHaveText('REAPER WORDT GESTART…');
  await expect(page.locator('#notice')).toHaveText(LOST.notice);
  host.state = away({});
  await advance(page, 6600);
  expect(await lostAt(page)).toEqual(COUNTING);
  await advance(page, 600);
  expect(await lostAt(page)).toEqual(LOST);

  host.state = state({});
  await advance(page, 300);
  expect((await readScreen(page)).state).toBe('KLAAR');
  await expect(page.locator('#startReaper')).toBeHidden();
});

test('no warning while REAPER counts as closed, however long', async ({ openPage, host }) => {
  host.state = away({ reaper_closed: true, network_error: '' });
  const page = await openPage();
  await advance(page, 30000);
  expect(await lostAt(page)).toEqual({
    state: 'AVOND BEWAARD · REAPER AFGESLOTEN', details: 'Avond bewaard · start Reaper voor een nieuwe avond', error: '',
    notice: LOST.notice,
  });
  await expect(page.locator('#startReaper')).toBeVisible();
});

test('a new Mac address starts the ten seconds again from its first state', async ({ openPage, host }) => {
  host.state = away({});
  const page = await openPage();
  await advance(page, 12000);
  expect((await lostAt(page)).state).toBe('VERBINDING WEG');
  host.state = away({ host: '10.0.0.9' });
  await advance(page, 300);
  expect((await lostAt(page)).state).toBe('VERBINDEN');
  // The first state with the new host came at the render above: 9.9 s later still counting, 10.2 s lost.
  await advance(page, 9900);
  expect((await lostAt(page)).state).toBe('VERBINDEN');
  await advance(page, 300);
  expect((await lostAt(page)).state).toBe('VERBINDING WEG');
});

test('the tracker on its own: the table of its answers', async ({ openPage }) => {
  const page = await openPage();
  const answers = await page.evaluate(() => {
    const steps = [
      [{ host: 'a', connected: false }, 0],
      [{ host: 'a', connected: false }, 9999],
      [{ host: 'a', connected: false }, 10000],
      [{ host: 'a', connected: false, starting_reaper: true }, 11000],
      [{ host: 'a', connected: false }, 20999],
      [{ host: 'a', connected: false }, 21000],
      [{ host: 'a', connected: true }, 22000],
      [{ host: 'a', connected: false }, 23000],
      [{ host: 'a', connected: false }, 33000],
      [{ host: 'b', connected: false }, 33001],
      [{ host: 'b', connected: false, reaper_closed: true }, 50000],
      [{ host: 'b', connected: false }, 51000],
      [{ host: 'b', connected: false }, 60999],
      [{ host: 'b', connected: false }, 61000],
    ];
    const tracker = new window.VostelRecorderConnection();
    return steps.map(([s, now]) => tracker.update(s, now).failed);
  });
  expect(answers).toEqual([false, false, true, false, false, true, false, false, true, false, false, false, false, true]);
});
