// Theme boot: runs as a blocking script in the head, before the stylesheet applies, so the first
// paint already has the right theme and language. Reads the choices the application stored,
// falls back to the system's colour scheme and to Russian, and defines no globals.
(function () {
  'use strict';
  var theme = null;
  var locale = null;
  try {
    theme = localStorage.getItem('tovin.desktop.theme');
    locale = localStorage.getItem('tovin.desktop.locale');
  } catch (unavailable) {
    // Storage that cannot be read counts as empty, even if one key was read already.
    theme = null;
    locale = null;
  }
  if (theme !== 'light' && theme !== 'dark') {
    var media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
    theme = media && media.matches ? 'dark' : 'light';
  }
  var root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.setAttribute('lang', locale === 'en' ? 'en' : 'ru');
}());
