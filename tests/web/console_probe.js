// Put first in a page by the tests' server for a browser whose driver does
// not pass on its console (WebKit over WebDriver): notes what the console
// would show as an error or a warning, in the lists a puppeteer page keeps
// (support.mjs): console.error and console.warn (console), an uncaught error
// or rejection the page does not handle itself (errors), a refused content
// policy (violations), a file that fails to load (failures). What is noted
// stays in sessionStorage, so a reload keeps it until the test takes it.
(function() {
  'use strict';
  const key = 'vexa-console-probe';
  function read() {
    return JSON.parse(sessionStorage.getItem(key) || '[]');
  }
  function note(list, text) {
    const noted = read();
    noted.push([list, String(text)]);
    sessionStorage.setItem(key, JSON.stringify(noted));
  }

  ['error', 'warn'].forEach(function(type) {
    const original = console[type];
    console[type] = function() {
      note('console', type + ': ' + Array.prototype.map.call(arguments, String).join(' '));
      return original.apply(this, arguments);
    };
  });

  // The page's own handlers run after this one: an event they prevent is
  // handled (the program's exit is thrown as an error), so look after them.
  window.addEventListener('error', function(event) {
    const target = event.target;
    if (target !== window && target && (target.src || target.href)) {
      note('failures', (target.src || target.href) + ': failed to load');
      return;
    }
    setTimeout(function() {
      if (!event.defaultPrevented)
        note('errors', (event.message || event.error) + ' ' + ((event.error || {}).stack || ''));
    });
  }, true);
  window.addEventListener('unhandledrejection', function(event) {
    setTimeout(function() {
      if (!event.defaultPrevented) note('errors', 'unhandled rejection: ' + event.reason);
    });
  });
  document.addEventListener('securitypolicyviolation', function(event) {
    note('violations', event.violatedDirective + ' refused ' + (event.blockedURI || 'inline') +
         ' (' + event.sourceFile + ':' + event.lineNumber + ')');
  });

  window.vexaConsoleProbe = {
    take: function() {
      const noted = read();
      sessionStorage.removeItem(key);
      return noted;
    },
  };
})();
