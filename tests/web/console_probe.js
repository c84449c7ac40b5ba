// Put first in a page by the tests' server for a browser whose driver does
// not pass on its console (WebKit over WebDriver): notes what the console
// would show as an error. console.error, an uncaught error or rejection the
// page does not handle itself, a file that fails to load, a refused content
// policy. What is noted stays in sessionStorage, so a reload keeps it until
// the test takes it.
(function() {
  'use strict';
  const key = 'vexa-console-probe';
  function read() {
    return JSON.parse(sessionStorage.getItem(key) || '[]');
  }
  function note(text) {
    const noted = read();
    noted.push(String(text));
    sessionStorage.setItem(key, JSON.stringify(noted));
  }

  const consoleError = console.error;
  console.error = function() {
    note('console.error: ' + Array.prototype.map.call(arguments, String).join(' '));
    return consoleError.apply(this, arguments);
  };

  // The page's own handlers run after this one: an event they prevent is
  // handled (the program's exit is thrown as an error), so look after them.
  window.addEventListener('error', function(event) {
    const target = event.target;
    if (target !== window && target && (target.src || target.href)) {
      note('failed to load ' + (target.src || target.href));
      return;
    }
    setTimeout(function() {
      if (!event.defaultPrevented)
        note('uncaught ' + (event.message || event.error) + ' ' + ((event.error || {}).stack || ''));
    });
  }, true);
  window.addEventListener('unhandledrejection', function(event) {
    setTimeout(function() {
      if (!event.defaultPrevented) note('unhandled rejection: ' + event.reason);
    });
  });
  document.addEventListener('securitypolicyviolation', function(event) {
    note('content policy refused ' + event.blockedURI + ' (' + event.violatedDirective + ')');
  });

  window.vexaConsoleProbe = {
    take: function() {
      const noted = read();
      sessionStorage.removeItem(key);
      return noted;
    },
  };
})();
