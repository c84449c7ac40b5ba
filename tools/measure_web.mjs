// Measures the web edition in headless Chromium:
//   node tools/measure_web.mjs [dist-web] [web-build] [seconds] [before-dist-web]
// - page weight of intro.html and appform.html, raw and gzip, every byte
//   accounted for: the glue (HTML and JavaScript) and the WebAssembly, whose
//   code and data are split by where each function and datum comes from
//   (program, player, data files, C/C++ runtime) with the symbol map and the
//   object files of the emscripten build (web-build, default build/web/web/wasm);
// - time from navigation to the first frame, from a server on 127.0.0.1;
// - what a first visit to each page loads, every file gzipped: the page's own
//   requests (HTML, stylesheet, scripts, icon, manifest, service worker) and
//   all that the service worker then keeps for offline use;
// - CPU of the browser's renderer and GPU processes over `seconds` (20) of the
//   show, and the retraces per second the virtual PC counted meanwhile; with
//   before-dist-web (an earlier build), that build's show too, the two taken
//   in turns, three times each, in the same browser build and the same run;
//   the show with the frames not drawn; a page that only fills a canvas of
//   the show's size at every animation frame, and one that changes a single
//   pixel of a 1x1 canvas 70 times a second: what any changing canvas costs.
// Needs puppeteer-core from tests/web (make test installs it).
import {execFileSync, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {createRequire} from 'node:module';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/web/package.json'));
const puppeteer = require('puppeteer-core');

const webDir = path.resolve(process.argv[2] || 'dist-web');
const buildDir = path.resolve(process.argv[3] || 'build/web/web/wasm');
const seconds = Number(process.argv[4] || 20);
const beforeDir = process.argv[5] ? path.resolve(process.argv[5]) : null;
const gzip = bytes => zlib.gzipSync(bytes, {level: 9}).length;
const kb = n => (n / 1024).toFixed(1);

// --- Page weight -----------------------------------------------------------

function sections(wasm) {
  let at = 8;
  const list = [];
  const leb = () => {
    let value = 0, shift = 0, byte;
    do {
      byte = wasm[at++];
      value += (byte & 0x7F) * 2 ** shift;
      shift += 7;
    } while (byte & 0x80);
    return value;
  };
  while (at < wasm.length) {
    const id = wasm[at++];
    const size = leb();
    list.push({id, start: at, end: at + size});
    at += size;
  }
  return {list, leb: (from) => { at = from; const v = leb(); return [v, at]; }};
}

function importedFunctions(wasm, section, leb) {
  let [count, at] = leb(section.start);
  let functions = 0;
  const name = () => { const [n, p] = leb(at); at = p + n; };
  for (let i = 0; i < count; ++i) {
    name();
    name();
    const kind = wasm[at++];
    if (kind === 0) { [, at] = leb(at); ++functions; }
    else if (kind === 1) { at += 1; const flags = wasm[at++]; [, at] = leb(at); if (flags & 1) [, at] = leb(at); }
    else if (kind === 2) { const flags = wasm[at++]; [, at] = leb(at); if (flags & 1) [, at] = leb(at); }
    else if (kind === 3) { at += 2; }
    else if (kind === 4) { at += 1; [, at] = leb(at); }
  }
  return functions;
}

// Demangled names of the functions an archive or object defines.
function definedCode(files) {
  const code = new Set();
  for (const file of files) {
    const out = execFileSync('llvm-nm', ['-C', '--defined-only', file],
                             {encoding: 'utf8', maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'ignore']});
    for (const line of out.split('\n')) {
      const m = /^[0-9a-f]+ [TtWw] (.*)$/.exec(line);
      if (m) code.add(m[1]);
    }
  }
  return code;
}

function weigh(name, objects) {
  // The program's scripts hold the WebAssembly (NAME_wasm.js); the page is
  // them with the HTML.
  const page = fs.readFileSync(path.join(webDir, `${name}.html`), 'latin1') +
               fs.readFileSync(path.join(webDir, `${name}_wasm.js`), 'latin1') +
               fs.readFileSync(path.join(webDir, `${name}.js`), 'latin1');
  const start = page.indexOf("var VPC_WASM = '") + "var VPC_WASM = '".length;
  const end = page.indexOf("'", start);
  const glue = Buffer.from(page.slice(0, start) + page.slice(end), 'latin1');
  const wasm = fs.readFileSync(path.join(buildDir, `${name}.wasm`));
  const names = new Map(fs.readFileSync(path.join(buildDir, `${name}.js.symbols`), 'utf8')
      .split('\n').filter(l => l).map(l => {
        const i = l.indexOf(':');
        return [Number(l.slice(0, i)),
                l.slice(i + 1).replace(/\\([0-9a-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)))];
      }));
  const program = definedCode(objects.program), player = definedCode(objects.player);
  const code = {program: [], player: [], runtime: []};
  const data = {section: 0};
  const {list, leb} = sections(wasm);
  const imports = list.find(s => s.id === 2);
  const firstBody = imports ? importedFunctions(wasm, imports, leb) : 0;
  for (const section of list) {
    if (section.id === 10) {
      let [count, at] = leb(section.start);
      for (let i = 0; i < count; ++i) {
        const [size, bodyAt] = leb(at);
        const symbol = names.get(firstBody + i) || '';
        const owner = player.has(symbol) || /OpenMPT|mpt::/.test(symbol) ? 'player'
            : program.has(symbol) ? 'program' : 'runtime';
        code[owner].push(wasm.subarray(at, bodyAt + size));
        at = bodyAt + size;
      }
    } else if (section.id === 11) {
      // Initialised data: the data files, the fonts and screens, the
      // player's and the runtime's tables, as one (zero runs are left out).
      data.section = section.end - section.start;
    }
  }
  const files = Buffer.concat(objects.dataFiles.map(f => fs.readFileSync(f)));
  const table = [
    ['code: program (ours)', code.program],
    ['code: player (libopenmpt)', code.player],
    ['code: C/C++ runtime (libc, libc++)', code.runtime],
  ].map(([what, bodies]) => [what, Buffer.concat(bodies).length, gzip(Buffer.concat(bodies))]);
  table.push([`data: the data files (${files.length} bytes), fonts, screens, tables`, data.section,
              files.length ? gzip(files) : null]);
  const counted = table.reduce((n, r) => n + r[1], 0);
  table.push(['headers, types, imports, exports, tables', wasm.length - counted, null]);
  return {page: Buffer.from(page, 'latin1'), glue, wasm, wasmInPage: end - start, table};
}

function pageWeights() {
  const lib = f => path.join(buildDir, f);
  const objects = (dir, embedded) => fs.readdirSync(path.join(buildDir, 'CMakeFiles', dir))
      .filter(f => f.endsWith('.o') && f.includes('_files.cpp') === embedded)
      .map(f => path.join(buildDir, 'CMakeFiles', dir, f));
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const dataDir = /^VEXA_DATA_DIR:[A-Z]+=(.*)$/m.exec(cache)[1];
  for (const [program, withPlayer] of [['intro', true], ['appform', false]]) {
    const w = weigh(program, {
      program: [...['libvpc_core.a', 'libvpc_web.a', 'libmodules_web.a'].map(lib).filter(fs.existsSync),
                ...objects(`${program}.dir`, false)],
      player: withPlayer ? [lib('libopenmpt.a'), lib('libplayer_web.a')] : [],
      dataFiles: withPlayer ? ['intro1.da1', 'intro1.da2', 'intro1.da3'].map(f => path.join(dataDir, f)) : [],
    });
    console.log(`\n${program}.html: ${w.page.length} bytes (${kb(w.page.length)} KB), ` +
                `gzip ${gzip(w.page)} bytes (${kb(gzip(w.page))} KB)`);
    console.log(`  glue (HTML, CSS, JavaScript): ${w.glue.length} raw, ${gzip(w.glue)} gzip`);
    console.log(`  WebAssembly in the page (gzip, base64): ${w.wasmInPage} ` +
                `(the module: ${w.wasm.length} raw, ${gzip(w.wasm)} gzip)`);
    console.log('  the module by origin: raw bytes, and gzip of that part alone (data: of the data files)');
    for (const [what, raw, gz] of w.table)
      console.log(`    ${what.padEnd(40)} ${String(raw).padStart(8)}  ${gz === null ? '' : String(gz).padStart(8)}`);
  }
}

// --- Running the show -----------------------------------------------------

function serve(dir) {
  const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png',
                 '.webmanifest': 'application/manifest+json'};
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://x').pathname;
    const file = path.join(dir, path.normalize(name === '/' ? '/index.html' : name));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    server.files.add(file);
    response.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
    response.end(fs.readFileSync(file));
  });
  server.files = new Set();
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function launch() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid() === 0) args.push('--no-sandbox');
  const chromium = process.env.VEXA_CHROMIUM ||
      spawnSync('sh', ['-c', 'command -v chromium'], {encoding: 'utf8'}).stdout.trim();
  return puppeteer.launch({executablePath: chromium, headless: true, args, pipe: true,
                           userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-measure-'))});
}

const median = list => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function firstFrames(server, runs) {
  const browser = await launch();
  const times = [];
  try {
    for (let i = 0; i < runs; ++i) {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${server.address().port}/intro.html`);
      await page.waitForFunction(() => window.vpc && vpc.firstFrameMs !== null, {timeout: 10000});
      times.push(await page.evaluate(() => vpc.firstFrameMs));
      await page.close();
    }
  } finally {
    await browser.close();
  }
  return times;
}

async function show(server, draw) {
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 800, height: 640});
    await page.goto(`http://127.0.0.1:${server.address().port}/intro.html`);
    await page.waitForFunction(() => vpc.textRows().some(r => r.includes('Select an output')));
    await page.keyboard.press('p');
    await page.waitForFunction(() => vpc.videoMode() === 0x13);
    await page.evaluate(d => { vpc.draw = d; }, draw);
    await new Promise(r => setTimeout(r, 1000));
    const session = await browser.target().createCDPSession();
    const cpu = async () => {
      const {processInfo} = await session.send('SystemInfo.getProcessInfo');
      const of = type => processInfo.filter(p => p.type === type).reduce((s, p) => s + p.cpuTime, 0);
      return {renderer: of('renderer'), gpu: of('GPU')};
    };
    const sample = async () => ({cpu: await cpu(), ...(await page.evaluate(() => ({
      frames: vpc.frameCount(), presents: vpc.presents, ms: performance.now()})))});
    const a = await sample();
    await new Promise(r => setTimeout(r, seconds * 1000));
    const b = await sample();
    const wall = (b.ms - a.ms) / 1000;
    const renderer = 100 * (b.cpu.renderer - a.cpu.renderer) / wall;
    const gpu = 100 * (b.cpu.gpu - a.cpu.gpu) / wall;
    return {wall, cpu: renderer + gpu, renderer, gpu, retraces: (b.frames - a.frames) / wall,
            presents: (b.presents - a.presents) / wall};
  } finally {
    await browser.close();
  }
}

// The floors: a page that only fills a 320x200 canvas, shown at the same
// size, with a new colour at every animation frame; and one that changes the
// one pixel of a 1x1 canvas 70 times a second.
const kFillPage = `<body style="margin:0;background:#000">
  <canvas width="320" height="200" style="width:800px;height:600px;image-rendering:pixelated"></canvas>
  <script>
    const c = document.querySelector('canvas').getContext('2d', {alpha: false, desynchronized: true});
    let i = 0;
    (function f() { c.fillStyle = 'hsl(' + (i++ % 360) + ',80%,50%)'; c.fillRect(0, 0, 320, 200);
                    requestAnimationFrame(f); })();
  </script></body>`;
const kPixelPage = `<body style="margin:0;background:#000">
  <canvas width="1" height="1"></canvas>
  <script>
    const c = document.querySelector('canvas').getContext('2d', {alpha: false, desynchronized: true});
    let i = 0;
    setInterval(() => { c.fillStyle = 'hsl(' + (i++ % 360) + ',80%,50%)'; c.fillRect(0, 0, 1, 1); }, 1000 / 70);
  </script></body>`;

async function baseline(content) {
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 800, height: 640});
    await page.setContent(content);
    await new Promise(r => setTimeout(r, 1000));
    const session = await browser.target().createCDPSession();
    const cpu = async () => (await session.send('SystemInfo.getProcessInfo')).processInfo
        .filter(p => p.type === 'renderer' || p.type === 'GPU').reduce((s, p) => s + p.cpuTime, 0);
    const a = await cpu(), t0 = Date.now();
    await new Promise(r => setTimeout(r, seconds * 1000));
    return 100 * (await cpu() - a) / ((Date.now() - t0) / 1000);
  } finally {
    await browser.close();
  }
}

// A first visit to the page in a new profile, until the service worker has
// kept the build: the files the page asked for, and all the server sent.
async function firstVisit(name) {
  const server = await serve(webDir);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    const own = new Set();
    page.on('response', response => {
      const url = new URL(response.url());
      if (url.protocol === 'http:') own.add(path.join(webDir, url.pathname === '/' ? 'index.html' : url.pathname));
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/${name}`);
    await page.waitForFunction(async () => {
      const names = await caches.keys();
      return navigator.serviceWorker.controller !== null && names.length === 1 &&
             (await (await caches.open(names[0])).keys()).length > 0;
    }, {timeout: 20000});
    const weight = files => [...files].reduce((n, f) => n + gzip(fs.readFileSync(f)), 0);
    return {own: [...own].map(f => path.relative(webDir, f)).sort(), ownGzip: weight(own),
            all: server.files.size, allGzip: weight(server.files)};
  } finally {
    await browser.close();
    server.close();
  }
}

// The show of the build in `dir`, its CPU as in show().
async function showOf(dir, draw) {
  const server = await serve(dir);
  try {
    return await show(server, draw);
  } finally {
    server.close();
  }
}

pageWeights();
for (const name of ['intro.html', 'appform.html']) {
  const v = await firstVisit(name);
  console.log(`\nfirst visit to ${name}: the page's own ${v.own.length} files ${kb(v.ownGzip)} KB gzip ` +
              `(${v.own.join(', ')}); with what the service worker keeps, ${v.all} files ${kb(v.allGzip)} KB gzip`);
}
const server = await serve(webDir);
const times = await firstFrames(server, 10);
console.log(`\nnavigation to the first frame (10 loads from 127.0.0.1): median ${median(times).toFixed(0)} ms, ` +
            `range ${Math.min(...times).toFixed(0)}-${Math.max(...times).toFixed(0)} ms`);
server.close();
if (beforeDir !== null) {
  const earlier = await serve(beforeDir);
  const before = await firstFrames(earlier, 10);
  console.log(`the same for the build before: median ${median(before).toFixed(0)} ms, ` +
              `range ${Math.min(...before).toFixed(0)}-${Math.max(...before).toFixed(0)} ms`);
  earlier.close();
}
const runs = {after: [], before: []};
for (let i = 0; i < 3; ++i) {
  if (beforeDir !== null) runs.before.push(await showOf(beforeDir, true));
  runs.after.push(await showOf(webDir, true));
}
const cpuLine = (what, list) => console.log(
    `${what}: renderer and GPU processes ${median(list.map(r => r.cpu)).toFixed(1)}% of one core ` +
    `(renderer ${median(list.map(r => r.renderer)).toFixed(1)}, GPU ${median(list.map(r => r.gpu)).toFixed(1)}; ` +
    `runs ${list.map(r => r.cpu.toFixed(1)).join(', ')}); retraces ` +
    `${median(list.map(r => r.retraces)).toFixed(2)} per second, canvas updates ` +
    `${median(list.map(r => r.presents)).toFixed(2)} per second`);
console.log(`\nthe show in headless Chromium, ${seconds} s a run, medians of three:`);
if (beforeDir !== null) cpuLine(`before (${beforeDir})`, runs.before);
cpuLine('this build', runs.after);
const quiet = await showOf(webDir, false);
console.log(`the same, frames rendered but not drawn on the canvas: renderer and GPU processes ` +
            `${quiet.cpu.toFixed(1)}% of one core; retraces ${quiet.retraces.toFixed(2)} per second`);
console.log(`a page that only fills such a canvas at every animation frame: renderer and GPU ` +
            `processes ${(await baseline(kFillPage)).toFixed(1)}% of one core`);
console.log(`a page that changes one pixel of a 1x1 canvas 70 times a second: renderer and GPU ` +
            `processes ${(await baseline(kPixelPage)).toFixed(1)}% of one core`);
