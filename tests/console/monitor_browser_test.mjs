// "Monitor sieci" in chromium: the server's information list, "Zatrzymaj" (the worker goes,
// the backup buttons wait) and "Uruchom" (it comes back), the menu of "Archiwizuj teraz",
// the information window, and the program's close: refused while the server runs when so
// set, the question while a medium is being written, then Yes/No, and the server ends.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {kLong, screenshots, shots, showTab, signIn, station, url, withPage} from './browser_support.mjs';

const home = process.env.VTX_SERVER_HOME;
const catalog = path.join(home, 'VTXDataBase.abs');
const mediumMarker = path.join(home, 'VTX SERVER IPCReplicatorInfo Name.lock');

// True once the server process has ended (a zombie until the runner waits for it).
function serverEnded() {
  try {
    const stat = fs.readFileSync(`/proc/${process.env.VTX_SERVER_PID}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

function setDontClose(on) {
  execFileSync('sqlite3', [catalog, `UPDATE SETTINGS SET DONTCLOSEIFACTIVE = ${on ? 1 : 0}`]);
}

// The information list as {caption: value}.
async function monitorRows(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#monitor-rows tbody tr')]
      .map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
}

async function waitForRow(page, caption, value) {
  await page.waitForFunction(([c, v]) => [...document.querySelectorAll('#monitor-rows tbody tr')]
      .some((r) => r.cells[0].textContent === c && r.cells[1].textContent === v), [caption, value], {timeout: kLong});
}

async function closeBox(page) {
  await page.locator('#box').getByRole('button', {name: 'OK'}).click();
  await page.locator('#box:not([open])').waitFor({state: 'attached'});
}

await withPage(async (page, failures) => {
  await signIn(page);
  await page.locator('#stations tbody tr', {hasText: station}).waitFor();

  // The list with all its rows, with the worker connected.
  await showTab(page, 'Monitor sieci');
  await page.locator('#page-monitor').waitFor();
  await waitForRow(page, 'Status', 'Uruchomiony');
  await waitForRow(page, 'Aktywnych połączeń', '1');
  const rows = await monitorRows(page);
  assert.deepEqual(Object.keys(rows), ['Nazwa komputera (serwer)', 'Adres IP', 'Port TCP', 'Uruchomienie',
    'Status', 'Aktywnych połączeń', 'Nieaktywnych połączeń', 'Szybkość odczytu']);
  assert.notEqual(rows['Nazwa komputera (serwer)'], '<brak danych>');
  assert.equal(rows['Adres IP'], '127.0.0.1');
  assert.match(rows['Port TCP'], /^\d+$/);
  assert.match(rows['Uruchomienie'], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(rows['Nieaktywnych połączeń'], '0');
  assert.match(rows['Szybkość odczytu'], /^\d{3}\.\d\d MB\/s \(\d{3}\.\d\d Mb\/s\)$/);
  assert.equal(await page.locator('#server-start').isDisabled(), true);
  await screenshots(page, 'monitor');

  // "Zatrzymaj": the worker is dropped and the backup buttons wait for the server.
  await page.getByRole('button', {name: 'Zatrzymaj', exact: true}).click();
  await waitForRow(page, 'Status', 'Zatrzymany');
  await waitForRow(page, 'Aktywnych połączeń', '0');
  assert.equal((await monitorRows(page))['Uruchomienie'], '- - -');
  assert.equal(await page.locator('#server-start').isEnabled(), true);
  assert.equal(await page.locator('#server-stop').isDisabled(), true);
  await screenshots(page, 'monitor-stopped');
  await showTab(page, 'Aktywne stacje robocze');
  await page.locator('#workers tbody tr.empty').waitFor();
  await showTab(page, 'Stacje');
  await page.locator('#stations tbody tr', {hasText: 'Brak połączenia'}).waitFor();
  for (const id of ['#backup-now', '#backup-cancel', '#backup-menu-open']) assert.equal(await page.locator(id).isDisabled(), true, id);

  // "Uruchom": the worker connects again and the buttons follow.
  await showTab(page, 'Monitor sieci');
  await page.getByRole('button', {name: 'Uruchom', exact: true}).click();
  await waitForRow(page, 'Status', 'Uruchomiony');
  await waitForRow(page, 'Aktywnych połączeń', '1');
  await showTab(page, 'Stacje');
  await page.locator('#backup-now:enabled').waitFor();
  const row = page.locator('#stations tbody tr', {hasText: station});
  await page.locator('#stations tbody tr .state.s1').waitFor({timeout: kLong});

  // "Archiwizuj teraz wybraną stację": the focused station's tasks by display name.
  await row.click();
  await page.locator('#backup-menu-open').click();
  assert.equal(await page.locator('#backup-all').isEnabled(), true);
  await page.getByRole('menuitem', {name: 'Archiwizuj teraz wybraną stację'}).click();
  const task = page.locator('#backup-tasks button', {hasText: 'PIERWSZA'});
  await task.waitFor();
  // An open menu lies over the toolbar on purpose: a picture only, without the layout check.
  await page.screenshot({path: path.join(shots, 'backup-menu-1280x800.png')});
  await task.click();
  await showTab(page, 'Dziennik zdarzeń');
  const finished = page.locator('#log tbody tr', {hasText: /Zadanie PIERWSZA wykonane/});
  await finished.first().waitFor({timeout: kLong});
  const shown = await finished.count();

  // On "Zadania" the item for all stations is not offered; on "Stacje" it selects and starts all.
  await showTab(page, 'Zadania');
  await page.locator('#backup-menu-open').click();
  assert.equal(await page.locator('#backup-all').isDisabled(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#backup-menu').isHidden(), true);
  await showTab(page, 'Stacje');
  await page.locator('#stations tbody tr .state.s1').waitFor({timeout: kLong});
  await page.locator('#backup-menu-open').click();
  await page.getByRole('menuitem', {name: 'Archiwizuj teraz wszystkie stacje'}).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#stations tbody tr')].every((r) => r.classList.contains('selected')));
  await showTab(page, 'Dziennik zdarzeń');
  await page.waitForFunction((n) => [...document.querySelectorAll('#log tbody tr')]
      .filter((r) => r.innerText.includes('Zadanie PIERWSZA wykonane')).length > n, shown, {timeout: kLong});

  // "Plik pomocy": the help page in a window of its own, served only to a signed-in browser.
  await page.getByRole('button', {name: 'Pomoc', exact: true}).click();
  const [help] = await Promise.all([page.waitForEvent('popup'),
    page.getByRole('menuitem', {name: 'Plik pomocy'}).click()]);
  await help.waitForLoadState();
  assert.equal(new URL(help.url()).pathname, '/pomoc.html');
  await help.getByRole('heading', {name: 'Hasła szyfrowania'}).waitFor();
  await screenshots(help, 'help');
  await help.close();
  const anonymous = await page.context().browser().newContext();
  const stranger = await anonymous.newPage();
  await stranger.goto(new URL('/pomoc.html', url).href);
  await stranger.waitForURL(/\/signin\.html$/);
  await anonymous.close();

  // "O programie": the caption, the version and the help address as a link of text.
  const {version} = await page.evaluate(async () => (await fetch('/api/session')).json());
  await page.getByRole('button', {name: 'Pomoc', exact: true}).click();
  await page.getByRole('menuitem', {name: 'O programie'}).click();
  await page.locator('#info[open]').waitFor();
  assert.equal(await page.locator('#info-title').innerText(), 'Morva Backup System - Server');
  assert.match(await page.locator('#info-text').innerText(), new RegExp(`Wersja ${version.replaceAll('.', '\\.')}`));
  const link = page.locator('#info-text a');
  assert.equal(await link.count(), 1);
  assert.equal(await link.getAttribute('href'), await link.innerText());
  assert.match(await link.innerText(), /^http:\/\//);
  await screenshots(page, 'about');
  // A second window takes the first one's place; one that may not be closed stays on Escape.
  await page.evaluate(async () => (await import('/monitor.js')).showInfo('Druga', ['<b>x</b> http://a.example/b.'], false));
  assert.equal(await page.locator('dialog#info[open]').count(), 1);
  assert.equal(await page.locator('#info-title').innerText(), 'Druga');
  assert.equal(await page.locator('#info-text b').count(), 0);
  assert.equal(await page.locator('#info-text a').getAttribute('href'), 'http://a.example/b');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#info').evaluate((d) => d.open), true);
  await page.evaluate(() => document.getElementById('info').close());

  // The notes of this run's start.
  await page.getByRole('button', {name: 'Pomoc', exact: true}).click();
  await page.getByRole('menuitem', {name: 'Informacje o uruchomieniu'}).click();
  await page.locator('#info[open]').waitFor();
  assert.equal(await page.locator('#info-title').innerText(), 'VTX Server - Uruchamianie');
  assert.match(await page.locator('#info-text').innerText(), /FAZA I\. Inicjalizacja baz danych/);
  await screenshots(page, 'startup-notes');
  await page.keyboard.press('Escape');
  await page.locator('#info:not([open])').waitFor({state: 'attached'});

  // Closing while the server runs, with "Nie zezwalaj na zamknięcie..." set: refused.
  setDontClose(true);
  await page.getByRole('button', {name: 'Program', exact: true}).click();
  await page.getByRole('menuitem', {name: 'Zamknij program'}).click();
  await page.locator('#box[open]').waitFor();
  assert.equal(await page.locator('#box-title').innerText(), 'Serwer jest uruchomiony');
  assert.equal(await page.locator('#box-text').innerText(), 'Zatrzymaj serwer i spróbuj ponownie');
  assert.equal(await page.locator('#page-monitor').isVisible(), true);
  await screenshots(page, 'close-refused');
  await closeBox(page);
  await page.waitForFunction(() => document.activeElement?.id === 'server-stop');
  setDontClose(false);

  // A medium being written (its marker held): Abort gives up, Retry asks again while it is.
  const writer = spawn('flock', ['-n', '--no-fork', mediumMarker, 'sleep', '60'], {stdio: 'ignore'});
  try {
    await new Promise((resolve) => setTimeout(resolve, 300));
    await page.getByRole('button', {name: 'Program', exact: true}).click();
    await page.getByRole('menuitem', {name: 'Zamknij program'}).click();
    await page.locator('#ari[open]').waitFor();
    assert.equal(await page.locator('#ari-title').innerText(), 'Morva Backup System - Server');
    assert.match(await page.locator('#ari-text').innerText(), /Polecenie "Przerwij" przerywa zamykanie programu \(Zalecane\)\./);
    await screenshots(page, 'close-medium');
    await page.getByRole('button', {name: 'Ponów próbę'}).click();
    await page.locator('#ari[open]').waitFor();
    await page.getByRole('button', {name: 'Przerwij'}).click();
    await page.locator('#ari:not([open])').waitFor({state: 'attached'});
    assert.equal(await page.locator('#ask').evaluate((d) => d.open), false);
  } finally {
    writer.kill();
  }

  // Then Yes/No: "Nie" leaves the server running, "Tak" ends it.
  await new Promise((resolve) => setTimeout(resolve, 300));
  await page.getByRole('button', {name: 'Program', exact: true}).click();
  await page.getByRole('menuitem', {name: 'Zamknij program'}).click();
  await page.locator('#ask[open]').waitFor();
  assert.equal(await page.locator('#ask-title').innerText(), 'Zamykanie programu');
  await screenshots(page, 'close-confirm');
  await page.locator('#ask').getByRole('button', {name: 'Nie'}).click();
  assert.equal((await page.evaluate(async () => (await fetch('/api/monitor')).json())).status, 'running');
  await page.getByRole('button', {name: 'Program', exact: true}).click();
  await page.getByRole('menuitem', {name: 'Zamknij program'}).click();
  await page.locator('#ask[open]').waitFor();
  await page.locator('#ask').getByRole('button', {name: 'Tak'}).click();
  await page.locator('#box[open]', {hasText: 'Program kończy pracę.'}).waitFor();
  await page.waitForFunction(async () => {
    try {
      await fetch('/api/monitor');
      return false;
    } catch {
      return true;
    }
  }, null, {timeout: kLong, polling: 200});
  for (let waited = 0; !serverEnded(); waited += 100) {
    assert.ok(waited < kLong, 'VTXServer did not end after "Zamknij program"');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }

  assert.deepEqual(failures, []);
});
