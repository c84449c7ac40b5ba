// What the web tests share: Chromium through puppeteer-core, a static server
// on 127.0.0.1, waits with deadlines that say what they saw, and the native
// programs run headless for the reference results.
import {execFileSync, spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';
import {fileURLToPath} from 'node:url';

import {openWebKit} from './webkit.mjs';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');

// axe-core's violations of any impact on the page as it is now, a line each.
const kAxe = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof axe === 'object'))) await page.evaluate(kAxe);
  const result = await page.evaluate(() => axe.run(document, {resultTypes: ['violations']}));
  return result.violations.map(v => `${v.id} (${v.impact}): ${v.nodes.map(n => n.target.join(' ')).join(', ')}`);
}

// Puppeteer's phones and tablets by name ("Pixel 5", "Pixel 5 landscape").
export const devices = puppeteer.KnownDevices;

export const webDir = process.env.VEXA_WEB_DIR;
export const distDir = process.env.VEXA_DIST_DIR;
const renderDump = process.env.VEXA_RENDER_DUMP;
if (!webDir || !distDir || !renderDump)
  throw new Error('VEXA_WEB_DIR, VEXA_DIST_DIR and VEXA_RENDER_DUMP must be set (ctest sets them)');

// The folders made here go when the test process ends well; after a failure
// they stay for a look.
const madeDirs = [];
process.on('exit', code => {
  if (code !== 0) return;
  for (const dir of madeDirs) fs.rmSync(dir, {recursive: true, force: true});
});

export function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vexa-web-${name}-`));
  madeDirs.push(dir);
  return dir;
}

// Chromium: VEXA_CHROMIUM, else the first of Debian's names on PATH.
function chromiumPath() {
  if (process.env.VEXA_CHROMIUM) return process.env.VEXA_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'});
    if (found.status === 0) return found.stdout.trim();
  }
  throw new Error('no Chromium on PATH (Debian package chromium; or set VEXA_CHROMIUM)');
}

// The engine the tests run in: VEXA_WEB_ENGINE, chromium unless it names
// firefox (Firefox ESR through WebDriver BiDi) or webkit (webkit.mjs).
export const engine = process.env.VEXA_WEB_ENGINE || 'chromium';
if (!['chromium', 'firefox', 'webkit'].includes(engine))
  throw new Error(`VEXA_WEB_ENGINE is ${engine}: chromium, firefox or webkit`);

function firefoxPath() {
  if (process.env.VEXA_FIREFOX) return process.env.VEXA_FIREFOX;
  const found = spawnSync('sh', ['-c', 'command -v firefox-esr || command -v firefox'], {encoding: 'utf8'});
  if (found.status === 0) return found.stdout.trim();
  throw new Error('no Firefox on PATH (Debian package firefox-esr; or set VEXA_FIREFOX)');
}

export async function launch({autoplay = false, downloads = null} = {}) {
  const userDataDir = tempDir('profile');
  if (engine === 'firefox') {
    // Downloads go to the given folder without a question.
    const prefs = downloads === null ? {} : {
      'browser.download.dir': downloads, 'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
    };
    if (autoplay) prefs['media.autoplay.default'] = 0;
    return puppeteer.launch({browser: 'firefox', protocol: 'webDriverBiDi', executablePath: firefoxPath(),
                             headless: true, userDataDir, extraPrefsFirefox: prefs});
  }
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  if (autoplay) args.push('--autoplay-policy=no-user-gesture-required');
  const browser = await puppeteer.launch({executablePath: chromiumPath(), headless: true,
                                          args, userDataDir, pipe: true});
  browser.userDataDir = userDataDir;
  if (downloads !== null) {
    const session = await browser.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior',
                       {behavior: 'allow', downloadPath: downloads, eventsEnabled: true});
  }
  return browser;
}

// A new page that keeps what went wrong in it, across its navigations:
// uncaught errors (errors), the console's errors and warnings (console), the
// security policy's violations (violations) and the requests that failed or
// were answered with an error status (failures).
export async function newPage(browser) {
  const page = await browser.newPage();
  page.errors = [];
  page.console = [];
  page.violations = [];
  page.failures = [];
  page.on('pageerror', error => page.errors.push(error.message));
  page.on('console', message => {
    if (message.type() === 'error' || message.type() === 'warn')
      page.console.push(`${message.type()}: ${message.text()}`);
  });
  page.on('requestfailed', request => {
    // A navigation that the page itself cuts short is no fault.
    if (request.failure()?.errorText !== 'net::ERR_ABORTED')
      page.failures.push(`${request.url()}: ${request.failure()?.errorText}`);
  });
  page.on('response', response => {
    if (response.status() >= 400) page.failures.push(`${response.url()}: ${response.status()}`);
  });
  await page.exposeFunction('vexaReportViolation', text => page.violations.push(text));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', event => {
      window.vexaReportViolation(`${event.violatedDirective} refused ${event.blockedURI || 'inline'} ` +
                                 `(${event.sourceFile}:${event.lineNumber})`);
    });
  });
  page.collectErrors = async () => {};
  await page.setViewport({width: 800, height: 640});
  return page;
}

// The policy a strict site serves the pages with.
export const kStrictPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; " +
    "style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; " +
    "worker-src 'self'; manifest-src 'self'; object-src 'none'";

// Runs body(page, browser) on a new page of a new browser of the engine,
// closed after (WebKit's browser is null: its page is all there is).
export async function withPage(options, body) {
  if (engine === 'webkit') {
    const webkit = await openWebKit(options);
    try {
      return await body(webkit.page, null);
    } finally {
      await webkit.close();
    }
  }
  const browser = await launch(options);
  try {
    return await body(await newPage(browser), browser);
  } finally {
    await browser.close();
  }
}

// What went wrong in the page since the last look, as the page saw it (see
// newPage; WebKit's page has the same lists) and as the server did (every
// request answered with an error, favicon.ico among them).
export async function pageProblems(page, server) {
  await page.collectErrors();
  return [...page.errors.splice(0), ...page.console.splice(0), ...page.violations.splice(0),
          ...page.failures.splice(0), ...server.failures.splice(0)];
}

// A static server of the web edition's folder on 127.0.0.1, on a free port.
// `policy`: the Content-Security-Policy header of every answer. The server
// keeps the paths it was asked for (server.requests) and the requests it
// answered with an error (server.failures). In WebKit each page gets
// console_probe.js first (webkit.mjs tells why).
const kProbePath = '/vexa-console-probe.js';
export async function serve(dir, {policy = null} = {}) {
  const types = {'.html': 'text/html; charset=utf-8', '.png': 'image/png', '.css': 'text/css',
                 '.js': 'text/javascript', '.ico': 'image/x-icon',
                 '.webmanifest': 'application/manifest+json'};
  const connections = new Set();
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    server.requests.push(name);
    const probe = engine === 'webkit' && name === kProbePath;
    const file = probe ? fileURLToPath(new URL('console_probe.js', import.meta.url))
                       : path.join(dir, path.normalize(name === '/' ? '/index.html' : name));
    const headers = policy === null ? {} : {'Content-Security-Policy': policy};
    if (!probe && (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory())) {
      server.failures.push(`404 ${request.url}`);
      response.writeHead(404, headers).end();
      return;
    }
    let body = fs.readFileSync(file);
    if (engine === 'webkit' && path.extname(file) === '.html')
      body = body.toString('utf8').replace(/<head[^>]*>/i, `$&<script src="${kProbePath}"></script>`);
    response.writeHead(200, {...headers, 'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
    response.end(body);
  });
  server.requests = [];
  server.failures = [];
  server.on('connection', socket => {
    connections.add(socket);
    socket.on('close', () => connections.delete(socket));
  });
  // Stops at once, with the browser's open connections cut.
  server.stop = () => new Promise(resolve => {
    server.close(resolve);
    for (const socket of connections) socket.destroy();
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  server.url = `http://127.0.0.1:${server.address().port}/`;
  return server;
}

// Waits until `probe` (run in the page) returns something truthy; gives up
// after `ms` with what the last probe and `describe` saw.
export async function waitFor(page, what, probe, arg, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    // A page that is being loaded anew has no context to ask: ask again.
    last = await page.evaluate(probe, arg).catch(error => {
      if (/context was destroyed|Cannot find context/.test(error.message)) return null;
      throw error;
    });
    if (last) return last;
    if (Date.now() > deadline) {
      const seen = await page.evaluate(() => ({
        mode: window.vpc && vpc.videoMode ? vpc.videoMode() : null,
        rows: window.vpc && vpc.textRows ? vpc.textRows().filter(r => r.trim()) : null,
        status: document.getElementById('status').textContent,
      })).catch(error => String(error));
      throw new Error(`gave up waiting for ${what} after ${ms} ms; saw ${JSON.stringify(seen)}` +
                      (page.errors.length ? `; page errors: ${page.errors.join('; ')}` : ''));
    }
    await new Promise(resolve => setTimeout(resolve, 25));
  }
}

// Waits for appform's menu, ready for a key.
export function waitForMenu(page) {
  return waitFor(page, 'the menu, waiting for a key',
                 () => (vpc.textRows()[9] || '').includes('Artist') && vpc.waitingForKey());
}

// Presses a key once the program waits for one, as the headless front end's
// "idle" does, so that no key depends on how fast the page runs.
export async function pressWhenIdle(page, key) {
  await waitFor(page, `the program waiting for a key (to press ${key})`,
                () => window.vpc && vpc.waitingForKey && vpc.waitingForKey());
  await page.keyboard.press(key);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const inboxProgram = path.join(distDir, 'vexa-inbox');

// The database `startInbox` gives a server in `dir`.
export function inboxDatabase(dir) {
  return `sqlite:${path.join(dir, 'inbox.db')}`;
}

// `vexa-inbox serve` with a database of its own in `dir`, serving the web
// edition (`site`: null for none); up once GET /api/inbox answers. `stop`
// ends it with SIGTERM and gives its {code, signal}.
export async function startInbox(dir, {port = null, site = webDir, extra = []} = {}) {
  port = port ?? await freePort();
  const database = inboxDatabase(dir);
  const log = fs.openSync(path.join(dir, 'inbox.log'), 'a');
  const args = ['serve', '--listen', `127.0.0.1:${port}`, '--database', database, ...extra];
  if (site !== null) args.push('--site', site);
  const child = spawn(inboxProgram, args, {stdio: ['ignore', log, log]});
  const url = `http://127.0.0.1:${port}/`;
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  const deadline = Date.now() + 15000;
  for (;;) {
    const up = await fetch(url + 'api/inbox').then(r => r.ok ? r.json() : null).catch(() => null);
    if (up && up.inbox === 'vexa-inbox') break;
    if (ended() || Date.now() > deadline)
      throw new Error(`vexa-inbox did not start: ${fs.readFileSync(path.join(dir, 'inbox.log'), 'utf8')}`);
    await new Promise(r => setTimeout(r, 50));
  }
  return {
    url, port, database,
    stop: () => new Promise(resolve => {
      if (ended()) return resolve({code: child.exitCode, signal: child.signalCode});
      child.on('exit', (code, signal) => resolve({code, signal}));
      child.kill('SIGTERM');
    }),
  };
}

// Waits for the browser's download of `name` in `folder` to be `expected`, and
// fails naming what is there instead. A browser may show the file under its
// name while still writing it (WebKit does), so it is read until whole.
export async function expectDownload(folder, name, expected, ms = 10000) {
  const file = path.join(folder, name);
  const deadline = Date.now() + ms;
  let got = null;
  while (Date.now() < deadline) {
    got = fs.existsSync(file) ? fs.readFileSync(file) : null;
    if (got !== null && got.equals(expected)) return;
    await new Promise(r => setTimeout(r, 50));
  }
  if (got === null) throw new Error(`no ${name} downloaded: ${fs.readdirSync(folder)}`);
  throw new Error(`the downloaded ${name} (${got.length} bytes) differs from the native one (${expected.length})`);
}

export function waitForText(page, text, ms) {
  return waitFor(page, `"${text}" on the screen`,
                 t => window.vpc && vpc.textRows && vpc.textRows().some(r => r.includes(t)), text, ms);
}

// Runs a native program headless in a new folder with the key script
// keys(folder) and the settings env(folder); returns the folder.
export function runNative(program, keys, env = () => ({})) {
  const dir = tempDir(`native-${program}`);
  for (const file of fs.readdirSync(distDir))
    if (file.startsWith('intro1.')) fs.copyFileSync(path.join(distDir, file), path.join(dir, file));
  const run = spawnSync(path.join(distDir, program), [], {
    cwd: dir, encoding: 'utf8', timeout: 120000,
    env: {...process.env, VPC_FRONTEND: 'headless', VPC_KEYS: keys(dir), ...env(dir)},
  });
  if (run.status !== 0)
    throw new Error(`native ${program} exited with ${run.status}: ${run.stderr}`);
  return dir;
}

// A machine state dump rendered by the native renderer: {width, height, rgba}.
export function renderNative(dumpBytes) {
  const dir = tempDir('render');
  fs.writeFileSync(path.join(dir, 'state'), dumpBytes);
  execFileSync(renderDump, [path.join(dir, 'state'), path.join(dir, 'frame')]);
  const frame = fs.readFileSync(path.join(dir, 'frame'));
  return {width: frame.readUInt32LE(0), height: frame.readUInt32LE(4), rgba: frame.subarray(8)};
}

// Fields of a state dump (platform/display/state_dump.h) by their offsets.
export const dumpLayout = {mode: 24, dac: 44, textMemory: 812, linear: 812 + 0x8000};
