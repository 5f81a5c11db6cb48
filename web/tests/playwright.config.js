'use strict';
const path = require('path');
const { defineConfig } = require('@playwright/test');

// Debian's chromium; Playwright's own browser download is never used.
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';

module.exports = defineConfig({
  testDir: path.join(__dirname, 'cases'),
  testMatch: '*.test.js',
  outputDir: path.resolve(__dirname, '..', '..', 'build', 'page-test-results'),
  timeout: 60000,
  fullyParallel: true,
  workers: process.env.PAGE_TEST_WORKERS ? Number(process.env.PAGE_TEST_WORKERS) : 4,
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    viewport: { width: 440, height: 760 },
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    launchOptions: {
      executablePath,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    },
  },
});
