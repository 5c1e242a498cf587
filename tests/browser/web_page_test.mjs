// pirk-host's web page in a real browser, against a running `pirk-host --web`
// with the sample game connected: two virtual phones are added from the page,
// the game greets each (layout and variable on the phone), messages go from
// the page and the game's answers come back, a state is toggled, the frame log
// is filtered and a client is removed.
//
// Environment: PIRK_WEB_URL (the page), CHROMIUM (the browser's program),
// SCREENSHOT (where the picture of the page goes).
import assert from 'node:assert/strict';
import process from 'node:process';
import {chromium} from 'playwright-core';

const url = process.env.PIRK_WEB_URL || 'http://127.0.0.1:5517/';
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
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

let passed = 0;
let failed = 0;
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

const browser = await chromium.launch({executablePath, headless: true, args, timeout});
const errors = [];
try {
  const page = await browser.newPage({viewport: {width: 1400, height: 1000}});
  page.setDefaultTimeout(timeout);
  page.on('pageerror', (error) => errors.push(String(error)));
  // The one refusal the test asks for on purpose (409) is no fault.
  page.on('console', (message) => {
    if (message.type() === 'error' && !/status of 409/.test(message.text())) errors.push(message.text());
  });

  const card = (id) => page.locator(`article.card[data-client="${id}"]`);
  const text = async (locator) => (await locator.textContent()) || '';
  // Waits until the locator's text holds `part`.
  const showsText = (locator, part) =>
    locator.filter({hasText: part}).first().waitFor({state: 'visible'});

  await step('the page loads and shows the game connected, with its web root', async () => {
    await page.goto(url);
    await showsText(page.locator('#stream'), 'live');
    await showsText(page.locator('#game'), 'game connected');
    assert.match(await text(page.locator('#game')), /web root http:\/\/127\.0\.0\.1:8080\/sample-game\//);
  });

  await step('a phone added on the page is greeted by the game', async () => {
    await page.fill('#add-name', 'Alice');
    await page.click('[data-add="MOBILE"]');
    const alice = card('client-1');
    await alice.waitFor();
    await showsText(alice.locator('h3'), 'Alice');
    await showsText(alice.locator('.layout-raw'), '"layout":"gamepad"');
    const pretty = await text(alice.locator('.layout-pretty'));
    assert.match(pretty, /\n {2}"buttons": \[/, 'the layout is pretty-printed');
    await showsText(alice.locator('.variables'), 'Welcome, Alice!');
  });

  await step('a second phone gets its own greeting', async () => {
    await page.fill('#add-name', 'Bob');
    await page.click('[data-add="MOBILE"]');
    await showsText(card('client-2').locator('.variables'), 'Welcome, Bob!');
    assert.doesNotMatch(await text(card('client-1').locator('.variables')), /Bob/);
  });

  await step('a message typed on a phone is answered by the game', async () => {
    const alice = card('client-1');
    await alice.locator('.say').fill('hello "game" #1');
    await alice.locator('.send-string').click();
    await showsText(alice.locator('.messages'), 'You said: hello "game" #1');
    await alice.locator('.say').fill('AAECAw==');
    await alice.locator('.send-bytes').click();
    await showsText(alice.locator('.messages'), 'You said: AAECAw==');
  });

  await step('the ready buttons play the game from the second phone', async () => {
    const bob = card('client-2');
    await bob.locator('.pad-up').click();
    await bob.locator('.pad-A').click();
    await showsText(bob.locator('.messages'), 'You said: up');
    await showsText(bob.locator('.messages'), 'You said: A');
    assert.doesNotMatch(await text(card('client-1').locator('.messages')), /You said: up/);
  });

  await step('a state toggled on the card reaches the game, and the host answers as a real one', async () => {
    const alice = card('client-1');
    await alice.locator('input.connected').uncheck();
    await page.locator('article.card[data-client="client-1"].disconnected').waitFor();
    assert.equal(await alice.locator('input.connected').isChecked(), false);
    // The game still answers Alice's messages; the host now refuses them.
    await alice.locator('.pad-B').click();
    await showsText(page.locator('#frames'), 'messageAck: NOT_CONNECTED');
    await alice.locator('input.connected').check();
    await page.locator('article.card[data-client="client-1"]:not(.disconnected)').waitFor();
  });

  await step('a controller is added on the card', async () => {
    const alice = card('client-1');
    await alice.locator('.controller-box summary').click();
    await alice.locator('.controller-name').fill('Touch pad');
    await alice.locator('.add-controller').click();
    await showsText(alice.locator('.controllers'), 'Touch pad');
    await showsText(page.locator('#frames'), 'clientList with 2 clients');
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
    // Newest first: the log starts with the latest frame.
    await showsText(page.locator('#frames li').first(), 'game');
  });

  await step('the page is photographed', async () => {
    await page.screenshot({path: screenshot, fullPage: true});
  });

  await step('a client removed on the page leaves the game', async () => {
    await card('client-1').locator('button.remove').click();
    await card('client-1').waitFor({state: 'detached'});
    await showsText(page.locator('#frames'), 'clientList with 1 client');
    assert.equal(await page.locator('.card').count(), 1);
  });

  await step('a command the host refuses shows its reason on the page', async () => {
    const bob = card('client-2');
    await bob.locator('.controller-box summary').click();
    await bob.locator('.controller-index').fill('7');
    await bob.locator('.add-controller').click();
    await showsText(bob.locator('.controllers'), '#7');
    await bob.locator('.controller-index').fill('7');
    await bob.locator('.add-controller').click();
    await showsText(page.locator('#error'), "client 'client-2' already has a controller with index 7");
    assert.equal(await bob.locator('.controllers li').count(), 1);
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
    assert.match(scenario, /^remove client-1$/m, 'a client removed on the page is a command');
  });

  await step('the page reported no script errors', async () => {
    assert.deepEqual(errors, []);
  });
} finally {
  await browser.close();
  console.log(`${passed} passed, ${failed} failed`);
}
if (failed) process.exit(1);
