// pirk-host's web page in a real browser, against `pirk-host --web` with the
// sample game connected: phones are added from the page, the game greets each,
// buttons are held and the stick dragged by mouse, touch and keys, a message
// the host refuses is not shown as received, reloads and many tabs leave the
// page answering, a restarted pirk-host is followed without a reload, the
// narrow layout holds, and (with a second network namespace) a phone-sized
// browser joins through --lan with its one-time code and plays by touch.
//
// Environment: PIRK_HOST (the program), PIRK_HOST_LOG (its output), PIRK_LAN
// (the LAN address to serve, empty: no phone steps), CHROMIUM and
// PHONE_CHROMIUM (the browser's program, and one that runs it in the phone's
// namespace), SCREENSHOT (where the picture of the page goes).
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import process from 'node:process';
import {chromium} from 'playwright-core';

const webPort = 5517;
const url = `http://127.0.0.1:${webPort}/`;
const hostProgram = process.env.PIRK_HOST;
const hostLog = process.env.PIRK_HOST_LOG || 'pirk-host.log';
const lan = process.env.PIRK_LAN || '';
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const phoneExecutable = process.env.PHONE_CHROMIUM || '';
const screenshot = process.env.SCREENSHOT || 'pirk-host-web.png';
const timeout = 15000;

const args = [
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
// Chromium's sandbox cannot start as root; as any other user it stays on.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

// ---- pirk-host, started and stopped by the test ---------------------------

const log = fs.createWriteStream(hostLog, {flags: 'a'});
function startHost() {
  const hostArgs = ['--web', String(webPort)];
  if (lan) hostArgs.push('--lan', lan);
  const child = spawn(hostProgram, hostArgs, {stdio: ['ignore', 'pipe', 'pipe']});
  let output = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('pirk-host did not start its page:\n' + output)), 10000);
    const take = (data) => {
      output += data;
      log.write(data);
      if (/web page on/.test(output)) { clearTimeout(timer); resolve(); }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('pirk-host exited with ' + code + ':\n' + output)); });
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  return {child, ready, exited, output: () => output};
}
// Ends it as Ctrl-C would; it must stop cleanly (a sanitizer's report at its
// exit fails the run).
async function stopHost(host) {
  host.child.kill('SIGTERM');
  const {code, signal} = await host.exited;
  assert.equal(code, 0, 'pirk-host exited with ' + code + ' (' + signal + ') when stopped');
}

let passed = 0;
let failed = 0;
let skipped = 0;
async function step(name, body) {
  const started = Date.now();
  try {
    await body();
    passed += 1;
    console.log(`ok: ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failed += 1;
    console.log(`FAIL: ${name}\n${error.stack || error}`);
    throw error;
  }
}
function skip(name, why) {
  skipped += 1;
  console.log(`skipped: ${name}: ${why}`);
}

let host = startHost();
await host.ready;
const browser = await chromium.launch({executablePath, headless: true, args, timeout});
let phoneBrowser = null;
const errors = [];
// Refusals the test asks for on purpose are no fault: the console reports
// every failed request as an error, and a stream cut by the restart or held
// back by the test.
const expectedRefusals = /status of (409|403|503)|net::ERR_CONNECTION_REFUSED|net::ERR_EMPTY_RESPONSE|net::ERR_INCOMPLETE_CHUNKED_ENCODING|net::ERR_FAILED/;
function watch(page, who) {
  page.setDefaultTimeout(timeout);
  page.on('pageerror', (error) => errors.push(who + ': ' + String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' && !expectedRefusals.test(message.text())) errors.push(who + ': ' + message.text());
  });
  return page;
}
try {
  const context = await browser.newContext({viewport: {width: 1400, height: 1000}});
  const page = watch(await context.newPage(), 'page');

  const card = (id, on = page) => on.locator(`article.card[data-client="${id}"]`);
  const text = async (locator) => (await locator.textContent()) || '';
  // Waits until the locator's text holds `part`.
  const showsText = (locator, part) =>
    locator.filter({hasText: part}).first().waitFor({state: 'visible'});
  const cardNamed = (name) => page.locator('article.card', {has: page.locator('h3', {hasText: name})});
  const centre = async (locator) => {
    const box = await locator.boundingBox();
    return {x: box.x + box.width / 2, y: box.y + box.height / 2, box};
  };

  await step('the page loads and shows the game connected, with its web root', async () => {
    await page.goto(url);
    await showsText(page.locator('#stream'), 'live');
    await showsText(page.locator('#game'), 'game connected');
    assert.match(await text(page.locator('#game')), /web root http:\/\/127\.0\.0\.1:8080\/sample-game\//);
  });

  await step('a phone added on the page is greeted, its layout one click away', async () => {
    await page.fill('#add-name', 'Alice');
    await page.click('[data-add="MOBILE"]');
    const alice = card('client-1');
    await alice.waitFor();
    await showsText(alice.locator('h3'), 'Alice');
    await showsText(alice.locator('.variables'), 'Welcome, Alice!');
    // The controller the layout asks for: a stick and the buttons A and B.
    await alice.locator('.stick').waitFor();
    assert.deepEqual(await alice.locator('.face-button').allTextContents(), ['A', 'B']);
    assert.equal(await alice.locator('.layout-pretty').isVisible(), false, 'the layout JSON is folded');
    await alice.locator('.layout-box summary').click();
    assert.match(await text(alice.locator('.layout-pretty')), /\n {2}"buttons": \[/);
  });

  await step('"+ 4 phones" and "Duplicate" add clients in one click each', async () => {
    await page.fill('#add-name', 'Bob');
    await page.click('[data-add="MOBILE"]');
    await showsText(card('client-2').locator('.variables'), 'Welcome, Bob!');
    await page.click('#add-four');
    await page.waitForFunction(() => document.querySelectorAll('article.card').length === 6);
    await card('client-1').locator('button.duplicate').click();
    await showsText(cardNamed('Alice (copy)').locator('.variables'), 'Welcome, Alice (copy)!');
    assert.equal(await page.locator('article.card').count(), 7);
  });

  await step('a message typed on a phone is answered by the game', async () => {
    const alice = card('client-1');
    await alice.locator('.type-box summary').click();
    await alice.locator('.say').fill('hello "game" #1');
    await alice.locator('.send-string').click();
    await showsText(alice.locator('.messages'), 'You said: hello "game" #1');
    await alice.locator('.say').fill('AAECAw==');
    await alice.locator('.send-bytes').click();
    await showsText(alice.locator('.messages'), 'You said: AAECAw==');
  });

  await step('the session downloads as a scenario that replays it', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('#download-recording').click(),
    ]);
    assert.equal(download.suggestedFilename(), 'session.pirk');
    const chunks = [];
    for await (const chunk of await download.createReadStream()) chunks.push(chunk);
    const scenario = Buffer.concat(chunks).toString('utf8');
    assert.match(scenario, /^wait connect\nexpect connect "[^"]*"$/m, 'the game\'s connect is checked');
    assert.match(scenario, /^add MOBILE \S+ client-2$/m, 'a phone added on the page is a command');
    assert.match(scenario, /^expect variable client-2 greeting "Welcome, /m, 'its greeting is checked');
    assert.ok(scenario.includes('\nsend client-1 string "hello \\"game\\" #1"\n'), 'a text is escaped as typed');
    assert.match(scenario, /^expect message client-1 string "You said: AAECAw=="$/m, 'the answer is checked');
  });

  await step('a button held with the mouse is pressed, then released', async () => {
    const bob = card('client-2');
    const a = await centre(bob.locator('.face-button', {hasText: 'A'}));
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await showsText(bob.locator('.messages'), 'You pressed A');
    assert.match(await bob.locator('.face-button', {hasText: 'A'}).getAttribute('class'), /held/);
    assert.doesNotMatch(await text(bob.locator('.messages')), /You released A/, 'still held');
    await page.mouse.up();
    await showsText(bob.locator('.messages'), 'You released A');
    // Press before release, in the frames the game got.
    const sent = await page.locator('#frames li.out .what', {hasText: /"(press|release) A"/}).allTextContents();
    assert.ok(sent.length >= 2 && /release/.test(sent[0]) && /press/.test(sent[1]), sent.join('\n'));
    assert.doesNotMatch(await text(card('client-1').locator('.messages')), /You pressed A/);
  });

  await step('the stick dragged with the mouse points the way it is dragged', async () => {
    const bob = card('client-2');
    const stick = await centre(bob.locator('.stick'));
    await page.mouse.move(stick.x, stick.y);
    await page.mouse.down();
    await page.mouse.move(stick.x + stick.box.width / 2, stick.y - stick.box.height / 2, {steps: 5});
    await showsText(bob.locator('.messages'), 'Stick up-right');
    await page.mouse.up();
    await showsText(bob.locator('.messages'), 'Stick at rest');
  });

  await step('the focused phone plays with the keys', async () => {
    const bob = card('client-2');
    await bob.locator('.screen').click();
    await page.locator('article.card.keys-here[data-client="client-2"]').waitFor();
    await page.keyboard.down('ArrowUp');
    await showsText(bob.locator('.messages'), 'Stick up');
    await page.keyboard.down('KeyA');
    await showsText(bob.locator('.messages'), 'Stick up-left');
    await page.keyboard.up('ArrowUp');
    await page.keyboard.up('KeyA');
    await page.keyboard.press('Enter');
    await showsText(bob.locator('.messages'), 'You released B');
    assert.doesNotMatch(await text(card('client-1').locator('.messages')), /Stick|You pressed B/);
  });

  await step('a message the host refuses is struck through in the log and not shown on the phone', async () => {
    const bob = card('client-2');
    await page.selectOption('#reply', 'NOT_CONNECTED');
    await showsText(page.locator('#frames'), 'messageAck');
    await bob.locator('.type-box summary').click();
    await bob.locator('.say').fill('refused one');
    await bob.locator('.send-string').click();
    const refused = page.locator('#frames li.refused', {hasText: 'You said: refused one'});
    await refused.waitFor();
    await showsText(refused, 'refused: NOT_CONNECTED');
    assert.equal(await refused.locator('.what').evaluate((node) => getComputedStyle(node).textDecorationLine), 'line-through');
    assert.doesNotMatch(await text(bob.locator('.messages')), /refused one/);
    await page.selectOption('#reply', 'auto');
    await bob.locator('.say').fill('delivered one');
    await bob.locator('.send-string').click();
    await showsText(bob.locator('.messages'), 'You said: delivered one');
    // The log tells the host's own time to the millisecond, and how soon the
    // host answered.
    const line = page.locator('#frames li.in', {hasText: 'You said: delivered one'});
    await showsText(line, 'messageAck after');
    assert.match(await text(line.locator('.time')), /^\d\d:\d\d:\d\d\.\d{3}$/);
  });

  await step('a disconnected phone is greyed and its controls refuse', async () => {
    const alice = card('client-1');
    await alice.locator('input.connected').uncheck();
    await page.locator('article.card[data-client="client-1"].disconnected').waitFor();
    assert.equal(await alice.locator('.face-button').first().isDisabled(), true);
    assert.equal(await alice.locator('.send-string').isDisabled(), true);
    assert.ok(Number(await alice.locator('.phone').evaluate((node) => getComputedStyle(node).opacity)) < 0.8);
    await alice.locator('input.connected').check();
    await page.locator('article.card[data-client="client-1"]:not(.disconnected)').waitFor();
    assert.equal(await alice.locator('.face-button').first().isDisabled(), false);
  });

  await step('a controller is added on the card', async () => {
    const alice = card('client-1');
    await alice.locator('.controller-box summary').click();
    await alice.locator('.controller-name').fill('Touch pad');
    await alice.locator('.add-controller').click();
    await showsText(alice.locator('.controllers'), 'Touch pad');
  });

  await step('the frame log can show one client only', async () => {
    await page.selectOption('#log-filter', 'client-2');
    const shown = page.locator('#frames li:not([hidden])');
    const count = await shown.count();
    assert.ok(count > 0, 'frames of client-2 are shown');
    for (let i = 0; i < count; i += 1)
      assert.equal(await shown.nth(i).getAttribute('data-client'), 'client-2');
    await page.screenshot({path: screenshot.replace(/\.png$/, '-filtered.png'), fullPage: true});
    await page.selectOption('#log-filter', '*');
    await showsText(page.locator('#frames li').first(), 'game');
  });

  // A command from the page, timed from the click to its card.
  const addTimed = async (on, name) => {
    const started = Date.now();
    await on.fill('#add-name', name);
    await on.click('[data-add="TV"]');
    await on.locator('article.card h3', {hasText: name}).waitFor({timeout: 5000});
    return Date.now() - started;
  };

  await step('reloads, many tabs and aborted streams leave the page answering at once', async () => {
    for (let i = 0; i < 20; i += 1) await page.reload({waitUntil: 'commit'});
    // Each tab in a browser profile of its own, as many browsers would be:
    // one profile opens at most six connections to a server, whoever serves.
    const tabs = [];
    for (let i = 0; i < 16; i += 1) {
      const tab = watch(await (await browser.newContext()).newPage(), 'tab ' + i);
      await tab.goto(url);
      await showsText(tab.locator('#stream'), 'live');
      tabs.push(tab);
    }
    await showsText(page.locator('#stream'), 'live');
    assert.ok(await addTimed(page, 'After the reloads') < 3000);
    for (const tab of tabs) await tab.context().close();
    await page.reload();
    await showsText(page.locator('#stream'), 'live');
    assert.ok(await addTimed(page, 'After the tabs') < 3000);
  });

  await step('the page is photographed', async () => {
    await page.screenshot({path: screenshot, fullPage: true});
  });

  if (lan && phoneExecutable) {
    await step('a phone on the LAN joins with its one-time code and plays by touch', async () => {
      const section = page.locator('#lan');
      await section.waitFor();
      const joinUrl = await text(page.locator('#lan-url'));
      assert.match(joinUrl, new RegExp('^http://' + lan.replace(/\./g, '\\.') + ':' + webPort + '/join\\?code=[0-9a-f]{32}$'));
      await page.waitForFunction(() => document.getElementById('lan-qr').naturalWidth > 0);

      phoneBrowser = await chromium.launch({executablePath: phoneExecutable, headless: true, args, timeout});
      const phoneContext = await phoneBrowser.newContext({
        viewport: {width: 390, height: 844}, hasTouch: true, isMobile: true, deviceScaleFactor: 2,
      });
      const phone = watch(await phoneContext.newPage(), 'phone');
      // Without the token nothing is served; a wrong code joins nothing.
      const base = `http://${lan}:${webPort}`;
      for (const path of ['/', '/phone', '/app.js', '/api/state', '/events', '/join?code=' + '0'.repeat(32)]) {
        const response = await phone.goto(base + path);
        assert.equal(response.status(), 403, path);
      }
      const joined = await phone.goto(joinUrl);
      assert.equal(joined.status(), 200);
      assert.match(phone.url(), /\/phone$/);
      const own = phone.locator('article.card');
      await own.waitFor();
      const id = await own.getAttribute('data-client');
      await showsText(own.locator('.variables'), 'Welcome, LAN phone');
      await showsText(phone.locator('#stream'), 'live');
      // The page shows the new client and the next code.
      await card(id).waitFor();
      await page.waitForFunction((used) => document.getElementById('lan-url').textContent !== used, joinUrl);

      await own.locator('.face-button', {hasText: 'B'}).tap();
      await showsText(own.locator('.messages'), 'You pressed B');
      await showsText(own.locator('.messages'), 'You released B');
      // A drag of a finger on the stick.
      const stick = await centre(own.locator('.stick'));
      const touch = await phoneContext.newCDPSession(phone);
      const at = (x, y) => [{x, y, id: 1, radiusX: 4, radiusY: 4, force: 1}];
      await touch.send('Input.dispatchTouchEvent', {type: 'touchStart', touchPoints: at(stick.x, stick.y)});
      for (let i = 1; i <= 5; i += 1)
        await touch.send('Input.dispatchTouchEvent', {type: 'touchMove', touchPoints: at(stick.x - i * stick.box.width / 10, stick.y + i * stick.box.height / 10)});
      await showsText(own.locator('.messages'), 'Stick down-left');
      await touch.send('Input.dispatchTouchEvent', {type: 'touchEnd', touchPoints: []});
      await showsText(own.locator('.messages'), 'Stick at rest');
      await showsText(card(id).locator('.messages'), 'Stick at rest');
      // The phone sees its own client only; the used code joins nobody.
      assert.equal(await phone.locator('article.card').count(), 1);
      assert.equal(await phone.locator('#frames').count(), 0);
      const again = await phoneContext.newPage();
      assert.equal((await again.goto(joinUrl)).status(), 403);
      await again.close();
      await phone.screenshot({path: screenshot.replace(/\.png$/, '-phone.png')});
      await phoneContext.close();
    });
  } else {
    skip('a phone on the LAN joins with its one-time code and plays by touch',
      'no second network namespace (needs root and ip netns)');
  }

  await step('a restarted pirk-host is followed without a reload', async () => {
    // The stream kept away, so that the first to meet the new run is a
    // command with the old token: refused, refreshed, sent again.
    await page.route('**/events', (route) => route.abort());
    await stopHost(host);
    await showsText(page.locator('#stream'), 'not answering');
    host = startHost();
    await host.ready;
    await page.fill('#add-name', 'Before the stream');
    await page.click('[data-add="TV"]');
    await showsText(page.locator('#error'), 'pirk-host restarted');
    await page.unroute('**/events');
    await showsText(card('client-1').locator('h3'), 'Before the stream');
    assert.match(host.output(), /page: add TV "Before the stream"/);
    await card('client-1').locator('button.remove').click();
    await card('client-1').waitFor({state: 'detached'});
    await showsText(page.locator('#stream'), 'live');
    assert.equal(await page.locator('article.card').count(), 0);
    await page.fill('#add-name', 'After the restart');
    await page.click('[data-add="MOBILE"]');
    await showsText(card('client-2').locator('h3'), 'After the restart');
    await showsText(page.locator('#game'), 'game connected');
    await showsText(card('client-2').locator('.variables'), 'Welcome, After the restart!');
    assert.doesNotMatch(await text(page.locator('#error')), /X-Pirk-Token/);
  });

  await step('a client removed on the page leaves the game', async () => {
    await card('client-2').locator('button.remove').click();
    await card('client-2').waitFor({state: 'detached'});
    await showsText(page.locator('#frames'), 'clientList with 0 clients');
  });

  await step('a command the host refuses shows its reason on the page', async () => {
    await page.fill('#add-name', 'Carol');
    await page.click('[data-add="MOBILE"]');
    const carol = cardNamed('Carol');
    await carol.waitFor();
    await carol.locator('.controller-box summary').click();
    await carol.locator('.controller-index').fill('7');
    await carol.locator('.add-controller').click();
    await showsText(carol.locator('.controllers'), '#7');
    await carol.locator('.controller-index').fill('7');
    await carol.locator('.add-controller').click();
    await showsText(page.locator('#error'), 'already has a controller with index 7');
    assert.equal(await carol.locator('.controllers li').count(), 1);
  });

  await step('the narrow layout holds at 360 px', async () => {
    for (let i = 0; i < 3; i += 1) await page.click('[data-add="WEB"]');
    await page.setViewportSize({width: 360, height: 800});
    await page.waitForFunction(() => document.documentElement.clientWidth === 360);
    const layout = await page.evaluate(() => {
      const title = document.querySelector('h1');
      const words = [...document.querySelectorAll('#frames .time, #frames .way')].slice(0, 40);
      return {
        width: document.documentElement.scrollWidth,
        titleLines: Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight || '22')),
        titleHeight: title.getBoundingClientRect().height,
        split: words.filter((node) => node.getClientRects().length > 1 || node.scrollWidth > node.clientWidth + 1).map((n) => n.textContent),
      };
    });
    assert.ok(layout.width <= 360, 'nothing wider than the screen: ' + layout.width);
    assert.ok(layout.titleHeight < 30, 'the title on one line: ' + layout.titleHeight);
    assert.deepEqual(layout.split, [], 'no time or direction of the log broken over lines');
    await page.screenshot({path: screenshot.replace(/\.png$/, '-narrow.png'), fullPage: true});
  });

  await step('the page reported no script errors', async () => {
    assert.deepEqual(errors, []);
  });
} finally {
  if (phoneBrowser) await phoneBrowser.close();
  await browser.close();
  try {
    await stopHost(host);
  } catch (error) {
    failed += 1;
    console.log(`FAIL: pirk-host stops cleanly\n${error.stack || error}`);
  }
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
}
if (failed) process.exit(1);
