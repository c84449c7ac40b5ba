// Both pages for screen readers and keyboard-only use, in Chromium: axe-core
// (from npm, pinned in package.json) finds no violation of any impact in any
// phase of either program; Chromium's accessibility tree holds the screen's
// words, the heading, the main landmark and the labelled screen; a live
// region says what changed; Tab and Shift+Tab go round the page's controls;
// the page paints, saying that it loads, before its script is in.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {axeViolations, pressWhenIdle, serve, waitFor, waitForMenu, waitForText, webDir,
        withPage} from './support.mjs';

let server;
before(async () => {
  server = await serve(webDir);
});
after(() => server.close());

// Chromium's accessibility tree: each node's role and name, and the text of
// the static text under the screen.
async function accessibilityTree(page) {
  const session = await page.createCDPSession();
  const {nodes} = await session.send('Accessibility.getFullAXTree');
  await session.detach();
  return nodes.filter(n => !n.ignored).map(n => ({role: n.role && n.role.value, name: n.name ? n.name.value : ''}));
}

function treeText(tree) {
  return tree.filter(n => n.role === 'StaticText').map(n => n.name).join('\n');
}

// The phases of each program, each reached from the one before, with the
// words the accessibility tree holds then.
const kPhases = {
  'intro.html': [
    ['the device menu', page => waitForText(page, 'Select an output device'),
     ['Select an output device', 'No sound']],
    ['the show', async page => {
      await page.keyboard.press('p');
      await waitFor(page, 'the show', () => vpc.videoMode() === 0x13);
    }, ['The show:', 'VeXA logo', 'THE NEON VAULT BBS', 'Any key ends the show']],
    ['the end screen', async page => {
      await page.keyboard.press('x');
      await waitForText(page, 'WORLD HEADQUARTERS');
    }, ['WORLD HEADQUARTERS', 'The Neon Vault', 'thanks for watching']],
    ['the end', async page => {
      await page.keyboard.press('y');
      await waitFor(page, 'the end', () => vpc.exitCode !== null);
    }, ['VeXA intro has ended.', 'Run again']],
  ],
  'appform.html': [
    ['the menu', page => waitFor(page, 'the menu', () => (vpc.textRows()[9] || '').includes('Artist')),
     ['Programmer / Coder application', 'Exit to DOS']],
    ['the word before', async page => {
      for (const key of ['ArrowDown', 'Enter']) await pressWhenIdle(page, key);
      await waitForText(page, 'press any key to begin');
    }, ['a word before you apply', 'Thank you for your interest in VeXA!']],
    ['the form', async page => {
      await pressWhenIdle(page, 'x');
      await waitFor(page, 'the form', () => vpc.cursor().shown && vpc.waitingForKey());
      for (const key of 'Hex') await pressWhenIdle(page, key);
      // And a character it cannot take, as a phone sends it: the page says so.
      await page.focus('#keys');
      const session = await page.createCDPSession();
      await session.send('Input.insertText', {text: '€'});
      await session.detach();
    }, ['Hex', 'Handle', '"€" (U+20AC) cannot be typed here']],
    ['saved', async page => {
      await pressWhenIdle(page, 'Escape');
      await waitFor(page, 'the download', () => !!document.querySelector('#downloads a'));
    }, ['Download ART.VXA', 'Artist / Writer application']],
    ['stopped', async page => {
      await page.keyboard.down('Control');
      await page.keyboard.press('Pause');
      await page.keyboard.up('Control');
      await waitFor(page, 'the end', () => vpc.exitCode !== null);
    }, ['stopped with Ctrl-Break', 'Run again']],
  ],
};

for (const [file, phases] of Object.entries(kPhases)) {
  test(`${file}: no axe violation and the screen's words in the accessibility tree, in each phase`, async () => {
    await withPage({}, async page => {
      await page.goto(server.url + file);
      for (const [phase, reach, words] of phases) {
        await reach(page);
        // The mirror follows the screen a moment later.
        await waitFor(page, `the page's text in ${phase}`,
                      w => w.every(word => document.body.innerText.includes(word) ||
                                           document.getElementById('screen-text').textContent.includes(word) ||
                                           document.getElementById('show-words').textContent.includes(word)),
                      words);
        assert.deepEqual(await axeViolations(page), [], `${file}, ${phase}`);
        const tree = await accessibilityTree(page);
        const text = treeText(tree);
        for (const word of words) assert.ok(text.includes(word), `${file}, ${phase}: "${word}" not in the tree:\n${text}`);
        const has = (role, name) => tree.some(n => n.role === role && (name === null || n.name === name));
        const title = await page.title();
        assert.ok(has('heading', title), `${file}, ${phase}: no heading "${title}"`);
        assert.ok(has('main', null), `${file}, ${phase}: no main landmark`);
        assert.ok(has('region', 'The program\'s screen'), `${file}, ${phase}: no labelled screen`);
        assert.ok(has('textbox', 'Keys for the program'), `${file}, ${phase}: no text area for the keys`);
        for (const name of ['Up', 'Down', 'Left', 'Right', 'Enter', 'Esc', 'Backspace', 'Ctrl-Break'])
          assert.ok(has('button', name), `${file}, ${phase}: no button "${name}"`);
      }
      assert.deepEqual(page.errors, []);
    });
  });
}

// Counts the changes to the page's text of the screen (in window.mirrorChanges)
// while the machine runs for `ms`.
async function countTextChangesFor(page, ms) {
  await page.evaluate(() => {
    window.mirrorChanges = 0;
    new MutationObserver(records => { window.mirrorChanges += records.length; })
        .observe(document.getElementById('screen-text'), {subtree: true, childList: true, characterData: true});
  });
  const frames = await page.evaluate(() => vpc.frameCount());
  await new Promise(resolve => setTimeout(resolve, ms));
  assert.ok(await page.evaluate(() => vpc.frameCount()) > frames + ms / 30, 'the machine ran no frames');
}

test('the live region says what changed; the text follows the screen\'s changes, not its frames', async () => {
  await withPage({}, async page => {
    await page.goto(server.url + 'appform.html');
    const lastSaid = () => document.getElementById('announce').lastElementChild?.textContent || '';
    await waitFor(page, 'the menu announced', () => document.getElementById('announce').textContent
                      .includes('Artist / Writer application, 1 of 4'));
    // A new screen: its first lines.
    for (const key of ['ArrowDown', 'Enter']) await pressWhenIdle(page, key);
    await waitFor(page, 'the new screen announced',
                  () => document.getElementById('announce').lastElementChild.textContent.includes('a word before you apply'));
    const said = await page.evaluate(lastSaid);
    assert.ok(said.split('\n').length <= 3, `more than the first lines: ${said}`);
    assert.equal(await page.$eval('#announce', a => a.getAttribute('aria-live')), 'polite');
    // The form: its title, and the field with the cursor; a letter typed:
    // what the field holds, not its row (the other column's question).
    await pressWhenIdle(page, 'x');
    await waitFor(page, 'the form', () => vpc.cursor().shown && vpc.waitingForKey());
    await waitFor(page, 'the first field announced', () => document.getElementById('announce').lastElementChild
                      .textContent.split('\n').pop() === 'Handle, empty');
    assert.ok(!(await page.evaluate(lastSaid)).includes('PRODUCTION'), 'the other column was said');
    await pressWhenIdle(page, 'Q');
    await waitFor(page, 'the typed letter announced', () => document.getElementById('announce').lastElementChild
                      .textContent === 'Q');

    // The form waits with its cursor blinking; the intro's end screen cycles
    // its colours at every frame: neither changes the text.
    await countTextChangesFor(page, 1500);
    assert.equal(await page.evaluate(() => window.mirrorChanges), 0, 'the text changed with the screen still');
    await pressWhenIdle(page, 'R');
    await waitFor(page, 'the text changed with the screen', () => window.mirrorChanges > 0);
  });
  await withPage({}, async page => {
    await page.goto(server.url + 'intro.html');
    await waitForText(page, 'Select an output device');
    await page.keyboard.press('p');
    await waitFor(page, 'the show', () => vpc.videoMode() === 0x13);
    await page.keyboard.press('x');
    await waitForText(page, 'WORLD HEADQUARTERS');
    await waitFor(page, 'the end screen in the page\'s text',
                  () => document.getElementById('screen-text').textContent.includes('WORLD HEADQUARTERS'));
    await countTextChangesFor(page, 1500);
    assert.equal(await page.evaluate(() => window.mirrorChanges), 0, 'the text changed with the colours');
  });
});

test('Tab goes round the page\'s controls and Shift+Tab back to the screen; keys on a button are the button\'s', async () => {
  await withPage({}, async page => {
    await page.goto(server.url + 'appform.html');
    await waitForMenu(page);
    await page.evaluate(() => {
      window.tabs = [];
      window.addEventListener('keydown', e => { if (e.key === 'Tab') window.tabs.push(e.defaultPrevented); });
    });
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      return e.id === 'keys' ? 'screen' : e.textContent;
    });
    const cells = await page.evaluate(() => vpc.textCells());
    // From the page itself, Tab reaches the screen, then each control in turn.
    const order = [];
    for (let i = 0; i < 11; ++i) {
      await page.keyboard.press('Tab');
      order.push(await focused());
    }
    assert.deepEqual(order, ['screen', 'Up', 'Down', 'Left', 'Right', 'Enter', 'Esc', 'Backspace', 'Ctrl-Break',
                             'Full screen', order[10]]);
    for (let i = 0; i < 10; ++i) {
      await page.keyboard.down('Shift');
      await page.keyboard.press('Tab');
      await page.keyboard.up('Shift');
    }
    assert.equal(await focused(), 'screen');
    assert.ok((await page.evaluate(() => window.tabs)).every(prevented => !prevented), 'a Tab was kept from the browser');
    assert.equal(await page.evaluate(() => vpc.textCells()), cells, 'a Tab reached the program');

    // Enter on the Down button is the button's: the program gets Down, as
    // from the arrow key.
    await page.focus('#keypad button[data-key="ArrowDown"]');
    await pressWhenIdle(page, 'Enter');
    await waitFor(page, 'the highlight moved', c => vpc.waitingForKey() && vpc.textCells() !== c, cells);
    assert.ok(await page.evaluate(() => vpc.textRows().some(r => r.includes('Artist'))), 'Enter opened a form');
    const byButton = await page.evaluate(() => vpc.textCells());
    await page.reload();
    await waitForMenu(page);
    await pressWhenIdle(page, 'ArrowDown');
    await waitFor(page, 'the highlight moved', c => vpc.waitingForKey() && vpc.textCells() !== c, cells);
    assert.equal(await page.evaluate(() => vpc.textCells()), byButton, 'the button and the arrow key differ');
    assert.deepEqual(page.errors, []);
  });
});

// A slow link: the page paints, saying that it loads, before its program's
// script is in; the words go once the program takes keys. And the menu's
// highlighted item is the current one in the page's text.
test('the page paints "loading" before its script is in, and the menu\'s item is current', async () => {
  await withPage({}, async page => {
    const session = await page.createCDPSession();
    await session.send('Network.enable');
    await session.send('Network.emulateNetworkConditions',
                       {offline: false, latency: 50, downloadThroughput: 150000, uploadThroughput: 150000});
    const loaded = page.goto(server.url + 'appform.html');
    const early = await waitFor(page, 'the first paint', () => {
      if (!performance.getEntriesByType('paint').some(p => p.name === 'first-contentful-paint')) return null;
      const loading = document.getElementById('loading');
      return {script: typeof vpc, loading: loading.getBoundingClientRect().height > 0 ? loading.textContent : '',
              status: document.getElementById('status').textContent};
    });
    assert.deepEqual(early, {script: 'undefined', loading: 'Loading VeXA application form\u2026the program and its files, once',
                             status: 'Loading VeXA application form\u2026'});
    await session.send('Network.emulateNetworkConditions',
                       {offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1});
    await loaded;
    await waitForMenu(page);
    const ready = await waitFor(page, 'the loading words gone', () =>
      document.getElementById('loading').getBoundingClientRect().height === 0 &&
      document.getElementById('status').textContent);
    assert.equal(ready, 'VeXA application form (keys go to the program; Alt+Enter: full screen)');

    await pressWhenIdle(page, 'ArrowDown');
    await waitFor(page, 'the second item current', () =>
      document.querySelector('#screen-text [aria-current="true"]')?.textContent.includes('Programmer / Coder'));
    // One row is current, the item's (Chromium's protocol lists no
    // aria-current among a node's properties: the page's own text is read).
    assert.deepEqual(await page.$$eval('#screen-text [aria-current]', rows => rows.map(r => r.textContent.trim())),
                     ['P  Programmer / Coder application']);
    await session.detach();
  });
});
