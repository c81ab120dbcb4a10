// The main window: stations, tasks, connected workers and the event log, kept current by the
// server's change events. Every value from the server goes into the page as text only.
import {get, post, session} from './api.js';
import {$, ask, el, fail, showBox} from './dom.js';
import {openEditor, openGroupEditor, openSelectedEditor} from './editor.js';
import {loadReplication} from './replication.js';
import {loadOptions} from './options.js';
import {openPasswords} from './passwords.js';
import {loadMonitor, monitorChanged} from './monitor.js';
import {openProgress, progressChanged} from './progress.js';
import {dateRanges, fillDateChoices, logChanged, showLog} from './log.js';
import {questionsChanged} from './questions.js';

const kStates = {
  0: 'Brak połączenia', 1: 'Bezczynna', 2: 'Przygotowanie zadania', 3: 'Archiwizacja',
  4: 'Aktualizacja oprogramowania', 5: 'Stacja nie jest aktywna',
};
const kNotifyLogWritten = 3024;
const kNotifyConnections = 8025;
const kNotifyPeerState = 9025;

let page = 'stations';
let stations = [];
const selected = {stations: new Set(), tasks: new Set()};

function stateIcon(status) {
  const state = status % 100;
  const warned = status >= 100;
  const text = (kStates[state] ?? String(state)) + (warned ? ' (ostrzeżenie)' : '');
  return el('span', {class: `state s${state}${warned ? ' warned' : ''}`, title: text, 'aria-label': text});
}

function emptyRow(columns, text) {
  return el('tr', {class: 'empty'}, el('td', {colspan: String(columns)}, text));
}

// ---- selection ---------------------------------------------------------------------------

function selectRow(kind, key, row, event) {
  const set = selected[kind];
  if (!(event.ctrlKey || event.metaKey)) set.clear();
  if (set.has(key) && (event.ctrlKey || event.metaKey)) set.delete(key);
  else set.add(key);
  for (const other of row.parentNode.children) other.classList.toggle('selected', set.has(other.dataset.key));
}

function selectable(kind, key, row) {
  row.dataset.key = key;
  row.tabIndex = 0;
  row.classList.toggle('selected', selected[kind].has(key));
  row.addEventListener('click', (event) => selectRow(kind, key, row, event));
  return row;
}

function selection() {
  const kind = page === 'tasks' ? 'tasks' : 'stations';
  return [...selected[kind]];
}

// ---- views -------------------------------------------------------------------------------

function renderStations() {
  const body = $('stations').tBodies[0];
  const rows = stations.map((s) => selectable('stations', s.station, el('tr', {},
      el('td', {class: 'icon'}, stateIcon(s.status)), el('td', {}, s.station),
      el('td', {class: 'wrap'}, s.caption), el('td', {class: 'wrap'}, s.description))));
  body.replaceChildren(...(rows.length ? rows : [emptyRow(4, 'Brak stacji')]));
}

// The task table with its own filter ("Delta czasu", "Ostatni termin", "Następny termin");
// an answer to an older request than the newest one is dropped.
let tasksAsked = 0;
async function refreshTasks() {
  const asked = ++tasksAsked;
  const {tasks} = await get('/api/tasks', {delta: $('task-delta').value, last: $('task-last').value, next: $('task-next').value});
  if (asked !== tasksAsked) return;
  const rows = tasks.map((t) => selectable('tasks', `${t.station}=${t.task}`, el('tr', {class: t.overdue ? 'overdue' : ''},
      el('td', {class: 'icon'}, stateIcon(t.status)), el('td', {}, t.station),
      el('td', {class: 'icon'}, t.running ? el('span', {class: 'running', title: 'Zadanie w toku', 'aria-label': 'Zadanie w toku'}) : ''),
      el('td', {}, t.task), el('td', {}, t.last_term), el('td', {}, t.delta_text),
      el('td', {}, t.next_term), el('td', {}, t.type_text), el('td', {class: 'wrap'}, t.schedule),
      el('td', {}, t.bos))));
  $('tasks').tBodies[0].replaceChildren(...(rows.length ? rows : [emptyRow(10, 'Brak zadań')]));
}

async function refreshStations() {
  stations = (await get('/api/stations')).stations;
  renderStations();
  if (page === 'tasks') await refreshTasks();
}

async function loadTaskFilters() {
  if ($('task-next').options.length > 1) return;
  const ranges = await dateRanges();
  fillDateChoices($('task-last'), ranges.filter((r) => !r.future));
  fillDateChoices($('task-next'), ranges);
}
for (const id of ['task-delta', 'task-last', 'task-next']) $(id).addEventListener('change', () => refreshTasks().catch(fail));
$('task-filters').addEventListener('submit', (e) => e.preventDefault());

let workers = [];
let workerSort = null;  // {key, descending}

function renderWorkers() {
  const shown = [...workers];
  if (workerSort) {
    const {key, descending} = workerSort;
    shown.sort((a, b) => (a[key] < b[key] ? -1 : a[key] > b[key] ? 1 : 0) * (descending ? -1 : 1));
  }
  const body = $('workers').tBodies[0];
  const focused = document.activeElement?.closest?.('#workers tr')?.dataset.station;
  const chosen = body.querySelector('tr.selected')?.dataset.station;
  const rows = shown.map((w) => focusable(el('tr', {class: w.station === chosen ? 'selected' : '', dataset: {station: w.station}},
      el('td', {}, w.station), el('td', {}, w.ip), el('td', {}, w.version),
      el('td', {class: 'icon'}, stateIcon(w.state)),
      el('td', {class: 'number'}, w.read_text))));
  body.replaceChildren(...(rows.length ? rows : [emptyRow(5, 'Żadna stacja robocza nie jest połączona z serwerem')]));
  if (focused) rows.find((r) => r.dataset.station === focused)?.focus({preventScroll: true});
  for (const th of $('workers').tHead.rows[0].cells) {
    th.setAttribute('aria-sort', workerSort?.key === th.dataset.sort ? (workerSort.descending ? 'descending' : 'ascending') : 'none');
  }
}

async function refreshWorkers() {
  workers = (await get('/api/workers')).workers;
  renderWorkers();
  $('active-count').textContent = String(workers.length);
  $('inactive-count').textContent = String(Math.max(0, stations.length - workers.length));
}

$('workers').tBodies[0].addEventListener('click', (event) => {
  const row = event.target.closest('tr[data-station]');
  if (row) for (const other of row.parentNode.rows) other.classList.toggle('selected', other === row);
});
$('workers').tHead.addEventListener('click', (event) => {
  const th = event.target.closest('th[data-sort]');
  if (!th) return;
  const key = th.dataset.sort;
  workerSort = {key, descending: workerSort?.key === key && !workerSort.descending};
  renderWorkers();
});

// ---- typing a letter jumps to the next station that begins with it ----------------------

function focusable(row) {
  row.tabIndex = 0;
  return row;
}

const kStationColumn = {stations: 1, tasks: 1, workers: 0, log: 1};
for (const [table, column] of Object.entries(kStationColumn)) {
  $(table).tBodies[0].addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || !/^[\p{L}\p{N}]$/u.test(event.key)) return;
    const rows = [...$(table).tBodies[0].rows].filter((r) => r.cells.length > column && !r.classList.contains('empty'));
    if (!rows.length) return;
    const at = rows.indexOf(event.target.closest('tr'));
    const key = event.key.toLocaleUpperCase('pl');
    for (let step = 1; step <= rows.length; ++step) {
      const row = rows[(at + step) % rows.length];
      if (!row.cells[column].textContent.toLocaleUpperCase('pl').startsWith(key)) continue;
      event.preventDefault();
      if (row.dataset.key || row.dataset.id) row.click();
      else for (const other of rows) other.classList.toggle('selected', other === row);
      row.focus();
      row.scrollIntoView({block: 'nearest'});
      return;
    }
  });
}

// ---- pages and actions -------------------------------------------------------------------

function showPage(name) {
  page = name;
  for (const tab of document.querySelectorAll('[role=tab]')) tab.setAttribute('aria-selected', String(tab.dataset.page === name));
  for (const section of document.querySelectorAll('.page')) section.hidden = section.id !== `page-${name}`;
  $('backup-tools').hidden = name !== 'stations' && name !== 'tasks';
  const load = {stations: refreshStations, tasks: () => loadTaskFilters().then(refreshStations), workers: refreshWorkers, log: showLog,
    replication: () => loadReplication(fail), monitor: loadMonitor, options: loadOptions}[name];
  load().catch(fail);
}

for (const tab of document.querySelectorAll('[role=tab]')) tab.addEventListener('click', () => showPage(tab.dataset.page));

$('select-all').addEventListener('click', () => {
  const kind = page === 'tasks' ? 'tasks' : 'stations';
  for (const row of $(kind).tBodies[0].rows) if (row.dataset.key) selected[kind].add(row.dataset.key);
  for (const row of $(kind).tBodies[0].rows) row.classList.toggle('selected', selected[kind].has(row.dataset.key));
});

async function runSelection(path, title) {
  const chosen = selection();
  if (!chosen.length) return;
  const answer = await post(path, {selection: chosen});
  if (answer.problems.length) showBox(title, answer.problems);
  await refreshStations();
}

$('backup-now').addEventListener('click', () => runSelection('/api/backups/start', 'Błąd archiwizacji').catch(fail));
$('backup-cancel').addEventListener('click', () => runSelection('/api/backups/cancel', 'Anulowanie zadania').catch(fail));
async function showProgress() {
  const station = selection()[0]?.split('=')[0];
  if (!station) return;
  if (!(await openProgress(station))) showBox('Postęp zadania', [`Na stacji ${station} nie trwa archiwizacja.`]);
}

$('progress-open').addEventListener('click', () => showProgress().catch(fail));
// ---- adding, changing and removing -------------------------------------------------------

function focusedStation() {
  const chosen = selection();
  return chosen.length ? chosen[0].split('=')[0] : '';
}

async function afterSave(answer) {
  const problems = answer.problems ?? [];
  if (answer.failures?.length) showBox('Błąd zmiany ustawień', [...answer.failures, ...problems]);
  else if (problems.length) showBox('Aktualizacja archiwów', problems);
  await refreshStations();
}

$('edit-add').addEventListener('click', () => {
  const station = page === 'tasks' ? focusedStation() : '';
  openEditor(station, afterSave).catch(fail);
});
$('edit-change').addEventListener('click', () => {
  const chosen = selection();
  if (page !== 'tasks' && chosen.length > 1) return openGroupEditor(chosen, afterSave).catch(fail);
  if (page === 'tasks' && chosen.length > 1) return openSelectedEditor(chosen, afterSave).catch(fail);
  const station = focusedStation();
  if (station) openEditor(station, afterSave, null, page === 'tasks' ? chosen[0].split('=')[1] : '').catch(fail);
});
for (const table of ['stations', 'tasks']) {
  $(table).tBodies[0].addEventListener('dblclick', (event) => {
    const row = event.target.closest('tr');
    const [station, task] = row?.dataset.key?.split('=') ?? [];
    if (station) openEditor(station, afterSave, null, task ?? '').catch(fail);
  });
}
$('edit-delete').addEventListener('click', async () => {
  const chosen = selection();
  if (!chosen.length) return;
  try {
    const tasks = page === 'tasks';
    const yes = tasks ? await ask('Usuwanie zadań', 'Czy na pewno usunąć wybrane zadania?')
        : await ask('Usuwanie ustawień i listy zadań', 'Czy na pewno usunąć wszystkie ustawienia wybranych stacji roboczych?');
    if (!yes) return;
    const answer = tasks ? await post('/api/tasks/delete', {selection: chosen}) : await post('/api/station/delete', {stations: chosen});
    selected[tasks ? 'tasks' : 'stations'].clear();
    if (answer.problems.length) showBox(tasks ? 'Usuwanie zadań' : 'Usuwanie ustawień i listy zadań', answer.problems);
    await refreshStations();
  } catch (error) {
    fail(error);
  }
});
$('passwords-open').addEventListener('click', () => openPasswords().catch(fail));
$('signout').addEventListener('click', async () => {
  await post('/api/session/end').catch(() => null);
  window.location.replace('/signin.html');
});

// ---- live changes ------------------------------------------------------------------------

function follow() {
  const events = new EventSource('/api/events');
  events.addEventListener('open', () => {
    $('live').classList.add('on');
    questionsChanged();  // what came while the page did not listen
  });
  events.addEventListener('error', () => $('live').classList.remove('on'));
  events.addEventListener('change', (message) => {
    const change = JSON.parse(message.data);
    const numbers = new Set(change.numbers);
    if (change.progress) progressChanged(change.progress);
    monitorChanged(change);
    if (change.questions !== undefined) questionsChanged();
    if (numbers.has(kNotifyLogWritten) || numbers.has(kNotifyPeerState)) refreshStations().catch(() => null);
    if (numbers.has(kNotifyPeerState) || numbers.has(kNotifyConnections)) refreshWorkers().catch(() => null);
    if (numbers.has(kNotifyLogWritten) && page === 'log') logChanged();
  });
}

const state = await session();
$('caption').textContent = `Morva Backup System - Server ${state.version}`;
document.title = $('caption').textContent;
await loadMonitor().catch(() => null);
showPage('stations');
follow();
// "Odczyt" moves each second and "Delta czasu" each minute, with no notification for either.
let ticks = 0;
setInterval(() => {
  ++ticks;
  if (document.hidden) return;
  if (page === 'workers') refreshWorkers().catch(() => null);
  if (page === 'tasks' && ticks % 30 === 0) refreshTasks().catch(() => null);
}, 1000);
