// The pages in Chromium as an installed app: the manifest and its icons with
// no installability error, both pages running offline after one visit to
// one of them, and a page changed on the server reaching the visitor.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {expectDownload, launch, newPage, pressWhenIdle, runNative, serve, tempDir, waitFor,
        waitForMenu, waitForText, webDir} from './support.mjs';

// A copy of the web edition that a test may change, served.
async function serveCopy() {
  const dir = tempDir('site');
  fs.cpSync(webDir, dir, {recursive: true});
  const server = await serve(dir);
  server.dir = dir;
  return server;
}

// Once the service worker of this visit has cached the build and controls the page.
function waitForOffline(page) {
  return waitFor(page, 'the service worker in control, the build cached', async () => {
    if (!navigator.serviceWorker.controller) return false;
    const names = await caches.keys();
    if (names.length !== 1) return false;
    return (await (await caches.open(names[0])).keys()).length > 0 && names[0];
  });
}

function pngSize(bytes) {
  assert.ok(bytes.subarray(1, 4).equals(Buffer.from('PNG')), 'not a PNG file');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('Chromium finds the pages installable: the manifest, its icons, no installability error', async () => {
  const server = await serve(webDir);
  const browser = await launch();
  try {
    for (const name of ['index.html', 'intro.html', 'appform.html']) {
      const page = await newPage(browser);
      await page.goto(server.url + name);
      await waitForOffline(page);
      const session = await page.createCDPSession();
      const {installabilityErrors} = await session.send('Page.getInstallabilityErrors');
      assert.deepEqual(installabilityErrors, [], name);
      const {url, errors, data} = await session.send('Page.getAppManifest');
      assert.equal(url, server.url + 'vexa.webmanifest', name);
      assert.deepEqual(errors, [], name);
      const manifest = JSON.parse(data);
      assert.equal(manifest.name, 'VeXA recruiting package');
      assert.equal(new URL(manifest.start_url, url).href, server.url);
      assert.equal(manifest.display, 'standalone');
      const sizes = manifest.icons.map(icon =>
          pngSize(fs.readFileSync(path.join(webDir, icon.src))).join('x') + ' ' + icon.sizes);
      assert.deepEqual(sizes, ['192x192 192x192', '512x512 512x512']);
      assert.deepEqual({console: page.console, failures: page.failures, errors: page.errors},
                       {console: [], failures: [], errors: []}, name);
      await page.close();
    }
  } finally {
    await browser.close();
    await server.stop();
  }
});

// The coder form with one answer and Escape: saved, then the menu again.
const kFormKeys = ['ArrowDown', 'Enter', 'x', 'H', 'Enter', 'Escape'];
const kNativeFormKeys = 'down idle enter idle x idle "H" idle enter idle esc idle down down enter';

test('Chromium offline after one visit: the show, a form saved and downloaded, the index', async () => {
  const expected = fs.readFileSync(path.join(runNative('appform', () => kNativeFormKeys), 'ART.VXA'));
  const server = await serveCopy();
  const downloads = tempDir('downloads');
  const browser = await launch({downloads});
  try {
    const page = await newPage(browser);
    await page.goto(server.url + 'intro.html');
    await waitForOffline(page);
    await server.stop();
    await page.setOfflineMode(true);

    await page.goto(server.url + 'intro.html');
    await waitForText(page, 'Select an output device');
    await page.keyboard.press('p');
    await waitFor(page, 'the show, drawn', () => vpc.videoMode() === 0x13 && vpc.presents > 20);

    await page.goto(server.url + 'appform.html');
    await waitForMenu(page);
    for (const key of kFormKeys) await pressWhenIdle(page, key);
    await waitFor(page, 'the download of ART.VXA', () => !!document.querySelector('#downloads a'));
    await page.click('#downloads a');
    await expectDownload(downloads, 'ART.VXA', expected);

    await page.goto(server.url);
    const pictures = await waitFor(page, 'the index with its pictures', () => {
      const images = [...document.images];
      return images.length > 0 && images.every(i => i.complete) && images.map(i => i.naturalWidth);
    });
    assert.ok(pictures.every(w => w > 0), `a picture of the index did not load: ${pictures}`);
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
  }
});

// Two kinds of change: a page alone, and a new build (a new service worker
// with a new version and the page changed with it).
const kChanges = [
  {what: 'a page changed', newBuild: false},
  {what: 'a new build', newBuild: true},
];

test('Chromium gets a page changed on the server on one of the next two loads', async () => {
  for (const {what, newBuild} of kChanges) {
    const server = await serveCopy();
    const browser = await launch();
    try {
      const page = await newPage(browser);
      await page.goto(server.url + 'intro.html');
      const cached = await waitForOffline(page);
      const html = path.join(server.dir, 'intro.html');
      fs.writeFileSync(html, fs.readFileSync(html, 'utf8').replace('<title>VeXA intro', '<title>VeXA intro, changed'));
      let version = null;
      if (newBuild) {
        const worker = path.join(server.dir, 'sw.js');
        version = 'vexa-0123456789abcdef';
        fs.writeFileSync(worker, fs.readFileSync(worker, 'utf8').replace(cached, version));
      }
      const titles = [];
      for (let load = 0; load < 2; ++load) {
        await page.reload();
        titles.push(await page.title());
      }
      assert.ok(titles.includes('VeXA intro, changed'), `${what}: the two loads showed ${titles}`);
      await waitForText(page, 'Select an output device');
      if (newBuild) {
        // The new worker takes over and keeps only its own cache.
        await waitFor(page, `${what}: only the new build's cache`,
                      v => caches.keys().then(names => names.length === 1 && names[0] === v), version);
      }
      assert.deepEqual({console: page.console, errors: page.errors}, {console: [], errors: []}, what);
    } finally {
      await browser.close();
      await server.stop();
    }
  }
});
