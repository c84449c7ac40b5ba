// Install and offline use, for every page of the web edition: the web app
// manifest (vexa.webmanifest) and the service worker (sw.js). Both need the
// pages served over http(s); opened from disk (file://) the pages run as
// they are, without either, and ask for neither.
// The service worker, which fetches every file of the build for the cache,
// is registered once the page has loaded and its program (if any) has
// started ("loading" gone from the body), so that on a slow link the
// visitor's first visit does not share its bandwidth with the cache's.
(function() {
  'use strict';
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return;
  const manifest = document.createElement('link');
  manifest.rel = 'manifest';
  manifest.href = 'vexa.webmanifest';
  document.head.appendChild(manifest);
  if (!('serviceWorker' in navigator)) return;

  function register() {
    navigator.serviceWorker.register('sw.js').catch(function(error) {
      console.warn('The pages will not work offline: ' + error);
    });
  }

  function loading() {
    return document.body.classList.contains('loading');
  }

  window.addEventListener('load', function() {
    if (!loading()) return register();
    new MutationObserver(function(records, observer) {
      if (loading()) return;
      observer.disconnect();
      register();
    }).observe(document.body, {attributes: true, attributeFilter: ['class']});
  });
})();
