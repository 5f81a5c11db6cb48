'use strict';
// Lint for the page's scripts: they run on the oldest Mac web view the app supports (Safari 14), so syntax and
// APIs newer than that are errors here, before a Mac ever sees them. Run from web/: see run-lint.
const compat = require('eslint-plugin-compat');
const esx = require('eslint-plugin-es-x');
const globals = require('globals');

module.exports = [
  {
    files: ['*.js'],
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    plugins: { compat, 'es-x': esx },
    settings: { browsers: ['safari 14'] },
    rules: {
      ...esx.configs['flat/restrict-to-es2020'].rules,
      // Safari supports lookbehind only from 16.4, although it is older syntax.
      'es-x/no-regexp-lookbehind-assertions': 'error',
      'compat/compat': 'error',
      'no-undef': 'error',
      'no-unused-vars': ['error', { args: 'none' }],
      'no-redeclare': 'error',
    },
  },
];
