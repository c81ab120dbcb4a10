// The editor's pages "Zaawansowane" and "Polecenia zdalne" in chromium: worker values changed
// and read back, commands added, changed, moved and deleted, a mapping whose password never
// shows, and "Przetestuj" of a command on the connected worker with its output in the response
// window.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';

import {kLong, screenshots, showTab, signIn, station, withPage} from './browser_support.mjs';

const lines = (page) => page.locator('#wk-commands option').allInnerTexts();

// One of the editor's pages, by its tab.
async function edPage(page, name) {
  await page.locator(`#ed-tabs [data-ed-page=${name}]`).click();
}

async function openStation(page) {
  await showTab(page, 'Stacje');
  await page.locator('#stations tbody tr', {hasText: station}).dblclick();
  await page.locator('#editor[open]').waitFor();
}

await withPage(async (page, failures) => {
  await signIn(page);
  await page.locator('#stations tbody tr', {hasText: station}).waitFor();
  await showTab(page, 'Aktywne stacje robocze');
  await page.locator('#workers tbody tr', {hasText: station}).waitFor({timeout: kLong});
  await openStation(page);
  // The station's description of the runner is longer than its field, which the layout check
  // would count as cut text.
  await page.locator('#ed-description').fill('Biuro główne');

  // "Zaawansowane": a few values changed; the locked-file sub-options follow their switch.
  await edPage(page, 'advanced');
  await page.locator('#wk-level').fill('7');
  await page.locator('#wk-reconnect_interval').fill('250');
  await page.locator('#wk-read_retry').fill('5');
  await page.locator('#wk-frag_size_kb').fill('2048');
  await page.locator('#wk-time_sync').uncheck();
  await page.locator('#wk-backup_locked').uncheck();
  assert.equal(await page.locator('#wk-backup_locked_can_delay').isDisabled(), true);
  await page.locator('#wk-backup_locked').check();
  await page.locator('#wk-backup_locked_can_delay').check();
  await page.locator('#ed-page-advanced').scrollIntoViewIfNeeded();
  await screenshots(page, 'editor-advanced');

  // A program with parameters, before every backup.
  await edPage(page, 'commands');
  await page.locator('#wk-command-add').click();
  await page.locator('#command[open]').waitFor();
  assert.equal(await page.locator('#command-title').innerText(), `Polecenie zdalne (${station})`);
  assert.equal(await page.locator('#cm-ok').isDisabled(), true);
  assert.equal(await page.locator('#cm-test').isDisabled(), true);
  await page.locator('#cm-command').fill('echo');
  assert.equal(await page.locator('#cm-test').isDisabled(), false);
  await page.locator('#cm-parameters').fill('Witaj');
  await page.getByLabel('Przed archiwizacją').check();
  await page.getByLabel('Poczekaj na zakończenie wykonywania polecenia').check();
  await screenshots(page, 'command');
  await page.locator('#cm-ok').click();
  assert.deepEqual(await lines(page), ['BEFOREBACKUP TRUE echo Witaj']);

  // A drive mapping from "Polecenia wbudowane": it waits, runs when a mapping is needed, and
  // its password is never shown.
  await page.locator('#wk-command-add').click();
  await page.locator('#cm-builtin').click();
  await page.getByRole('menuitem', {name: 'MAP - mapowanie dysku sieciowego'}).click();
  await page.locator('#mapping[open]').waitFor();
  await page.locator('#mp-drive').selectOption('X:');
  await page.locator('#mp-path').fill('//serwer/dane');
  await page.locator('#mp-user').fill('BIURO\\jan');
  await page.locator('#mp-password').fill('tajne hasło');
  await screenshots(page, 'mapping');
  await page.locator('#mp-ok').click();
  await page.locator('#mapping:not([open])').waitFor({state: 'attached'});
  assert.equal(await page.locator('#cm-command').inputValue(), 'MAP');
  assert.equal(await page.locator('#cm-parameters').inputValue(), 'X:=//serwer/dane;jan;********');
  await page.getByText('Dodatkowe opcje nie są dostępne dla tego polecenia').waitFor();
  assert.equal(await page.locator('#cm-options').isVisible(), false);
  await page.locator('#cm-ok').click();

  // "CMD" with its placeholder selected, typed over.
  await page.locator('#wk-command-add').click();
  await page.locator('#cm-builtin').click();
  await page.getByRole('menuitem', {name: 'CMD - uruchom z wiersza poleceń'}).click();
  assert.equal(await page.locator('#cm-command').inputValue(), 'CMD');
  assert.deepEqual(await page.locator('#cm-parameters').evaluate((e) => [e.value.slice(e.selectionStart, e.selectionEnd), e.value.slice(0, e.selectionStart)]),
      ['Tu wpisz nazwę polecenia z parametrami.', '/C ']);
  await page.keyboard.type('echo trzecie');
  await page.getByLabel('Po archiwizacji').check();
  await page.locator('#cm-ok').click();
  assert.deepEqual(await lines(page), ['BEFOREBACKUP TRUE echo Witaj', 'AUTO TRUE MAP X:=//serwer/dane;jan;********',
    'AFTERBACKUP FALSE CMD "/C echo trzecie"']);

  // "Modyfikuj", "W górę", "Usuń".
  await page.locator('#wk-commands').selectOption({index: 0});
  await page.locator('#wk-command-edit').click();
  await page.locator('#cm-parameters').fill('$((6*7)) razy');
  await page.locator('#cm-ok').click();
  await page.locator('#wk-commands').selectOption({index: 2});
  await page.locator('#wk-command-up').click();
  assert.deepEqual(await lines(page), ['BEFOREBACKUP TRUE echo "$((6*7)) razy"', 'AFTERBACKUP FALSE CMD "/C echo trzecie"',
    'AUTO TRUE MAP X:=//serwer/dane;jan;********']);
  await page.locator('#wk-command-delete').click();
  assert.deepEqual(await lines(page), ['BEFOREBACKUP TRUE echo "$((6*7)) razy"', 'AUTO TRUE MAP X:=//serwer/dane;jan;********']);
  await page.locator('#ed-page-commands').scrollIntoViewIfNeeded();
  await screenshots(page, 'editor-commands');

  // "Przetestuj" on the connected worker: its output comes into the response window.
  await page.locator('#wk-commands').selectOption({index: 0});
  await page.locator('#wk-command-edit').click();
  await page.locator('#cm-test').click();
  await page.locator('#response[open]').waitFor();
  assert.equal(await page.locator('#response-title').innerText(), station);
  await page.waitForFunction(() => document.querySelector('#response-text').value.includes('< < < Polecenie wykonane.'),
      null, {timeout: kLong, polling: 100});
  const output = await page.locator('#response-text').inputValue();
  assert.match(output, /> > > Wykonywanie polecenia:\n"echo" \$\(\(6\*7\)\) razy/);
  assert.match(output, /^42 razy$/m);
  assert.equal(await page.locator('#response-text').evaluate((e) => e.readOnly), true);
  await screenshots(page, 'response');
  await page.keyboard.press('Escape');
  await page.locator('#response:not([open])').waitFor({state: 'attached'});
  assert.equal(await page.locator('#command[open]').count(), 1);
  await page.locator('#cm-cancel').click();

  // Saved and read back: the mapping is stored with its password, as AUTO with the wait flag.
  await page.locator('#editor-ok').click();
  await page.waitForFunction(() => !document.querySelector('#editor').open || document.querySelector('#editor-message').textContent);
  assert.equal(await page.locator('#editor-message').innerText(), '');
  const view = await page.evaluate(async (name) => (await (await fetch(`/api/station?name=${name}`)).json()), station);
  assert.equal(view.worker.level, 7);
  // The connected worker got the block at once: it keeps the new interval and commands in
  // its own settings file.
  const workerIni = path.join(process.env.VTX_WORKER_HOME, 'VTXWorker.ini');
  let stored = '';
  for (let i = 0; i < 100 && !/RECONNECTINTERVAL=250\b/.test(stored); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    stored = await fs.readFile(workerIni, 'utf8');
  }
  assert.match(stored, /RECONNECTINTERVAL=250\b/);
  assert.equal(view.worker.read_retry, 5);
  assert.equal(view.worker.frag_size_kb, 2048);
  assert.equal(view.worker.time_sync, false);
  assert.equal(view.worker.backup_locked_can_delay, true);
  assert.deepEqual(view.commands, [
    {when: 1, wait: true, command: 'echo', parameters: '$((6*7)) razy'},
    {when: 255, wait: true, command: 'MAP', parameters: 'X:=//serwer/dane;jan;tajne hasło'},
  ]);
  await openStation(page);
  assert.equal(await page.locator('#ed-description').inputValue(), 'Biuro główne');
  assert.equal(await page.locator('#wk-level').inputValue(), '7');
  assert.equal(await page.locator('#wk-time_sync').isChecked(), false);
  assert.deepEqual(await lines(page), ['BEFOREBACKUP TRUE echo "$((6*7)) razy"', 'AUTO TRUE MAP X:=//serwer/dane;jan;********']);
  // A value out of its range is refused by the save with its caption.
  await edPage(page, 'advanced');
  await page.locator('#wk-level').fill('12');
  await page.locator('#editor-ok').click();
  await page.getByText('Wartość "Stopień kompresji" musi się mieścić w zakresie od 0 do 9.').waitFor();
  await page.locator('#editor-cancel').click();

  // "Modyfikuj" on two stations: a changed advanced value chooses "Zaawansowane" only, and the
  // other station gets the advanced values but keeps its own (empty) command list.
  await page.getByRole('button', {name: 'Dodaj', exact: true}).click();
  await page.locator('#editor[open]').waitFor();
  await page.locator('#ed-station').fill('grupa1');
  await page.locator('#editor-ok').click();
  const other = page.locator('#stations tbody tr', {hasText: 'GRUPA1'});
  await other.waitFor();
  await page.locator('#stations tbody tr', {hasText: station}).click();
  await other.click({modifiers: ['Control']});
  await page.getByRole('button', {name: 'Modyfikuj', exact: true}).click();
  await page.locator('#editor[open]').waitFor();
  assert.equal(await page.locator('#editor-ok').isDisabled(), true);
  await edPage(page, 'advanced');
  await page.locator('#wk-priority').fill('6');
  assert.equal(await page.locator('#ed-part-advanced').isChecked(), true);
  assert.equal(await page.locator('#ed-part-commands').isChecked(), false);
  assert.equal(await page.locator('#ed-part-tasks').isChecked(), false);
  await page.locator('#editor-ok').click();
  await page.locator('#editor:not([open])').waitFor({state: 'attached'});
  const group = await page.evaluate(async () => (await (await fetch('/api/station?name=GRUPA1')).json()));
  assert.equal(group.worker.priority, 6);
  assert.equal(group.worker.level, 7);
  assert.deepEqual(group.commands, []);

  // "Mapuj dysk sieciowy" on a station without a connected worker: the mapping form comes at
  // once, its OK tests the mapping, which cannot reach the station, and the line is added.
  await page.locator('#stations tbody tr', {hasText: 'GRUPA1'}).dblclick();
  await page.locator('#editor[open]').waitFor();
  await page.evaluate(() => import('/editor_worker.js').then((m) => {
    window.mapped = m.addMappingCommand();
  }));
  await page.locator('#mapping[open]').waitFor();
  await page.locator('#mp-drive').selectOption('Y:');
  await page.locator('#mp-path').fill('//127.0.0.1/brak');
  await page.locator('#mp-user').fill('jan');
  await page.locator('#mp-password').fill('sekret-mapy');
  await page.locator('#mp-ok').click();
  await page.getByText('Stacja robocza "GRUPA1" nie jest połączona.').waitFor();
  assert.equal(await page.locator('#response[open]').count(), 0);
  await page.locator('#cm-ok').click();
  assert.equal(await page.evaluate(() => window.mapped), true);
  assert.deepEqual(await lines(page), ['AUTO TRUE MAP Y:=//127.0.0.1/brak;jan;********']);
  await page.locator('#editor-cancel').click();
  assert.deepEqual(failures, []);
});
console.log('Polecenia zdalne i ustawienia zaawansowane w przeglądarce: w porządku');
