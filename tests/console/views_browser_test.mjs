// The main window's views in chromium: the event log's filter bar, "Include" and "Exclude" from
// the log menu, day headers, a view that stays put while entries come with "Automatyczne
// przewijanie" off, an export of every file type read back; the task table's filters; typing a
// letter and "Zaznacz wszystko"; the workers' read rate.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs/promises';

import {kLong, screenshots, showTab, signIn, station, withPage} from './browser_support.mjs';

const home = process.env.VTX_SERVER_HOME;
const catalog = `${home}/VTXDataBase.abs`;
const sqlite = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', catalog, sql], {encoding: 'utf8'});
const tool = (...args) => execFileSync(`${process.env.VTX_BIN}/vtxtool`, [...args, '--catalog', home], {encoding: 'utf8'});
const kTricky = `Plik "a'b" <b>pogrubiony</b> & dalej`;

// Two stations with daily tasks: BIURO_A's term lies a day behind, BIURO_B's comes tomorrow.
tool('station', 'add', 'BIURO_A', '--include', '/srv/a', '--task', 'CODZIENNA', '--at', '06:00');
tool('station', 'add', 'BIURO_B', '--include', '/srv/b', '--task', 'WIECZORNA', '--at', '23:59');
const day = "(julianday('now', 'localtime') - 2415018.5)";
sqlite(`UPDATE Tasks SET NextTerm = floor(${day}) - 1 + 0.25 WHERE StationName = 'BIURO_A';
        UPDATE Tasks SET NextTerm = floor(${day}) + 1 + 0.5 WHERE StationName = 'BIURO_B';`);
// A log over several days: texts for each "Zdarzenie" choice, a task only the log knows.
const entries = [];
for (let i = 0; i < 150; ++i) {
  const who = i % 2 ? 'BIURO_A' : 'BIURO_B';
  entries.push(`('${who}', ${day} - 3 - ${i} / 1000.0, 2000, 'Wpis rutynowy ${i}', 'NOCNA_Z_DZIENNIKA', 1500)`);
}
entries.push(`('BIURO_A', ${day} - 1, 3000, 'Odmowa dostępu do pliku /etc/shadow', 'CODZIENNA', 1400)`);
entries.push(`('BIURO_B', ${day} - 1, 5000, 'Access is denied.', '', 0)`);
entries.push(`('BIURO_A', ${day} - 1, 2000, 'Szczegół: plik skopiowany', 'CODZIENNA', 1400)`);
entries.push(`('BIURO_B', ${day} - 1, 3000, '${kTricky.replaceAll("'", "''")}', 'CODZIENNA', 1400)`);
sqlite(`INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT, TASKNAME, LOGTYPE) VALUES ${entries.join(',\n')};`);

const rowsOf = (page) => page.locator('#log tbody tr[data-id]').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
const dateOf = (days) => {
  const d = new Date(Date.now() - days * 86400000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

// Waits until every row shown passes `test` (and at least one is shown unless `empty`).
async function rowsBecome(page, test, empty = false) {
  const until = Date.now() + 20000;
  for (;;) {
    const rows = await rowsOf(page);
    if ((empty || rows.length) && rows.every(test)) return rows;
    if (Date.now() > until) throw new Error(`rows: ${JSON.stringify(rows.slice(0, 5))}`);
    await page.waitForTimeout(100);
  }
}

async function menuOn(page, cell) {
  await cell.click({button: 'right'});
  await page.locator('#log-menu:not([hidden])').waitFor();
}

await withPage(async (page, failures) => {
  await signIn(page);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.locator('#stations tbody tr[data-key]').first().waitFor();  // the page has started

  // ---- the event log: the filter bar ----
  await showTab(page, 'Dziennik zdarzeń');
  await page.locator('#log tbody tr[data-id]').first().waitFor();
  assert.equal(await page.locator('#log-filters').isVisible(), true);
  await page.locator('#filter-task option', {hasText: 'NOCNA_Z_DZIENNIKA'}).waitFor({state: 'attached'});
  const taskChoices = await page.locator('#filter-task option').allTextContents();
  assert.ok(taskChoices.includes('NOCNA_Z_DZIENNIKA'), taskChoices.join());
  const stationChoices = await page.locator('#filter-station option').allTextContents();
  assert.deepEqual(stationChoices.slice(1, 6), ['*SERWER*', '*POMOCNIK*', '*REPLIKATOR_HDD*', '*REPLIKATOR_ODD*', '*REPLIKATOR_MTD*']);
  assert.ok(stationChoices.includes('BIURO_A') && stationChoices.includes(station));
  assert.ok(!stationChoices.some((n) => n.startsWith('.')));

  await page.locator('#filter-event').selectOption({label: 'Brak uprawnień'});
  const denied = await rowsBecome(page, (r) => /Odmowa dostępu|Access is denied/.test(r[4]));
  assert.equal(denied.length, 2);
  await page.locator('#filter-event').selectOption('');
  await page.locator('#filter-time').selectOption({label: 'Wczoraj'});
  await rowsBecome(page, (r) => r[2].startsWith(dateOf(1)));
  await page.locator('#filter-time').selectOption('');
  await page.locator('#filter-task').selectOption('NOCNA_Z_DZIENNIKA');
  await page.locator('#filter-group').selectOption('1');
  await rowsBecome(page, (r) => r[3] === 'NOCNA_Z_DZIENNIKA' && r[5] === 'Archiwizacja');
  await page.locator('#filter-task').selectOption('');
  await page.locator('#filter-group').selectOption('');
  await screenshots(page, 'views-log-filters');

  // "Szczegóły": the detailed entries too, drawn apart; the chosen entry stays chosen.
  const detail = page.locator('#log tbody tr', {hasText: 'Szczegół: plik skopiowany'});
  assert.equal(await detail.count(), 0);
  const denial = page.locator('#log tbody tr[data-id]', {hasText: 'Odmowa dostępu'});
  await denial.click();
  await page.locator('#log-details').click();
  await detail.waitFor();
  assert.match(await detail.getAttribute('class'), /\bdetail\b/);
  assert.match(await denial.getAttribute('class'), /\bselected\b/);
  await page.locator('#log-details').click();
  await detail.waitFor({state: 'detached'});
  // A letter jumps to the next entry of a station beginning with it.
  await denial.click();
  await page.keyboard.press('k');
  assert.match(await page.locator('#log tbody tr.selected td:nth-child(2)').innerText(), /^KONSOLA1$/);

  // ---- "Include" and "Exclude" from the log menu ----
  const bRow = page.locator('#log tbody tr[data-id]', {hasText: 'BIURO_B'}).first();
  await menuOn(page, bRow.locator('td').nth(1));
  await screenshots(page, 'views-log-menu');
  await page.locator('#log-include').click();
  await rowsBecome(page, (r) => r[1] === 'BIURO_B');
  assert.match(await page.locator('#log-conditions').innerText(), /Stacja = BIURO_B/);
  await page.locator('#log-conditions button.remove').click();
  await menuOn(page, bRow.locator('td').nth(1));
  await page.locator('#log-exclude').click();
  await rowsBecome(page, (r) => r[1] !== 'BIURO_B');
  // The markup of a text is a value like any other: included, it finds its row.
  await page.locator('#log-conditions button.remove').click();
  const tricky = page.locator('#log tbody tr[data-id]', {hasText: 'pogrubiony'});
  await menuOn(page, tricky.locator('td').nth(4));
  await page.locator('#log-include').click();
  const only = await rowsBecome(page, (r) => r[4] === kTricky);
  assert.equal(only.length, 1);
  await menuOn(page, page.locator('#log tbody tr[data-id]').first().locator('td').nth(2));
  assert.equal(await page.locator('#log-include').isDisabled(), true);  // not for "Czas"
  await page.locator('#log-copy').click();
  assert.equal(await page.locator('#log-menu').isHidden(), true);
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, (await rowsOf(page))[0][2]);
  // From the keyboard: the menu of the focused entry, closed by Escape.
  await page.locator('#log tbody tr[data-id]').first().focus();
  await page.keyboard.press('Shift+F10');
  await page.locator('#log-menu:not([hidden])').waitFor();
  assert.equal(await page.locator('#log-include').isDisabled(), false);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#log-menu').isHidden(), true);
  assert.equal(await page.locator('#log b').count(), 0);

  // "Filtrowanie" off hides the bar and clears the filter.
  await page.locator('#filter-level').selectOption('3000');
  await page.locator('#log-filtering').click();
  assert.equal(await page.locator('#log-filters').isHidden(), true);
  assert.equal(await page.locator('#log-conditions').isHidden(), true);
  await page.waitForFunction(() => document.querySelectorAll('#log tbody tr[data-id]').length > 1);
  await page.locator('#log-filtering').click();
  assert.equal(await page.locator('#filter-level').inputValue(), '');

  // ---- "Grupowanie": a header above each day's entries ----
  await page.locator('#log-older').click();
  await page.locator('#log-grouping').click();
  const days = await page.locator('#log tbody tr.day').allTextContents();
  assert.ok(days.length >= 2, days.join());
  assert.ok(days.every((d) => /^Czas: \d{4}-\d{2}-\d{2} \(\d+\)$/.test(d)), days.join());
  await screenshots(page, 'views-log-grouped');
  await page.locator('#log-grouping').click();
  assert.equal(await page.locator('#log tbody tr.day').count(), 0);

  // ---- "Automatyczne przewijanie" off: the view stays where the user stands ----
  await page.locator('#log-follow').click();
  assert.equal(await page.locator('#log-follow').getAttribute('aria-pressed'), 'false');
  assert.equal(sqlite('SELECT FLOWEVENTS FROM SETTINGS').trim(), '0');
  await page.locator('#live.on').waitFor();
  const wrap = page.locator('#log-wrap');
  await wrap.evaluate((w) => { w.scrollTop = 600; });
  const anchor = await wrap.evaluate((w) => {
    const tr = [...w.querySelectorAll('tbody tr[data-id]')].find((r) => r.offsetTop >= w.scrollTop);
    return {id: tr.dataset.id, offset: tr.offsetTop - w.scrollTop, count: w.querySelectorAll('tbody tr[data-id]').length};
  });
  await page.evaluate(async (name) => {
    const {csrf} = await (await fetch('/api/session')).json();
    await fetch('/api/backups/start', {method: 'POST', headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},
      body: JSON.stringify({selection: [name]})});
  }, station);
  await page.waitForFunction((n) => document.querySelectorAll('#log tbody tr[data-id]').length > n, anchor.count, {timeout: kLong});
  const after = await wrap.evaluate((w, id) => {
    const tr = w.querySelector(`tbody tr[data-id="${id}"]`);
    return tr.offsetTop - w.scrollTop;
  }, anchor.id);
  assert.ok(Math.abs(after - anchor.offset) <= 1, `moved from ${anchor.offset} to ${after}`);
  // On again: the view goes to the newest entry.
  await page.locator('#log-follow').click();
  await page.waitForFunction(() => document.querySelector('#log-wrap').scrollTop === 0);
  assert.equal(sqlite('SELECT FLOWEVENTS FROM SETTINGS').trim(), '1');

  // ---- "Eksportuj...": every file type, downloaded and read ----
  await page.locator('#filter-station').selectOption('BIURO_B');
  await rowsBecome(page, (r) => r[1] === 'BIURO_B');
  const exported = {};
  for (const format of ['sql', 'html', 'xls', 'xml', 'txt', 'csv']) {
    await page.getByRole('button', {name: 'Eksportuj...'}).click();
    await page.locator('#export-format').selectOption(format);
    if (format === 'sql') await screenshots(page, 'views-export');
    const download = page.waitForEvent('download');
    await page.locator('#export-ok').click();
    const file = await download;
    assert.equal(file.suggestedFilename(), `dziennik.${format}`);
    exported[format] = await fs.readFile(await file.path(), 'utf8');
    await page.locator('#box[open]').waitFor();
    assert.equal(await page.locator('#box-title').innerText(), 'Eksportowanie dziennika zdarzeń');
    assert.equal(await page.locator('#box-text').innerText(), 'Eksportowanie dziennika zdarzeń zakończone.');
    await page.locator('#box').getByRole('button', {name: 'OK'}).click();
  }
  // The SQL script is the whole log table: it runs and gives every row back.
  const scriptRows = execFileSync('sqlite3', [':memory:'], {input: `${exported.sql}\nSELECT count(*) FROM LOG; SELECT TEXT FROM LOG WHERE TEXT LIKE '%pogrubiony%';`, encoding: 'utf8'});
  const inserts = exported.sql.match(/^INSERT INTO LOG /gm)?.length ?? 0;
  assert.ok(inserts >= entries.length, `${inserts} rows in the script`);
  assert.equal(scriptRows, `${inserts}\n${kTricky}\n`);
  assert.ok(exported.html.includes('&lt;b&gt;pogrubiony&lt;/b&gt;') && !exported.html.includes('<b>pogrubiony'));
  assert.ok(exported.html.includes('&quot;a&#39;b&quot;'));
  assert.ok(exported.xml.includes('<Zdarzenie>Plik &quot;a&#39;b&quot; &lt;b&gt;pogrubiony&lt;/b&gt; &amp; dalej</Zdarzenie>'));
  assert.doesNotMatch(exported.xml, /BIURO_A/);  // the filter holds
  assert.match(exported.xls, /<Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet"/);
  assert.ok(exported.xls.includes('<Data ss:Type="String">Access is denied.</Data>'));
  assert.match(exported.txt, /^Czas\tPoziom\tStacja\tZadanie\tOp\.\tZdarzenie\n/);
  assert.ok(exported.csv.includes(`"Plik ""a'b"" <b>pogrubiony</b> & dalej"`));
  await page.locator('#filter-station').selectOption('');

  // ---- the task table's filters ----
  await showTab(page, 'Zadania');
  await page.locator('#tasks tbody tr', {hasText: 'BIURO_A'}).waitFor();
  const late = page.locator('#tasks tbody tr', {hasText: 'CODZIENNA'});
  assert.match(await late.locator('td').nth(5).innerText(), /^\+ 1d( \d+g)? \d+m$/);
  assert.equal(await late.getAttribute('class'), 'overdue');
  assert.equal(await late.locator('td').nth(8).innerText(), 'Codziennie, o godz.: 06:00');
  const taskRows = async () => page.locator('#tasks tbody tr').evaluateAll((trs) => trs.map((tr) => tr.cells[1]?.textContent + '=' + tr.cells[3]?.textContent));
  await page.locator('#task-delta').selectOption({label: 'Zadania opóźnione'});
  await page.waitForFunction(() => document.querySelectorAll('#tasks tbody tr').length === 1);
  assert.deepEqual(await taskRows(), ['BIURO_A=CODZIENNA']);
  await page.locator('#task-delta').selectOption({label: 'Zadania zgodne z harmonogramem'});
  await page.waitForFunction(() => !document.querySelector('#tasks tbody').innerText.includes('BIURO_A'));
  assert.deepEqual((await taskRows()).sort(), ['BIURO_B=WIECZORNA', `${station}=PIERWSZA`]);
  await page.locator('#task-delta').selectOption('');
  await page.locator('#task-next').selectOption({label: 'Jutro'});
  await page.waitForFunction(() => document.querySelectorAll('#tasks tbody tr').length === 1);
  assert.deepEqual(await taskRows(), ['BIURO_B=WIECZORNA']);
  await page.locator('#task-next').selectOption({label: 'Wczoraj'});
  await page.waitForFunction(() => document.querySelector('#tasks tbody').innerText.includes('BIURO_A'));
  assert.deepEqual(await taskRows(), ['BIURO_A=CODZIENNA']);
  await screenshots(page, 'views-tasks-filter');
  await page.locator('#task-next').selectOption('');
  const nextChoices = await page.locator('#task-next option').allTextContents();
  const lastChoices = await page.locator('#task-last option').allTextContents();
  assert.ok(nextChoices.includes('Dowolna data w przyszłości') && !lastChoices.includes('Jutro'));

  // ---- typing a letter, "Zaznacz wszystko" ----
  await showTab(page, 'Stacje');
  await page.locator('#stations tbody tr', {hasText: 'BIURO_B'}).waitFor();
  await page.locator('#stations tbody tr', {hasText: station}).click();
  await page.keyboard.press('b');
  assert.deepEqual(await page.locator('#stations tbody tr.selected td:nth-child(2)').allTextContents(), ['BIURO_A']);
  await page.keyboard.press('b');
  assert.deepEqual(await page.locator('#stations tbody tr.selected td:nth-child(2)').allTextContents(), ['BIURO_B']);
  await page.getByRole('button', {name: 'Zaznacz wszystko'}).click();
  assert.equal(await page.locator('#stations tbody tr.selected').count(), await page.locator('#stations tbody tr').count());

  // ---- the workers: the read rate as the design writes it, sorting by the address ----
  await showTab(page, 'Aktywne stacje robocze');
  const worker = page.locator('#workers tbody tr', {hasText: station});
  await worker.waitFor({timeout: kLong});
  assert.match(await worker.locator('td').nth(4).innerText(), /^\d{1,3}( \d{3})* kb\/s$/);
  assert.equal(await worker.locator('td').nth(1).innerText(), '127.0.0.1');
  await page.locator('#workers th', {hasText: 'Adres IP'}).click();
  assert.equal(await page.locator('#workers th', {hasText: 'Adres IP'}).getAttribute('aria-sort'), 'ascending');
  // The list follows "Odczyt" each second and keeps the chosen row through it.
  await worker.click();
  await page.keyboard.press(station[0].toLowerCase());
  const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/workers'));
  await refreshed;
  await page.waitForTimeout(100);
  assert.match(await worker.getAttribute('class'), /\bselected\b/);
  await screenshots(page, 'views-workers');

  assert.deepEqual(failures, []);
});
console.log('Widoki okna głównego w przeglądarce: w porządku');
