// appform.html in Chromium, served by the real inbox (vexa-inbox serve
// --site): the answer goes to the inbox only on the visitor's press, byte for
// byte; an inbox that fails or is gone leaves the answer in the page, with
// the reason said; a plain server or a page opened from disk offers no Send.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {inboxProgram, pressWhenIdle, runNative, serve, startInbox, tempDir, waitFor, waitForMenu,
        webDir, withPage} from './support.mjs';

// The answers as `vexa-inbox export` writes them, by exported file name.
function exported(inbox) {
  const out = tempDir('export');
  const run = spawnSync(inboxProgram, ['export', out, '--database', inbox.database], {encoding: 'utf8'});
  assert.equal(run.status, 0, `vexa-inbox export: ${run.stderr}`);
  // The answer files, without the manifest of their metadata beside them.
  return fs.readdirSync(out).filter(name => name !== 'manifest.tsv').sort()
      .map(name => fs.readFileSync(path.join(out, name)));
}

// The coder form (second item), three answers, Escape; the same keys for
// the native program and for the page.
const kNativeKeys = 'down idle enter idle x idle "Hex" idle enter idle "Dallas" idle enter ' +
                    'idle "TX" idle enter idle esc';
const kPageKeys = ['ArrowDown', 'Enter', 'x', ...'Hex', 'Enter', ...'Dallas', 'Enter', ...'TX',
                   'Enter', 'Escape'];
// The artist form left at once with Escape: its empty report.
const kArtistKeys = ['Enter', 'x', 'Escape'];

async function fillIn(page, url, keys) {
  await page.goto(url + 'appform.html');
  await waitForMenu(page);
  for (const key of keys) await pressWhenIdle(page, key);
  await waitFor(page, 'the download of ART.VXA', () => !!document.querySelector('#downloads a'));
}

const sendButton = () => document.querySelector('#downloads button.inbox-send');
const noteText = () => {
  const note = document.querySelector('#downloads .inbox-note');
  return note ? note.textContent : null;
};

test('served by the inbox: Send puts the coder form\'s ART.VXA in the inbox byte for byte', async () => {
  const expected = fs.readFileSync(
      path.join(runNative('appform', () => `${kNativeKeys} idle down down enter`), 'ART.VXA'));
  const inbox = await startInbox(tempDir('inbox'));
  try {
    await withPage({}, async page => {
      await fillIn(page, inbox.url, kPageKeys);
      await waitFor(page, 'the Send button', () => !!document.querySelector('#downloads button.inbox-send'));
      const button = await page.$eval('#downloads button.inbox-send', b => ({
        text: b.textContent, disabled: b.disabled, after: b.previousElementSibling.textContent}));
      assert.deepEqual(button, {text: 'Send ART.VXA to VeXA', disabled: false, after: 'Download ART.VXA'});
      // Nothing is sent before the press: by the time the menu is back and
      // the page's one question (api/inbox) has its answer, no answer went.
      await waitForMenu(page);
      const asked = await waitFor(page, 'the answer to the page\'s question to the inbox', () => {
        const done = performance.getEntriesByType('resource').map(e => new URL(e.name).pathname);
        return done.some(p => p.endsWith('/api/inbox')) && done;
      });
      assert.deepEqual(asked.filter(p => p.includes('/api/answers/')), [], 'the page sent without a press');
      assert.equal(exported(inbox).length, 0, 'the answer reached the inbox without a press');
      await page.click('#downloads button.inbox-send');
      const said = await waitFor(page, 'the page saying it was sent',
                                 () => { const t = document.querySelector('#downloads .inbox-note').textContent;
                                         return /was sent|not sent/.test(t) && t; });
      assert.equal(said, 'ART.VXA was sent to VeXA.');
      const answers = exported(inbox);
      assert.equal(answers.length, 1);
      assert.ok(answers[0].equals(expected), 'the inbox\'s ART.VXA differs from the native one');
      const stored = Buffer.from(await page.evaluate(() => vpc.diskFile('ART.VXA')), 'base64');
      assert.ok(stored.equals(expected), 'the page\'s stored ART.VXA differs');
      assert.deepEqual({errors: page.errors, console: page.console, failures: page.failures,
                        violations: page.violations},
                       {errors: [], console: [], failures: [], violations: []});
    });
  } finally {
    await inbox.stop();
  }
});

// The real inbox full (a database cap of one byte), and the real inbox gone:
// the page says why, the download and the stored file stay, and a press once
// the inbox is back sends it.
test('a failing inbox: the page says why, keeps the answer, and sends it once the inbox is back', async () => {
  const full = await startInbox(tempDir('inbox-full'), {extra: ['--max-size', '1']});
  const dir = tempDir('inbox-gone');
  const inbox = await startInbox(dir);
  let again = null;
  try {
    const cases = [
      {what: 'full', url: full.url, before: async () => {},
       says: 'ART.VXA was not sent: the inbox is full (HTTP 507). It is kept here: download it, or try again.'},
      {what: 'gone', url: inbox.url, before: () => inbox.stop(),
       says: 'ART.VXA was not sent: the inbox can\'t be reached. It is kept here: download it, or try again.'},
    ];
    for (const c of cases) {
      await withPage({}, async page => {
        await fillIn(page, c.url, kArtistKeys);
        await waitFor(page, 'the Send button', () => !!document.querySelector('#downloads button.inbox-send'));
        await c.before();
        await page.click('#downloads button.inbox-send');
        const said = await waitFor(page, 'the page saying why it was not sent',
                                   () => { const t = document.querySelector('#downloads .inbox-note').textContent;
                                           return /was sent|not sent/.test(t) && t; });
        assert.equal(said, c.says, c.what);
        if (c.what === 'full') assert.equal(exported(full).length, 0, 'the full inbox stored it');
        const kept = await page.evaluate(() => ({
          link: document.querySelector('#downloads a').textContent,
          href: document.querySelector('#downloads a').href.startsWith('blob:'),
          stored: vpc.diskFile('ART.VXA') !== null,
          again: !document.querySelector('#downloads button.inbox-send').disabled,
        }));
        assert.deepEqual(kept, {link: 'Download ART.VXA', href: true, stored: true, again: true}, c.what);
        if (c.what !== 'gone') return;
        // The inbox back on its port: the same press now sends the answer.
        again = await startInbox(dir, {port: inbox.port});
        await page.click('#downloads button.inbox-send');
        await waitFor(page, 'the page saying it was sent',
                      () => document.querySelector('#downloads .inbox-note').textContent ===
                            'ART.VXA was sent to VeXA.');
        const stored = Buffer.from(await page.evaluate(() => vpc.diskFile('ART.VXA')), 'base64');
        const answers = exported(again);
        assert.equal(answers.length, 1);
        assert.ok(answers[0].equals(stored), 'the inbox\'s ART.VXA differs from the page\'s');
      });
    }
  } finally {
    await full.stop();
    await inbox.stop();
    if (again) await again.stop();
  }
});

// Where no inbox serves the page, the download is all there is.
test('a plain server or a page opened from disk: no Send button', async () => {
  const plain = await serve(webDir);
  try {
    for (const where of ['plain', 'disk']) {
      await withPage({}, async page => {
        const url = where === 'plain' ? plain.url : `file://${webDir}/`;
        await fillIn(page, url, kArtistKeys);
        // The save done and the menu back: a page that an inbox served would
        // have its button by now (it knows from its own load, at the save).
        await waitForMenu(page);
        // The page knows by its own load that no inbox served it: it asks
        // nothing, so no 404 shows in the console.
        if (where === 'plain') assert.ok(!plain.requests.includes('/api/inbox'), 'asked for an inbox');
        assert.equal(await page.evaluate(sendButton), null, where);
        assert.equal(await page.evaluate(noteText), null, where);
        assert.equal(await page.$eval('#downloads a', a => a.textContent), 'Download ART.VXA');
      });
    }
  } finally {
    await plain.stop();
  }
});
