// Both pages on a phone, in Chromium's touch emulation of a Pixel 5 held
// upright and on its side: driven by taps and by text as a phone's keyboard
// and its input methods send it (Input.insertText, Input.imeSetComposition),
// never by a key press. The intro runs to its end and the coder form is
// filled and saved, its ART.VXA byte for byte the native program's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {axeViolations, devices, dumpLayout, runNative, serve, tempDir, waitFor, waitForText,
        webDir, withPage, expectDownload} from './support.mjs';

const kPortrait = devices['Pixel 5'], kLandscape = devices['Pixel 5 landscape'];
const kPhones = [['Pixel 5 portrait', kPortrait], ['Pixel 5 landscape', kLandscape]];
const kKeypad = ['Up', 'Down', 'Left', 'Right', 'Enter', 'Esc', 'Backspace', 'Ctrl-Break'];

let server;
let nativeEnd;  // the native intro's end screen, faded in
before(async () => {
  server = await serve(webDir);
  const dir = runNative('intro', d => `p wait:1000 x wait:3000 dump:${d}/end y`);
  nativeEnd = fs.readFileSync(path.join(dir, 'end'))
                  .subarray(dumpLayout.textMemory, dumpLayout.textMemory + 4000).toString('base64');
});
after(() => server.close());

async function onPhone(device, url, body, options = {}) {
  await withPage(options, async page => {
    await page.emulate(device);
    await page.goto(server.url + url);
    page.cdp = await page.createCDPSession();
    await body(page);
    assert.deepEqual(page.errors, []);
  });
}

// Waits until the program waits for a key, so that nothing depends on how
// fast the page runs (as the headless front end's "idle").
function idle(page, what) {
  return waitFor(page, `the program waiting for a key (${what})`, () => vpc.waitingForKey());
}

// A tap in the middle of an element.
async function tap(page, selector) {
  const box = await (await page.$(selector)).boundingBox();
  assert.ok(box !== null, `${selector} is not on the page`);
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
}

// A tap on the row's key, once the program waits for one (the intro's show
// never waits: it looks for a key at each frame).
async function tapKey(page, name, {waiting = true} = {}) {
  if (waiting) await idle(page, `to tap ${name}`);
  const button = (await page.$$('#keypad button'))[kKeypad.indexOf(name)];
  assert.equal(await button.evaluate(b => b.textContent), name);
  const box = await button.boundingBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
}

// The three ways a phone's keyboard hands over text.
async function insertText(page, text) {
  await idle(page, `to insert ${text}`);
  await page.cdp.send('Input.insertText', {text});
}
async function sendCharacters(page, text) {
  for (const c of text) {
    await idle(page, `to send ${c}`);
    await page.keyboard.sendCharacter(c);
  }
}
// An input method composes the character in steps and commits it.
async function compose(page, steps, committed) {
  await idle(page, `to compose ${committed}`);
  for (const text of steps)
    await page.cdp.send('Input.imeSetComposition', {text, selectionStart: text.length,
                                                    selectionEnd: text.length});
  await page.cdp.send('Input.insertText', {text: committed});
}

// What a phone's visitor must have: the page no wider than the window, the
// screen as wide as the window upright and wholly in it on its side, the keys
// a phone keyboard lacks as buttons big enough for a thumb; and no axe
// violation in that layout.
async function checkLayout(page, device, phase) {
  const seen = await page.evaluate(() => {
    const rect = e => {
      const r = e.getBoundingClientRect();
      return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height};
    };
    return {
      innerWidth, innerHeight, scrollWidth: document.documentElement.scrollWidth,
      screen: rect(document.getElementById('screen')), zoomed: vpc.zoomed(),
      buttons: [...document.querySelectorAll('#keypad button')].map(b => ({name: b.textContent, ...rect(b)})),
    };
  });
  const where = `${device.viewport.width}x${device.viewport.height}, ${phase}`;
  assert.deepEqual(await axeViolations(page), [], where);
  assert.ok(seen.scrollWidth <= seen.innerWidth, `${where}: the page scrolls sideways (${seen.scrollWidth} px)`);
  assert.deepEqual(seen.buttons.map(b => b.name), kKeypad, where);
  for (const b of seen.buttons) {
    assert.ok(b.width >= 44 && b.height >= 44, `${where}: ${b.name} is ${b.width}x${b.height} CSS px`);
    assert.ok(b.left >= 0 && b.right <= seen.innerWidth && b.bottom <= seen.innerHeight,
              `${where}: ${b.name} is outside the window: ${JSON.stringify(b)}`);
  }
  const s = seen.screen;
  if (device.viewport.isLandscape) {
    assert.ok(!seen.zoomed, `${where}: zoomed`);
    assert.ok(s.left >= 0 && s.top >= 0 && s.right <= seen.innerWidth && s.bottom <= seen.innerHeight,
              `${where}: the screen is not wholly in the window: ${JSON.stringify(s)}`);
  } else if (!seen.zoomed) {
    assert.equal(Math.round(s.width), seen.innerWidth, `${where}: the screen is not the window's width`);
  }
  return seen;
}

for (const [name, device] of kPhones) {
  test(`intro on a ${name}, by taps and a phone keyboard's text: menu, show, end screen, end`, async () => {
    await onPhone(device, 'intro.html', async page => {
      await waitForText(page, 'Select an output device');
      await checkLayout(page, device, 'the device menu');
      // A tap on the screen gives the text area the focus: the phone's keyboard comes up.
      await tap(page, '#stage');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'keys');
      await sendCharacters(page, 'p');
      await waitFor(page, 'the show in mode 13h', () => vpc.videoMode() === 0x13 && vpc.presents > 20);
      await checkLayout(page, device, 'the show');
      // Any key ends the show: the Enter button; then the end screen, the native one.
      await tapKey(page, 'Enter', {waiting: false});
      await waitFor(page, 'the end screen of the native run',
                    cells => vpc.videoMode() === 3 && vpc.textCells() === cells, nativeEnd);
      await checkLayout(page, device, 'the end screen');
      // The end screen cycles its colours until a key: it never waits either.
      await tapKey(page, 'Esc', {waiting: false});
      await waitFor(page, 'the end of the program', () => vpc.exitCode !== null);
      assert.equal(await page.evaluate(() => vpc.exitCode), 0);
      await Promise.all([page.waitForNavigation(), tap(page, '#again')]);
      await waitForText(page, 'Select an output device');
    });
  });
}

// The coder form as in appform.test.mjs, each answer by another of the
// phone's ways: "Hexx" inserted whole, "Jürgen" sent a character at a time
// with its "ü" composed by an input method, "TX" inserted.
// The other keys of the row move about and rub out as their keys do.
const kNativeKeys = 'down idle enter idle x idle "Hexx" idle bksp idle enter idle "Jürgen" idle enter ' +
                    'idle "TX" idle up idle down idle left idle right idle enter idle esc idle down down enter';

// The screen's cell for the cursor, as the visitor sees it: at least 8 CSS px
// wide and inside the window.
async function checkTypingZoom(page, device) {
  const seen = await page.evaluate(() => {
    const screen = document.getElementById('screen').getBoundingClientRect();
    const stage = document.getElementById('stage').getBoundingClientRect();
    const c = vpc.cursor();
    const cell = {width: screen.width / 80, height: screen.height / 25};
    return {cursor: c, cell, stage: {top: stage.top, bottom: stage.bottom, left: stage.left, right: stage.right},
            x: screen.left + (c.column + 0.5) * cell.width, y: screen.top + (c.row + 0.5) * cell.height,
            innerWidth, innerHeight, scrollWidth: document.documentElement.scrollWidth};
  });
  const where = `${device.viewport.width}x${device.viewport.height} typing at row ${seen.cursor.row}`;
  assert.ok(seen.cursor.shown, `${where}: no cursor`);
  assert.ok(seen.scrollWidth <= seen.innerWidth, `${where}: the page scrolls sideways`);
  if (!device.viewport.isLandscape)
    assert.ok(seen.cell.width >= 8, `${where}: a text cell is ${seen.cell.width} CSS px wide`);
  for (const [at, low, high] of [[seen.x, Math.max(0, seen.stage.left), Math.min(seen.innerWidth, seen.stage.right)],
                                 [seen.y, Math.max(0, seen.stage.top), Math.min(seen.innerHeight, seen.stage.bottom)]])
    assert.ok(at >= low && at <= high, `${where}: the cursor (${seen.x}, ${seen.y}) is off the screen: ${JSON.stringify(seen)}`);
}

for (const [name, device] of kPhones) {
  test(`the coder form on a ${name}, by taps and a phone keyboard's text: ART.VXA as the native one`, async () => {
    const expected = fs.readFileSync(path.join(runNative('appform', () => kNativeKeys), 'ART.VXA'));
    assert.ok(expected.includes(Buffer.from([0x4A, 0x81])), 'the native file holds "J\\x81" (Jü)');
    const downloads = tempDir('downloads');
    await onPhone(device, 'appform.html', async page => {
      await waitFor(page, 'the menu', () => (vpc.textRows()[9] || '').includes('Artist'));
      await tap(page, '#stage');
      await tapKey(page, 'Down');
      await tapKey(page, 'Enter');
      await sendCharacters(page, 'x');
      await waitFor(page, 'the form with its cursor', () => vpc.cursor().shown && vpc.waitingForKey());
      await checkLayout(page, device, 'the form');
      await checkTypingZoom(page, device);
      await insertText(page, 'Hexx');
      await tapKey(page, 'Backspace');
      await tapKey(page, 'Enter');
      await checkTypingZoom(page, device);
      await sendCharacters(page, 'J');
      // Nothing of the composition is typed until it is committed, and then once.
      const before = await page.evaluate(() => vpc.textCells());
      await compose(page, ['u', '\u00A8u', 'ü'], 'ü');
      await waitFor(page, 'the composed character on the screen',
                    cells => vpc.waitingForKey() && vpc.textCells() !== cells, before);
      const row = await page.evaluate(() => vpc.textRows()[vpc.cursor().row]);
      assert.equal((row.match(/J\?/g) || []).length, 1, `the row typed in: ${row}`);
      await sendCharacters(page, 'rgen');
      await tapKey(page, 'Enter');
      await insertText(page, 'TX');
      for (const key of ['Up', 'Down', 'Left', 'Right', 'Enter']) await tapKey(page, key);
      await tapKey(page, 'Esc');
      await waitFor(page, 'the download of ART.VXA', () => !!document.querySelector('#downloads a'));
      await tap(page, '#downloads a');
      await expectDownload(downloads, 'ART.VXA', expected);
      assert.ok(Buffer.from(await page.evaluate(() => vpc.diskFile('ART.VXA')), 'base64').equals(expected),
                'the stored ART.VXA differs from the native one');
      await tapKey(page, 'Ctrl-Break');
      await waitFor(page, 'the end of the program', () => vpc.exitCode !== null);
      assert.equal(await page.evaluate(() => vpc.exitCode), 255);
    }, {downloads});
  });
}

// Taps alone, on a Pixel 5 and an iPhone SE upright: the letters a program
// offers are buttons with a hint, the status line speaks of taps and has a
// line of its own, menus and the end screen are shown whole, and the zoom
// while typing keeps the field's label in view.
const kTouchPhones = [['Pixel 5', devices['Pixel 5']], ['iPhone SE', devices['iPhone SE']]];

async function touchBar(page, where) {
  const bar = await page.evaluate(() => {
    const status = document.getElementById('status');
    const hint = document.querySelector('#choices .touch-only');
    return {status: status.textContent, width: status.getBoundingClientRect().width, innerWidth,
            hint: hint && !document.getElementById('choices').hidden ? hint.getBoundingClientRect().height : 0,
            controls: [...document.querySelectorAll('#bar button:not([hidden]), #downloads a, #choices button')]
                .map(e => ({name: e.textContent, height: e.getBoundingClientRect().height}))};
  });
  assert.ok(!/Alt\+Enter/.test(bar.status), `${where}: the status line speaks of Alt+Enter: ${bar.status}`);
  assert.ok(bar.width >= bar.innerWidth * 0.8, `${where}: the status line is squeezed to ${bar.width} px`);
  for (const c of bar.controls) assert.ok(c.height >= 44, `${where}: "${c.name}" is ${c.height} px high`);
  return bar;
}

// The whole screen inside the window, unzoomed.
async function checkWhole(page, where) {
  const seen = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, innerWidth, innerHeight, zoomed: vpc.zoomed()};
  });
  assert.ok(!seen.zoomed && seen.left >= 0 && seen.top >= 0 && seen.right <= seen.innerWidth + 0.5 &&
            seen.bottom <= seen.innerHeight + 0.5, `${where}: the screen is not shown whole: ${JSON.stringify(seen)}`);
}

for (const [name, device] of kTouchPhones) {
  test(`the index on the ${name}: touch words, no Alt+Enter`, async () => {
    await onPhone(device, 'index.html', async page => {
      const text = await page.$eval('body', b => b.innerText);
      assert.ok(!/Alt\+Enter/.test(text) && /A tap on the screen/.test(text), `the index says: ${text}`);
    });
  });

  test(`intro on the ${name} by taps alone: the device menu's letters tapped, the end screen whole`, async () => {
    await onPhone(device, 'intro.html', async page => {
      await waitFor(page, 'the device menu\'s letters as buttons',
                    () => !document.getElementById('choices').hidden && vpc.waitingForKey());
      const bar = await touchBar(page, 'the device menu');
      assert.ok(bar.hint > 0, 'no hint to tap a choice');
      assert.ok(bar.status.includes('tap'), `the status line: ${bar.status}`);
      const choices = await page.$$eval('#choices button', b => b.map(e => e.textContent));
      assert.ok(choices.includes('p. No sound'), `the choices: ${choices}`);
      // Focused on the screen the menu stays whole too.
      await tap(page, '#stage');
      await checkWhole(page, 'the device menu');
      const index = choices.indexOf('p. No sound') + 1;
      await tap(page, `#choices button:nth-child(${index})`);
      await waitFor(page, 'the show in mode 13h', () => vpc.videoMode() === 0x13 && vpc.presents > 20);
      assert.ok(await page.$eval('#choices', c => c.hidden), 'the choices stay over the show');
      await checkWhole(page, 'the show');
      await tapKey(page, 'Enter', {waiting: false});
      await waitFor(page, 'the end screen of the native run',
                    cells => vpc.videoMode() === 3 && vpc.textCells() === cells, nativeEnd);
      await checkWhole(page, 'the end screen');
      await tapKey(page, 'Esc', {waiting: false});
      await waitFor(page, 'the end of the program', () => vpc.exitCode !== null);
      await touchBar(page, 'the end');
    });
  });

  test(`the coder form on the ${name} by taps until typed in: the field's label in view`, async () => {
    await onPhone(device, 'appform.html', async page => {
      await waitFor(page, 'the menu', () => (vpc.textRows()[9] || '').includes('Artist') && vpc.waitingForKey());
      await touchBar(page, 'the menu');
      // With the phone's keyboard up, the menu and the notice stay whole.
      await tap(page, '#stage');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'keys');
      await checkWhole(page, 'the menu');
      await tapKey(page, 'Down');
      await tapKey(page, 'Enter');
      await waitFor(page, 'the notice', () => vpc.textRows().some(r => r.includes('a word before you apply')) &&
                                              vpc.waitingForKey());
      await checkWhole(page, 'the notice');
      await tapKey(page, 'Enter');
      await waitFor(page, 'the form with its cursor', () => vpc.cursor().shown && vpc.waitingForKey());
      for (const [text, label] of [['Hex', 'Handle'], ['Zoe', 'Real Name']]) {
        await insertText(page, text);
        await waitFor(page, `${text} typed`, t => vpc.textRows()[vpc.cursor().row].includes(t), text);
        const seen = await page.evaluate(label => {
          const screen = document.getElementById('screen').getBoundingClientRect();
          const c = vpc.cursor();
          const column = vpc.textRows()[c.row].indexOf(label);
          const cell = screen.width / 80;
          return {zoomed: vpc.zoomed(), column, cell, labelLeft: screen.left + column * cell,
                  cursorRight: screen.left + (c.column + 1) * cell, innerWidth};
        }, label);
        const where = `typing ${text}`;
        assert.ok(seen.zoomed && seen.cell >= 8, `${where}: not zoomed to readable cells: ${JSON.stringify(seen)}`);
        assert.ok(seen.column >= 0 && seen.labelLeft >= 0 && seen.cursorRight <= seen.innerWidth,
                  `${where}: the label "${label}" or the cursor is out of view: ${JSON.stringify(seen)}`);
        await tapKey(page, 'Enter');
      }
      await tapKey(page, 'Esc');
      await waitFor(page, 'the download of ART.VXA', () => !!document.querySelector('#downloads a'));
      await touchBar(page, 'the saved form');
    });
  });
}
