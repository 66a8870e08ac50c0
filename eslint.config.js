// Lint of the page's modules and of their tests: ESLint's recommended rules, with each file's own globals.
// Run by scripts/test; the C++ side has clang-format instead.
import js from '@eslint/js';
import globals from 'globals';

// Modules that node loads in the unit tests: they see only what node and browsers share, so a DOM
// call slipping into one is a finding rather than a failure in the tests.
const SHARED = ['web/{protocol,bridge,state,journal,sessions,csv,demo,format,presets,platform,keys,theme,days,speed-profile,charts,fit,tcx,zip,backup,retry,program,workout,link-phase,goals,walk-end,walks-api,walk-sync,shared-history}.js'];

export default [
  js.configs.recommended,
  {
    files: ['web/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module' },
  },
  {
    files: ['web/**/*.js'],
    ignores: [...SHARED, 'web/sw.js'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: SHARED,
    languageOptions: { globals: globals['shared-node-browser'] },
  },
  {
    // The service worker is a classic script in a worker's scope.
    files: ['web/sw.js'],
    languageOptions: { sourceType: 'script', globals: globals.serviceworker },
  },
  {
    files: ['tests/web/**/*.mjs', 'eslint.config.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.node },
  },
  {
    rules: {
      // An argument named with a leading underscore is there for the signature's sake.
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', caughtErrors: 'none' }],
    },
  },
];
