// Install and offline use, for every page of the web edition: the web app
// manifest (vexa.webmanifest) and the service worker (sw.js). Both need the
// pages served over http(s); opened from disk (file://) the pages run as
// they are, without either, and ask for neither.
(function() {
  'use strict';
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return;
  const manifest = document.createElement('link');
  manifest.rel = 'manifest';
  manifest.href = 'vexa.webmanifest';
  document.head.appendChild(manifest);
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.register('sw.js').catch(function(error) {
    console.warn('The pages will not work offline: ' + error);
  });
})();
