// The console in chromium for console_bench: signs in, times the main page's first paint and
// its stations table filled, then a log filter by text and by station until the table shows
// the result; then keeps two consoles open (one on the live log, one on the stations) until
// the stop file appears. Figures go to standard output as "WYNIK name value" lines.
import {createRequire} from 'node:module';
import fs from 'node:fs';

const require = createRequire(import.meta.url);
const {chromium} = require('playwright-core');

const url = process.env.VTX_CONSOLE_URL;
const password = process.env.VTX_CONSOLE_PASSWORD;
const stations = Number(process.env.VTX_STATIONS);
const filterText = process.env.VTX_FILTER_TEXT;
const filterStation = process.env.VTX_FILTER_STATION;
const readyFile = process.env.VTX_READY_FILE;
const stopFile = process.env.VTX_STOP_FILE;
const kLong = 120000;

function report(name, value) {
  console.log(`WYNIK ${name} ${Number(value).toFixed(1)}`);
}

async function signIn(page) {
  await page.goto(url);
  await page.waitForURL(/\/signin\.html$/);
  await page.locator('#password').fill(password);
  await page.locator('#password').press('Enter');
  await page.waitForURL((u) => u.pathname === '/', {timeout: kLong});
}

// A fresh load of the main page: its paints and the moment the stations table held every
// station, all in milliseconds from the navigation's start.
async function timeMainPage(page, prefix) {
  await page.goto(url);
  const filled = await page.waitForFunction((n) => {
    const rows = document.querySelectorAll('#stations tbody tr[data-key]');
    return rows.length >= n ? performance.now() : 0;
  }, stations, {timeout: kLong, polling: 'raf'});
  const paints = await page.evaluate(() => Object.fromEntries(
      performance.getEntriesByType('paint').map((e) => [e.name, e.startTime])));
  report(`${prefix}_first_paint_ms`, paints['first-paint'] ?? 0);
  report(`${prefix}_first_contentful_paint_ms`, paints['first-contentful-paint'] ?? 0);
  report(`${prefix}_stations_filled_ms`, await filled.jsonValue());
}

// Changes one filter in the page itself and waits, frame by frame, until every row shown
// holds `expected`; the time runs from the change (the text field's own pause included).
async function timeFilter(page, change, expected) {
  return page.evaluate(async ({change, expected}) => {
    const body = document.querySelector('#log tbody');
    const shows = () => {
      const rows = [...body.querySelectorAll('tr')];
      return rows.length > 0 && rows.every((r) => r.innerText.includes(expected));
    };
    const start = performance.now();
    const field = document.getElementById(change.id);
    field.value = change.value;
    field.dispatchEvent(new Event(change.event, {bubbles: true}));
    while (!shows()) {
      if (performance.now() - start > 120000) return -1;
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
    return performance.now() - start;
  }, {change, expected});
}

async function showTab(page, caption) {
  await page.getByRole('tab', {name: caption, exact: true}).click();
}

async function waitForStop() {
  const until = Date.now() + 4 * 3600 * 1000;
  while (!fs.existsSync(stopFile) && Date.now() < until)
    await new Promise((resolve) => setTimeout(resolve, 200));
}

const browser = await chromium.launch({executablePath: process.env.VTX_CHROMIUM});
try {
  const context = await browser.newContext({viewport: {width: 1280, height: 800}});
  const page = await context.newPage();
  await signIn(page);
  await timeMainPage(page, 'main_cold');
  await timeMainPage(page, 'main');

  await showTab(page, 'Dziennik zdarzeń');
  await page.locator('#log tbody tr').first().waitFor({timeout: kLong});
  await page.waitForFunction((n) => document.querySelectorAll('#filter-station option').length > n,
      stations, {timeout: kLong});
  report('filter_text_ms', await timeFilter(page, {id: 'filter-text', value: filterText, event: 'input'}, filterText));
  await timeFilter(page, {id: 'filter-text', value: '', event: 'input'}, '');
  await page.waitForTimeout(600);  // the cleared text's own pause and its page
  report('filter_station_ms', await timeFilter(page, {id: 'filter-station', value: filterStation, event: 'change'}, filterStation));
  await timeFilter(page, {id: 'filter-station', value: '', event: 'change'}, '');

  // Two consoles open while the backups run: this one follows the log, a second the stations.
  const second = await context.newPage();
  await second.goto(url);
  await second.locator('#stations tbody tr[data-key]').first().waitFor({timeout: kLong});
  // What the open consoles asked the server for while the backups ran: they follow the
  // progress through the event stream and ask again for what changed.
  let asked = 0;
  for (const p of [page, second]) p.on('request', (r) => { if (r.url().includes('/api/')) ++asked; });
  fs.writeFileSync(readyFile, 'ready\n');
  await waitForStop();
  report('api_requests_while_open', asked);
  let live = 0;
  for (const p of [page, second]) live += await p.locator('#live.on').count();
  report('consoles_live_at_end', live);
  const logRows = await page.locator('#log tbody tr').count();
  report('log_rows_shown_after', logRows);
} finally {
  await browser.close();
}
