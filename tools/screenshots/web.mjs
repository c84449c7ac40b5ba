// Makes docs/images/web.png, the picture of the web edition in the README:
// intro.html in headless Chromium (800x640), No sound chosen, 4.5 seconds
// into the show.
//   node tools/screenshots/web.mjs [dist-web]     (make web builds it)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';
import {spawnSync} from 'node:child_process';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const puppeteer = createRequire(path.join(repo, 'tests/web/package.json'))('puppeteer-core');
const web = path.resolve(process.argv[2] || path.join(repo, 'dist-web'));
const out = path.join(repo, 'docs/images/web.png');

const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: process.env.VEXA_CHROMIUM ||
      spawnSync('sh', ['-c', 'command -v chromium'], {encoding: 'utf8'}).stdout.trim(),
  headless: true, pipe: true, args, userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-shot-'))});
try {
  const page = await browser.newPage();
  await page.setViewport({width: 800, height: 640});
  await page.goto(pathToFileURL(path.join(web, 'intro.html')).href);
  await page.waitForFunction(() => vpc.textRows().some(r => r.includes('Select an output')));
  await page.keyboard.press('p');
  await page.waitForFunction(() => vpc.videoMode() === 0x13);
  await new Promise(r => setTimeout(r, 4500));
  await page.screenshot({path: out});
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
}
