// The recordings for the web as a browser takes them: the real intro recorded
// headless to .mp4 and .webm, then played by Chromium in a <video> element.
import {spawnSync} from 'node:child_process';
import {createRequire} from 'node:module';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const require = createRequire(path.join(process.env.VEXA_PUPPETEER_DIR, 'package.json'));
const puppeteer = require('puppeteer-core');
const distDir = process.env.VEXA_DIST_DIR;
const kPeriodS = 14268e-6;

function chromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'});
    if (found.status === 0) return found.stdout.trim();
  }
  throw new Error('no Chromium on PATH (Debian package chromium)');
}

// Records the show with music; the frames the display showed, from the exit dump.
function record(dir, name) {
  for (const f of ['intro1.da1', 'intro1.da2', 'intro1.da3'])
    fs.copyFileSync(path.join(distDir, f), path.join(dir, f));
  const run = spawnSync(path.join(distDir, 'intro'), [], {
    cwd: dir, encoding: 'utf8', timeout: 120000,
    env: {...process.env, VPC_FRONTEND: 'headless', VPC_KEYS: 'a wait:2000 x wait:500 y',
          VPC_RECORD: path.join(dir, name), VPC_DUMP_AT_EXIT: path.join(dir, 'exit.dump')}});
  assert.equal(run.status, 0, run.stderr);
  return fs.readFileSync(path.join(dir, 'exit.dump')).readUInt32LE(16);  // StateDump::frames
}

test('Chromium plays the .mp4 and the .webm as they are, pictures and sound', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-record-browser-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({executablePath: chromium(), headless: true, args,
                                          pipe: true, userDataDir: path.join(dir, 'profile')});
  try {
    const page = await browser.newPage();
    for (const name of ['intro.mp4', 'intro.webm']) {
      const frames = record(dir, name);
      await page.goto(`file://${dir}/`);
      // Plays it muted until a second has passed in the video, or gives up
      // after ten seconds with what the element said.
      const seen = await page.evaluate(async src => {
        const v = document.createElement('video');
        v.muted = true;
        v.src = src;
        document.body.appendChild(v);
        const state = () => ({width: v.videoWidth, height: v.videoHeight, duration: v.duration,
                              time: v.currentTime, error: v.error && v.error.code,
                              audio: v.webkitAudioDecodedByteCount,
                              video: v.webkitVideoDecodedByteCount});
        await new Promise(ok => { v.onloadedmetadata = ok; v.onerror = ok; });
        if (v.error) return state();
        await v.play();
        const deadline = Date.now() + 10000;
        while (v.currentTime < 1 && !v.error && Date.now() < deadline)
          await new Promise(ok => setTimeout(ok, 50));
        return state();
      }, name);
      const what = `${name}: ${JSON.stringify(seen)}`;
      assert.equal(seen.error, null, what);
      assert.equal(seen.width, 1440, what);
      assert.equal(seen.height, 1080, what);
      assert.ok(Math.abs(seen.duration - frames * kPeriodS) < 0.05, what);
      assert.ok(seen.time >= 1, what);
      assert.ok(seen.audio > 0 && seen.video > 0, what);
    }
  } finally {
    await browser.close();
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
