'use strict';
// The update panel: when it checks the feed, how a newer release is announced, and that nothing is fetched
// without the user's confirmation of version and size.
const { test, expect, advance, settle, setVisibility, goOnline } = require('../harness/page-test');
const { fail } = require('../harness/fake-host');
const fixtures = require('../harness/fixtures');
const { WEB, DL } = require('../harness/constants');

// Long evenings on a busy machine: these tests step through many polls.
test.describe.configure({ timeout: 90 * 1000 });

const MINUTE = 60 * 1000;
const R = fixtures.release(DL);
const R2 = fixtures.release(DL, '0.1.26');
const SERVER_DOWN = 'Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.';
const PROMPT = `Update 0.1.25 (200.0 MB) ophalen? De download gebruikt ongeveer evenveel internetdata. Het bestand wordt ` +
  `rechtstreeks van ${WEB} via HTTPS opgehaald. De app controleert vóór gebruik of het bestand compleet en ` +
  'ongewijzigd is. Downloaden en bijwerken kan de app sluiten. Doorgaan?';
const PATH = '/home/anne/Downloads/VOSTEL Updates/recorder/VOSTEL-Divodovo-0.1.25.zip';

function current(version = '0.1.24') {
  return { current: '0.1.24', fallback: `https://${WEB}/`, release: fixtures.release(DL, version), status: 'current' };
}

function downloadAnswer(release, alreadyDownloaded = false) {
  return { alreadyDownloaded, path: PATH, release: { ...release, path: PATH }, size: release.size, version: release.version };
}

// Moves the clock in steps of at most 30 minutes, each firing every due timer once (at the step's end time),
// and lets answers arrive.
async function pass(page, ms) {
  for (let left = ms; left > 0; left -= 30 * MINUTE) {
    await page.clock.fastForward(Math.min(left, 30 * MINUTE));
    await settle(page);
    // A check that a tick started has been answered before the next step.
    await expect(page.locator('#appUpdatesPanel button', { hasText: 'CONTROLEER OP UPDATES' })).toBeEnabled();
  }
}

function panelOf(page) {
  const panel = page.locator('#appUpdatesPanel');
  return {
    panel,
    status: panel.locator('[role=status]'),
    main: panel.locator('button').first(),
    check: panel.getByRole('button', { name: 'CONTROLEER OP UPDATES' }),
    folder: panel.getByRole('button', { name: 'DOWNLOADMAP OPENEN' }),
    banner: page.locator('.xv-app-update-notice'),
    bannerText: page.locator('.xv-app-update-notice > span'),
    fetch: page.locator('.xv-app-update-notice').getByRole('button', { name: 'UPDATE OPHALEN' }),
    later: page.locator('.xv-app-update-notice').getByRole('button', { name: 'LATER' }),
  };
}

async function openPanel(page) {
  await page.locator('#config > summary').click();
  await page.locator('#appUpdatesPanel > summary').click();
}

// Records every confirmation prompt and answers it with the current choice.
function answerPrompts(page) {
  const prompts = { asked: [], accept: false };
  page.on('dialog', (dialog) => {
    prompts.asked.push(dialog.message());
    return prompts.accept ? dialog.accept() : dialog.dismiss();
  });
  return prompts;
}

const checks = (host) => host.calls('app_update_check').map((c) => c.args.force);

test('the first check runs 8 s after set-up; the 30-minute ticks then wait for 6 hours', async ({ openPage, host }) => {
  host.on('app_update_check', () => current());
  const page = await openPage();
  expect(host.calls('app_update_info')).toHaveLength(1);
  await advance(page, 7900);
  await expect.poll(() => checks(host)).toEqual([]);
  await advance(page, 200);
  await expect.poll(() => checks(host)).toEqual([false]);
  // Onto the first tick, then tick by tick: the one at 6 h comes 8 s too early, the one after it checks.
  await pass(page, 30 * MINUTE - 8100);
  await pass(page, 11 * 30 * MINUTE);
  await expect.poll(() => checks(host)).toEqual([false]);
  await pass(page, 30 * MINUTE);
  await expect.poll(() => checks(host)).toEqual([false, false]);
  await setVisibility(page, 'hidden');
  await setVisibility(page, 'visible');
  await settle(page);
  await expect.poll(() => checks(host)).toEqual([false, false]);

  // Once the page is being left, nothing checks any more.
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await openPanel(page);
  await panelOf(page).check.click();
  await pass(page, 7 * 60 * MINUTE);
  await expect.poll(() => checks(host)).toEqual([false, false]);
});

test('a hidden page does not check; after a failure the gate is 10 minutes', async ({ openPage, host }) => {
  host.script('app_update_check', [fail(SERVER_DOWN), fail(SERVER_DOWN), current()]);
  const page = await openPage();
  await setVisibility(page, 'hidden');
  await advance(page, 8100);
  await expect.poll(() => checks(host)).toEqual([]);
  await setVisibility(page, 'visible');
  await settle(page);
  await expect.poll(() => checks(host)).toEqual([false]);
  await openPanel(page);
  await expect(panelOf(page).status).toHaveText(`Versie 0.1.24 · ${SERVER_DOWN}`);

  await pass(page, 5 * MINUTE);
  await goOnline(page);
  await setVisibility(page, 'hidden');
  await setVisibility(page, 'visible');
  await settle(page);
  await expect.poll(() => checks(host)).toEqual([false]);

  // The network comes back more than 10 minutes after the failed check.
  await pass(page, 5 * MINUTE + 100);
  await goOnline(page);
  await settle(page);
  await expect.poll(() => checks(host)).toEqual([false, false]);
  // The tick at 30 minutes is more than 10 minutes after that failure.
  await pass(page, 20 * MINUTE);
  await expect.poll(() => checks(host)).toEqual([false, false, false]);
  await expect(panelOf(page).status).toHaveText('Versie 0.1.24 · Je hebt de nieuwste versie.');
  // After a good answer the 6-hour gate holds for the network and visibility too.
  await pass(page, 11 * MINUTE);
  await goOnline(page);
  await setVisibility(page, 'hidden');
  await setVisibility(page, 'visible');
  await settle(page);
  await expect.poll(() => checks(host)).toEqual([false, false, false]);
});

test('a newer release shows in the banner under the header; LATER puts off that version only', async ({ openPage, host }) => {
  host.script('app_update_check', [fixtures.available(WEB, R), fixtures.available(WEB, R), fixtures.available(WEB, R2)]);
  const page = await openPage();
  const p = panelOf(page);
  await advance(page, 8100);
  await openPanel(page);
  expect(await page.evaluate(() => document.querySelector('body > header').nextElementSibling.className)).toBe('xv-app-update-notice');
  await expect(p.banner).toBeVisible();
  await expect(p.banner).toHaveAttribute('role', 'status');
  await expect(p.banner).toHaveAttribute('aria-label', 'App-update');
  await expect(p.bannerText).toHaveText('Nieuwe versie 0.1.25 beschikbaar. 200.0 MB.');
  await expect(p.status).toHaveText('Versie 0.1.24 · Nieuwe versie 0.1.25 beschikbaar. 200.0 MB.');
  await expect(p.main).toHaveText('UPDATE OPHALEN');
  await expect(p.main).toBeVisible();
  expect(await page.evaluate(() => document.getElementById('appUpdatesPanel').previousElementSibling.id)).toBe('supportPanel');

  await p.later.click();
  await expect(p.banner).toBeHidden();
  await expect(p.main).toBeVisible();
  await p.check.click();
  await settle(page);
  await expect(p.banner).toBeVisible();
  await p.later.click();
  await expect(p.banner).toBeHidden();
  await pass(page, 6 * 60 * MINUTE + 30 * MINUTE);
  await expect.poll(() => checks(host)).toEqual([false, true, false]);
  await expect(p.banner).toBeVisible();
  await expect(p.bannerText).toHaveText('Nieuwe versie 0.1.26 beschikbaar. 200.0 MB.');
});

test('a release that cannot be fetched safely counts as no update', async ({ openPage, host }) => {
  let answer = fixtures.unsupported(WEB);
  host.on('app_update_check', () => answer);
  const page = await openPage();
  const p = panelOf(page);
  await advance(page, 8100);
  await openPanel(page);
  await expect(p.status).toHaveText('Versie 0.1.24 · Download voor dit apparaat bekijken');
  await expect(p.banner).toBeHidden();

  const urls = [
    [`https://${DL}/downloads/VOSTEL-Divodovo-0.1.25.zip`, true],
    [`https://${DL}/downloads/VOSTEL_Divodovo.0.1.25.exe`, true],
    [`https://${DL}/downloads/divodovo.apk`, true],
    ['https://downloads.example.org/downloads/VOSTEL-Divodovo-0.1.25.zip', false],
    [`https://${DL}.example.org/downloads/VOSTEL-Divodovo-0.1.25.zip`, false],
    [`https://${DL}/downloads/../VOSTEL-Divodovo-0.1.25.zip`, false],
    [`https://${DL}/downloads/VOSTEL..Divodovo.zip`, false],
    [`https://${DL}/downloads/VOSTEL-Divodovo-0.1.25.dmg`, false],
    [`https://${DL}/downloads/VOSTEL-Divodovo-0.1.25.zip?x=1`, false],
    [`http://${DL}/downloads/VOSTEL-Divodovo-0.1.25.zip`, false],
    [`https://${DL}/downloads/beta/VOSTEL-Divodovo-0.1.25.zip`, false],
    [`https://${DL}/VOSTEL-Divodovo-0.1.25.zip`, false],
    [`https://${DL}/downloads/-VOSTEL.zip`, false],
    [`https://${DL}:8443/downloads/VOSTEL-Divodovo-0.1.25.zip`, false],
  ];
  for (const [url, safe] of urls) {
    answer = fixtures.available(WEB, { ...R, url });
    await p.check.click();
    await settle(page);
    if (safe) {
      await expect(p.banner, url).toBeVisible();
      await expect(p.status, url).toHaveText('Versie 0.1.24 · Nieuwe versie 0.1.25 beschikbaar. 200.0 MB.');
    } else {
      await expect(p.banner, url).toBeHidden();
      await expect(p.main, url).toBeHidden();
      await expect(p.status, url).toHaveText('Versie 0.1.24');
    }
  }
  expect(host.calls('app_update_download')).toEqual([]);
});

test('a failed check keeps the release it knew; its banner button checks again before anything else', async ({ openPage, host }) => {
  const answers = [current(), fail(SERVER_DOWN), current(), fail(SERVER_DOWN), fixtures.available(WEB, R)];
  host.on('app_update_check', () => answers.shift());
  const page = await openPage();
  const prompts = answerPrompts(page);
  const p = panelOf(page);
  await advance(page, 8100);
  await openPanel(page);
  await expect(p.status).toHaveText('Versie 0.1.24 · Je hebt de nieuwste versie.');
  await expect(p.banner).toBeHidden();

  await p.check.click();
  await settle(page);
  await expect(p.banner).toBeVisible();
  await expect(p.bannerText).toHaveText(SERVER_DOWN);
  await expect(p.fetch).toBeEnabled();
  await expect(p.status).toHaveText(`Versie 0.1.24 · ${SERVER_DOWN}`);

  // The check says "current": nothing is asked and nothing fetched.
  await p.fetch.click();
  await settle(page);
  await expect.poll(() => prompts.asked).toEqual([]);
  await expect(p.banner).toBeHidden();

  await p.check.click();
  await settle(page);
  await p.fetch.click();
  await settle(page);
  await expect.poll(() => prompts.asked).toEqual([PROMPT]);
  await expect.poll(() => checks(host)).toEqual([false, true, true, true, true]);
  expect(host.calls('app_update_download')).toEqual([]);
  await expect(p.bannerText).toHaveText('Nieuwe versie 0.1.25 beschikbaar. 200.0 MB.');
});

test('a confirmed download is stored, announced and its folder opened', async ({ openPage, host }) => {
  const answers = [fixtures.available(WEB, R)];
  host.on('app_update_check', () => (answers.length > 1 ? answers.shift() : answers[0]));
  const page = await openPage();
  const prompts = answerPrompts(page);
  const p = panelOf(page);
  await advance(page, 8100);
  await openPanel(page);

  await p.fetch.click();
  await settle(page);
  await expect.poll(() => prompts.asked).toEqual([PROMPT]);
  expect(host.calls('app_update_download')).toEqual([]);
  await expect(p.status).toHaveText('Versie 0.1.24 · Nieuwe versie 0.1.25 beschikbaar. 200.0 MB.');

  prompts.accept = true;
  const held = host.hold('app_update_download');
  await p.main.click();
  await held.arrived();
  await settle(page);
  expect(host.calls('app_update_download').map((c) => c.args)).toEqual([{ confirmedRelease: R, confirmed: true }]);
  await expect.poll(() => checks(host)).toEqual([false, true, true]);
  await expect(p.status).toHaveText('Versie 0.1.24 · Update downloaden…');
  await expect(p.bannerText).toHaveText('Update downloaden…');
  await expect(p.later).toBeHidden();
  for (const button of [p.fetch, p.main, p.check, p.folder]) await expect(button).toBeDisabled();

  held.resolve(downloadAnswer(R));
  await settle(page);
  const stored = `Versie 0.1.24 · Versie 0.1.25 is gedownload naar ${PATH}. Kies MAP OPENEN om de map te bekijken; start het bestand zelf.`;
  await expect(p.status).toHaveText(stored);
  await expect(p.banner).toBeHidden();
  await expect(p.main).toHaveText('MAP OPENEN');
  await p.main.click();
  await p.folder.click();
  await settle(page);
  await expect.poll(() => host.calls('app_update_open').length).toBe(2);
  expect(host.calls('app_update_download')).toHaveLength(1);

  // A later check of the same version keeps the downloaded file; another version needs a new download.
  await p.check.click();
  await settle(page);
  await expect(p.main).toHaveText('MAP OPENEN');
  answers.push(fixtures.available(WEB, R2));
  answers.shift();
  await p.check.click();
  await settle(page);
  await expect(p.main).toHaveText('UPDATE OPHALEN');

  // A file that was already there is a success like any other; failures show the native text.
  const outcomes = [
    [downloadAnswer(R2, true), `Versie 0.1.24 · Versie 0.1.26 is gedownload naar ${PATH}. Kies MAP OPENEN om de map te bekijken; start het bestand zelf.`],
    [fail('Bestandscontrole mislukt; update niet bewaard'), 'Versie 0.1.24 · Bestandscontrole mislukt; update niet bewaard'],
    [fail(''), 'Versie 0.1.24 · Update niet beschikbaar'],
  ];
  for (const [outcome, expected] of outcomes) {
    host.on('app_update_download', () => outcome);
    await p.check.click();
    await settle(page);
    await (await p.banner.isVisible() ? p.fetch : p.main).click();
    await settle(page);
    await expect(p.status).toHaveText(expected);
  }
  await expect(p.bannerText).toHaveText('Update niet beschikbaar');

  host.on('app_update_open', () => fail('Downloadmap kon niet openen'));
  await p.folder.click();
  await settle(page);
  await expect(p.status).toHaveText('Versie 0.1.24 · Downloadmap kon niet openen');
});

test('in USB-only mode the panel hides with "Mac en verbinding"; checks and the banner go on', async ({ openPage, host }) => {
  host.on('app_update_check', () => fixtures.available(WEB, R));
  const page = await openPage({ state: fixtures.stateWithUsb({ mode: 'usb' }) });
  await advance(page, 8100);
  await expect.poll(() => checks(host)).toEqual([false]);
  await expect(page.locator('#appUpdatesPanel')).toBeHidden();
  await expect(panelOf(page).banner).toBeVisible();
});

// What the panel says about a download follows the system the native side names: the Linux build keeps the Mac
// release in its folder, installs nothing and says how it is brought up to date itself.
const MAC_INSTRUCTION = 'Voor Windows haal je een EXE-bestand op, voor Mac een ZIP-bestand. Na je bevestiging bewaart ' +
  'de app het bestand in de map VOSTEL Updates. Open die map en start de app zelf; pak op Mac eerst het ZIP-bestand ' +
  'uit. De vorige download blijft 30 dagen beschikbaar. Herstel fouten met een nieuwere update.';
const LINUX_WAY = 'Deze Linux-versie werk je bij vanuit de nieuwere broncode: start scripts/run, of installeer met ' +
  'scripts/build en cmake --install zoals de README beschrijft.';
const LINUX_INSTRUCTION = 'De update die de app vindt, is de Mac-versie. Na je bevestiging bewaart de app dat bestand ' +
  'in de map Downloads/VOSTEL Updates/recorder in je thuismap; DOWNLOADMAP OPENEN opent die map. Deze Linux-versie ' +
  `installeert het bestand niet en op Linux start het niet. ${LINUX_WAY} De vorige download blijft 30 dagen beschikbaar.`;
const SYSTEMS = [
  // system named by the info answer, instruction, end of the prompt, end of the stored message
  ['mac', MAC_INSTRUCTION, PROMPT, 'Kies MAP OPENEN om de map te bekijken; start het bestand zelf.'],
  ['linux', LINUX_INSTRUCTION,
    PROMPT.replace('Downloaden en bijwerken kan de app sluiten.', 'Het bestand is de Mac-versie; deze Linux-versie installeert het niet.'),
    'Het is de Mac-versie: deze Linux-versie installeert die niet en op Linux start die niet. Kies MAP OPENEN om de ' +
    `map te bekijken. ${LINUX_WAY}`],
  // An info answer that failed names no system: the texts for every system stay.
  [null, MAC_INSTRUCTION, PROMPT, 'Kies MAP OPENEN om de map te bekijken; start het bestand zelf.'],
];

// The page on a system the info answer names (none: that answer failed), past the first check, which finds R; the
// download prompt is accepted.
async function withReleaseOn(system, openPage, host) {
  host.on('app_update_info', () => (system ? { ...fixtures.UPDATE_INFO(), platform: system } : fail('')));
  host.on('app_update_check', () => fixtures.available(WEB, R));
  host.on('app_update_download', () => downloadAnswer(R));
  const page = await openPage();
  const prompts = answerPrompts(page);
  prompts.accept = true;
  await advance(page, 8100);
  return { page, prompts, p: panelOf(page) };
}

for (const [system, instruction, prompt, stored] of SYSTEMS) {
  test(`the panel's texts on a download fit the system: ${system}`, async ({ openPage, host }) => {
    const { page, prompts, p } = await withReleaseOn(system, openPage, host);
    await openPanel(page);
    await expect(p.panel.locator('p').nth(1)).toHaveText(instruction);
    await p.main.click();
    await settle(page);
    await expect.poll(() => prompts.asked).toEqual([prompt]);
    await expect(p.status).toHaveText(`Versie 0.1.24 · Versie 0.1.25 is gedownload naar ${PATH}. ${stored}`);
    await expect(p.panel.locator('p').nth(1)).toHaveText(instruction);
  });
}

// The Mac release cannot run on Linux: nothing the panel or its prompt says there asks the user to install or start
// it, and each says what the file is.
test('on Linux no text asks to install or start the stored Mac release', async ({ openPage, host }) => {
  const { page, prompts, p } = await withReleaseOn('linux', openPage, host);
  const banner = await p.banner.textContent();
  await openPanel(page);
  const announced = await p.status.textContent();
  await p.main.click();
  await settle(page);
  await expect(p.main).toHaveText('MAP OPENEN');
  const said = [banner, announced, ...prompts.asked, await p.status.textContent(), await p.panel.locator('p').nth(1).textContent()];
  expect(said).toHaveLength(5);
  for (const text of said) {
    expect(text).not.toMatch(/\bzelf\b|installeer de update|start (de app|het bestand)/);
    expect(text).toContain('Mac-versie');
  }
});
