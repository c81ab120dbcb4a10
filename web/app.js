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

const kStates = {
  0: 'Brak połączenia', 1: 'Bezczynna', 2: 'Przygotowanie zadania', 3: 'Archiwizacja',
  4: 'Aktualizacja oprogramowania', 5: 'Stacja nie jest aktywna',
};
const kLevels = {2000: 'Informacje', 3000: 'Ostrzeżenia', 5000: 'Błędy'};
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

function levelIcon(level) {
  const text = kLevels[level] ?? String(level);
  return el('span', {class: `level l${level}`, title: text, 'aria-label': text});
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

function renderTasks() {
  const body = $('tasks').tBodies[0];
  const rows = [];
  for (const s of stations) {
    for (const t of s.tasks) {
      const row = el('tr', {class: t.overdue ? 'overdue' : ''},
          el('td', {class: 'icon'}, stateIcon(t.status)), el('td', {}, s.station),
          el('td', {class: 'icon'}, t.running ? el('span', {class: 'running', title: 'Zadanie w toku', 'aria-label': 'Zadanie w toku'}) : ''),
          el('td', {}, t.task), el('td', {}, t.last_term), el('td', {}, t.delta_text),
          el('td', {}, t.next_term), el('td', {}, t.type_text), el('td', {class: 'wrap'}, t.schedule),
          el('td', {}, t.bos));
      rows.push(selectable('tasks', `${s.station}=${t.task}`, row));
    }
  }
  body.replaceChildren(...(rows.length ? rows : [emptyRow(10, 'Brak zadań')]));
}

// The task names of the catalog's stations, for the log's "Zadanie" filter.
function renderTaskChoices() {
  const select = $('filter-task');
  const chosen = select.value;
  const names = [...new Set(stations.flatMap((s) => s.tasks.map((t) => t.task)))].sort();
  select.replaceChildren(el('option', {value: ''}, '(wszystkie)'), ...names.map((n) => el('option', {value: n}, n)));
  select.value = names.includes(chosen) ? chosen : '';
}

async function refreshStations() {
  stations = (await get('/api/stations')).stations;
  renderStations();
  renderTasks();
  renderTaskChoices();
}

async function refreshWorkers() {
  const {workers} = await get('/api/workers');
  const body = $('workers').tBodies[0];
  const rows = workers.map((w) => el('tr', {},
      el('td', {}, w.station), el('td', {}, w.ip), el('td', {}, w.version),
      el('td', {class: 'icon'}, stateIcon(w.state)),
      el('td', {class: 'number'}, `${w.read_kbps.toLocaleString('pl-PL')} kb/s`)));
  body.replaceChildren(...(rows.length ? rows : [emptyRow(5, 'Żadna stacja robocza nie jest połączona z serwerem')]));
  $('active-count').textContent = String(workers.length);
  $('inactive-count').textContent = String(Math.max(0, stations.length - workers.length));
}

// ---- event log ---------------------------------------------------------------------------

let olderKey = null;

function logFilter() {
  return {
    station: $('filter-station').value,
    level: $('filter-level').value,
    task: $('filter-task').value,
    group: $('filter-group').value,
    text: $('filter-text').value.trim(),
    all: $('log-details').checked ? '1' : '',
  };
}

function logRow(r) {
  return el('tr', {class: `lvl${r.level}`},
      el('td', {class: 'icon'}, levelIcon(r.level)), el('td', {}, r.station), el('td', {class: 'nowrap'}, r.time),
      el('td', {}, r.task), el('td', {class: 'wrap text'}, r.text), el('td', {}, r.group));
}

async function loadLog(older = false) {
  const params = logFilter();
  if (older && olderKey) Object.assign(params, {before_time: olderKey.time, before_id: olderKey.id});
  const answer = await get('/api/log', params);
  const body = $('log').tBodies[0];
  const rows = answer.rows.map(logRow);
  if (older) body.append(...rows);
  else body.replaceChildren(...(rows.length ? rows : [emptyRow(6, 'Brak wpisów')]));
  olderKey = answer.more ?? null;
  $('log-older').hidden = !olderKey;
}

async function loadLogStations() {
  const {stations: names} = await get('/api/log/stations');
  const select = $('filter-station');
  const chosen = select.value;
  select.replaceChildren(el('option', {value: ''}, '(wszystkie)'), ...names.map((n) => el('option', {value: n}, n)));
  select.value = chosen;
}

let textTimer = 0;
$('log-filters').addEventListener('submit', (e) => e.preventDefault());
for (const id of ['filter-station', 'filter-level', 'filter-task', 'filter-group', 'log-details']) $(id).addEventListener('change', () => loadLog().catch(fail));
$('filter-text').addEventListener('input', () => {
  clearTimeout(textTimer);
  textTimer = setTimeout(() => loadLog().catch(fail), 300);
});
$('log-older').addEventListener('click', () => loadLog(true).catch(fail));

$('log-clear').addEventListener('click', async () => {
  try {
    if (!await ask('Czyszczenie dziennika zdarzeń', 'Dziennik zostanie wyczyszczony przy ponownym uruchomieniu programu. Czy kontynuować?')) return;
    await post('/api/log/clear');
  } catch (error) {
    fail(error);
  }
});

$('log-export').addEventListener('click', () => {
  $('export').returnValue = '';
  $('export').showModal();
});
$('export').addEventListener('close', async () => {
  if ($('export').returnValue !== 'ok') return;
  const kTitle = 'Eksportowanie dziennika zdarzeń';
  try {
    const format = $('export-format').value;
    const query = new URLSearchParams(Object.entries({...logFilter(), format}).filter(([, v]) => v !== ''));
    const response = await fetch(`/api/log/export?${query}`, {credentials: 'same-origin'});
    if (!response.ok) throw new Error((await response.json().catch(() => ({}))).error || `Błąd ${response.status}`);
    const link = el('a', {href: URL.createObjectURL(await response.blob()), download: `dziennik.${format}`});
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    showBox(kTitle, ['Eksportowanie dziennika zdarzeń zakończone.']);
  } catch (error) {
    showBox(kTitle, [error.message]);
  }
});

// ---- pages and actions -------------------------------------------------------------------

function showPage(name) {
  page = name;
  for (const tab of document.querySelectorAll('[role=tab]')) tab.setAttribute('aria-selected', String(tab.dataset.page === name));
  for (const section of document.querySelectorAll('.page')) section.hidden = section.id !== `page-${name}`;
  $('backup-tools').hidden = name !== 'stations' && name !== 'tasks';
  const load = {stations: refreshStations, tasks: refreshStations, workers: refreshWorkers, log: () => loadLog(),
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
  events.addEventListener('open', () => $('live').classList.add('on'));
  events.addEventListener('error', () => $('live').classList.remove('on'));
  events.addEventListener('change', (message) => {
    const change = JSON.parse(message.data);
    const numbers = new Set(change.numbers);
    if (change.progress) progressChanged(change.progress);
    monitorChanged(change);
    if (numbers.has(kNotifyLogWritten) || numbers.has(kNotifyPeerState)) refreshStations().catch(() => null);
    if (numbers.has(kNotifyPeerState) || numbers.has(kNotifyConnections)) refreshWorkers().catch(() => null);
    if (numbers.has(kNotifyLogWritten) && page === 'log' && $('log-follow').checked) loadLog().catch(() => null);
  });
}

const state = await session();
$('caption').textContent = `Morva Backup System - Server ${state.version}`;
document.title = $('caption').textContent;
await loadLogStations().catch(() => null);
await loadMonitor().catch(() => null);
showPage('stations');
follow();
