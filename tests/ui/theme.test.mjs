// The theme boot picks theme and language before the first paint. It runs here as the classic
// script the start page loads, in a bare context with stand-ins for the root element, web
// storage and the colour-scheme query.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const dist = new URL('../../ui/dist/', import.meta.url);
const source = readFileSync(new URL('theme.js', dist), 'utf8');
const script = new vm.Script(source, { filename: 'theme.js' });

const THEME_KEY = 'tovin.desktop.theme';
const LOCALE_KEY = 'tovin.desktop.locale';

function rootElement() {
  const attributes = new Map([['lang', 'ru'], ['data-theme', 'light']]);
  return {
    attributes,
    setAttribute(name, value) {
      attributes.set(name, String(value));
    },
    getAttribute(name) {
      return attributes.has(name) ? attributes.get(name) : null;
    },
  };
}

function storageOf(entries) {
  return {
    getItem(key) {
      return Object.hasOwn(entries, key) ? entries[key] : null;
    },
  };
}

// storage: an object of stored entries, or a ready-made storage stand-in.
// storageThrows: "access" makes reading the localStorage property itself throw (as a
// web view does when storage is disabled); "read" makes every getItem throw.
function boot({ storage = {}, storageThrows = null, systemDark = false } = {}) {
  const root = rootElement();
  const queries = [];
  const context = {
    document: { documentElement: root },
    matchMedia(query) {
      queries.push(query);
      return { media: query, matches: systemDark && query === '(prefers-color-scheme: dark)' };
    },
  };
  if (storageThrows === 'access') {
    Object.defineProperty(context, 'localStorage', {
      enumerable: true,
      get() {
        throw new Error('SecurityError: storage is disabled');
      },
    });
  } else if (storageThrows === 'read') {
    context.localStorage = {
      getItem() {
        throw new Error('SecurityError: storage is disabled');
      },
    };
  } else {
    context.localStorage = typeof storage.getItem === 'function' ? storage : storageOf(storage);
  }
  context.window = context;
  vm.createContext(context);
  const namesBefore = Object.getOwnPropertyNames(context).sort();
  script.runInContext(context);
  return {
    theme: root.getAttribute('data-theme'),
    lang: root.getAttribute('lang'),
    queries,
    leaked: Object.getOwnPropertyNames(context).sort().filter((name) => !namesBefore.includes(name)),
  };
}

test('chooses theme and language from storage and the system scheme', async (t) => {
  const cases = [
    { name: 'empty storage, dark system', storage: {}, systemDark: true, theme: 'dark', lang: 'ru' },
    { name: 'empty storage, light system', storage: {}, systemDark: false, theme: 'light', lang: 'ru' },
    { name: 'stored dark wins over a light system', storage: { [THEME_KEY]: 'dark' }, systemDark: false, theme: 'dark' },
    { name: 'stored light wins over a dark system', storage: { [THEME_KEY]: 'light' }, systemDark: true, theme: 'light' },
    { name: 'other letter case falls back to a dark system', storage: { [THEME_KEY]: 'Dark' }, systemDark: true, theme: 'dark' },
    { name: 'other letter case falls back to a light system', storage: { [THEME_KEY]: 'DARK' }, systemDark: false, theme: 'light' },
    { name: 'padded value falls back to the system', storage: { [THEME_KEY]: ' dark' }, systemDark: false, theme: 'light' },
    { name: 'unknown theme falls back to the system', storage: { [THEME_KEY]: 'sepia' }, systemDark: true, theme: 'dark' },
    { name: 'empty theme falls back to the system', storage: { [THEME_KEY]: '' }, systemDark: true, theme: 'dark' },
    { name: 'stored English', storage: { [LOCALE_KEY]: 'en' }, lang: 'en' },
    { name: 'stored Russian', storage: { [LOCALE_KEY]: 'ru' }, lang: 'ru' },
    { name: 'upper-case EN is not English', storage: { [LOCALE_KEY]: 'EN' }, lang: 'ru' },
    { name: 'a regional tag is not English', storage: { [LOCALE_KEY]: 'en-GB' }, lang: 'ru' },
    { name: 'an unknown language gives Russian', storage: { [LOCALE_KEY]: 'de' }, lang: 'ru' },
    { name: 'both stored', storage: { [THEME_KEY]: 'dark', [LOCALE_KEY]: 'en' }, systemDark: false, theme: 'dark', lang: 'en' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const result = boot(c);
      if (c.theme) assert.equal(result.theme, c.theme);
      if (c.lang) assert.equal(result.lang, c.lang);
    });
  }
});

test('unreadable storage leaves the system theme and Russian', async (t) => {
  // A storage that answers the theme and then fails on the language counts as empty as a whole.
  let reads = 0;
  const failsOnSecondRead = {
    getItem(key) {
      reads += 1;
      if (reads > 1) throw new Error('SecurityError: storage is disabled');
      return key === THEME_KEY ? 'dark' : 'en';
    },
  };
  const cases = [
    { name: 'property access throws, dark system', storageThrows: 'access', systemDark: true, theme: 'dark' },
    { name: 'property access throws, light system', storageThrows: 'access', systemDark: false, theme: 'light' },
    { name: 'every read throws, dark system', storageThrows: 'read', systemDark: true, theme: 'dark' },
    { name: 'second read throws, light system', storage: failsOnSecondRead, systemDark: false, theme: 'light' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const result = boot(c);
      assert.equal(result.theme, c.theme);
      assert.equal(result.lang, 'ru');
    });
  }
});

test('asks the system only when no valid theme is stored', () => {
  assert.deepEqual(boot({ storage: {} }).queries, ['(prefers-color-scheme: dark)']);
  assert.deepEqual(boot({ storage: { [THEME_KEY]: 'light' } }).queries, []);
});

test('defines no globals', () => {
  assert.deepEqual(boot({ storage: { [THEME_KEY]: 'dark', [LOCALE_KEY]: 'en' } }).leaked, []);
  assert.deepEqual(boot({ storageThrows: 'access', systemDark: true }).leaked, []);
});

test('the start page runs the boot as a blocking classic script before the stylesheet', () => {
  const page = readFileSync(new URL('index.html', dist), 'utf8');
  const head = page.slice(page.indexOf('<head>'), page.indexOf('</head>'));
  const boot = head.match(/<script\b[^>]*\bsrc="\.\/theme\.js"[^>]*>/);
  assert.ok(boot, 'theme.js is loaded in the head');
  assert.doesNotMatch(boot[0], /\b(defer|async|type=)/, 'theme.js must block parsing as a classic script');
  assert.ok(head.indexOf(boot[0]) < head.indexOf('./messenger.css'), 'theme.js comes before the stylesheet');
  // The page's policy allows scripts and styles only from files: no inline code of any kind.
  assert.doesNotMatch(page, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script');
  assert.doesNotMatch(page, /<style\b|\sstyle=|\son[a-z]+=/i, 'no inline style or event handler');
});
