// appform.html in the engine of VEXA_WEB_ENGINE (Chromium, Firefox ESR,
// WebKit): a form's answer file downloaded and kept in the browser's storage,
// byte for byte the native program's; the page's keys kept from the browser;
// a storage that refuses the save.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {engine, expectDownload, pageProblems, pressWhenIdle, runNative, serve, tempDir, waitFor,
        waitForMenu, webDir, withPage} from './support.mjs';

let server;
before(async () => {
  server = await serve(webDir);
});
after(() => server.close());

// The coder form (second item), three answers, one with an accented letter
// (code page 437 in the file), Escape.
const kNativeKeys = 'down idle enter idle x idle "Hex" idle enter idle "Jürgen" idle enter ' +
                    'idle "TX" idle enter idle esc';
const kPageKeys = ['ArrowDown', 'Enter', 'x', ...'Hex', 'Enter', ...'Jürgen', 'Enter', ...'TX',
                   'Enter', 'Escape'];

// A key as a keyboard sends it: a keydown whose key is the character, as a
// layout with that letter on a key does (puppeteer would have Chromium insert
// the text; Firefox's and WebKit's drivers send such a key as it is).
async function press(page, key) {
  if (engine === 'chromium' && key.length === 1 && key.charCodeAt(0) > 127) {
    await waitFor(page, `the program waiting for a key (to press ${key})`,
                  () => vpc.waitingForKey());
    const session = await page.createCDPSession();
    await session.send('Input.dispatchKeyEvent', {type: 'keyDown', key, text: key, unmodifiedText: key});
    await session.send('Input.dispatchKeyEvent', {type: 'keyUp', key});
    await session.detach();
    return;
  }
  await pressWhenIdle(page, key);
}

async function openMenu(page) {
  await page.goto(server.url + 'appform.html');
  assert.equal(await page.title(), 'VeXA application form');
  await waitForMenu(page);
}

test(`the coder form in ${engine}: its download and its stored file are the native ART.VXA`, async () => {
  const expected = fs.readFileSync(
      path.join(runNative('appform', () => `${kNativeKeys} idle down down enter`), 'ART.VXA'));
  assert.ok(expected.includes(Buffer.from([0x4A, 0x81])), 'the native file holds "J\\x81" (Jü)');

  const downloads = tempDir('downloads');
  await withPage({downloads}, async page => {
    await openMenu(page);
    for (const key of kPageKeys) await press(page, key);
    await waitFor(page, 'the download of ART.VXA', () => !!document.querySelector('#downloads a'));
    assert.equal(await page.$eval('#downloads a', a => a.textContent), 'Download ART.VXA');
    await page.click('#downloads a');
    await expectDownload(downloads, 'ART.VXA', expected);

    // A reload starts the program again on the same disk: the file is there.
    await page.reload();
    await waitFor(page, 'the menu after the reload', () => (vpc.textRows()[9] || '').includes('Artist'));
    const kept = await page.evaluate(() => vpc.diskFile('ART.VXA'));
    assert.ok(kept !== null, 'ART.VXA is gone after the reload');
    assert.ok(Buffer.from(kept, 'base64').equals(expected), 'the stored ART.VXA differs');
    assert.deepEqual(await pageProblems(page, server), []);
  });
});

test(`arrows, Backspace, PageDown and Space reach the program in ${engine}, not the browser; Alt+Enter, Ctrl+Break`, async () => {
  await withPage({}, async page => {
    await openMenu(page);
    // A page long enough to scroll, and a record of what reached the browser.
    await page.evaluate(() => {
      const tall = document.createElement('div');
      tall.style.height = '5000px';
      document.body.appendChild(tall);
      document.documentElement.style.overflow = 'auto';
      document.body.style.height = 'auto';
      window.seen = [];
      window.addEventListener('keydown', e => window.seen.push([e.key, e.defaultPrevented]));
    });
    const url = await page.url();
    // The highlight shows in the menu cells' colours.
    const before = await page.evaluate(() => vpc.textCells());
    for (const key of ['ArrowDown', 'PageDown', ' ', 'Backspace', 'ArrowUp', 'ArrowDown']) {
      await pressWhenIdle(page, key);
    }
    await waitFor(page, 'the highlight moved by the arrows',
                  cells => vpc.waitingForKey() && vpc.textCells() !== cells, before);
    const seen = await page.evaluate(() => window.seen);
    assert.deepEqual(seen, [['ArrowDown', true], ['PageDown', true], [' ', true], ['Backspace', true],
                            ['ArrowUp', true], ['ArrowDown', true]]);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.equal(await page.url(), url);
    assert.ok(await page.evaluate(() => document.body.scrollHeight > window.innerHeight),
              'the page could have scrolled');

    // Alt+Enter is the page's: full screen, and back.
    for (const full of [true, false]) {
      await page.keyboard.down('Alt');
      await page.keyboard.press('Enter');
      await page.keyboard.up('Alt');
      await waitFor(page, `full screen ${full ? 'on' : 'off'}`,
                    f => (document.fullscreenElement !== null) === f, full);
    }
    // Ctrl+Break (Ctrl+Pause) is Ctrl-Break: appform ends as the native one does.
    await page.keyboard.down('Control');
    await page.keyboard.press('Pause');
    await page.keyboard.up('Control');
    await waitFor(page, 'the end of the program', () => vpc.exitCode !== null);
    assert.equal(await page.evaluate(() => vpc.exitCode), 255);
    assert.equal(await page.$eval('#status', s => s.textContent),
                 'VeXA application form was stopped with Ctrl-Break.');
    assert.deepEqual(await pageProblems(page, server), []);
  });
});

test(`a save ${engine}'s storage refuses ends appform with error 101, keeps the answer before and says so`, async () => {
  await withPage({}, async page => {
    await openMenu(page);
    // A first coder form saved and stored, then back at the menu.
    for (const key of ['ArrowDown', 'Enter', 'x', 'H', 'Enter', 'Escape']) await press(page, key);
    await waitFor(page, 'the download of ART.VXA', () => !!document.querySelector('#downloads a'));
    const before = await page.evaluate(() => vpc.diskFile('ART.VXA'));
    assert.ok(before !== null && Buffer.from(before, 'base64').includes(Buffer.from('Handle    H\r\n')),
              'the first save is not in the folder');
    // Fill the origin's storage to the last byte.
    await page.evaluate(() => {
      let size = 1 << 22;
      for (let i = 0; size > 0; ++i) {
        try {
          localStorage.setItem('filler' + i, 'x'.repeat(size));
        } catch (error) {
          size >>= 1;
        }
      }
    });
    // The form again, with a longer answer: its store is refused.
    for (const key of ['Enter', 'x', ...'Jürgen', 'Enter', 'Escape']) await press(page, key);
    await waitFor(page, 'the end of the program', () => vpc.exitCode !== null);
    const rows = await page.evaluate(() => vpc.textRows());
    assert.ok(rows.some(r => /Runtime error 101 at 0002:00FF\./.test(r)), rows.join('\n'));
    assert.equal(await page.evaluate(() => vpc.exitCode), 101);
    assert.equal(await page.$eval('#status', s => s.textContent),
                 'VeXA application form stopped with an error (number 101).');
    assert.equal(await page.$eval('#storage-full', s => s.textContent),
                 'The browser\'s storage is full: ART.VXA was not saved; the ART.VXA saved before is kept.');
    assert.ok(await page.$eval('#storage-full', s => s.offsetWidth > 0 && s.offsetHeight > 0),
              'the message is not visible');
    // A screen reader hears why the save failed, and how the program ended.
    const said = await waitFor(page, 'the failed save and the end in the live region', () => {
      const lines = [...document.querySelectorAll('#announce p')].map(p => p.textContent);
      return lines.some(l => l.includes('stopped with an error')) && lines;
    });
    assert.ok(said.includes('The browser\'s storage is full: ART.VXA was not saved; the ART.VXA saved before is kept.'),
              `heard: ${said}`);
    assert.ok(said.includes('VeXA application form stopped with an error (number 101).'), `heard: ${said}`);
    assert.equal(await page.evaluate(() => localStorage.getItem('vexa-disk:ART.VXA')), before);
    // After a reload the program finds the answer saved before, whole.
    await page.reload();
    await waitFor(page, 'the menu after the reload', () => (vpc.textRows()[9] || '').includes('Artist'));
    assert.equal(await page.evaluate(() => vpc.diskFile('ART.VXA')), before);
    const names = await page.evaluate(() => Object.keys(localStorage).filter(k => k.startsWith('vexa-disk:')));
    assert.deepEqual(names, ['vexa-disk:ART.VXA']);
    // The failed save's report on the program's error output (the console's
    // warnings), and nothing else.
    assert.deepEqual(await pageProblems(page, server),
                     ['warn: Runtime error 101 at 0002:00FF.',
                      'warn: appform: cannot write ART.VXA: No space left on device']);
  });
});
