// Drives Debian's Chromium through playwright-core for the web end-to-end
// test: node browser_check.js <phase> <json arguments>. Prints one JSON
// object with what it saw; exits 1 on an error. No browser is downloaded.
'use strict';
const path = require('path');
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));

const phase = process.argv[2];
const args = JSON.parse(process.argv[3] || '{}');
const base = args.base;
const shots = args.artefacts;
const TIMEOUT = args.slow ? 90000 : 45000;

async function launch() {
  const flags = ['--disable-gpu', '--no-first-run', '--disable-extensions'];
  // A name of the test's own that resolves to this machine (a site whose
  // name was re-pointed at the station).
  if (args.resolverRules) flags.push('--host-resolver-rules=' + args.resolverRules);
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  return chromium.launch({ executablePath: args.chromium || '/usr/bin/chromium', headless: true, args: flags });
}

// Every request the page makes, so the test can show none left the station.
function watch(page, seen) {
  page.on('request', (r) => seen.push(r.url()));
}

async function statusPhase(page, out) {
  await page.goto(base + '/index.html');
  // The first answer of /monitor.json already fills the aircraft count.
  await page.waitForFunction(() => document.querySelector('#updated').textContent !== 'Updated: N/A',
    null, { timeout: TIMEOUT });
  out.firstTracked = await page.textContent('#tracked');
  await page.waitForFunction(() => /Connected$/.test(document.querySelector('#receiver').textContent),
    null, { timeout: TIMEOUT });
  await page.waitForFunction(() => /^\d+$/.test(document.querySelector('#tracked').textContent), null,
    { timeout: TIMEOUT });
  out.receiver = await page.textContent('#receiver');
  out.version = await page.textContent('#version');
  out.updated = await page.textContent('#updated');
  out.tracked = await page.textContent('#tracked');
  out.link = await page.textContent('#link');
  out.restartHref = await page.getAttribute('#go-restart', 'href');
  await page.screenshot({ path: path.join(shots, 'status.png'), fullPage: true });
}

async function htmlAsTextPhase(page, out) {
  await page.goto(base + '/settings.html');
  await page.waitForSelector('#buttons', { state: 'visible', timeout: TIMEOUT });
  out.pathInput = await page.inputValue('#f-path');
  out.pathLive = await page.textContent('#l-path');
  out.maintained = await page.textContent('#maintained');
  out.images = await page.evaluate(() => document.querySelectorAll('img, b, script:not([src])').length);
  out.pwned = await page.evaluate(() => window.__pwned === undefined ? null : window.__pwned);
  await page.screenshot({ path: path.join(shots, 'settings.png'), fullPage: true });
}

async function attackPhase(page, out) {
  page.on('dialog', (d) => d.dismiss());
  await page.goto(args.attacker + '/attack.html');
  await page.waitForTimeout(4000);
  out.attackerLog = await page.evaluate(() => window.attackLog || []);
  // The other site sends the owner to the restart page: it only asks.
  await page.goto(args.attacker + '/navigate.html');
  await page.waitForURL(/\/restart\.html$/, { timeout: TIMEOUT });
  await page.waitForSelector('#confirm', { state: 'visible', timeout: TIMEOUT });
  out.confirmShown = true;
  out.waitingShown = await page.isVisible('#waiting');
  await page.waitForTimeout(2000);
}

// A page of another site whose name now points at the station: it tries to
// read the configuration (and its token) and to save, same-origin.
async function rebindPhase(page, out) {
  page.on('dialog', (d) => d.dismiss());
  await page.goto(args.attacker + '/rebind.html');
  await page.waitForFunction(() => window.rebindDone === true, null, { timeout: TIMEOUT });
  out.rebindLog = await page.evaluate(() => window.rebindLog);
  out.pageUrl = page.url();
  await page.screenshot({ path: path.join(shots, 'rebind.png'), fullPage: true });
}

// The status page's warning about an interface open to the network.
async function exposurePhase(page, out) {
  await page.goto(base + '/index.html');
  await page.waitForFunction(() => /token=/.test(document.querySelector('#go-restart').getAttribute('href')),
    null, { timeout: TIMEOUT });
  out.warningShown = await page.isVisible('#open-warning');
  out.warning = (await page.textContent('#open-warning')).replace(/\s+/g, ' ').trim();
  await page.screenshot({ path: path.join(shots, 'exposure-' + (out.warningShown ? 'open' : 'closed') + '.png'),
    fullPage: true });
}

async function trackedPhase(page, out) {
  await page.goto(base + '/tracked.html');
  await page.waitForFunction(() => {
    const lines = document.querySelector('#list').textContent.split('\n').filter((l) => l.startsWith('ModeS: '));
    const c = document.querySelector('#scope');
    return lines.length >= 5 && Number(c.getAttribute('data-drawn') || 0) >= 5;
  }, null, { timeout: TIMEOUT });
  // One more round, so the screenshot shows a settled picture.
  await page.waitForTimeout(5500);
  out.lines = (await page.textContent('#list')).split('\n').filter((l) => l.startsWith('ModeS: '));
  out.drawn = Number(await page.getAttribute('#scope', 'data-drawn'));
  out.note = await page.textContent('#scope-note');
  out.links = await page.evaluate(() => Array.from(document.querySelectorAll('#list a')).map((a) => a.href));
  // Pixels that are not the scope's background: rings and aircraft were drawn.
  out.inked = await page.evaluate(() => {
    const c = document.querySelector('#scope');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] !== 0x0b || d[i + 1] !== 0x1a || d[i + 2] !== 0x0f) n++;
    return n;
  });
  await page.screenshot({ path: path.join(shots, 'tracked.png'), fullPage: true });
  await page.goto(base + '/index.html');
  await page.waitForFunction(() => Number(document.querySelector('#rate').getAttribute('data-intervals') || 0) >= 1,
    null, { timeout: TIMEOUT });
  out.rateNote = await page.textContent('#rate-note');
  await page.screenshot({ path: path.join(shots, 'status-rate.png'), fullPage: true });
}

async function savePhase(page, out) {
  await page.goto(base + '/settings.html');
  await page.waitForSelector('#buttons', { state: 'visible', timeout: TIMEOUT });
  await page.fill('#f-procargs', args.procargs);
  await page.selectOption('#f-raw', 'yes');
  if (args.beastOutPort) {
    out.beastOutBefore = await page.inputValue('#f-beast-out');
    await page.selectOption('#f-beast-out', 'yes');
    await page.fill('#f-beast-out-port', String(args.beastOutPort));
  }
  await Promise.all([page.waitForURL(/\/settings\.html\?time=/, { timeout: TIMEOUT }), page.click('#save')]);
  out.url = page.url();
  await page.waitForSelector('#buttons', { state: 'visible', timeout: TIMEOUT });
  out.procargsAfter = await page.inputValue('#f-procargs');
  out.keyField = await page.inputValue('#f-zeltkey');
}

async function restartPhase(page, out) {
  await page.goto(base + '/index.html');
  await page.waitForFunction(() => /token=/.test(document.querySelector('#go-restart').getAttribute('href')),
    null, { timeout: TIMEOUT });
  const visited = [];
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) visited.push(f.url()); });
  await page.click('#go-restart');
  await page.waitForURL(/\/restart\.html\?token=/, { timeout: TIMEOUT });
  await page.screenshot({ path: path.join(shots, 'restart.png') });
  await page.waitForURL(/\/index\.html$/, { timeout: TIMEOUT * 2 });
  await page.waitForFunction(() => document.querySelector('#version').textContent !== 'Version: N/A', null,
    { timeout: TIMEOUT });
  out.visited = visited;
  out.finalUrl = page.url();
}

// tar1090 served beside the station: only requests to the test's own server
// go out (map tiles and the rest of the internet are refused), and the
// aircraft table fills from the station's data.
async function tar1090Phase(page, out) {
  out.refused = [];
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(base + '/')) return route.continue();
    out.refused.push(url);
    return route.abort();
  });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(base + '/index.html');
  await page.waitForFunction((want) => {
    const rows = document.querySelectorAll('#planesTable tbody tr');
    return rows.length >= want;
  }, args.rows, { timeout: TIMEOUT });
  await page.waitForTimeout(2500);  // one more refresh, so the picture is settled
  // Each row carries its aircraft's address as its id.
  out.hexes = await page.evaluate(() => Array.from(document.querySelectorAll('#planesTable tbody tr'))
    .map((tr) => tr.id));
  out.callsigns = await page.evaluate(() => {
    const heads = Array.from(document.querySelectorAll('#planesTable thead td')).map((td) => td.textContent.trim());
    const k = heads.indexOf('Callsign');
    const got = {};
    if (k < 0) return got;
    for (const tr of document.querySelectorAll('#planesTable tbody tr')) got[tr.id] = tr.cells[k].textContent.trim();
    return got;
  });
  out.title = await page.title();
  await page.screenshot({ path: path.join(shots, 'tar1090.png'), fullPage: false });
}

(async () => {
  const browser = await launch();
  const out = { phase };
  const seen = [];
  try {
    const page = await browser.newPage(args.credentials ? { httpCredentials: args.credentials } : {});
    watch(page, seen);
    const phases = { status: statusPhase, html: htmlAsTextPhase, attack: attackPhase, rebind: rebindPhase, exposure: exposurePhase,
      tracked: trackedPhase,
      save: savePhase, restart: restartPhase, tar1090: tar1090Phase };
    for (const p of phase.split(',')) await phases[p](page, out);
    out.requests = seen;
    process.stdout.write(JSON.stringify(out) + '\n');
  } catch (e) {
    out.error = String(e && e.stack || e);
    out.requests = seen;
    process.stdout.write(JSON.stringify(out) + '\n');
    process.exitCode = 1;
  } finally {
    await browser.close();
  }
})();
