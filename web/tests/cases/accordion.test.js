'use strict';
// One open collapsible section per level.
const { test, expect } = require('../harness/page-test');

const openIds = (page) => page.evaluate(() => Array.from(document.querySelectorAll('details[open]')).map((d) => d.id));

test('opening one top-level section closes the other', async ({ openPage }) => {
  const page = await openPage();
  await page.locator('#usbConfig > summary').click();
  await expect.poll(() => openIds(page)).toEqual(['usbConfig']);
  await page.locator('#config > summary').click();
  await expect.poll(() => openIds(page)).toEqual(['config']);
  await page.locator('#settings').click();
  await expect.poll(() => openIds(page)).toEqual([]);
  await page.locator('#settings').click();
  await expect.poll(() => openIds(page)).toEqual(['config']);
});

test('nested sections close each other but leave the outer one, which keeps their state when closed', async ({ openPage }) => {
  const page = await openPage();
  await page.evaluate(() => {
    ['innerA', 'innerB'].forEach((id) => {
      const d = document.createElement('details');
      d.id = id;
      d.innerHTML = `<summary>${id}</summary><p>${id}</p>`;
      document.getElementById('config').appendChild(d);
    });
  });
  await page.locator('#config > summary').click();
  await page.locator('#innerA > summary').click();
  await expect.poll(() => openIds(page)).toEqual(['config', 'innerA']);
  await page.locator('#innerB > summary').click();
  await expect.poll(() => openIds(page)).toEqual(['config', 'innerB']);
  await page.locator('#config > summary').click();
  await expect.poll(() => openIds(page)).toEqual(['innerB']);
  await page.locator('#usbConfig > summary').click();
  await expect.poll(() => openIds(page)).toEqual(['innerB', 'usbConfig']);
});

test('two sections opened by one script step: the one opened last stays open', async ({ openPage }) => {
  const page = await openPage();
  await page.evaluate(() => {
    document.getElementById('usbConfig').open = true;
    document.getElementById('config').open = true;
  });
  await expect.poll(() => openIds(page)).toEqual(['config']);
  await page.evaluate(() => {
    document.getElementById('config').open = true;
    document.getElementById('usbConfig').open = true;
  });
  await expect.poll(() => openIds(page)).toEqual(['usbConfig']);
  expect(await page.evaluate(() => window.VostelDetailsAccordion)).toBe(true);
});

test('at load the first open section of a level stays open and later ones close', async ({ openPage, page }) => {
  // Both sections arrive open from the parser, before the accordion's script runs; their toggle events are kept
  // from it, so only its load step can act.
  await page.addInitScript(() => {
    window.addEventListener('toggle', (e) => e.stopImmediatePropagation(), true);
    new MutationObserver((records) => {
      records.forEach((r) => r.addedNodes.forEach((n) => {
        if (n.id === 'config' || n.id === 'usbConfig') n.setAttribute('open', '');
      }));
    }).observe(document, { childList: true, subtree: true });
  });
  await openPage();
  await expect.poll(() => openIds(page)).toEqual(['config']);
});
