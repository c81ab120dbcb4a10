// The console in chromium: sign in, see the station, start its backup with "Archiwizuj teraz",
// follow the event log as it changes by itself, and find the catalog's and the log's markup
// shown as plain text. Screenshots of every page at 1280x800 and 1024x768; each checks that
// no caption or cell runs out of its box or over another.
import assert from 'node:assert/strict';
import {randomBytes} from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';

import {kLong, password, screenshots, shots, showTab, station, url, withPage} from './browser_support.mjs';

// The task name dialog from "Zmień nazwę..." on the editor's "Zadania".
async function renameTask(page, name) {
  await page.locator('#ed-task-rename').click();
  await page.locator('#task-name[open]').waitFor();
  await page.locator('#ed-name').fill(name);
  await page.locator('#task-name-ok').click();
  await page.locator('#task-name:not([open])').waitFor({state: 'attached'});
}

await withPage(async (page, failures) => {

  // Without a session only the sign-in page comes.
  await page.goto(url);
  await page.waitForURL(/\/signin\.html$/);
  await page.getByText('Wprowadź hasło dostępu:').waitFor();
  await page.locator('#password').fill('złe hasło');
  await page.getByRole('button', {name: 'OK'}).click();
  await page.getByText('Nieprawidłowe hasło.').waitFor();
  await screenshots(page, 'signin');
  await page.locator('#password').fill(password);
  await page.getByRole('button', {name: 'OK'}).click();
  await page.waitForURL((u) => u.pathname === '/');

  // The station, with the markup of its description as text.
  const row = page.locator('#stations tbody tr', {hasText: station});
  await row.waitFor();
  assert.match(await row.innerText(), /<img src=x onerror="window.__injected=1">Biuro <b>główne<\/b>/);
  assert.equal(await page.locator('#stations img, #stations b').count(), 0);

  // The worker connects: the workers' view follows by itself.
  await showTab(page, 'Aktywne stacje robocze');
  await page.locator('#workers tbody tr', {hasText: station}).waitFor({timeout: kLong});
  await screenshots(page, 'workers');

  await showTab(page, 'Dziennik zdarzeń');
  await page.locator('#log tbody tr').first().waitFor();
  const markupRow = page.locator('#log tbody tr', {hasText: 'pominięty'});
  await markupRow.waitFor();
  assert.match(await markupRow.innerText(), /Plik <script>window.__injected=2<\/script> pominięty/);
  assert.equal(await page.locator('#log script').count(), 0);

  // "Archiwizuj teraz" on the station.
  await showTab(page, 'Stacje');
  await row.click();
  await page.getByRole('button', {name: 'Archiwizuj teraz'}).click();
  await showTab(page, 'Dziennik zdarzeń');
  const finished = page.locator('#log tbody tr', {hasText: /Zadanie PIERWSZA wykonane/});
  await finished.first().waitFor({timeout: kLong});

  // A second job, started behind the page's back while it stands still: its end reaches the
  // open log through the event stream alone.
  await page.locator('#live.on').waitFor();
  await page.evaluate(() => { window.__sameDocument = true; });
  const shown = await finished.count();
  const started = await page.evaluate(async () => {
    const {csrf} = await (await fetch('/api/session')).json();
    for (let attempt = 0; attempt < 50; ++attempt) {
      const answer = await (await fetch('/api/backups/start', {
        method: 'POST',
        headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},
        body: JSON.stringify({selection: [document.querySelector('#stations tbody tr').dataset.key]}),
      })).json();
      if (answer.done.length) return true;
      await new Promise((resolve) => setTimeout(resolve, 200));  // the first job still ends
    }
    return false;
  });
  assert.ok(started);
  await page.waitForFunction((n) => [...document.querySelectorAll('#log tbody tr')]
      .filter((r) => r.innerText.includes('Zadanie PIERWSZA wykonane')).length > n, shown, {timeout: kLong});
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');
  assert.equal(await page.evaluate(() => location.pathname), '/');
  await screenshots(page, 'log');

  // The filters: level and text.
  await page.locator('#filter-level').selectOption('3000');
  await page.locator('#filter-text').fill('<script>');
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#log tbody tr')];
    return rows.length === 1 && rows[0].innerText.includes('pominięty');
  });
  await page.locator('#filter-text').fill('');
  await page.locator('#filter-level').selectOption('');
  await page.locator('#filter-task').selectOption('PIERWSZA');
  await page.locator('#filter-group').selectOption('1');
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#log tbody tr')];
    return rows.length > 0 && rows.every((r) => r.innerText.includes('PIERWSZA') && r.innerText.includes('Archiwizacja'));
  });
  await page.locator('#filter-task').selectOption('');
  await page.locator('#filter-group').selectOption('');

  // "Eksportuj..." with the level filter: the file holds the warning with its markup as text.
  await page.locator('#filter-level').selectOption('3000');
  await page.getByRole('button', {name: 'Eksportuj...'}).click();
  await page.locator('#export-format').selectOption('csv');
  await screenshots(page, 'log-export');
  const download = page.waitForEvent('download');
  await page.locator('#export-ok').click();
  const file = await fs.readFile(await (await download).path(), 'utf8');
  assert.match(file, /^\uFEFF"Czas";"Poziom";"Stacja";"Zadanie";"Op\.";"Zdarzenie"\r\n/);
  assert.match(file, /"Ostrzeżenie";"[A-Z0-9]+";"";"System";"Plik <script>window.__injected=2<\/script> pominięty"/);
  assert.doesNotMatch(file, /"Informacja"/);
  await page.getByText('Eksportowanie dziennika zdarzeń zakończone.').waitFor();
  await page.locator('#box').getByRole('button', {name: 'OK'}).click();
  await page.locator('#filter-level').selectOption('');

  // "Wyczyść" asks first; "Tak" leaves the emptying to the next start (the script checks it).
  await page.getByRole('button', {name: 'Wyczyść'}).click();
  await page.locator('#ask[open]').waitFor();
  assert.equal(await page.locator('#ask-text').innerText(),
      'Dziennik zostanie wyczyszczony przy ponownym uruchomieniu programu. Czy kontynuować?');
  await screenshots(page, 'log-clear');
  await page.getByRole('button', {name: 'Tak', exact: true}).click();
  await page.locator('#ask:not([open])').waitFor({state: 'attached'});

  await showTab(page, 'Zadania');
  await page.locator('#tasks tbody tr', {hasText: 'PIERWSZA'}).waitFor();
  await screenshots(page, 'tasks');
  await showTab(page, 'Stacje');
  await screenshots(page, 'stations');

  // A new station with a weekday task, from "Dodaj" on "Stacje".
  await page.getByRole('button', {name: 'Dodaj', exact: true}).click();
  await page.locator('#editor[open]').waitFor();
  await page.locator('#ed-station').fill('nowa1');
  await page.locator('#ed-description').fill('Księgowość <i>piętro 2</i>');
  await page.locator('#ed-tabs [data-ed-page=tasks]').click();
  await renameTask(page, 'tygodniowa');
  await page.locator('#ed-kind').selectOption('4');
  await page.locator('#ed-weekdays input[value="16"]').check();
  await page.locator('#ed-time').fill('21:30');
  await page.locator('#ed-tabs [data-ed-page=range]').click();
  await page.locator('#ed-include-mask').fill('/home');
  await page.locator('#ed-include-add').click();
  await page.locator('#prompt-ok').click();
  await page.locator('#ed-includes option', {hasText: '/home'}).waitFor({state: 'attached'});
  await screenshots(page, 'editor');
  await page.locator('#editor-ok').click();
  await page.locator('#editor:not([open])').waitFor({state: 'attached'});
  const added = page.locator('#stations tbody tr', {hasText: 'NOWA1'});
  await added.waitFor();
  assert.match(await added.innerText(), /Księgowość <i>piętro 2<\/i>/);
  await showTab(page, 'Zadania');
  const weekly = page.locator('#tasks tbody tr', {hasText: 'TYGODNIOWA'});
  await weekly.waitFor();
  assert.match(await weekly.innerText(), /21:30/);

  // Renaming the worker's task, whose archives exist: the page asks before it saves.
  await page.locator('#tasks tbody tr', {hasText: 'PIERWSZA'}).dblclick();
  await page.locator('#editor[open]').waitFor();
  await page.locator('#ed-tabs [data-ed-page=tasks]').click();
  await renameTask(page, 'druga');
  await page.locator('#editor-ok').click();
  await page.locator('#ask[open]').waitFor();
  assert.match(await page.locator('#ask-text').innerText(),
      /Zmieniłeś nazwę zadania z "PIERWSZA" na "DRUGA"\.\n\nCzy zaktualizować nazwy istniejących archiwów \?/);
  await screenshots(page, 'archive-question');
  await page.getByRole('button', {name: 'Tak', exact: true}).click();
  await page.locator('#tasks tbody tr', {hasText: 'DRUGA'}).waitFor();
  const renamed = await page.evaluate(async (name) =>
    (await (await fetch(`/api/station?name=${name}`)).json()).tasks[0], station);
  assert.equal(renamed.name, 'DRUGA');
  assert.ok(renamed.archives >= 2, `archives renamed: ${renamed.archives}`);

  // "Modyfikuj" on two stations: only the task list, changed in the edited station, reaches the
  // other one; the default task there keeps its place.
  await showTab(page, 'Stacje');
  await page.locator('#stations tbody tr', {hasText: station}).click();
  await added.click({modifiers: ['Control']});
  await page.getByRole('button', {name: 'Modyfikuj', exact: true}).click();
  await page.locator('#editor[open]').waitFor();
  assert.equal(await page.locator('#editor-title').innerText(), `Ustawienia stacji roboczych: [${station}], NOWA1`);
  assert.equal(await page.locator('#ed-station').isVisible(), false);
  assert.equal(await page.locator('#editor-ok').isDisabled(), true);
  await page.locator('#ed-comment').fill('<b>grupa</b>');
  assert.equal(await page.locator('#ed-part-tasks').isChecked(), true);
  assert.equal(await page.locator('#ed-part-advanced').isChecked(), false);
  await screenshots(page, 'group-editor');
  await page.locator('#editor-ok').click();
  await page.locator('#editor:not([open])').waitFor({state: 'attached'});
  const copied = await page.evaluate(async () => (await (await fetch('/api/station?name=NOWA1')).json()).tasks);
  assert.deepEqual(copied.map((t) => [t.name, t.comment]), [['DRUGA', '<b>grupa</b>']]);
  assert.equal(await page.locator('#box[open]').count(), 0);

  // "Szablony": the worker station's settings with one more task saved as a template (its
  // name's markup shown as text), loaded into NOWA1, then deleted.
  await page.locator('#stations tbody tr', {hasText: station}).dblclick();
  await page.locator('#editor[open]').waitFor();
  await page.locator('#ed-tabs [data-ed-page=tasks]').click();
  await page.locator('#ed-task-add').click();
  await page.locator('#ed-name').fill('nocna');
  await page.locator('#task-name-ok').click();
  await page.locator('#editor-templates').click();
  await page.locator('#templates[open]').waitFor();
  await page.locator('#tpl-add').click();
  await page.locator('#prompt[open]').waitFor();
  assert.equal(await page.locator('#prompt-text').innerText(), 'Aktualne ustawienia zapisz jako:');
  await page.locator('#prompt-value').fill('wzór <b>1</b>');
  await page.locator('#prompt-ok').click();
  const newRow = page.locator('#tpl-rows tbody tr.new');
  await newRow.waitFor();
  assert.deepEqual(await newRow.evaluate((tr) => [...tr.cells].map((c) => c.textContent).filter((t, i) => i !== 1)),
      ['WZÓR<B>1<B>', '2', 'Nowy']);
  await screenshots(page, 'templates');
  await page.locator('#templates-ok').click();
  await page.locator('#templates:not([open])').waitFor({state: 'attached'});
  await page.locator('#editor-cancel').click();
  const listedTemplates = await page.evaluate(async () => (await (await fetch('/api/templates')).json()).rows);
  assert.ok(listedTemplates.some((r) => r.name === 'WZÓR<B>1<B>' && r.tasks === 2), JSON.stringify(listedTemplates));

  await added.dblclick();
  await page.locator('#editor[open]').waitFor();
  await page.locator('#editor-templates').click();
  const templateRow = page.locator('#tpl-rows tbody tr', {hasText: 'WZÓR<B>1<B>'});
  await templateRow.click();
  assert.equal(await page.locator('#tpl-rows b').count(), 0);
  await page.locator('#tpl-load').click();
  await page.locator('#templates:not([open])').waitFor({state: 'attached'});
  assert.deepEqual(await page.locator('#ed-tasks option').allTextContents(), ['DRUGA<DOMYŚLNE>', 'NOCNA']);
  await page.locator('#editor-ok').click();
  await page.locator('#editor:not([open])').waitFor({state: 'attached'});
  const loadedTasks = await page.evaluate(async () => (await (await fetch('/api/station?name=NOWA1')).json()).tasks);
  assert.deepEqual(loadedTasks.map((t) => t.name), ['DRUGA', 'NOCNA']);

  await added.dblclick();
  await page.locator('#editor-templates').click();
  await templateRow.click();
  await page.locator('#tpl-delete').click();
  await page.locator('#tpl-rows tbody tr.gone', {hasText: 'Do usunięcia'}).waitFor();
  await page.locator('#templates-ok').click();
  await page.locator('#templates:not([open])').waitFor({state: 'attached'});
  await page.locator('#editor-cancel').click();
  const leftTemplates = await page.evaluate(async () => (await (await fetch('/api/templates')).json()).rows);
  assert.ok(!leftTemplates.some((r) => r.name === 'WZÓR<B>1<B>'));

  // "Usuń" on "Stacje" asks first, then the station is gone from the list.
  await added.click();
  await page.getByRole('button', {name: 'Usuń', exact: true}).click();
  await page.locator('#ask[open]').waitFor();
  assert.equal(await page.locator('#ask-title').innerText(), 'Usuwanie ustawień i listy zadań');
  await page.getByRole('button', {name: 'Tak', exact: true}).click();
  await added.waitFor({state: 'detached'});

  // "Replikacja": the schedule of the disk folder, set in "Ustal harmonogram", gives its caption
  // and next term; "Replikuj teraz" only in the manual mode.
  await showTab(page, 'Replikacja');
  await page.locator('#rep-caption').filter({hasText: /\S/}).waitFor();
  assert.equal(await page.locator('#rep-next').innerText(), 'n/d');
  assert.equal(await page.locator('#rep-schedule').isDisabled(), true);
  await page.locator('#rep-mode').selectOption('2');
  await page.locator('#rep-schedule:not([disabled])').click();
  await page.locator('#schedule[open]').waitFor();
  await page.locator('#sch-kind').selectOption('2');
  assert.equal(await page.locator('#sch-days').isDisabled(), true);
  await page.locator('#sch-hours').fill('5');
  await page.locator('#sch-time').fill('08:00');
  await screenshots(page, 'schedule');
  await page.locator('#schedule-ok').click();
  await page.locator('#schedule:not([open])').waitFor({state: 'attached'});
  assert.equal(await page.locator('#rep-caption').innerText(), 'Co 5 godz.');
  assert.match(await page.locator('#rep-next').innerText(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
  await screenshots(page, 'replication');
  assert.equal(await page.locator('#rep-now').isDisabled(), true);
  await page.locator('#rep-mode').selectOption('3');
  await page.locator('#rep-now:not([disabled])').click();
  // Started: with no target folder set, its own log says so.
  await page.waitForFunction(async () => {
    const {rows} = await (await fetch('/api/log?station=*REPLIKATOR_HDD*')).json();
    return rows.some((r) => r.text === 'Nie określono miejsca docelowego replikacji.');
  }, null, {timeout: kLong, polling: 200});
  await page.locator('#rep-mode').selectOption('0');
  await page.locator('#rep-now[disabled]').waitFor({state: 'attached'});
  await showTab(page, 'Stacje');

  // "Hasła szyfrowania": two passwords added (the first try mistyped), the second moved up, the
  // list read back without any password in it, then one deleted after the warning.
  await page.getByRole('button', {name: 'Hasła szyfrowania'}).click();
  await page.locator('#passwords[open]').waitFor();
  const addPassword = async (password, repeat, hint) => {
    await page.locator('#pwd-add').click();
    await page.locator('#new-password[open]').waitFor();
    await page.locator('#np-password').fill(password);
    await page.locator('#np-repeat').fill(repeat);
    await page.locator('#np-hint').fill(hint);
    await page.locator('#np-ok').click();
  };
  await addPassword('Tajne hasło 1', 'Tajne haslo 1', '<b>pierwsze</b>');
  await page.getByText('Wpisane hasła nie odpowiadają sobie. Ponownie wpisz nowe hasło w oba pola tekstowe.').waitFor();
  assert.equal(await page.locator('#np-password').inputValue(), '');
  await screenshots(page, 'new-password');
  await page.locator('#np-cancel').click();
  await addPassword('Tajne hasło 1', 'Tajne hasło 1', '<b>pierwsze</b>');
  await addPassword('Tajne hasło 2', 'Tajne hasło 2', 'drugie');
  await page.locator('#pwd-rows tbody tr', {hasText: 'drugie'}).click();
  await page.locator('#pwd-up').click();
  await page.locator('#passwords-ok').click();
  await page.locator('#passwords:not([open])').waitFor({state: 'attached'});

  const listed = await page.evaluate(async () => (await fetch('/api/passwords')).text());
  assert.doesNotMatch(listed, /Tajne/);
  await page.getByRole('button', {name: 'Hasła szyfrowania'}).click();
  await page.locator('#pwd-rows tbody tr').nth(1).waitFor();
  assert.deepEqual(await page.locator('#pwd-rows tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent, tr.title])),
      [['********', 'drugie', 'Hasło szyfrowania/deszyfrowania nr 1'], ['********', '<b>pierwsze</b>', 'Hasło deszyfrowania nr 2']]);
  assert.equal(await page.locator('#pwd-rows b').count(), 0);
  assert.doesNotMatch(await page.content(), /Tajne/);
  await screenshots(page, 'passwords');
  await page.locator('#pwd-rows tbody tr', {hasText: 'pierwsze'}).click();
  await page.locator('#pwd-delete').click();
  await page.locator('#ask[open]').waitFor();
  assert.equal(await page.locator('#ask-title').innerText(), 'Potwierdź usuwanie');
  await page.getByRole('button', {name: 'Tak', exact: true}).click();
  await page.locator('#passwords-ok').click();
  await page.locator('#passwords:not([open])').waitFor({state: 'attached'});
  assert.equal((await page.evaluate(async () => (await (await fetch('/api/passwords')).json()).rows)).length, 1);

  // A longer backup in its progress window, ended with "Przerwij".
  for (let n = 1; n <= 4; ++n) {
    await fs.writeFile(path.join(process.env.VTX_SAMPLE, 'Dokumenty', `duzy${n}.bin`), randomBytes(6 << 20));
  }
  await showTab(page, 'Stacje');
  await row.click();
  await page.getByRole('button', {name: 'Archiwizuj teraz'}).click();
  await page.waitForFunction(async (name) => (await (await fetch('/api/progress')).json())
      .stations.some((s) => s.station === name), station, {timeout: kLong, polling: 100});
  await page.getByRole('button', {name: 'Postęp', exact: true}).click();
  await page.locator('#progress[open]').waitFor();
  assert.equal(await page.locator('#pr-title').textContent(), 'Operacja w toku...');
  assert.match(await page.locator('#pr-station').textContent(), new RegExp(`^${station} - \\S+$`));
  // The worker's task percent follows the bytes it sends (here at a limited speed): the bar
  // stands between its ends while the job sends, the second bar shows a large file's own
  // percent, and "Przerwij" ends the job.
  await page.waitForFunction(() => {
    const percent = Number(document.querySelector('#pr-overall').dataset.percent || 0);
    return percent > 0 && percent < 100 && !document.querySelector('#pr-part').hidden;
  }, null, {timeout: kLong, polling: 100});
  assert.match(await page.locator('#pr-remaining').textContent(), /^\d\d:\d\d:\d\d$/);
  assert.equal(await page.locator('#pr-cancel').isDisabled(), false);
  await screenshots(page, 'progress');
  await page.getByRole('button', {name: 'Przerwij', exact: true}).click();
  await page.getByText('Trwa kończenie operacji...').waitFor();
  await page.locator('#progress:not([open])').waitFor({state: 'attached', timeout: kLong});
  // The window closed because the job ended, and it ended cancelled, not done.
  assert.equal((await page.evaluate(async () => (await (await fetch('/api/progress')).json()).stations)).length, 0);
  await page.waitForFunction(async () => (await (await fetch('/api/log?text=anulowane')).text())
      .includes('Zadanie anulowane przez użytkownika'), null, {timeout: kLong, polling: 200});

  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(failures, []);

  // Signing out ends the session: the main page sends back to sign-in.
  await page.getByRole('button', {name: 'Wyloguj'}).click();
  await page.waitForURL(/\/signin\.html$/);
  await page.goto(url);
  await page.waitForURL(/\/signin\.html$/);
  console.log(`Konsola w przeglądarce: w porządku; zrzuty ekranu w ${shots}`);
});
