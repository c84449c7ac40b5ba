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

// The first pixel of the page's canvas that is not the frame's pixel under
// its centre (nearest neighbour), as "x,y", or null. A centre that falls
// exactly on the edge between two of the frame's pixels may show either.
function nearest(i, from, to) {
  const twice = (2 * i + 1) * to, over = 2 * from;
  const at = Math.floor(twice / over);
  return twice % over === 0 && at > 0 ? [at, at - 1] : [at];
}

function screenDifference(screen, frame) {
  const shown = Buffer.from(screen.rgba, 'base64');
  const columns = [];
  for (let x = 0; x < screen.width; ++x) columns.push(nearest(x, screen.width, frame.width));
  for (let y = 0; y < screen.height; ++y) {
    const rows = nearest(y, screen.height, frame.height);
    for (let x = 0; x < screen.width; ++x) {
      const pixel = shown.readUInt32BE((y * screen.width + x) * 4);
      const under = rows.flatMap(fy => columns[x].map(fx => frame.rgba.readUInt32BE((fy * frame.width + fx) * 4)));
      if (!under.includes(pixel)) return `${x},${y}`;
    }
  }
  return null;
}

// The frame drawn now is exactly what the native renderer makes of the same
// machine state, at the mode's size; the page's canvas shows it scaled to the
// 4:3 box, each of its pixels the frame's pixel under its centre. Returns
// the state.
async function expectNativeFrame(page, size) {
  const shot = await page.evaluate(() => vpc.snapshot());
  const state = Buffer.from(shot.state, 'base64');
  const reference = renderNative(state);
  assert.deepEqual([shot.width, shot.height], size);
  assert.deepEqual([reference.width, reference.height], size);
  const canvas = Buffer.from(shot.rgba, 'base64');
  const at = firstDifference(canvas, reference.rgba);
  assert.equal(at, -1, `canvas differs from the native frame at pixel ${at >> 2}`);
  // As many pixels as the 4:3 box it is shown in (at one device pixel per CSS pixel).
  const box = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    return [canvas.clientWidth, canvas.clientHeight];
  });
  assert.deepEqual([shot.screen.width, shot.screen.height], box);
  assert.equal(box[1], Math.floor(box[0] * 3 / 4), `the box ${box} is not 4:3`);
  const wrong = screenDifference(shot.screen, reference);
  assert.equal(wrong, null, `the page's canvas differs from the scaled frame at ${wrong}`);
  return state;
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

    const state = await expectNativeFrame(page, [320, 200]);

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
    await expectNativeFrame(page, [720, 400]);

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

// What the page does with Web Audio, watched from inside it: the nodes it
// makes and the show's retraces and frames while sound is on.
function watchAudio() {
  window.audioSeen = {scriptProcessors: 0, worklets: []};
  const create = BaseAudioContext.prototype.createScriptProcessor;
  BaseAudioContext.prototype.createScriptProcessor = function() {
    ++window.audioSeen.scriptProcessors;
    return create.apply(this, arguments);
  };
  if (typeof AudioWorkletNode === 'function') {
    const Real = AudioWorkletNode;
    window.AudioWorkletNode = class extends Real {
      constructor(context, name, options) {
        super(context, name, options);
        window.audioSeen.worklets.push(name);
      }
    };
  }
}

// Ways for the browser to give no sound; none may hold up the show.
const kNoSound = [
  {how: 'the context refused', warns: true, prepare: () => {
    window.AudioContext = function() { throw new DOMException('not now', 'NotAllowedError'); };
  }},
  {how: 'the context kept suspended', warns: false, prepare: () => {
    const Real = AudioContext;
    window.AudioContext = class extends Real {
      constructor(options) {
        super(options);
        this.suspend();
      }
      resume() { return new Promise(() => {}); }
    };
  }},
  {how: 'no AudioWorklet', warns: true, prepare: () => {
    Object.defineProperty(BaseAudioContext.prototype, 'audioWorklet', {get: () => undefined});
  }},
];

async function retracesAndFrames(page, ms) {
  const before = await page.evaluate(() => [vpc.frameCount(), vpc.presents, performance.now()]);
  await new Promise(resolve => setTimeout(resolve, ms));
  const after = await page.evaluate(() => [vpc.frameCount(), vpc.presents, performance.now()]);
  const seconds = (after[2] - before[2]) / 1000;
  return {retraces: (after[0] - before[0]) / seconds, frames: (after[1] - before[1]) / seconds};
}

if (engine === 'chromium') test('Chromium plays through an AudioWorklet, no ScriptProcessorNode, and the show never waits for sound', async () => {
  await withPage({autoplay: true}, async page => {
    await page.evaluateOnNewDocument(watchAudio);
    await page.goto(server.url + 'intro.html');
    await waitForText(page, 'a.    Web Audio');
    await page.keyboard.press('a');
    await waitFor(page, 'the worklet playing', () => window.audioSeen.worklets.length > 0 &&
                  vpc.videoMode() === 0x13);
    const rate = await retracesAndFrames(page, 2000);
    assert.ok(rate.retraces > 69 && rate.retraces < 71.5, `${rate.retraces} retraces a second`);
    assert.deepEqual(await page.evaluate(() => window.audioSeen),
                     {scriptProcessors: 0, worklets: ['vpc-audio-output']});
    assert.deepEqual({console: page.console, errors: page.errors}, {console: [], errors: []});
  });
  for (const {how, warns, prepare} of kNoSound) {
    await withPage({}, async page => {
      await page.evaluateOnNewDocument(watchAudio);
      await page.evaluateOnNewDocument(prepare);
      await page.goto(server.url + 'intro.html');
      await waitForText(page, 'a.    Web Audio');
      await page.keyboard.press('a');
      await waitFor(page, `${how}: the show`, () => vpc.videoMode() === 0x13 && vpc.presents > 20);
      const rate = await retracesAndFrames(page, 2000);
      assert.ok(rate.retraces > 69 && rate.retraces < 71.5, `${how}: ${rate.retraces} retraces a second`);
      assert.ok(rate.frames > 50, `${how}: ${rate.frames} frames drawn a second`);
      assert.equal(await page.evaluate(() => window.audioSeen.scriptProcessors), 0, how);
      assert.equal(page.console.length > 0, warns, `${how}: ${page.console.join('; ')}`);
      assert.deepEqual(page.errors, [], how);
    });
  }
});
