'use strict';
// The recording Mac's candidates: a press must survive the renders of the 300 ms poll.
const { test, expect, advance } = require('../harness/page-test');
const { state } = require('../harness/fixtures');

const A = { name: 'Studio', host: '10.0.0.5', host_id: 'h1' };
const B = { name: 'Zolder', host: '10.0.0.9', host_id: 'h2' };

test('a press that lands between two polls selects the Mac it was pressed on', async ({ openPage, host }) => {
  host.state = state({ launcher: { candidates: [A, B] } });
  const page = await openPage();
  await page.locator('#settings').click();
  const second = page.locator('#macCandidates button').nth(1);
  await expect(second).toHaveText('Zolder · 10.0.0.9');
  // The settings button scrolls the section smoothly, in real time: hovering waits until the button has come
  // to rest (the same place in two frames in a row) and puts the pointer on it.
  await second.hover();
  await page.mouse.down();
  await advance(page, 300);
  await advance(page, 300);
  await page.mouse.up();
  // The request travels through the host binding in real time; wait for it, not for a number of ticks.
  await expect.poll(() => host.apiCalls('launcher_select').map((c) => c.args.body)).toEqual([{ host: '10.0.0.9' }]);
});

test('the buttons and the focus stay while the list stays; a changed list is rebuilt, disabled follows in place', async ({ openPage, host }) => {
  host.state = state({ launcher: { candidates: [A, B] } });
  const page = await openPage();
  await page.locator('#settings').click();
  await page.locator('#macCandidates button').first().focus();
  await page.evaluate(() => { document.querySelector('#macCandidates button').marked = true; });
  await advance(page, 900);
  const kept = () => page.evaluate(() => ({
    marked: document.querySelector('#macCandidates button')?.marked === true,
    focused: document.activeElement === document.querySelector('#macCandidates button'),
    disabled: Array.from(document.querySelectorAll('#macCandidates button')).map((b) => b.disabled),
    texts: Array.from(document.querySelectorAll('#macCandidates button')).map((b) => b.textContent),
  }));
  expect(await kept()).toEqual({ marked: true, focused: true, disabled: [false, false], texts: ['Studio · 10.0.0.5', 'Zolder · 10.0.0.9'] });

  host.state = state({ launcher: { candidates: [A, B], searching: true } });
  await advance(page, 300);
  expect(await kept()).toMatchObject({ marked: true, disabled: [true, true] });

  host.state = state({ launcher: { candidates: [B] } });
  await advance(page, 300);
  expect(await kept()).toMatchObject({ marked: false, disabled: [false], texts: ['Zolder · 10.0.0.9'] });
  host.state = state({ launcher: { candidates: [{ ...B, name: 'Kelder' }] } });
  await advance(page, 300);
  expect((await kept()).texts).toEqual(['Kelder · 10.0.0.9']);
  host.state = state({ launcher: { candidates: [] } });
  await advance(page, 300);
  expect((await kept()).texts).toEqual([]);
});
