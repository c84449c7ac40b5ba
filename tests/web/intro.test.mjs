// intro.html in the engine of VEXA_WEB_ENGINE (Chromium, Firefox ESR, WebKit),
// from a local server and from file://, against the native intro run headless.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {dumpLayout, engine, pageProblems, renderNative, runNative, serve, waitFor, waitForText,
        webDir, withPage} from './support.mjs';

const kShowRows = 200, kWidth = 320;
// The scroller's dots stand on screen rows 99-159; elsewhere the show's
// video memory is the picture.
const kScrollerFirstRow = 99, kScrollerLastRow = 159;

let server;
let native;  // the native run's dumps: the show and the end screen, faded in

before(async () => {
  server = await serve(webDir);
  const dir = runNative('intro', d => `p wait:1000 dump:${d}/show x wait:3000 dump:${d}/end y`);
  native = {show: fs.readFileSync(path.join(dir, 'show')), end: fs.readFileSync(path.join(dir, 'end'))};
});
after(() => server.close());

function firstDifference(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : Math.min(a.length, b.length);
}

async function runShow(url) {
  await withPage({}, async page => {
    await page.goto(url);
    assert.equal(await page.title(), 'VeXA intro');
    await waitForText(page, 'Select an output device');
    const rows = await page.evaluate(() => vpc.textRows());
    assert.ok(rows.some(r => r.startsWith('a.    Web Audio')), rows.join('\n'));
    assert.ok(rows.some(r => r.startsWith('p.    No sound')), rows.join('\n'));

    await page.keyboard.press('p');
    await waitFor(page, 'the show in mode 13h, drawn on the canvas',
                  () => vpc.videoMode() === 0x13 && vpc.presents > 20);

    // The canvas holds exactly what the native renderer makes of the same state.
    const shot = await page.evaluate(() => vpc.snapshot());
    const state = Buffer.from(shot.state, 'base64');
    const reference = renderNative(state);
    assert.deepEqual([shot.width, shot.height], [reference.width, reference.height]);
    const canvas = Buffer.from(shot.rgba, 'base64');
    const at = firstDifference(canvas, reference.rgba);
    assert.equal(at, -1, `canvas differs from the native frame at pixel ${at >> 2}`);

    // And the state is the native show's: the same picture around the scroller.
    const linear = state.subarray(dumpLayout.linear, dumpLayout.linear + kWidth * kShowRows);
    const nativeLinear = native.show.subarray(dumpLayout.linear, dumpLayout.linear + kWidth * kShowRows);
    for (let row = 0; row < kShowRows; ++row) {
      if (row >= kScrollerFirstRow && row <= kScrollerLastRow) continue;
      const line = linear.subarray(row * kWidth, (row + 1) * kWidth);
      const nativeLine = nativeLinear.subarray(row * kWidth, (row + 1) * kWidth);
      assert.ok(line.equals(nativeLine), `picture row ${row} differs from the native show`);
    }

    // A key ends the show: the end screen fades in, cell for cell the native one.
    await page.keyboard.press('x');
    const endCells = native.end.subarray(dumpLayout.textMemory, dumpLayout.textMemory + 4000)
                         .toString('base64');
    await waitFor(page, 'the end screen of the native run',
                  cells => vpc.videoMode() === 3 && vpc.textCells() === cells, endCells);

    // Another key ends the program; the page says so and offers to run it again.
    await page.keyboard.press('y');
    await waitFor(page, 'the end of the program', () => vpc.exitCode !== null);
    const end = await page.evaluate(() => ({
      code: vpc.exitCode,
      status: document.getElementById('status').textContent,
      again: !document.getElementById('again').hidden,
    }));
    assert.deepEqual(end, {code: 0, status: 'VeXA intro has ended.', again: true});

    // The menu again, from the page loaded anew (the end screen shows no menu).
    await page.click('#again');
    await waitForText(page, 'Select an output device');
    assert.deepEqual(await pageProblems(page, server), []);
  });
}

test(`intro in ${engine} from a local server: menu, show, end screen, end`, async () => {
  await runShow(server.url + 'intro.html');
});

test(`intro in ${engine} from file://`, async () => {
  await runShow(pathToFileURL(path.join(webDir, 'intro.html')).href);
});

// The other engines give no sound device to a headless run.
if (engine === 'chromium') test('Web Audio in Chromium receives the samples of the native headless capture', async () => {
  const kFrames = 30000;  // 3 s at 10 kHz
  const dir = runNative('intro', () => 'a wait:4000 x wait:500 y',
                        d => ({VPC_AUDIO_CAPTURE: path.join(d, 'capture.wav')}));
  const wav = fs.readFileSync(path.join(dir, 'capture.wav'));
  assert.equal(wav.readUInt32LE(24), 10000, 'the native capture runs at 10 kHz');
  const expected = wav.subarray(44, 44 + kFrames * 4);
  assert.equal(expected.length, kFrames * 4);

  await withPage({autoplay: true}, async page => {
    await page.goto(server.url + 'intro.html');
    await waitForText(page, 'a.    Web Audio');
    await page.evaluate(() => { vpc.recordAudio = true; });
    await page.keyboard.press('a');
    await waitFor(page, `${kFrames} frames played by Web Audio`,
                  n => vpc.audioBlocks.reduce((s, b) => s + atob(b).length / 4, 0) >= n, kFrames);
    const blocks = await page.evaluate(() => vpc.audioBlocks);
    const played = Buffer.concat(blocks.map(b => Buffer.from(b, 'base64'))).subarray(0, kFrames * 4);
    const at = firstDifference(played, expected);
    assert.equal(at, -1, `Web Audio's samples differ from the native capture at frame ${at >> 2}`);
    assert.deepEqual(await pageProblems(page, server), []);
  });
});
