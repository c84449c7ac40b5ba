// The service worker (sw.js): keeps the whole web edition of this build for
// use without a network, in a cache named by the build (a hash of all its
// files, so that any change makes a new worker and a new cache). A request
// goes to the network first, so that a page changed on the server is what
// the visitor gets; without a network the cache answers.
'use strict';
const kCache = 'vexa-@VERSION@';
const kFiles = [@FILES@];

self.addEventListener('install', function(event) {
  event.waitUntil(caches.open(kCache).then(function(cache) {
    return cache.addAll(kFiles.map(function(name) {
      return new Request(name, {cache: 'reload'});
    }));
  }).then(function() {
    return self.skipWaiting();
  }));
});

// The caches of earlier builds go; the pages open now are this worker's.
self.addEventListener('activate', function(event) {
  event.waitUntil(caches.keys().then(function(names) {
    return Promise.all(names.filter(function(name) {
      return name.startsWith('vexa-') && name !== kCache;
    }).map(function(name) {
      return caches.delete(name);
    }));
  }).then(function() {
    return self.clients.claim();
  }));
});

self.addEventListener('fetch', function(event) {
  const request = event.request;
  const url = new URL(request.url);
  // The inbox's answers (api/) are asked for now, never kept.
  if (request.method !== 'GET' || url.origin !== self.location.origin ||
      url.pathname.includes('/api/'))
    return;
  event.respondWith(fetch(request.url, {cache: 'no-cache'}).then(function(response) {
    // What the server has now is what the next offline visit gets.
    if (response.ok) {
      const copy = response.clone();
      event.waitUntil(caches.open(kCache).then(function(cache) {
        return cache.put(request.url, copy);
      }));
    }
    return response;
  }, function(error) {
    return caches.open(kCache).then(function(cache) {
      return cache.match(request.url, {ignoreSearch: true});
    }).then(function(cached) {
      if (cached === undefined) throw error;
      return cached;
    });
  }));
});
