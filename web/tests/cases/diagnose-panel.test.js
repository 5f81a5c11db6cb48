'use strict';
// The diagnose and support panel: looking at and handing in a diagnose report, and the consent cards with which
// this device answers another band device's request for its diagnose.
const { test, expect, advance, setVisibility } = require('../harness/page-test');
const { fail } = require('../harness/fake-host');
const fixtures = require('../harness/fixtures');
const { WEB } = require('../harness/constants');

// Long evenings on a busy machine: these tests step through many polls.
test.describe.configure({ timeout: 90 * 1000 });

const REPORT = {
  apps: [{ app: 'recorder', available: true, logs: ['Titelpoort bezet'], version: '0.1.24' }],
  generated_at: 1797537600, member: 'Anne', protocol: 'vostel-diagnose-1',
};
const CARD_TEXT = 'Versies, verbindingen en recente fouten. Geen songteksten, adressen of toegangscodes. ' +
  'Alleen na STUREN gaat dit naar het vragende bandtoestel.';

async function openPanel(page) {
  await page.locator('#config > summary').click();
  await page.locator('#supportPanel > summary').click();
}

const cardHeadings = (page) => page.locator('.support-consent h2');

test('the panel sits in "Mac en verbinding" and shows the report or the failure', async ({ openPage, host }) => {
  host.script('support_api:diagnose', [fail('Divodovo start nog'), REPORT]);
  const page = await openPage();
  await openPanel(page);
  const panel = page.locator('#supportPanel');
  await expect(panel).toHaveClass('xv-app-updates');
  expect(await page.evaluate(() => document.getElementById('supportPanel').parentElement.id)).toBe('config');
  await expect(panel.locator('p').first()).toHaveText(
    `Bekijk de verbindingen en versies. DIAGNOSE STUREN bewaart de diagnose op ${WEB} voor hulp thuis; er worden geen mixerinstellingen gewijzigd.`);
  const status = panel.locator('[role=status]');
  const view = panel.locator('pre');
  await expect(view).toBeHidden();

  await panel.getByRole('button', { name: 'DIAGNOSE BEKIJKEN' }).click();
  await advance(page, 0);
  await expect(status).toHaveText('Divodovo start nog');
  await expect(view).toBeHidden();

  await panel.getByRole('button', { name: 'DIAGNOSE BEKIJKEN' }).click();
  await advance(page, 0);
  await expect(view).toBeVisible();
  expect(await view.evaluate((e) => e.textContent)).toBe(JSON.stringify(REPORT, null, 2));
  // A success leaves the status line alone.
  await expect(status).toHaveText('Divodovo start nog');
  expect(host.calls('support_api', 'diagnose').map((c) => c.args)).toEqual([{ input: { op: 'diagnose' } }, { input: { op: 'diagnose' } }]);
});

test('DIAGNOSE STUREN asks first and then reports what became of the upload', async ({ openPage, host }) => {
  const page = await openPage();
  await openPanel(page);
  const panel = page.locator('#supportPanel');
  const status = panel.locator('[role=status]');
  const questions = [];
  let accept = false;
  page.on('dialog', (dialog) => {
    questions.push([dialog.type(), dialog.message()]);
    return accept ? dialog.accept() : dialog.dismiss();
  });
  const question = `Diagnose naar ${WEB} sturen? Alleen versies, verbindingsstatus en gefilterde fouten. Geen songteksten of ` +
    'toegangscodes. Dit gebruikt zo nodig de mobiele Zevu. Dovedovo kan hiervoor op de achtergrond starten.';

  await panel.getByRole('button', { name: 'DIAGNOSE STUREN' }).click();
  await advance(page, 0);
  await expect.poll(() => questions).toEqual([['confirm', question]]);
  expect(host.calls('support_api', 'send')).toEqual([]);
  await expect(status).toHaveText('');

  accept = true;
  const held = host.hold('support_api:send');
  await panel.getByRole('button', { name: 'DIAGNOSE STUREN' }).click();
  await held.arrived();
  await expect(status).toHaveText('Diagnose versturen…');
  held.resolve({ stored: true });
  await advance(page, 0);
  await expect(status).toHaveText('Diagnose opgeslagen voor hulp thuis.');

  host.onSupport('send', () => fail('Dovedovo is niet geïnstalleerd op deze Mac'));
  await panel.getByRole('button', { name: 'DIAGNOSE STUREN' }).click();
  await advance(page, 0);
  await expect(status).toHaveText('Dovedovo is niet geïnstalleerd op deze Mac');
  expect(host.calls('support_api', 'send').map((c) => c.args)).toEqual([{ input: { op: 'send' } }, { input: { op: 'send' } }]);
});

test('pending requests become one card each, and vanish when no longer listed', async ({ openPage, host }) => {
  const anne = { request_id: 'r-1', member: 'Anne', requester_member: 'Bas' };
  const bas = { id: 'r-2', requester_member: 'Bas' };
  const nobody = { request_id: 'r-3' };
  const nameless = { member: 'Daan' };
  const answers = [];
  host.onSupport('pending', () => answers.shift());
  answers.push([anne, nameless]);
  const page = await openPage();
  await expect(cardHeadings(page)).toHaveText(['Anne vraagt de diagnose van dit toestel']);
  const first = await page.locator('.support-consent').first().elementHandle();

  const polls = [
    // The same request listed again keeps its card; new ones are added below it in the page.
    [{ requests: [anne, bas, nobody] }, ['Anne', 'Bas', 'Beheer']],
    // A failed or strange answer leaves the cards as they are.
    [fail('Dovedovo is niet bereikbaar op dit toestel'), ['Anne', 'Bas', 'Beheer']],
    [null, ['Anne', 'Bas', 'Beheer']],
    [{ requests: 'r-1' }, ['Anne', 'Bas', 'Beheer']],
    [[bas, nobody], ['Bas', 'Beheer']],
    // An object without requests means none.
    [{ ok: true }, []],
  ];
  for (const [answer, members] of polls) {
    answers.push(answer);
    await advance(page, 3000);
    await expect(cardHeadings(page), JSON.stringify(answer)).toHaveText(members.map((m) => m + ' vraagt de diagnose van dit toestel'));
  }
  expect(await first.evaluate((card) => card.isConnected)).toBe(false);
  expect(host.calls('support_api', 'pending').every((c) => JSON.stringify(c.args) === '{"input":{"op":"pending"}}')).toBe(true);
});

test('cards stand on top of each other at the bottom of the window, the newest in front', async ({ openPage, host }) => {
  host.onSupport('pending', () => [{ request_id: 'a', member: 'Anne' }, { request_id: 'b', member: 'Bas' }]);
  const page = await openPage();
  const cards = page.locator('.support-consent');
  await expect(cards).toHaveCount(2);
  await expect(cards.first()).toHaveAttribute('role', 'alertdialog');
  await expect(cards.first()).toHaveAttribute('aria-label', 'Diagnoseverzoek');
  await expect(cards.first().locator('p').first()).toHaveText(CARD_TEXT);
  const [a, b] = [await cards.nth(0).boundingBox(), await cards.nth(1).boundingBox()];
  expect(b).toEqual(a);
  const viewport = page.viewportSize();
  expect(Math.round(a.y + a.height)).toBe(viewport.height - 16);
  const front = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('.support-consent').querySelector('h2').textContent,
    [a.x + a.width / 2, a.y + 10]);
  expect(front).toBe('Bas vraagt de diagnose van dit toestel');
});

test('only STUREN sends the diagnose; a failed answer keeps the card without sending again', async ({ openPage, host }) => {
  const listed = [{ request_id: 'r-1', member: 'Anne' }, { request_id: 'r-2', member: 'Bas' }];
  let pending = listed;
  host.onSupport('pending', () => pending);
  host.onSupport('answer', (args) => (args.input.request_id === 'r-1' ? fail('Verzoek verlopen') : { ok: true }));
  const page = await openPage();
  const card = (member) => page.locator('.support-consent', { hasText: member });
  await expect(page.locator('.support-consent')).toHaveCount(2);

  // Bas asked last, so his card is in front.
  await card('Bas').getByRole('button', { name: 'STUREN' }).click();
  await advance(page, 0);
  await expect(card('Bas')).toHaveCount(0);

  await card('Anne').getByRole('button', { name: 'NIET NU' }).click();
  await advance(page, 0);
  await expect(card('Anne').locator('[role=status]')).toHaveText('Verzoek is verlopen of al beantwoord. Er is niets opnieuw verstuurd.');
  for (const name of ['STUREN', 'NIET NU']) await expect(card('Anne').getByRole('button', { name })).toBeDisabled();
  expect(host.calls('support_api', 'answer').map((c) => c.args.input)).toEqual([
    { op: 'answer', request_id: 'r-2', send: true },
    { op: 'answer', request_id: 'r-1', send: false },
  ]);

  // The card stays while the request is listed, without a new card for it, and goes when it is not.
  pending = [listed[0]];
  await advance(page, 3000);
  await expect(page.locator('.support-consent')).toHaveCount(1);
  await expect(card('Anne').getByRole('button', { name: 'STUREN' })).toBeDisabled();
  pending = [];
  await advance(page, 3000);
  await expect(page.locator('.support-consent')).toHaveCount(0);
  expect(host.calls('support_api', 'answer')).toHaveLength(2);
});

test('the poll runs every 3 s while visible, one at a time, and at once when the page shows again', async ({ openPage, host }) => {
  const page = await openPage();
  const pendingTimes = () => host.calls('support_api', 'pending').map((c) => Math.round(c.at));
  await expect.poll(() => pendingTimes()).toHaveLength(1);
  await advance(page, 0);
  const start = pendingTimes();
  expect(start).toHaveLength(1);
  for (let i = 2; i <= 4; i++) {
    await advance(page, 3000);
    await expect.poll(() => pendingTimes()).toHaveLength(i);
    await advance(page, 0);
  }
  const times = pendingTimes();
  expect(times.slice(1).map((t) => t - start[0])).toEqual([3000, 6000, 9000]);

  // A poll that has not been answered holds back the next ones.
  const held = host.hold('support_api:pending');
  await advance(page, 3000);
  await held.arrived();
  await advance(page, 6000);
  expect(held.calls).toHaveLength(1);
  held.resolve([]);
  await advance(page, 0);
  await advance(page, 3000);
  await expect.poll(() => pendingTimes()).toHaveLength(6);

  await setVisibility(page, 'hidden');
  for (let i = 0; i < 3; i++) await advance(page, 3000);
  await expect.poll(() => pendingTimes()).toHaveLength(6);
  await setVisibility(page, 'visible');
  await advance(page, 0);
  await expect.poll(() => pendingTimes()).toHaveLength(7);
  expect(pendingTimes()[6] - pendingTimes()[5]).toBe(9000);
});

test('in USB-only mode the panel hides with "Mac en verbinding" but the requests still reach the band', async ({ openPage, host }) => {
  host.onSupport('pending', () => [{ request_id: 'r-9', member: 'Femke' }]);
  const page = await openPage({ state: fixtures.stateWithUsb({ mode: 'usb' }) });
  await advance(page, 300);
  await expect(page.locator('#config')).toBeHidden();
  await expect(page.locator('#supportPanel')).toBeHidden();
  await expect(cardHeadings(page)).toHaveText(['Femke vraagt de diagnose van dit toestel']);
  await expect(page.locator('.support-consent')).toBeVisible();
  const before = host.calls('support_api', 'pending').length;
  await advance(page, 3000);
  await expect.poll(() => host.calls('support_api', 'pending').length).toBe(before + 1);
});

test('VostelSupport checks diagnose questions and asks only for a report of this device', async ({ openPage, host }) => {
  host.onSupport('diagnose', () => REPORT);
  const page = await openPage();
  const verdicts = await page.evaluate(() => {
    const cases = [
      [{ detail: 'status', device: '' }, true],
      [{ detail: 'diagnose', device: 'iPad Anne' }, true],
      [{ detail: 'diagnose', device: 'x'.repeat(100) }, true],
      [{ detail: 'diagnose', device: 'x'.repeat(101) }, false],
      [{ detail: 'diagnose', device: 'iPad\nAnne' }, false],
      [{ detail: 'diagnose', device: 'iPad\u007f' }, false],
      [{ detail: 'diagnose', device: 'iPad', extra: 1 }, false],
      [{ detail: 'logs', device: 'iPad' }, false],
      [{ detail: 'diagnose' }, false],
      [{ detail: 'diagnose', device: 7 }, false],
      [['diagnose', 'iPad'], false],
      [null, false],
      ['diagnose', false],
    ];
    return cases.map(([value, expected]) => [JSON.stringify(value), window.VostelSupport.validate(value), expected]);
  });
  for (const [value, got, expected] of verdicts) expect(got, value).toBe(expected);

  const outcome = (value) => page.evaluate((v) => window.VostelSupport.request(v).then(
    (answer) => ({ answer }), (error) => ({ error: typeof error === 'string' ? error : error.message })), value);
  expect(await outcome({ detail: 'status', device: '' })).toEqual({ error: 'Ongeldige diagnosevraag.' });
  expect(await outcome({ detail: 'diagnose', device: 'x'.repeat(101) })).toEqual({ error: 'Ongeldige diagnosevraag.' });
  expect(await outcome({ detail: 'diagnose', device: '' })).toEqual({ answer: REPORT });
  expect(await outcome({ detail: 'diagnose', device: 'iPad Anne' })).toEqual({ error: 'Onbekende diagnoseactie' });
  expect(host.calls('support_api').filter((c) => c.sub !== 'pending').map((c) => c.args.input)).toEqual([
    { op: 'diagnose' }, { op: 'remote', device: 'iPad Anne' },
  ]);
});

test('without the app the panel is not built and every question is refused', async ({ openPage }) => {
  const page = await openPage({ remove: ['vostelHost'] });
  expect(await page.locator('#supportPanel').count()).toBe(0);
  const answer = await page.evaluate(() => window.VostelSupport.request({ detail: 'diagnose', device: '' }).then(
    () => 'answered', (error) => error.message));
  expect(answer).toBe('Deze diagnose vraagt de app op dit toestel.');
});

test('remembered page errors are one redacted line each, at most 30', async ({ openPage }) => {
  const page = await openPage();
  const logs = await page.evaluate(() => {
    const cases = [
      'Eerste regel\nkoppeling 123e4567-E89B-12d3-a456-426614174000 na 1234567890 ms',
      'Eerste regel\nkoppeling 123e4567-E89B-12d3-a456-426614174000 na 1234567890 ms',
      'password: geheim123, daarna token=abc;',
      'Api-Key hunter2 en apparaatcode 4711 en pairing code: 9',
      'songtekst: de hele eerste strofe',
      'fetch https://vostel.nl/a?b=1 <mislukt>',
      'open /Users/anne/Music/set.json <leeg>',
      'open C:\\data\\set.json',
      'mixer 192.168.1.50:10023 weg, fe80:12:0:ab en 00:1B:44:11:3A:B7 ook',
      'mail anne@example.com of bel +31 (06) 1234-5678',
      'sleutel ' + 'A'.repeat(40),
      'citaat "' + 'b'.repeat(30) + '" klaar',
    ];
    cases.forEach((text) => window.VostelSupport.remember(new Error(text)));
    window.VostelSupport.remember('x'.repeat(3000));
    window.VostelSupport.remember(undefined);
    return window.VostelSupport.webReport({ app: 'recorder', version: '0.1.24', available: true }).apps[0].logs;
  });
  expect(logs).toEqual([
    'Eerste regel koppeling [weggefilterd] na [weggefilterd] ms',
    '[weggefilterd], daarna [weggefilterd];',
    '[weggefilterd] en [weggefilterd] en [weggefilterd]',
    '[weggefilterd]',
    'fetch [weggefilterd] <mislukt>',
    'open [weggefilterd]<leeg>',
    'open [weggefilterd]',
    'mixer [weggefilterd] weg, [weggefilterd] en [weggefilterd] ook',
    'mail [weggefilterd] of bel [weggefilterd]',
    'sleutel [weggefilterd]',
    'citaat [weggefilterd] klaar',
    '[weggefilterd]',
  ]);

  const kept = await page.evaluate(() => {
    for (let i = 0; i < 40; i++) window.VostelSupport.remember('fout ' + i);
    return window.VostelSupport.webReport({}).apps[0].logs;
  });
  expect(kept).toHaveLength(30);
  expect(kept[0]).toBe('fout 10');
  expect(kept[29]).toBe('fout 39');
});
