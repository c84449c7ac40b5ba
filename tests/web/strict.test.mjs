// Both pages in Chromium on a strict site: served with a Content Security
// Policy that allows no inline script or style and no eval, they run with no
// violation, no console error or warning and no failed request; with
// WebAssembly refused or missing they say so in their text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {kStrictPolicy, launch, newPage, pressWhenIdle, serve, waitFor, waitForMenu, waitForText,
        webDir} from './support.mjs';

let strict, noWasm, plain;
before(async () => {
  strict = await serve(webDir, {policy: kStrictPolicy});
  noWasm = await serve(webDir, {policy: kStrictPolicy.replace(" 'wasm-unsafe-eval'", '')});
  plain = await serve(webDir);
});
after(() => Promise.all([strict.stop(), noWasm.stop(), plain.stop()]));

// What each page does under the policy: far enough to have drawn, taken
// keys, played its part.
const kRuns = [
  {page: 'intro.html', run: async page => {
    await waitForText(page, 'Select an output device');
    await page.keyboard.press('p');
    await waitFor(page, 'the show in mode 13h, drawn on the canvas',
                  () => vpc.videoMode() === 0x13 && vpc.presents > 20);
    await page.keyboard.press('x');
    await waitForText(page, 'press any key');
    await page.keyboard.press('y');
    await waitFor(page, 'the end of the program', () => vpc.exitCode === 0);
  }},
  {page: 'appform.html', run: async page => {
    await waitForMenu(page);
    for (const key of ['ArrowDown', 'Enter', 'x', 'H', 'Enter', 'Escape']) await pressWhenIdle(page, key);
    await waitFor(page, 'the download of ART.VXA', () => !!document.querySelector('#downloads a'));
  }},
];

test('Chromium, strict policy and from disk: both pages run with no violation, console error or failed request', async () => {
  const browser = await launch();
  try {
    for (const [{page: name, run}, origin] of kRuns.flatMap(r => [[r, strict.url], [r, pathToFileURL(webDir).href + '/']])) {
      const page = await newPage(browser);
      await page.goto(origin + name);
      await run(page);
      // The page's own markup: no inline script, style or handler.
      const html = fs.readFileSync(path.join(webDir, name), 'utf8');
      assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, `${name} holds an inline script`);
      assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/, `${name} holds inline style or a handler`);
      const consoleAndFailures = [...page.console, ...page.failures];
      assert.deepEqual({violations: page.violations, consoleAndFailures, errors: page.errors},
                       {violations: [], consoleAndFailures: [], errors: []}, origin + name);
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

// Two ways to be without WebAssembly: the site's policy forbids compiling it,
// or the browser has none (here: deleted before the page's scripts run).
const kWithout = [
  {how: 'policy without wasm-unsafe-eval', server: () => noWasm, prepare: async () => {},
   says: /cannot run here: the browser refused to run its WebAssembly .*'wasm-unsafe-eval'/},
  {how: 'WebAssembly missing', server: () => plain,
   prepare: page => page.evaluateOnNewDocument(() => { delete globalThis.WebAssembly; }),
   says: /cannot run here: this browser runs no WebAssembly \(it is missing or turned off\)\./},
];

test('Chromium without WebAssembly: both pages say why they cannot run', async () => {
  const browser = await launch();
  try {
    for (const {how, server, prepare, says} of kWithout) {
      for (const name of ['intro.html', 'appform.html']) {
        const page = await newPage(browser);
        await prepare(page);
        await page.goto(server().url + name);
        const title = await page.title();
        const text = await waitFor(page, 'the page saying it cannot run', () => {
          const t = document.getElementById('status').textContent;
          return /cannot run/.test(t) && t;
        }, null, 10000);
        assert.ok(text.startsWith(`${title} cannot run here: `), `${how}, ${name}: ${text}`);
        assert.match(text, says, `${how}, ${name}`);
        assert.ok(await page.$eval('#status', s => s.offsetWidth > 0 && s.offsetHeight > 0),
                  `${how}, ${name}: the message is not visible`);
        // The program never started, and nothing else went wrong.
        assert.equal(await page.evaluate(() => vpc.frameCount()), 0, `${how}, ${name}`);
        assert.deepEqual(page.errors, [], `${how}, ${name}`);
        await page.close();
      }
    }
  } finally {
    await browser.close();
  }
});
