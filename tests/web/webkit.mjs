// WebKit for the web tests: Debian's WebKitWebDriver starting its MiniBrowser
// on a virtual X display (Xvfb), driven over W3C WebDriver with Node's fetch.
// The page object answers the part of puppeteer's Page the tests use
// (goto, evaluate, keyboard.press, click, reload, title, url, $eval), so the
// same steps run here as in Chromium and Firefox.
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {freePort, tempDir} from './support.mjs';

// MiniBrowser comes with the WebKitGTK library, in its architecture's folder.
function miniBrowserPath() {
  if (process.env.VEXA_MINIBROWSER) return process.env.VEXA_MINIBROWSER;
  const found = spawnSync('sh', ['-c', 'ls /usr/lib/*/webkit2gtk-4.1/MiniBrowser'], {encoding: 'utf8'});
  if (found.status === 0) return found.stdout.split('\n')[0];
  throw new Error('no MiniBrowser (Debian package webkit2gtk-driver; or set VEXA_MINIBROWSER)');
}

// What a process wrote last, for a failure's message.
function tail(chunks) {
  return Buffer.concat(chunks).toString('utf8').slice(-2000);
}

function collect(stream) {
  const chunks = [];
  stream.on('data', chunk => {
    chunks.push(chunk);
    if (chunks.length > 200) chunks.splice(0, 100);
  });
  return chunks;
}

function exited(child) {
  return new Promise(resolve => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited(child);
  clearTimeout(timer);
}

// Xvfb on the first free display, which it names on a pipe (-displayfd).
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                      {stdio: ['ignore', 'ignore', 'pipe', 'pipe']});
  const log = collect(child.stderr);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', chunk => {
      text += chunk;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    child.once('error', reject);
    child.once('exit', code => reject(new Error(`Xvfb exited with ${code}: ${tail(log)}`)));
  });
  return {display, child};
}

// A WebDriver error, with the command that met it. (The driver answers a
// script only once a page being loaded anew is there: no retries needed.)
class WebDriverError extends Error {
  constructor(command, value) {
    super(`WebDriver ${command}: ${value.error}: ${value.message}`);
  }
}

// Keys by puppeteer's names, as WebDriver's code points for them.
const kKeys = {
  Backspace: '\uE003', Tab: '\uE004', Enter: '\uE007', Shift: '\uE008', Control: '\uE009',
  Alt: '\uE00A', Pause: '\uE00B', Escape: '\uE00C', Space: ' ', PageUp: '\uE00E',
  PageDown: '\uE00F', End: '\uE010', Home: '\uE011', ArrowLeft: '\uE012', ArrowUp: '\uE013',
  ArrowRight: '\uE014', ArrowDown: '\uE015', Insert: '\uE016', Delete: '\uE017',
};
for (let n = 1; n <= 12; ++n) kKeys['F' + n] = String.fromCharCode(0xE030 + n);

export function webDriverKey(name) {
  if (kKeys[name] !== undefined) return kKeys[name];
  if ([...name].length === 1) return name;
  throw new Error(`no WebDriver key for "${name}"`);
}

const kCommandMs = 60000;

class WebKitPage {
  constructor(base, session) {
    this.base = base;
    this.session = session;
    // As a puppeteer page's in support.mjs: here all comes from the probe.
    this.errors = [];
    this.console = [];
    this.violations = [];
    this.failures = [];
    // A key held down stays down for the keys after it (the driver keeps
    // the input state between commands), as puppeteer's down and up.
    this.keyboard = {
      press: key => this.keys([{type: 'keyDown', value: webDriverKey(key)},
                               {type: 'keyUp', value: webDriverKey(key)}]),
      down: key => this.keys([{type: 'keyDown', value: webDriverKey(key)}]),
      up: key => this.keys([{type: 'keyUp', value: webDriverKey(key)}]),
    };
  }

  async command(method, what, body) {
    const response = await fetch(`${this.base}/session/${this.session}${what}`, {
      method,
      headers: {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(kCommandMs),
    });
    const {value} = await response.json();
    if (!response.ok) throw new WebDriverError(`${method} ${what}`, value);
    return value;
  }

  // fn runs in the page with arg, as puppeteer's evaluate; a promise it
  // returns is awaited by the driver.
  evaluate(fn, arg) {
    return this.command('POST', '/execute/sync', {
      script: `return (${fn}).apply(null, arguments);`,
      args: arg === undefined ? [] : [arg],
    });
  }

  async $eval(selector, fn) {
    return this.evaluate(`s => (${fn})(document.querySelector(s))`, selector);
  }

  async goto(url) {
    await this.command('POST', '/url', {url});
  }

  async reload() {
    await this.command('POST', '/refresh', {});
  }

  title() {
    return this.command('GET', '/title');
  }

  url() {
    return this.command('GET', '/url');
  }

  async click(selector) {
    const element = await this.command('POST', '/element', {using: 'css selector', value: selector});
    await this.command('POST', `/element/${Object.values(element)[0]}/click`, {});
  }

  async keys(actions) {
    await this.command('POST', '/actions', {actions: [{type: 'key', id: 'keys', actions}]});
  }

  // What the page's console probe noted so far, into the lists it names
  // (the server puts the probe first in every page it serves).
  async collectErrors() {
    const noted = await this.evaluate(() => window.vexaConsoleProbe ? vexaConsoleProbe.take() : []);
    for (const [list, text] of noted) this[list].push(text);
  }
}

// Opens MiniBrowser under its own Xvfb and WebKitWebDriver; returns
// {page, close}. The window is 800x640 as the other engines' viewports.
export async function openWebKit({downloads = null} = {}) {
  const xvfb = await startXvfb();
  const port = await freePort();
  // Without a GPU, WebKit's threaded compositor now and then trips one of its
  // own assertions under load (an invalid-opcode trap in the web process, the
  // session then "deleted because of page crash"): draw without it.
  const env = {...process.env, DISPLAY: xvfb.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1'};
  // MiniBrowser keeps a download in the user's download folder, which GLib
  // reads from user-dirs.dirs (else it is the home folder).
  if (downloads !== null) {
    env.XDG_CONFIG_HOME = tempDir('webkit-config');
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  }
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {env, stdio: ['ignore', 'pipe', 'pipe']});
  const log = collect(driver.stdout);
  driver.stderr.on('data', chunk => log.push(chunk));
  const base = `http://127.0.0.1:${port}`;
  const close = async () => {
    await stop(driver);
    await stop(xvfb.child);
  };
  try {
    for (const deadline = Date.now() + 10000;;) {
      const ready = await fetch(`${base}/status`).then(r => r.json()).catch(() => null);
      if (ready && ready.value && ready.value.ready) break;
      if (Date.now() > deadline || driver.exitCode !== null)
        throw new Error(`WebKitWebDriver did not start: ${tail(log)}`);
      await new Promise(resolve => setTimeout(resolve, 50));
    }
    const response = await fetch(`${base}/session`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({capabilities: {alwaysMatch: {'webkitgtk:browserOptions': {
        binary: miniBrowserPath(), args: ['--automation'],
      }}}}),
      signal: AbortSignal.timeout(kCommandMs),
    });
    const {value} = await response.json();
    if (!response.ok) throw new WebDriverError('new session', value);
    const page = new WebKitPage(base, value.sessionId);
    page.browserVersion = value.capabilities.browserVersion;
    await page.command('POST', '/window/rect', {width: 800, height: 640});
    return {
      page,
      close: async () => {
        await page.command('DELETE', '').catch(() => {});
        await close();
      },
    };
  } catch (error) {
    await close();
    throw new Error(`${error.message}\nWebKitWebDriver's output: ${tail(log)}`);
  }
}
