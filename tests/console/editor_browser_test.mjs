// The settings editor in chromium: its pages, the task name dialog and its refusals, the term
// with its proposals, the rule for a backup at shutdown of a task run on demand, the plan of
// full backups, the ranges filled from the connected station's files, and "Wybrane zadania"
// on several rows of "Zadania" (with a station changed meanwhile refused); each result is read
// back through /api/station.
import assert from 'node:assert/strict';

import {kLong, screenshots, showTab, signIn, station, withPage} from './browser_support.mjs';

const sample = process.env.VTX_SAMPLE;

function isoDate(d) {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// The first chosen weekday strictly after today (the term counted from now).
function firstDayAfterToday(weekdays) {
  const d = new Date();
  do d.setDate(d.getDate() + 1); while (!weekdays.includes(d.getDay()));
  return isoDate(d);
}

// The first term at `hours`:`minutes` on a chosen weekday that lies after now.
function nextTerm(weekdays, hours, minutes) {
  const now = new Date();
  for (let offset = 0; offset <= 7; ++offset) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset, hours, minutes);
    if (weekdays.includes(d.getDay()) && d > now) return isoDate(d);
  }
  throw new Error('no term');
}

async function stationView(page, name) {
  return page.evaluate(async (n) => (await fetch(`/api/station?name=${n}`)).json(), name);
}

async function edPage(page, name) {
  await page.locator(`#ed-tabs [data-ed-page=${name}]`).click();
  await page.locator(`#ed-page-${name}:not([hidden])`).waitFor({state: 'attached'});
}

async function closeBox(page, title, text) {
  await page.locator('#box[open]').waitFor();
  assert.equal(await page.locator('#box-title').innerText(), title);
  assert.equal(await page.locator('#box-text').textContent(), text);
  await page.locator('#box button').click();
  await page.locator('#box:not([open])').waitFor({state: 'attached'});
}

async function remoteRow(page, name) {
  const row = page.locator('#ed-remote tbody tr').filter({has: page.locator('td:first-child', {hasText: new RegExp(`^${name.replace(/[[\]().*+?^$\\|]/g, '\\$&')}$`)})});
  await row.first().waitFor({timeout: kLong});
  return row.first();
}

async function listed(page, id) {
  return page.locator(`#${id} option`).evaluateAll((os) => os.map((o) => [o.value, o.selected]));
}

await withPage(async (page, failures) => {
  await signIn(page);
  await page.locator('#stations tbody tr', {hasText: station}).waitFor();
  await showTab(page, 'Aktywne stacje robocze');
  await page.locator('#workers tbody tr', {hasText: station}).waitFor({timeout: kLong});
  await showTab(page, 'Stacje');

  // A station that is not saved yet has no files to show.
  await page.getByRole('button', {name: 'Dodaj', exact: true}).click();
  await page.locator('#editor[open]').waitFor();
  await edPage(page, 'range');
  assert.equal(await page.locator('#ed-remote-note').innerText(), 'Stacja robocza nie jest połączona z serwerem');
  await edPage(page, 'general');
  await page.locator('#ed-station').fill('druga1');
  await page.locator('#editor-ok').click();
  await page.locator('#editor:not([open])').waitFor({state: 'attached'});

  // The worker's station, page by page.
  await page.locator('#stations tbody tr', {hasText: station}).dblclick();
  await page.locator('#editor[open]').waitFor();
  assert.equal(await page.locator('#ed-page-general').isVisible(), true);
  await screenshots(page, 'ed-general');
  await edPage(page, 'tasks');
  await screenshots(page, 'ed-tasks');

  // The task name dialog: an empty name and a taken one keep it open with their messages.
  await page.locator('#ed-task-add').click();
  await page.locator('#task-name[open]').waitFor();
  await screenshots(page, 'ed-task-name');
  await page.locator('#ed-name').fill(' <DOMYŚLNE> ');
  await page.locator('#task-name-ok').click();
  await closeBox(page, 'Morva Backup System - Server', 'Nazwa zadania nie może być pusta.');
  await page.locator('#ed-name').fill('pierwsza');
  await page.locator('#task-name-ok').click();
  await page.locator('#box[open]').waitFor();
  await screenshots(page, 'ed-task-name-taken');
  await closeBox(page, 'Nazwa zadania', 'Zadanie o podanej nazwie już istnieje.');
  assert.equal(await page.locator('#task-name[open]').count(), 1);
  await page.locator('#ed-name').fill('nocna kopia');
  await page.locator('#ed-name-default').check();
  await page.locator('#task-name-ok').click();
  await page.locator('#task-name:not([open])').waitFor({state: 'attached'});
  assert.deepEqual(await page.locator('#ed-tasks option').allTextContents(), ['NOCNAKOPIA<DOMYŚLNE>', 'PIERWSZA']);
  assert.equal(await page.locator('#ed-task-delete').isDisabled(), true);

  // A task never scheduled gets the first term after now when its kind changes; unchecking
  // the last weekday checks Monday again.
  await page.locator('#ed-kind').selectOption('4');
  await page.waitForFunction(() => document.querySelector('#ed-date').value !== '1977-05-21');
  assert.equal(await page.locator('#ed-date').inputValue(), firstDayAfterToday([1]));
  await page.locator('#ed-weekdays input[value="1"]').click();
  assert.equal(await page.locator('#ed-weekdays input[value="1"]').isChecked(), true);
  await page.locator('#ed-weekdays input[value="4"]').check();
  await page.locator('#ed-time').fill('22:15');
  await page.locator('#ed-time').dispatchEvent('change');
  await page.locator('#ed-date').fill('2020-01-06');
  await page.locator('#ed-next-term').click();
  await page.waitForFunction(() => document.querySelector('#ed-date').value !== '2020-01-06');
  assert.equal(await page.locator('#ed-date').inputValue(), nextTerm([1, 3], 22, 15));
  assert.equal(await page.locator('#ed-time').inputValue(), '22:15');
  await page.locator('#ed-exact').check();

  // A backup at shutdown "only if today's has not run" needs a term: on demand it turns into
  // "Zawsze (2)" with the message.
  await page.locator('#ed-kind').selectOption('0');
  await page.locator('#ed-bos-on').check();
  await page.locator('#box[open]').waitFor();
  await screenshots(page, 'ed-bos-rule');
  await closeBox(page, 'Błąd zmiany ustawień',
      'Przy terminie ustawionym na "Tylko na żądanie" nie można stosować opcji "Wykonaj archiwizację przed zamknięciem systemu: Tylko jeśli jeszcze nie było zaplanowanej na dziś archiwizacji (1)".\r\n\r\n' +
      'Opcja "Wykonaj archiwizację przed zamknięciem systemu" zostanie zmieniona na "Zawsze (2)".');
  assert.equal(await page.locator('#ed-bos').inputValue(), '2');
  const proposed = page.waitForResponse((r) => r.url().endsWith('/api/station/term'));
  await page.locator('#ed-kind').selectOption('4');
  await proposed;
  await page.locator('#ed-date').fill(nextTerm([1, 3], 22, 15));
  await page.locator('#ed-bos').selectOption('1');

  // Periodic full copies every second one, counted from Wednesday; the plan marks them.
  await page.locator('#ed-full-on').check();
  await page.locator('#ed-full').fill('2');
  assert.deepEqual(await page.locator('#ed-anchor option').allTextContents(), ['poniedziałek', 'środa']);
  await page.locator('#ed-anchor').selectOption('3');
  await page.locator('#ed-rotation-on').check();
  await page.locator('#ed-rotation').fill('7');
  await page.locator('#ed-repacking').check();
  await page.locator('#ed-folder-on').check();
  assert.equal(await page.locator('#ed-folder').inputValue(), '/');
  await page.locator('#ed-folder-on').uncheck();
  assert.equal(await page.locator('#ed-folder').inputValue(), '<Takie jak w ustawieniach głównych programu>');
  await page.locator('#ed-comment').fill('co tydzień');
  await screenshots(page, 'ed-tasks-filled');
  await page.locator('#ed-plan').click();
  await page.locator('#plan[open]').waitFor();
  const plan = await page.locator('#plan-entries li').evaluateAll((lis) => lis.map((li) => [li.textContent.trim(), li.querySelector('input').checked]));
  assert.ok(plan.length > 6 && plan.length <= 30, JSON.stringify(plan));
  assert.match(plan[0][0], /^(poniedziałek|środa), \d+ \S+ \d{4}$/);
  assert.equal(plan.filter(([, full]) => full).length, 6);
  assert.ok(plan.filter(([, full]) => full).every(([text]) => text.startsWith('środa, ')), JSON.stringify(plan));
  await screenshots(page, 'ed-plan');
  await page.locator('#plan-ok').click();

  // "Zakres": the masks offered, and entries from the station's files.
  await edPage(page, 'range');
  assert.equal(await page.locator('#ed-range-task').innerText(), 'NOCNAKOPIA');
  assert.deepEqual(await page.locator('#ed-include-masks option').evaluateAll((os) => os.map((o) => o.value)),
      ['*.*', '*.doc', '*.rtf', '*.txt', '*.xls']);
  assert.deepEqual(await page.locator('#ed-exclude-masks option').evaluateAll((os) => os.map((o) => o.value)),
      ['*.*', '*.tmp', '*.swp', 'swapfile', '*/System Volume Information/*', '*/Temp/*']);
  await remoteRow(page, '[Wszystkie dyski lokalne]');
  await screenshots(page, 'ed-range');
  for (const part of sample.split('/').filter(Boolean)) {
    await (await remoteRow(page, part)).dblclick();
  }
  await page.locator('#ed-remote-path', {hasText: sample}).waitFor();
  await (await remoteRow(page, 'Dokumenty')).click();
  await page.locator('#ed-include-mask').fill('*.txt');
  await page.locator('#ed-include-add').click();
  await (await remoteRow(page, 'Dokumenty')).dblclick();
  await (await remoteRow(page, 'umowa')).click();
  await page.locator('#ed-include-add').click();
  // Already listed: only selected.
  await page.locator('#ed-include-add').click();
  assert.deepEqual(await listed(page, 'ed-includes'), [[`${sample}/Dokumenty/*.txt`, false], [`${sample}/Dokumenty/umowa.txt`, true]]);
  while (!(await page.locator('#ed-remote-up').isDisabled())) await page.locator('#ed-remote-up').click();
  await (await remoteRow(page, '[Wszystkie dyski lokalne]')).click();
  await page.locator('#ed-include-mask').fill('*.doc');
  await page.locator('#ed-include-add').click();
  await page.locator('#ed-exclude-mask').fill('*.tmp');
  await page.locator('#ed-exclude-add').click();
  // Nothing selected in the browser: the mask is asked for.
  await (await remoteRow(page, sample.split('/').filter(Boolean)[0])).dblclick();
  await page.locator('#ed-remote tbody tr.selected').waitFor({state: 'detached'});
  await page.locator('#ed-exclude-mask').fill('*/Temp/*');
  await page.locator('#ed-exclude-add').click();
  await page.locator('#prompt[open]').waitFor();
  assert.equal(await page.locator('#prompt-title').innerText(), 'Dodaj maskę');
  assert.equal(await page.locator('#prompt-text').textContent(), `Wprowadź nową maskę:${' '.repeat(30)}`);
  assert.equal(await page.locator('#prompt-value').inputValue(), '*/Temp/*');
  await page.locator('#prompt-value').fill('*.bak');
  await page.locator('#prompt-ok').click();
  await page.locator('#ed-excludes option[value="*.bak"]').waitFor({state: 'attached'});
  await page.locator('#ed-excludes').selectOption('*.tmp');
  await page.locator('#ed-exclude-delete').click();
  assert.deepEqual((await listed(page, 'ed-excludes')).map(([v]) => v), ['*.bak']);
  // Dragged onto a list, or sent with the browser's button: as that list's "Dodaj".
  const [top, second] = sample.split('/').filter(Boolean);
  await (await remoteRow(page, second)).dragTo(page.locator('#ed-excludes'));
  const dropped = `/${top}/${second}/*/Temp/*`;
  await page.locator(`#ed-excludes option[value="${dropped}"]`).waitFor({state: 'attached'});
  await page.locator('#ed-excludes').selectOption('*.bak');
  await page.locator('#ed-remote-to-excludes').click();
  assert.deepEqual(await listed(page, 'ed-excludes'), [['*.bak', false], [dropped, true]]);
  await screenshots(page, 'ed-range-filled');
  // "Mapuj dysk sieciowy": the mapping form over "Polecenia zdalne"; given up, back to "Zakres".
  await page.locator('#ed-map-open').click();
  await page.locator('#ed-map').click();
  await page.locator('#mapping[open]').waitFor();
  assert.equal(await page.locator('#ed-page-commands').isHidden(), false);
  await page.locator('#mp-cancel').click();
  if (await page.locator('#command[open]').count()) await page.locator('#cm-cancel').click();
  await page.locator('#ed-page-range:not([hidden])').waitFor({state: 'attached'});
  await edPage(page, 'advanced');
  await screenshots(page, 'ed-advanced');
  await edPage(page, 'commands');
  await screenshots(page, 'ed-commands');

  await page.locator('#editor-ok').click();
  await page.locator('#editor:not([open])').waitFor({state: 'attached'});
  const view = await stationView(page, station);
  assert.deepEqual(view.tasks.map((t) => t.name), ['NOCNAKOPIA', 'PIERWSZA']);
  const t = view.tasks[0];
  assert.deepEqual([t.schedule_type, t.schedule_data, t.time, t.date, t.exact, t.scheduled],
      [4, 1 | 4, '22:15', nextTerm([1, 3], 22, 15), true, true]);
  assert.deepEqual([t.back_on_shutdown, t.periodically_full, t.period_anchor, t.rotation, t.repacking, t.folder, t.comment],
      [1, 2, '3', 7, 1, '', 'co tydzień']);
  assert.deepEqual(t.include_list, [`${sample}/Dokumenty/*.txt`, `${sample}/Dokumenty/umowa.txt`, '*.doc']);
  assert.deepEqual(t.exclude_list, ['*.bak', `/${sample.split('/').filter(Boolean).slice(0, 2).join('/')}/*/Temp/*`]);

  // "Wybrane zadania": two rows of "Zadania" take one task's settings under their own names.
  await showTab(page, 'Zadania');
  await page.locator('#tasks tbody tr', {hasText: 'PIERWSZA'}).click();
  await page.locator('#tasks tbody tr', {hasText: 'DRUGA1'}).click({modifiers: ['Control']});
  await page.getByRole('button', {name: 'Modyfikuj', exact: true}).click();
  await page.locator('#editor[open]').waitFor();
  assert.equal(await page.locator('#editor-title').innerText(), `Ustawienia zadań: [${station}=PIERWSZA], DRUGA1=PODSTAWOWE`);
  assert.equal(await page.locator('#ed-selected').isVisible(), true);
  assert.equal(await page.locator('#ed-group').isVisible(), false);
  assert.equal(await page.locator('#editor-templates').isVisible(), false);
  assert.equal(await page.locator('#ed-tabs [data-ed-page=general]').isVisible(), false);
  assert.deepEqual(await page.locator('#ed-tasks option').allTextContents(), ['PIERWSZA']);
  for (const id of ['ed-task-add', 'ed-task-rename', 'ed-task-delete']) assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
  await page.locator('#ed-comment').fill('<i>wybrane</i>');
  await page.locator('#ed-rotation-on').check();
  await page.locator('#ed-rotation').fill('4');
  await screenshots(page, 'ed-selected');
  await page.locator('#editor-ok').click();
  await page.locator('#editor:not([open])').waitFor({state: 'attached'});
  const own = (await stationView(page, station)).tasks;
  const other = (await stationView(page, 'DRUGA1')).tasks;
  assert.deepEqual(own.map((x) => [x.name, x.comment, x.rotation]), [['NOCNAKOPIA', 'co tydzień', 7], ['PIERWSZA', '<i>wybrane</i>', 4]]);
  assert.deepEqual(other.map((x) => [x.name, x.comment, x.rotation]), [['PODSTAWOWE', '<i>wybrane</i>', 4]]);

  // A station whose task was changed after the editor read it is refused and named; the
  // other one takes the change.
  await page.getByRole('button', {name: 'Modyfikuj', exact: true}).click();
  await page.locator('#editor[open]').waitFor();
  await page.evaluate(async () => {
    const {csrf} = await (await fetch('/api/session')).json();
    const v = await (await fetch('/api/station?name=DRUGA1')).json();
    v.loaded_tasks = v.tasks.map((x) => x.name);
    for (const x of v.tasks) x.loaded_name = x.name;
    Object.assign(v.tasks[0], {schedule_type: 1, date: '2031-01-01', time: '06:00'});
    const answer = await fetch('/api/station/save', {method: 'POST', headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf}, body: JSON.stringify(v)});
    if (!answer.ok) throw new Error(await answer.text());
  });
  await page.locator('#ed-comment').fill('po zmianie');
  await page.locator('#editor-ok').click();
  await page.locator('#box[open]').waitFor();
  assert.equal(await page.locator('#box-title').innerText(), 'Błąd zmiany ustawień');
  assert.match(await page.locator('#box-text').textContent(), /^Nie można zmienić ustawień komputera DRUGA1\n\rZadanie PODSTAWOWE stacji DRUGA1 zostało w międzyczasie wykonane lub zmienione/);
  await page.locator('#box button').click();
  assert.equal((await stationView(page, station)).tasks[1].comment, 'po zmianie');
  assert.equal((await stationView(page, 'DRUGA1')).tasks[0].comment, '<i>wybrane</i>');

  assert.deepEqual(failures, []);
  console.log('Edytor ustawień w przeglądarce: w porządku');
});
