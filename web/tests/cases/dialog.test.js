'use strict';
// The close-evening dialog, in an engine with native modal dialogs and with the fallback of older web views.
const { test, expect, settle, LEGACY_APIS } = require('../harness/page-test');

const ENGINES = [
  ['native', []],
  ['fallback', LEGACY_APIS],
];

for (const [engine, remove] of ENGINES) {
  test(`${engine} dialog: AVOND AFSLUITEN only opens it; TERUG and Escape close it without a request`, async ({ openPage, host }) => {
    const page = await openPage({ remove });
    const dialog = page.locator('#confirm');
    await expect(dialog).toBeHidden();
    expect(await dialog.evaluate((d) => d.classList.contains('native-compat-dialog'))).toBe(engine === 'fallback');

    await page.locator('#close').click();
    await expect(dialog).toBeVisible();
    await page.locator('#cancelClose').click();
    await expect(dialog).toBeHidden();

    await page.locator('#close').click();
    await expect(dialog).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(dialog).toBeHidden();
    expect(host.log.filter((c) => c.command === 'api' && c.sub !== 'state')).toEqual([]);

    await page.locator('#close').click();
    await page.locator('#confirmClose').click();
    await expect(dialog).toBeHidden();
    await settle(page);
    expect(host.log.filter((c) => c.command === 'api' && c.sub !== 'state').map((c) => c.args)).toEqual([{ path: 'close_night', body: {} }]);
  });
}

test('fallback dialog: backdrop, locked scrolling, first button focused, Tab kept inside, focus given back', async ({ openPage }) => {
  const page = await openPage({ remove: LEGACY_APIS });
  await page.locator('#close').focus();
  await page.keyboard.press('Enter');
  const look = () => page.evaluate(() => ({
    backdrops: document.querySelectorAll('.native-compat-backdrop').length,
    modal: document.body.classList.contains('native-compat-modal'),
    overflow: getComputedStyle(document.body).overflow,
    ariaModal: document.getElementById('confirm').getAttribute('aria-modal'),
    role: document.getElementById('confirm').getAttribute('role'),
    focused: document.activeElement.id,
    open: document.getElementById('confirm').open,
  }));
  expect(await look()).toEqual({
    backdrops: 1, modal: true, overflow: 'hidden', ariaModal: 'true', role: 'dialog', focused: 'cancelClose', open: true,
  });
  const backdrop = await page.evaluate(() => {
    const b = getComputedStyle(document.querySelector('.native-compat-backdrop'));
    const d = getComputedStyle(document.getElementById('confirm'));
    return [b.position, b.backgroundColor, b.zIndex, d.position, d.zIndex];
  });
  expect(backdrop).toEqual(['fixed', 'rgba(0, 0, 0, 0.7)', '109', 'fixed', '110']);

  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement.id)).toBe('confirmClose');
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement.id)).toBe('cancelClose');
  await page.keyboard.press('Shift+Tab');
  expect(await page.evaluate(() => document.activeElement.id)).toBe('confirmClose');

  // A cancel listener that objects keeps it open.
  await page.evaluate(() => {
    window.objecting = (e) => e.preventDefault();
    document.getElementById('confirm').addEventListener('cancel', window.objecting);
  });
  await page.keyboard.press('Escape');
  expect((await look()).open).toBe(true);
  await page.evaluate(() => document.getElementById('confirm').removeEventListener('cancel', window.objecting));
  await page.keyboard.press('Escape');
  expect(await look()).toEqual({
    backdrops: 0, modal: false, overflow: 'visible', ariaModal: null, role: 'dialog', focused: 'close', open: false,
  });
});

test('fallback dialog: opening a second closes the first, one backdrop stays, close always fires its event', async ({ openPage }) => {
  const page = await openPage({ remove: LEGACY_APIS });
  const result = await page.evaluate(async () => {
    const second = document.createElement('dialog');
    second.innerHTML = '<p>Tweede</p><input id="secondInput">';
    document.body.appendChild(second);
    await new Promise((resolve) => queueMicrotask(resolve));
    const first = document.getElementById('confirm');
    const closes = [];
    first.addEventListener('close', () => closes.push('first'));
    second.addEventListener('close', () => closes.push('second'));
    first.showModal();
    first.showModal();
    second.showModal();
    const out = {
      fallback: second.classList.contains('native-compat-dialog'),
      firstOpen: first.open, secondOpen: second.open,
      backdrops: document.querySelectorAll('.native-compat-backdrop').length,
      focused: document.activeElement.id,
    };
    first.close();
    second.close();
    out.closes = closes;
    out.after = document.querySelectorAll('.native-compat-backdrop').length;
    second.remove();
    return out;
  });
  expect(result).toEqual({
    fallback: true, firstOpen: false, secondOpen: true, backdrops: 1, focused: 'secondInput',
    closes: ['first', 'first', 'second'], after: 0,
  });
});
