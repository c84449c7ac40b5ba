// Text into appform.html in Chromium by every way a browser hands it over: a
// key with the character, a phone keyboard's or an input method's text, a
// composition, a paste. Each goes in as code page 437 as the native front
// ends map it; a character the code page lacks is typed as nothing and the
// page names it; a paste is the clipboard's text, never Ctrl+V's byte 16h.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {pressWhenIdle, runNative, serve, waitFor, waitForMenu, webDir, withPage} from './support.mjs';

let server;
before(async () => {
  server = await serve(webDir);
});
after(() => server.close());

// The coder form's first blank, the cursor in it.
async function openForm(page) {
  await page.goto(server.url + 'appform.html');
  await waitForMenu(page);
  for (const key of ['ArrowDown', 'Enter', 'x']) await pressWhenIdle(page, key);
  await waitFor(page, 'the form with its cursor', () => vpc.cursor().shown && vpc.waitingForKey());
  await page.focus('#keys');
  page.cdp = await page.createCDPSession();
}

function atCursor(page) {
  return page.evaluate(() => vpc.cursor());
}

// The character bytes of a screen row.
async function rowBytes(page, row) {
  const cells = Buffer.from(await page.evaluate(() => vpc.textCells()), 'base64');
  return [...cells.subarray(row * 160, row * 160 + 160)].filter((_, i) => i % 2 === 0);
}

// Backspace until the cursor is back at `column`: the blank is empty again.
async function rubOut(page, column) {
  while ((await atCursor(page)).column > column) {
    const at = (await atCursor(page)).column;
    await pressWhenIdle(page, 'Backspace');
    await waitFor(page, 'Backspace done', c => vpc.waitingForKey() && vpc.cursor().column < c, at);
  }
}

// The ways in, each given the text to type.
const kWays = {
  // A layout with the character on a key: a keydown that carries it.
  key: async (page, text) => {
    for (const key of text) {
      await page.cdp.send('Input.dispatchKeyEvent', {type: 'keyDown', key, text: key, unmodifiedText: key});
      await page.cdp.send('Input.dispatchKeyEvent', {type: 'keyUp', key});
    }
  },
  insertText: (page, text) => page.cdp.send('Input.insertText', {text}),
  sendCharacter: async (page, text) => {
    for (const c of text) await page.keyboard.sendCharacter(c);
  },
  // An input method shows the text as it composes, then commits it.
  composition: async (page, text) => {
    await page.cdp.send('Input.imeSetComposition', {text: 'x', selectionStart: 1, selectionEnd: 1});
    await page.cdp.send('Input.imeSetComposition', {text, selectionStart: text.length, selectionEnd: text.length});
    await page.cdp.send('Input.insertText', {text});
  },
};

// What code page 437 has, as the native front ends map it.
const kTyped = [['é', [0x82]], ['ü', [0x81]], ['£', [0x9C]], ['Ñ', [0xA5]], ['ß', [0xE1]],
                ['½', [0xAB]], ['e\u0301', [0x82]]];  // an e with a combining accent: é
// What it lacks: typed as nothing, and named.
const kRefused = [['€', 'U+20AC'], ['ł', 'U+0142'], ['😀', 'U+1F600']];

test('typed, inserted and composed characters go in as code page 437, by each way in', async () => {
  await withPage({}, async page => {
    await openForm(page);
    for (const [way, type] of Object.entries(kWays)) {
      for (const [text, bytes] of kTyped) {
        // A key or a character sent alone is one code point.
        if ((way === 'key' || way === 'sendCharacter') && [...text].length > 1) continue;
        const before = await atCursor(page);
        await type(page, text);
        await waitFor(page, `${way} "${text}" on the screen`,
                      b => vpc.waitingForKey() && vpc.cursor().column !== b.column, before);
        const after = await atCursor(page);
        assert.deepEqual(after.column - before.column, bytes.length, `${way} "${text}" moved the cursor so`);
        const row = await rowBytes(page, before.row);
        assert.deepEqual(row.slice(before.column, after.column), bytes, `${way} "${text}"`);
        await rubOut(page, before.column);
      }
    }
    assert.deepEqual(page.errors, []);
  });
});

test('a character code page 437 lacks is typed as nothing and named, by each way in', async () => {
  await withPage({}, async page => {
    await openForm(page);
    for (const [way, type] of Object.entries(kWays)) {
      for (const [text, number] of kRefused) {
        await page.evaluate(() => { document.getElementById('notice').textContent = ''; });
        const before = await atCursor(page);
        await type(page, text);
        await waitFor(page, `the page naming ${text} (${way})`,
                      () => document.getElementById('notice').textContent !== '');
        const notice = await page.$eval('#notice', n => ({text: n.textContent, shown: n.offsetHeight > 0}));
        assert.ok(notice.text.includes(`"${text}" (${number}) cannot be typed here`), `${way}: ${notice.text}`);
        assert.ok(notice.shown, `${way}: the notice is not on the page`);
        // Nothing went in: an "a" typed next is the next character of the blank.
        await type(page, 'a');
        await waitFor(page, `"a" after ${text} (${way})`,
                      b => vpc.waitingForKey() && vpc.cursor().column === b.column + 1, before);
        assert.equal((await atCursor(page)).row, before.row);
        assert.equal((await rowBytes(page, before.row))[before.column], 0x61,
                     `${way}: the cell after ${text} is not "a"`);
        assert.equal(await page.evaluate(() => vpc.typing()), 0, `${way}: ${text} waits to be typed`);
        await rubOut(page, before.column);
      }
    }
    assert.deepEqual(page.errors, []);
  });
});

// The clipboard's text, pasted by Ctrl+V, Shift+Insert and the editing
// command that the context menu and a long press run.
const kPastes = [
  ['Ctrl+V', async page => {
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyV');
    await page.keyboard.up('Control');
  }],
  ['Shift+Insert', async page => {
    await page.keyboard.down('Shift');
    await page.keyboard.press('Insert');
    await page.keyboard.up('Shift');
  }],
  ['the paste command', page => page.cdp.send('Input.dispatchKeyEvent',
                                              {type: 'rawKeyDown', key: '', commands: ['paste']})],
];

test('a paste types the clipboard\'s text as code page 437, never byte 16h', async () => {
  await withPage({}, async page => {
    await page.browserContext().overridePermissions(server.url.slice(0, -1),
                                                    ['clipboard-read', 'clipboard-sanitized-write']);
    await openForm(page);
    for (const [way, paste] of kPastes) {
      await page.evaluate(() => navigator.clipboard.writeText('Zoë £5'));
      await page.focus('#keys');
      const before = await atCursor(page);
      await paste(page);
      await waitFor(page, `the pasted text (${way})`,
                    b => vpc.waitingForKey() && vpc.cursor().column === b.column + 6, before);
      const row = await rowBytes(page, before.row);
      assert.deepEqual(row.slice(before.column, before.column + 6), [0x5A, 0x6F, 0x89, 0x20, 0x9C, 0x35], way);
      assert.ok(!row.includes(0x16), `${way}: byte 16h on the screen`);
      await rubOut(page, before.column);
    }
    assert.deepEqual(page.errors, []);
  });
});

test('a paste longer than the keyboard buffer loses nothing: the answer file is the native one typed', async () => {
  // Through the blanks one after another, a line break an Enter.
  // Accented letters among them, which the native run types by its own map.
  const long = 'abcdefghijklmnopqrstuvwxyz'.repeat(4) + '\nQRSéü£\r\nTUV';
  const native = runNative('appform', () => 'down idle enter idle x idle "' + long.slice(0, 104) +
                                            '" idle enter idle "QRSéü£" idle enter idle "TUV" idle esc ' +
                                            'idle down down enter');
  const expected = fs.readFileSync(path.join(native, 'ART.VXA'));
  await withPage({}, async page => {
    await page.browserContext().overridePermissions(server.url.slice(0, -1),
                                                    ['clipboard-read', 'clipboard-sanitized-write']);
    await openForm(page);
    await page.evaluate(t => navigator.clipboard.writeText(t), long);
    await page.focus('#keys');
    await kPastes[0][1](page);
    await waitFor(page, 'the whole paste taken', () => vpc.typing() === 0 && vpc.waitingForKey());
    await pressWhenIdle(page, 'Escape');
    await waitFor(page, 'ART.VXA saved', () => vpc.diskFile('ART.VXA') !== null);
    const saved = Buffer.from(await page.evaluate(() => vpc.diskFile('ART.VXA')), 'base64');
    // "QR" fills a blank of two; "Séü£" is in the next, in code page 437.
    assert.ok(saved.includes(Buffer.from([0x53, 0x82, 0x81, 0x9C])), 'no "Séü£" in code page 437');
    assert.ok(saved.equals(expected), `ART.VXA differs from the native one:\n${saved}\n---\n${expected}`);
    assert.deepEqual(page.errors, []);
  });
});
