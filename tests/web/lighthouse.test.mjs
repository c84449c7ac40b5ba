// Lighthouse (npm, pinned in package.json) on the three pages served
// gzipped, with its mobile preset (throttled) and its desktop one, in
// Debian's Chromium (CHROME_PATH): the scores and the layout shift the pages
// promise. The figures each run measured (first paint among them) are
// printed for docs/PERFORMANCE.md.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import {after, before, test} from 'node:test';

import {tempDir, webDir} from './support.mjs';

const {default: lighthouse, desktopConfig} = await import('lighthouse').then(async m => ({
  default: m.default,
  desktopConfig: (await import('lighthouse/core/config/desktop-config.js')).default,
}));
// chrome-launcher is an ES module: imported, as Node 18 cannot require() one.
const chromeLauncher = await import('chrome-launcher');

if (!process.env.CHROME_PATH) {
  const found = spawnSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], {encoding: 'utf8'});
  if (found.status === 0) process.env.CHROME_PATH = found.stdout.trim();
}

// The web edition's folder, every answer gzipped as a site would serve it.
let server;
before(async () => {
  const types = {'.html': 'text/html; charset=utf-8', '.png': 'image/png', '.css': 'text/css',
                 '.js': 'text/javascript', '.ico': 'image/x-icon', '.webmanifest': 'application/manifest+json'};
  server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = path.join(webDir, path.normalize(name === '/' ? '/index.html' : name));
    if (!file.startsWith(webDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    const headers = {'Content-Type': types[path.extname(file)] || 'application/octet-stream',
                     'Cache-Control': 'max-age=3600'};
    let body = fs.readFileSync(file);
    if (/\bgzip\b/.test(request.headers['accept-encoding'] || '') && path.extname(file) !== '.png') {
      body = zlib.gzipSync(body, {level: 9});
      headers['Content-Encoding'] = 'gzip';
    }
    response.writeHead(200, headers).end(body);
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
});
after(() => server.close());

const kPages = ['intro.html', 'appform.html', 'index.html'];
const kPresets = [['mobile', undefined], ['desktop', desktopConfig]];

for (const [preset, config] of kPresets) {
  test(`Lighthouse ${preset}: Performance >= 95, Accessibility and Best Practices 100, SEO >= 95, CLS <= 0.02`, async () => {
    const flags = ['--headless=new', '--no-first-run', '--disable-gpu'];
    if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
    const chrome = await chromeLauncher.launch({chromeFlags: flags, userDataDir: tempDir('lighthouse')});
    try {
      const failures = [];
      for (const page of kPages) {
        const url = `http://127.0.0.1:${server.address().port}/${page}`;
        const result = await lighthouse(url, {port: chrome.port, output: 'json', logLevel: 'error'}, config);
        const lhr = result.lhr;
        const score = id => Math.round(lhr.categories[id].score * 100);
        const audit = id => lhr.audits[id].numericValue;
        const figures = {
          performance: score('performance'), accessibility: score('accessibility'),
          bestPractices: score('best-practices'), seo: score('seo'),
          firstPaintMs: Math.round(audit('first-contentful-paint')), cls: audit('cumulative-layout-shift'),
          largestPaintMs: Math.round(audit('largest-contentful-paint')),
          blockingMs: Math.round(audit('total-blocking-time')), speedIndexMs: Math.round(audit('speed-index')),
          interactiveMs: Math.round(audit('interactive')),
        };
        console.log(`# ${preset} ${page} ${JSON.stringify(figures)}`);
        const failed = Object.values(lhr.audits)
            .filter(a => a.score !== null && a.score < 1 && a.scoreDisplayMode === 'binary').map(a => a.id);
        if (figures.performance < 95) failures.push(`${page}: Performance ${figures.performance}`);
        if (figures.accessibility < 100) failures.push(`${page}: Accessibility ${figures.accessibility} (${failed})`);
        if (figures.bestPractices < 100) failures.push(`${page}: Best Practices ${figures.bestPractices} (${failed})`);
        if (figures.seo < 95) failures.push(`${page}: SEO ${figures.seo} (${failed})`);
        if (figures.cls > 0.02) failures.push(`${page}: CLS ${figures.cls}`);
      }
      // Under the throttling itself (devtools' method, where the preset
      // simulates it): first paint and the program taking keys, which
      // Lighthouse's simulation leaves unthrottled. The times are printed
      // for docs/PERFORMANCE.md, not held to a figure here: this is a test,
      // on a machine busy with others, not a benchmark.
      if (preset === 'mobile') {
        for (const page of kPages.filter(p => p !== 'index.html')) {
          const url = `http://127.0.0.1:${server.address().port}/${page}`;
          const {lhr} = await lighthouse(url, {port: chrome.port, output: 'json', logLevel: 'error',
                                               throttlingMethod: 'devtools', onlyCategories: ['performance']});
          const ready = lhr.audits['user-timings'].details.items.find(item => item.name === 'vexa-ready');
          const figures = {firstPaintMs: Math.round(lhr.audits['first-contentful-paint'].numericValue),
                           readyMs: ready ? Math.round(ready.startTime) : null,
                           cls: lhr.audits['cumulative-layout-shift'].numericValue};
          console.log(`# ${preset}, devtools throttling, ${page} ${JSON.stringify(figures)}`);
          if (figures.readyMs === null) failures.push(`${page}: the program never took keys`);
          if (figures.cls > 0.02) failures.push(`${page}: CLS ${figures.cls} throttled`);
        }
      }
      assert.deepEqual(failures, []);
    } finally {
      await chrome.kill();
    }
  });
}
