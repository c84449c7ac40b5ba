// appform.html by ear: a driver that knows only what a screen reader would
// tell it (what the live region adds, and the focused element's name,
// description and value) finds each field by its spoken label, types an
// answer chosen from that label, and gets the answer file the native program
// writes for the same keys. The menu's item, the save and the end are heard.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {pageProblems, runNative, serve, waitFor, webDir, withPage} from './support.mjs';

let server;
before(async () => {
  server = await serve(webDir);
});
after(() => server.close());

// The listener: every line the live region adds, in order.
async function listen(page) {
  await page.evaluate(() => {
    window.heard = [];
    new MutationObserver(records => {
      for (const record of records)
        for (const node of record.addedNodes) window.heard.push(node.textContent);
    }).observe(document.getElementById('announce'), {childList: true, subtree: true, characterData: true});
  });
  let read = 0;
  return {
    // The next line heard that `match` takes (lines before it are passed).
    async next(what, match, ms = 15000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const lines = await page.evaluate(() => window.heard);
        while (read < lines.length) {
          const line = lines[read++];
          if (match(line)) return line;
        }
        if (Date.now() > deadline) throw new Error(`never heard ${what}; heard ${JSON.stringify(lines.slice(-6))}`);
        await new Promise(resolve => setTimeout(resolve, 25));
      }
    },
  };
}

// What a screen reader says of the focused element.
function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const byIds = ids => (ids || '').split(/\s+/).filter(Boolean)
        .map(id => document.getElementById(id)?.textContent || '').join(' ');
    return {name: e.getAttribute('aria-label') || byIds(e.getAttribute('aria-labelledby')) || e.textContent,
            description: byIds(e.getAttribute('aria-describedby')), value: e.value ?? ''};
  });
}

// A label, as spoken when the cursor comes to a field: "Handle, empty".
const kLabel = /^(.*), (empty|.*)$/;

// Answers by label: what a visitor would type there (null: leave it).
function answerFor(label) {
  const table = [
    [/^Handle/, 'Zed'], [/^Real Name/, 'Zoe Ray'], [/^State/, 'TX'], [/^Age/, '23'],
    [/Line, part 2/, '555'], [/Line, part 3/, '0199'], [/^(Data|Voice) Line$/, '214'],
    [/^(QBASIC|PASCAL|C\+\+|ASM|OTHER)$/, 'X'], [/years$/, '4'],
    [/^Areas of expertise.*line 1$/, 'demo effects'], [/^Areas of expertise.*line 2$/, 'sound code'],
    [/production work.*line 1$/, 'music'], [/purpose.*line 1$/, 'to code'],
    [/^ANSI$/, '9'], [/^VGA$/, '7'], [/^RIP$/, '2'], [/^ASCII$/, '10'], [/^DESIGN$/, '8'],
    [/^POET\/LIT$/, '3'], [/^MUSIC$/, '5'], [/^DEDICATION$/, '10'], [/^CRITIQUE$/, '6'],
    [/^ORIGINALITY$/, '9'],
    [/^BBS Name/, 'Zed Zone'], [/^Nodes/, '4'], [/^Storage/, '2 GB'],
  ];
  for (const [pattern, answer] of table) if (pattern.test(label)) return answer;
  return null;
}

// The keys pressed, also as the native key script's words.
function recorder(page) {
  const words = [];
  return {
    words,
    async press(key) {
      await waitFor(page, `the program waiting for a key (to press ${key})`, () => vpc.waitingForKey());
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      const word = {ArrowDown: 'down', ArrowUp: 'up', Enter: 'enter', Escape: 'esc'}[key];
      words.push(word ?? `"${key}"`);
    },
  };
}

// Moves the menu's highlight down until `item` is heard with its place, and
// finds it the current item in the page's text.
// `heard`: the item heard last, when no key has been pressed since.
async function highlight(page, ear, keys, item, heard = null) {
  for (let i = 0; i < 4; ++i) {
    const current = heard ?? (await ear.next('a menu item and its place', line => / \d of 4$/.test(line)))
        .split('\n').pop();
    heard = null;
    if (current.startsWith(item + ',')) {
      assert.match(current, new RegExp(`^${item.replace(/[/+]/g, '\\$&')}, \\d of 4$`));
      const marked = await page.$eval('#screen-text [aria-current="true"]', e => e.textContent);
      assert.ok(marked.includes(item), `the current item in the page's text is "${marked}"`);
      return current;
    }
    await keys.press('ArrowDown');
  }
  throw new Error(`${item} never heard on the menu`);
}

// Fills the form by ear until `last` has been answered (or the fields go
// round to the first), then saves with Escape; gives the labels heard.
async function fillByEar(page, ear, keys, last) {
  const labels = [];
  let said = await ear.next('the first field', line => kLabel.test(line.split('\n').pop()));
  // A form's numbered lines ("1.  [...]") are no choices by letter.
  assert.ok(await page.$eval('#choices', c => c.hidden), 'choices by letter offered over a form');
  for (;;) {
    const label = kLabel.exec(said.split('\n').pop())[1];
    if (labels.includes(label)) break;
    labels.push(label);
    const answer = answerFor(label);
    if (answer !== null) for (const c of answer) await keys.press(c);
    if (answer !== null && new RegExp(last).test(label)) break;
    // A full field moves on by itself: the next label is heard; else what
    // was typed is, and Enter moves on.
    if (answer !== null) {
      said = await ear.next(`"${answer}" typed, or the next field`,
                            line => line === answer || kLabel.test(line.split('\n').pop()));
      if (said !== answer) continue;
    }
    await keys.press('Enter');
    said = await ear.next(`the field after ${label}`, line => kLabel.test(line.split('\n').pop()));
  }
  await keys.press('Escape');
  return labels;
}

const kForms = [
  {item: 'Programmer / Coder application', file: 'ART.VXA', last: 'purpose.*line 1$',
   expect: ['Handle', 'Real Name', 'Data Line, part 2', 'QBASIC years',
            'Areas of expertise/preference, line 2']},
  {item: 'Artist / Writer application', file: 'ART.VXA', last: '^ORIGINALITY$',
   expect: ['ANSI', 'POET/LIT', 'ORIGINALITY']},
  {item: 'Distribution site application', file: 'DISTRO.VXA', last: '^Storage',
   expect: ['BBS Name', 'Nodes', 'Storage']},
];

for (const form of kForms) {
  test(`${form.item} filled by ear: ${form.file} as the native program writes it`, async () => {
    await withPage({}, async page => {
      await page.goto(server.url + 'appform.html');
      const ear = await listen(page);
      // A screen reader's visitor goes to the screen with Tab.
      await waitFor(page, 'the program waiting for a key', () => vpc.waitingForKey());
      await page.keyboard.press('Tab');
      assert.deepEqual(await focused(page), {name: 'Keys for the program', description: '', value: ''});
      const keys = recorder(page);
      const first = await highlight(page, ear, keys, 'Artist / Writer application');
      assert.equal(first, 'Artist / Writer application, 1 of 4');
      await highlight(page, ear, keys, form.item, first);
      await keys.press('Enter');
      // The notice before a form; any key goes on.
      await ear.next('the notice before the form', line => line.includes('a word before you apply'));
      await keys.press('x');
      const labels = await fillByEar(page, ear, keys, form.last);
      for (const label of form.expect) assert.ok(labels.includes(label), `no field heard as "${label}": ${labels}`);
      await ear.next('the save', line => line === `${form.file} saved; download below the screen`);
      const web = Buffer.from(await page.evaluate(name => vpc.diskFile(name), form.file), 'base64');

      // The menu again, with the same item; then its last item, and the end.
      const again = await highlight(page, ear, keys, form.item);
      assert.ok(again.startsWith(form.item), `the menu came back with ${again}`);
      await keys.press('ArrowDown');
      await highlight(page, ear, keys, 'Exit to DOS');
      await keys.press('Enter');
      await ear.next('the end', line => line === 'VeXA application form has ended.');
      // What the page's text holds is the screen left shown (the DOS prompt).
      const [mirror, shown] = await page.evaluate(() => [
        [...document.querySelectorAll('#screen-text div')].map(row => row.textContent),
        vpc.textRows().map(row => row.trimEnd())]);
      assert.ok(shown.some(row => row.includes('>appform')), `the DOS screen is not shown: ${shown}`);
      assert.deepEqual(mirror, shown, 'after the end the page\'s text is not the screen shown');

      const native = runNative('appform', () => keys.words.join(' idle '));
      assert.ok(web.equals(fs.readFileSync(path.join(native, form.file))),
                `the ${form.file} typed by ear differs from the native one`);
      assert.deepEqual(await pageProblems(page, server), []);
    });
  });
}
