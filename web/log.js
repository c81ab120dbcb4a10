// The event log page ("Dziennik zdarzeń"): its tool buttons, the filter bar, the log menu
// ("Kopiuj", "Include", "Exclude"), day headers, following new entries or standing still, and
// the export. Every value from the server goes into the page as text only.
import {get, post} from './api.js';
import {$, ask, el, fail, showBox} from './dom.js';

const kLevels = {2000: 'Informacje', 3000: 'Ostrzeżenia', 5000: 'Błędy'};
const kColumns = ['level', 'station', 'time', 'task', 'text', 'group'];
const kColumnCaptions = {level: 'Poziom', station: 'Stacja', task: 'Zadanie', text: 'Zdarzenie', group: 'Op.'};
const kExportTitle = 'Eksportowanie dziennika zdarzeń';

let rows = [];          // newest first, as shown
let olderKey = null;    // where the next older page begins
let chosenId = null;    // the selected entry
let conditions = [];    // from "Include" / "Exclude": {column, include, value, shown}
let menuCell = null;    // the cell the log menu was opened on
let loading = Promise.resolve();

const pressed = (id) => $(id).getAttribute('aria-pressed') === 'true';
function press(id, on) {
  $(id).setAttribute('aria-pressed', String(on));
}

function levelIcon(level) {
  const text = kLevels[level] ?? String(level);
  return el('span', {class: `level l${level}`, title: text, 'aria-label': text});
}

// ---- the filter ----------------------------------------------------------------------------

function filter() {
  const params = {all: pressed('log-details') ? '1' : ''};
  if (!pressed('log-filtering')) return params;
  Object.assign(params, {
    station: $('filter-station').value,
    level: $('filter-level').value,
    task: $('filter-task').value,
    time: $('filter-time').value,
    group: $('filter-group').value,
    event: $('filter-event').value,
    text: $('filter-text').value.trim(),
  });
  if (conditions.length) {
    params.cond = JSON.stringify(conditions.map(({column, include, value}) => ({column, include, value})));
  }
  return params;
}

function renderConditions() {
  const chips = conditions.map((c, index) => el('span', {class: 'condition'},
      `${kColumnCaptions[c.column]} ${c.include ? '=' : '≠'} ${c.shown}`,
      el('button', {type: 'button', class: 'remove', title: 'Usuń warunek', 'aria-label': 'Usuń warunek', dataset: {index: String(index)}}, '×')));
  $('log-conditions').replaceChildren(...chips);
  $('log-conditions').hidden = !chips.length;
}

function clearFilter() {
  for (const id of ['filter-station', 'filter-level', 'filter-task', 'filter-time', 'filter-group', 'filter-event']) $(id).value = '';
  $('filter-text').value = '';
  conditions = [];
  renderConditions();
}

// ---- rows ----------------------------------------------------------------------------------

function rowOf(r) {
  const row = el('tr', {class: `lvl${r.level}${r.detail ? ' detail' : ''}${r.id === chosenId ? ' selected' : ''}`, dataset: {id: String(r.id)}, tabindex: '0'},
      el('td', {class: 'icon'}, levelIcon(r.level)), el('td', {}, r.station), el('td', {class: 'nowrap'}, r.time),
      el('td', {}, r.task), el('td', {class: 'wrap text'}, r.text), el('td', {}, r.group));
  return row;
}

function render() {
  const body = $('log').tBodies[0];
  const focused = document.activeElement?.closest?.('#log tr[data-id]')?.dataset.id;
  if (!rows.length) {
    body.replaceChildren(el('tr', {class: 'empty'}, el('td', {colspan: '6'}, 'Brak wpisów')));
    return;
  }
  const out = [];
  let day = null;
  const grouping = pressed('log-grouping');
  for (const r of rows) {
    const rowDay = r.time.slice(0, 10);
    if (grouping && rowDay !== day) {
      day = rowDay;
      const count = rows.filter((x) => x.time.startsWith(rowDay)).length;
      out.push(el('tr', {class: 'day'}, el('td', {colspan: '6'}, `Czas: ${rowDay} (${count})`)));
    }
    out.push(rowOf(r));
  }
  body.replaceChildren(...out);
  // Keys go on to the entry that had them.
  if (focused) body.querySelector(`tr[data-id="${focused}"]`)?.focus({preventScroll: true});
}

function newestKey() {
  return rows.length ? {time: rows[0].key_time, id: rows[0].id} : null;
}

async function loadPage(older) {
  const params = filter();
  if (older && olderKey) Object.assign(params, {before_time: olderKey.time, before_id: olderKey.id});
  const answer = await get('/api/log', params);
  rows = older ? rows.concat(answer.rows) : answer.rows;
  olderKey = answer.more ?? null;
  $('log-older').hidden = !olderKey;
  render();
}

// The newest page, scrolled to its top; with `keep` the chosen entry stays in view when it is
// still there.
async function reload(keep = false) {
  await loadPage(false);
  const chosen = keep && chosenId !== null && $('log').querySelector(`tr[data-id="${chosenId}"]`);
  if (chosen) {
    chosen.scrollIntoView({block: 'nearest'});
  } else {
    chosenId = null;
    $('log-wrap').scrollTop = 0;
  }
}

// New entries above a view that stands still: the row at the top of the view stays where
// the user sees it.
async function addNewer() {
  const key = newestKey();
  if (!key) return reload();
  const answer = await get('/api/log', {...filter(), after_time: key.time, after_id: key.id});
  if (!answer.rows.length) return;
  const wrap = $('log-wrap');
  const anchor = [...$('log').tBodies[0].rows].find((tr) => tr.dataset.id && tr.offsetTop + tr.offsetHeight > wrap.scrollTop);
  const anchorId = anchor?.dataset.id;
  const offset = anchor ? anchor.offsetTop - wrap.scrollTop : 0;
  rows = answer.gap ? answer.rows : answer.rows.concat(rows);
  if (answer.gap) {
    const last = rows[rows.length - 1];
    olderKey = {time: last.key_time, id: last.id};
    $('log-older').hidden = false;
  }
  render();
  const again = anchorId && $('log').querySelector(`tr[data-id="${anchorId}"]`);
  if (again) wrap.scrollTop = again.offsetTop - offset;
}

function queue(work) {
  loading = loading.then(work).catch(fail);
  return loading;
}

// ---- the page's parts ----------------------------------------------------------------------

async function loadChoices() {
  const [{stations}, {tasks}] = await Promise.all([get('/api/log/stations'), get('/api/log/tasks')]);
  const fill = (id, names) => {
    const select = $(id);
    const chosen = select.value;
    select.replaceChildren(el('option', {value: ''}, '(wszystkie)'), ...names.map((n) => el('option', {value: n}, n)));
    select.value = names.includes(chosen) ? chosen : '';
  };
  fill('filter-station', stations);
  fill('filter-task', tasks);
}

let choicesReady = null;
export function fillDateChoices(select, ranges) {
  select.replaceChildren(el('option', {value: ''}, '(wszystkie)'), ...ranges.map((r) => el('option', {value: r.name}, r.caption)));
}

async function loadFixedChoices() {
  const {ranges, events} = await get('/api/filters');
  fillDateChoices($('filter-time'), ranges.filter((r) => !r.future));
  $('filter-event').replaceChildren(el('option', {value: ''}, '(wszystkie)'),
      ...events.map((caption, index) => el('option', {value: String(index)}, caption)));
  const {flow} = await get('/api/log/flow');
  press('log-follow', flow);
  return ranges;
}

// The date ranges, for the task table too.
export function dateRanges() {
  choicesReady ??= loadFixedChoices();
  return choicesReady;
}

export async function showLog() {
  await dateRanges();
  await Promise.all([loadChoices(), queue(() => reload())]);
}

// An entry was written: the view follows it, or stays where the user stands.
export function logChanged() {
  if ($('page-log').hidden) return;
  queue(pressed('log-follow') ? () => reload() : addNewer);
}

// ---- the log menu --------------------------------------------------------------------------

function cellValue(td) {
  const tr = td.parentNode;
  const r = rows.find((x) => String(x.id) === tr.dataset.id);
  const column = kColumns[td.cellIndex];
  if (!r) return null;
  switch (column) {
    case 'level': return {column, value: String(r.level), shown: kLevels[r.level] ?? String(r.level), copy: kLevels[r.level] ?? String(r.level)};
    case 'group': return {column, value: String(Math.floor(r.kind / 1000)), shown: r.group, copy: r.group};
    case 'time': return {column: null, copy: r.time};
    default: return {column, value: r[column], shown: r[column] || '(puste)', copy: r[column]};
  }
}

function closeMenu() {
  $('log-menu').hidden = true;
  menuCell = null;
}

function openMenu(td, x, y) {
  menuCell = td;
  const value = cellValue(td);
  $('log-include').disabled = !value?.column;
  $('log-exclude').disabled = !value?.column;
  const menu = $('log-menu');
  menu.hidden = false;
  const left = Math.min(x, window.innerWidth - menu.offsetWidth - 4);
  const top = Math.min(y, window.innerHeight - menu.offsetHeight - 4);
  menu.style.left = `${Math.max(0, left)}px`;
  menu.style.top = `${Math.max(0, top)}px`;
  $('log-copy').focus();
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = el('textarea', {class: 'offscreen'}, text);
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

function addCondition(include) {
  const value = menuCell && cellValue(menuCell);
  closeMenu();
  if (!value?.column) return;
  conditions.push({column: value.column, include, value: value.value, shown: value.shown});
  if (!pressed('log-filtering')) {
    press('log-filtering', true);
    $('log-filters').hidden = false;
  }
  renderConditions();
  queue(() => reload());
}

// ---- export --------------------------------------------------------------------------------

async function exportLog() {
  const format = $('export-format').value;
  const query = new URLSearchParams(Object.entries({...filter(), format}).filter(([, v]) => v !== ''));
  const response = await fetch(`/api/log/export?${query}`, {credentials: 'same-origin'});
  if (!response.ok) throw new Error((await response.json().catch(() => ({}))).error || `Błąd ${response.status}`);
  const link = el('a', {href: URL.createObjectURL(await response.blob()), download: `dziennik.${format}`});
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// ---- wiring --------------------------------------------------------------------------------

let textTimer = 0;
$('log-filters').addEventListener('submit', (e) => e.preventDefault());
for (const id of ['filter-station', 'filter-level', 'filter-task', 'filter-time', 'filter-group', 'filter-event']) {
  $(id).addEventListener('change', () => queue(() => reload()));
}
$('filter-text').addEventListener('input', () => {
  clearTimeout(textTimer);
  textTimer = setTimeout(() => queue(() => reload()), 300);
});
$('log-conditions').addEventListener('click', (event) => {
  const button = event.target.closest('button.remove');
  if (!button) return;
  conditions.splice(Number(button.dataset.index), 1);
  renderConditions();
  queue(() => reload());
});
$('log-older').addEventListener('click', () => queue(() => loadPage(true)));

$('log-follow').addEventListener('click', async () => {
  const on = !pressed('log-follow');
  press('log-follow', on);
  try {
    await post('/api/log/flow', {flow: on});
  } catch (error) {
    press('log-follow', !on);
    fail(error);
  }
  if (on) queue(() => reload());
});
$('log-details').addEventListener('click', () => {
  press('log-details', !pressed('log-details'));
  queue(() => reload(true));
});
$('log-filtering').addEventListener('click', () => {
  const on = !pressed('log-filtering');
  press('log-filtering', on);
  $('log-filters').hidden = !on;
  if (!on) {
    clearFilter();
    queue(() => reload());
  }
});
$('log-grouping').addEventListener('click', () => {
  press('log-grouping', !pressed('log-grouping'));
  render();
});
$('log-wide').addEventListener('click', () => {
  press('log-wide', !pressed('log-wide'));
  $('log').classList.toggle('wide', pressed('log-wide'));
});

const body = $('log').tBodies[0];
body.addEventListener('click', (event) => {
  const tr = event.target.closest('tr[data-id]');
  if (!tr) return;
  chosenId = Number(tr.dataset.id);
  for (const other of body.rows) other.classList.toggle('selected', other === tr);
});
body.addEventListener('contextmenu', (event) => {
  // From the keyboard the menu opens on the focused entry's "Zdarzenie".
  const td = event.target.closest('tr[data-id] td') ?? event.target.closest('tr[data-id]')?.cells[4];
  if (!td) return;
  event.preventDefault();
  td.parentNode.click();
  const box = td.getBoundingClientRect();
  const fromKeyboard = event.clientX === 0 && event.clientY === 0;
  openMenu(td, fromKeyboard ? box.left : event.clientX, fromKeyboard ? box.bottom : event.clientY);
});
$('log-copy').addEventListener('click', () => {
  const value = menuCell && cellValue(menuCell);
  closeMenu();
  if (value) copyText(value.copy).catch(fail);
});
$('log-include').addEventListener('click', () => addCondition(true));
$('log-exclude').addEventListener('click', () => addCondition(false));
document.addEventListener('click', (event) => {
  if (!$('log-menu').hidden && !$('log-menu').contains(event.target)) closeMenu();
});
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !$('log-menu').hidden) closeMenu();
});
window.addEventListener('scroll', closeMenu, true);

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
  try {
    await exportLog();
    showBox(kExportTitle, ['Eksportowanie dziennika zdarzeń zakończone.']);
  } catch (error) {
    showBox(kExportTitle, [error.message]);
  }
});

