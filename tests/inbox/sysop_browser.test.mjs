// The sysop's pages of the real vexa-inbox in a real Chromium: the login
// form, the list and an answer written by the real appform, shown as text
// under the pages' policy with no violation; the raw download byte for byte;
// deletes refused from another site's page and done from our own; logout.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import {createRequire} from 'node:module';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {inboxDatabase, inboxProgram, launch, newPage, runNative, startInbox,
        tempDir} from '../web/support.mjs';

const require = createRequire(new URL('../web/', import.meta.url));
const kAxe = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const kPassword = 'correct horse';

// The artist form as a caller fills it in: a handle that looks like markup,
// a name of & " ' < > and control codes, a state in code page 437's upper
// half, a script and an image in two answers. Each field within its length.
const kFormKeys = ' enter idle x' +
    ' idle "<b id=x>" enter' +
    ' idle char:38 char:34 char:39 char:60 char:62 ctrl-a ctrl-g char:127 enter' +
    ' idle char:0x82 char:0xAD char:0xDB ctrl-l enter' +
    ' idle "19" enter' +
    ' idle enter'.repeat(18) +
    ' idle enter idle "</pre><script>x()</script>" enter' +
    ' idle enter'.repeat(4) +
    ' idle "<img src=x onerror=y>" idle esc' +
    ' idle down down down enter';

// The lines of the report as the answer's page shows them.
const kShownLines = [
  ' ¡VeXA! Artist Application',
  'Handle    <b id=x>',
  'Real Name &"\'<>☺•⌂',
  'State     é¡█♀',
  'Age       19',
  '</pre><script>x()</script>',
  '<img src=x onerror=y>',
  ' ' + '─'.repeat(30),
];

let dir, inbox, origin, report, attackers = [];
before(async () => {
  dir = tempDir('sysop');
  report = fs.readFileSync(path.join(runNative('appform', () => kFormKeys), 'ART.VXA'));
  const passwd = spawnSync(inboxProgram, ['passwd', '--database', inboxDatabase(dir)],
                           {input: kPassword + '\n', encoding: 'utf8'});
  assert.equal(passwd.status, 0, passwd.stderr);
  inbox = await startInbox(dir, {site: null});
  origin = inbox.url.replace(/\/$/, '');
  const sent = await fetch(`${origin}/api/answers/ART.VXA`, {method: 'POST', body: report});
  assert.equal(sent.status, 201, await sent.text());
});
after(async () => {
  for (const attacker of attackers) attacker.close();
  if (inbox) {
    const {code, signal} = await inbox.stop();
    assert.ok(code === 0 || signal === 'SIGTERM', `serve ended with ${code} ${signal}`);
  }
});

// A page of another origin on `host` that posts a delete to the inbox as
// soon as it loads, with `token` as the form token.
async function attackerPage(host, action, token) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end(`<!DOCTYPE html><form method="post" action="${action}">` +
                 `<input type="hidden" name="form" value="${token}"></form>` +
                 '<script>document.forms[0].submit()</script>');
  });
  await new Promise(resolve => server.listen(0, host, resolve));
  attackers.push(server);
  return `http://${host}:${server.address().port}/`;
}

// axe-core's findings on the page as it is.
async function axeViolations(page) {
  await page.evaluate(kAxe);
  const result = await page.evaluate(() => axe.run(document, {resultTypes: ['violations']}));
  return result.violations.map(v => `${v.id} (${v.impact}): ${v.nodes.map(n => n.target.join(' ')).join(', ')}`);
}

// What went wrong on a page, besides the browser asking for a favicon.
function troubles(page) {
  const notFavicon = line => !line.includes('favicon.ico') && !/Failed to load resource.*404/.test(line);
  return {violations: page.violations, errors: page.errors,
          console: page.console.filter(notFavicon), failures: page.failures.filter(notFavicon)};
}
const kNoTrouble = {violations: [], errors: [], console: [], failures: []};

test('Chromium: log in, read an answer as text, download it, refuse a cross-site delete, delete, log out', async () => {
  const downloads = tempDir('downloads');
  const browser = await launch({downloads});
  try {
    const page = await newPage(browser);
    await page.goto(`${origin}/inbox`);
    assert.equal(page.url(), `${origin}/inbox/login`, 'the list sends to the login first');
    assert.deepEqual(await axeViolations(page), [], 'the login page');
    await page.type('#password', kPassword);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    assert.equal(page.url(), `${origin}/inbox`);

    // The list: the handle as characters, the style sheet applied.
    const list = await page.evaluate(() => ({
      link: document.querySelector('tbody a').textContent,
      injected: document.querySelectorAll('#x, b, img, script').length,
      collapse: getComputedStyle(document.querySelector('table')).borderCollapse,
      headers: [...document.querySelectorAll('thead th')].map(th => th.textContent),
    }));
    assert.deepEqual(list, {link: '<b id=x>', injected: 0, collapse: 'collapse',
                            headers: ['Received', 'Form', 'Handle', 'Size', 'Read']});
    assert.deepEqual(await axeViolations(page), [], 'the list');
    const token = await page.$eval('input[name=form]', input => input.value);

    // The answer's page: the report's lines as text, no element of theirs.
    await Promise.all([page.waitForNavigation(), page.click('tbody a')]);
    const answerUrl = page.url();
    const shown = await page.evaluate(() => ({
      report: document.querySelector('pre').textContent.split('\n'),
      injected: document.querySelectorAll('#x, b, img, script').length,
    }));
    assert.equal(shown.injected, 0);
    assert.deepEqual(await axeViolations(page), [], 'the answer\'s page');
    for (const line of kShownLines) assert.ok(shown.report.includes(line), `${line} in ${shown.report.join('\n')}`);

    await page.click('a[href$="/raw"]');
    const saved = path.join(downloads, 'ART.VXA');
    for (let i = 0; !fs.existsSync(saved) && i < 400; ++i) await new Promise(r => setTimeout(r, 25));
    assert.deepEqual(fs.readFileSync(saved), report, 'the download is the answer byte for byte');
    assert.deepEqual(troubles(page), kNoTrouble);

    // Another origin of this site (another port: the cookie goes along), and
    // another site, each posting the delete with the right token: refused.
    const action = `${answerUrl}/delete`;
    for (const host of ['127.0.0.1', '127.0.0.2']) {
      const attack = await newPage(browser);
      const refused = attack.waitForResponse(response => response.url() === action);
      await attack.goto(await attackerPage(host, action, token));
      assert.equal((await refused).status(), 403, `a delete posted from ${host}`);
      await attack.close();
    }
    const still = await page.goto(answerUrl);
    assert.equal(still.status(), 200, 'the answer stays');

    // From its own page the answer goes.
    await Promise.all([page.waitForNavigation(), page.click('form[action$="/delete"] button')]);
    assert.equal(page.url(), `${origin}/inbox`);
    assert.match(await page.$eval('main', main => main.textContent), /No answers yet/);
    assert.equal((await page.goto(answerUrl)).status(), 404);

    await Promise.all([page.waitForNavigation(), page.click('form[action="/inbox/logout"] button')]);
    assert.equal(page.url(), `${origin}/inbox/login`);
    await page.goto(`${origin}/inbox`);
    assert.equal(page.url(), `${origin}/inbox/login`, 'logged out');
    const failures = troubles(page).failures.filter(line => !line.endsWith(': 404'));
    assert.deepEqual({...troubles(page), failures}, kNoTrouble);
  } finally {
    await browser.close();
  }
});
