'use strict';
// The harness itself: the fake host checks arguments like the shell, holds answers and logs calls on the
// fake clock, and the page is served under the policy.
const fs = require('fs');
const { test, expect, advance, accessibilityFindings, saveScreenshot } = require('../harness/page-test');
const { fail } = require('../harness/fake-host');
const fixtures = require('../harness/fixtures');
const { PAGE_FILES, POLICY } = require('../harness/server');

async function invoke(page, command, args) {
  return page.evaluate(
    ([c, a]) => window.vostelHost.invoke(c, a).then((value) => ({ value }), (error) => ({ error, type: typeof error })),
    [command, args],
  );
}

test('the fake host checks arguments as the shell does', async ({ openPage }) => {
  const page = await openPage();
  const arg = (name, command) => `Argument ${name} ontbreekt of heeft een verkeerd type bij opdracht ${command}`;
  const cases = [
    ['api', { path: 'state', body: {} }, { value: fixtures.S() }],
    ['api', { path: 'state', body: null }, { value: fixtures.S() }],
    ['api', { path: 'state' }, { error: arg('body', 'api') }],
    ['api', { path: 'state', body: undefined }, { error: arg('body', 'api') }],
    ['api', { path: 7, body: {} }, { error: arg('path', 'api') }],
    ['api', { body: {} }, { error: arg('path', 'api') }],
    ['support_api', {}, { error: arg('input', 'support_api') }],
    ['support_api', { input: { op: 'pending' } }, { value: [] }],
    ['support_api', { input: { op: 'diagnose' } }, { error: 'Onbekende diagnoseactie' }],
    ['app_update_check', { force: 'yes' }, { error: arg('force', 'app_update_check') }],
    ['app_update_check', { force: false }, { value: fixtures.unsupported('vostel.nl') }],
    ['app_update_download', { confirmed: true }, { error: arg('confirmedRelease', 'app_update_download') }],
    ['app_update_download', { confirmedRelease: null }, { error: arg('confirmed', 'app_update_download') }],
    ['app_update_download', { confirmedRelease: null, confirmed: true }, { error: 'Er is geen nieuwere update beschikbaar' }],
    ['app_update_info', undefined, { value: fixtures.UPDATE_INFO() }],
    ['app_update_open', undefined, { value: null }],
    ['API', {}, { error: 'Onbekende opdracht: API' }],
  ];
  for (const [command, args, expected] of cases) {
    const got = await invoke(page, command, args);
    if ('error' in expected) expect(got, command).toEqual({ error: expected.error, type: 'string' });
    else expect(got, command).toEqual(expected);
  }
});

test('handlers, scripts and holds answer per path and op, and the log carries the fake clock', async ({ openPage, host }) => {
  host.script('api:prepare_night', [fixtures.state({ busy: true }), fail('Wacht tot de vorige opdracht is bevestigd')]);
  host.onSupport('diagnose', (args) => ({ echoed: args.input.op }));
  const held = host.hold('app_update_check');
  const page = await openPage();
  host.clearLog();

  expect((await invoke(page, 'api', { path: 'prepare_night', body: {} })).value.busy).toBe(true);
  expect(await invoke(page, 'api', { path: 'prepare_night', body: {} })).toEqual({ error: 'Wacht tot de vorige opdracht is bevestigd', type: 'string' });
  expect(await invoke(page, 'api', { path: 'prepare_night', body: {} })).toEqual({ error: 'Wacht tot de vorige opdracht is bevestigd', type: 'string' });
  expect(await invoke(page, 'support_api', { input: { op: 'diagnose' } })).toEqual({ value: { echoed: 'diagnose' } });

  await page.evaluate(() => {
    window.checked = 'waiting';
    window.vostelHost.invoke('app_update_check', { force: true }).then((v) => { window.checked = v; });
  });
  await held.arrived();
  await advance(page, 5000);
  expect(await page.evaluate(() => window.checked)).toBe('waiting');
  held.resolve({ status: 'idle' });
  await expect.poll(() => page.evaluate(() => window.checked)).toEqual({ status: 'idle' });

  // The page's own state and pending polls run meanwhile.
  const stamps = host.log.filter((c) => c.sub !== 'state' && c.sub !== 'pending').map((c) => [c.command, c.sub]);
  expect(stamps).toEqual([
    ['api', 'prepare_night'], ['api', 'prepare_night'], ['api', 'prepare_night'],
    ['support_api', 'diagnose'], ['app_update_check', undefined],
  ]);
  const last = host.calls('app_update_check')[0];
  expect(last.at - host.log[0].at).toBeGreaterThanOrEqual(0);
  expect(last.args).toEqual({ force: true });
});

test('the page is served under the policy and a blocked inline script is counted', async ({ openPage, server, request }) => {
  const page = await openPage();
  const types = { html: 'text/html', js: 'text/javascript', css: 'text/css' };
  for (const name of PAGE_FILES) {
    const response = await request.get(server.url + name);
    expect(response.status(), name).toBe(200);
    expect(response.headers()['content-type'], name).toContain(types[name.split('.').pop()]);
    expect(response.headers()['content-security-policy'], name).toBe(name === 'index.html' ? POLICY : undefined);
  }
  await page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.ran = true;';
    document.body.appendChild(script);
  });
  await expect.poll(() => page.evaluate(() => window.__vostelViolations.length)).toBe(1);
  expect(await page.evaluate(() => window.ran)).toBeUndefined();
  // The closing check would fail on this one; it was wanted here.
  await page.evaluate(() => { window.__vostelViolations.length = 0; });
});

test('the accessibility check and the screenshots work under the policy', async ({ openPage }) => {
  const page = await openPage();
  expect(await accessibilityFindings(page)).toEqual([]);
  const file = await saveScreenshot(page, 'harness-smoke');
  expect(fs.statSync(file).size).toBeGreaterThan(1000);
});
