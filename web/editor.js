// The settings editor: one station (its description and state, its tasks with their terms,
// ranges and archive options), a group of stations, or chosen tasks of several stations.
// Values from the server go into fields and options as text only.
import {get, post} from './api.js';
import {$, ask, el, fail, prompt, showBox} from './dom.js';
import {browseStation, kDragType, refreshBrowser, selectedPaths} from './remote_folders.js';
import {openTemplates} from './templates.js';
import {addMappingCommand, showWorkerPages, takeWorkerPages} from './editor_worker.js';

let edited = null;  // the station as loaded, with the editor's changes
let loaded = null;  // the tasks as loaded, by their names then
let index = 0;
let saved = () => {};
// A group change: the other stations as read when the editor opened; null for one station.
let group = null;
// "Wybrane zadania": the chosen station=task pairs with their stamps and folders; else null.
let pairs = null;
let proposal = Promise.resolve();  // a term the server is still working out
const parts = ['tasks', 'advanced', 'commands'];

const kDefaultMarker = '<DOMYŚLNE>';
const kNeverScheduledDate = '1977-05-21';
const kMainFolder = '<Takie jak w ustawieniach głównych programu>';
const kBosCaption = 'Wykonaj archiwizację przed zamknięciem systemu';
const kIncludeMasks = ['*.*', '*.doc', '*.rtf', '*.txt', '*.xls'];
// The worker matches a mask without "/" against a file's own name and one with "/" against
// the whole path; "swapfile" is this system's counterpart of the swap file mask.
const kExcludeMasks = ['*.*', '*.tmp', '*.swp', 'swapfile', '*/System Volume Information/*', '*/Temp/*'];
const kWeekdayNames = ['poniedziałek', 'wtorek', 'środa', 'czwartek', 'piątek', 'sobota', 'niedziela'];

for (const [list, masks] of [['ed-include-masks', kIncludeMasks], ['ed-exclude-masks', kExcludeMasks]]) {
  $(list).replaceChildren(...masks.map((m) => el('option', {value: m})));
}

// What the task name dialog makes of the typed text, as the server cleans it too.
function cleanTaskName(text) {
  return text.replaceAll(kDefaultMarker, '').replace(/[^\p{L}\p{N}_-]/gu, '').toUpperCase().slice(0, 25);
}

function message(text) {
  $('editor-message').textContent = text;
}

function guarded(action) {
  return async (...args) => {
    try {
      message('');
      await action(...args);
    } catch (error) {
      message(error.message);
    }
  };
}

// ---- pages -------------------------------------------------------------------------------

let browsed = false;  // the station's files are asked for when "Zakres" is first shown

function showPage(name) {
  if (name === 'range' && !browsed) {
    browsed = true;
    browseStation(edited.adding ? '' : edited.station).catch(() => null);
  }
  for (const tab of $('ed-tabs').querySelectorAll('button')) tab.classList.toggle('current', tab.dataset.edPage === name);
  for (const section of $('editor-form').querySelectorAll('.ed-page')) section.hidden = section.id !== `ed-page-${name}`;
}

for (const tab of $('ed-tabs').querySelectorAll('button')) {
  tab.addEventListener('click', guarded(() => {
    takeTask();
    showTask();
    showPage(tab.dataset.edPage);
  }));
}

// ---- the task's fields ---------------------------------------------------------------------

function option(value, text) {
  return el('option', {value: String(value)}, text);
}

function renderTaskList() {
  $('ed-tasks').replaceChildren(...edited.tasks.map((t, i) => option(i, i === 0 && !pairs ? `${t.name}${kDefaultMarker}` : t.name)));
  $('ed-tasks').value = String(index);
  const fixed = pairs !== null;
  $('ed-task-add').disabled = fixed;
  $('ed-task-rename').disabled = fixed;
  $('ed-task-delete').disabled = fixed || index === 0;
}

function weekdayMask() {
  let mask = 0;
  for (const box of $('ed-weekdays').querySelectorAll('input')) if (box.checked) mask |= Number(box.value);
  return mask;
}

function minutesOf(time) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(time);
  return m ? Number(m[1]) * 60 + Number(m[2]) : 0;
}

function timeText(minutes) {
  return `${String(Math.floor(minutes / 60)).padStart(2, '0')}:${String(minutes % 60).padStart(2, '0')}`;
}

// The anchors of the periodic full backups: for every N hours the start time and each time
// reached from it in steps of N hours until the cycle comes back; for weekdays the chosen days.
function anchorChoices(kind) {
  if (kind === 3) {
    const step = Math.max(1, Number($('ed-step').value) || 1) * 60;
    const first = minutesOf($('ed-time').value);
    const times = [first];
    for (let t = (first + step) % 1440; t !== first && times.length < 1440; t = (t + step) % 1440) times.push(t);
    return times.map((t) => [timeText(t), timeText(t)]);
  }
  if (kind === 4) {
    return kWeekdayNames.map((n, i) => [String(i + 1), n]).filter((_, i) => weekdayMask() & (1 << i));
  }
  return [];
}

function showAnchors(wanted) {
  const kind = Number($('ed-kind').value);
  const choices = anchorChoices(kind);
  const before = wanted ?? $('ed-anchor').value;
  $('ed-anchor').replaceChildren(...choices.map(([value, text]) => option(value, text)));
  if (choices.some(([value]) => value === before)) $('ed-anchor').value = before;
  $('ed-anchor-label').hidden = !choices.length || !$('ed-full-on').checked;
}

function showOptions() {
  const kind = Number($('ed-kind').value);
  for (const id of ['ed-date', 'ed-time', 'ed-exact', 'ed-next-term']) $(id).disabled = kind === 0;
  $('ed-step-label').hidden = kind !== 2 && kind !== 3;
  $('ed-weekdays').hidden = kind !== 4;
  const full = Number($('ed-type').value) === 1;
  $('ed-full-on').disabled = full;
  if (full) $('ed-full-on').checked = false;
  $('ed-full').disabled = !$('ed-full-on').checked;
  $('ed-plan').disabled = !$('ed-full-on').checked;
  $('ed-bos').disabled = !$('ed-bos-on').checked;
  $('ed-rotation').disabled = !$('ed-rotation-on').checked;
  $('ed-repacking').disabled = !$('ed-rotation-on').checked;
  $('ed-folder').disabled = !$('ed-folder-on').checked;
  showAnchors();
}

function showTask() {
  const t = edited.tasks[index];
  $('ed-kind').value = String(t.schedule_type);
  $('ed-time').value = t.time;
  $('ed-date').value = t.date;
  $('ed-exact').checked = t.exact;
  $('ed-step').value = String(Math.max(1, t.schedule_type === 2 || t.schedule_type === 3 ? t.schedule_data : 1));
  for (const box of $('ed-weekdays').querySelectorAll('input')) box.checked = t.schedule_type === 4 && (t.schedule_data & Number(box.value)) !== 0;
  $('ed-type').value = String(t.back_type);
  $('ed-crypto').value = String(t.crypto_type);
  $('ed-full-on').checked = t.periodically_full > 0;
  $('ed-full').value = String(t.periodically_full > 0 ? t.periodically_full : 2);
  $('ed-bos-on').checked = t.back_on_shutdown > 0;
  $('ed-bos').value = String(t.back_on_shutdown > 0 ? t.back_on_shutdown : 1);
  $('ed-rotation-on').checked = t.rotation > 0;
  $('ed-rotation').value = String(t.rotation > 0 ? t.rotation : 5);
  $('ed-repacking').checked = t.repacking > 0;
  $('ed-folder-on').checked = t.folder !== '';
  $('ed-folder').value = t.folder !== '' ? t.folder : kMainFolder;
  $('ed-comment').value = t.comment;
  $('ed-range-task').textContent = t.name;
  showLists(t);
  showOptions();
  showAnchors(t.period_anchor);
  renderTaskList();
}

function boundedNumber(id, min, max, caption) {
  const value = Number($(id).value);
  if (!Number.isInteger(value) || value < min || value > max) throw new Error(`${caption}: wartość musi mieścić się w zakresie ${min} … ${max}.`);
  return value;
}

// The fields into the current task.
function takeTask() {
  const t = edited.tasks[index];
  const kind = Number($('ed-kind').value);
  const time = $('ed-time').value || '00:00';
  if (!/^\d{1,2}:\d{2}$/.test(time) || minutesOf(time) >= 1440 || Number(time.split(':')[1]) > 59) throw new Error(`Niepoprawna godzina terminu: ${time} (oczekiwano GG:MM).`);
  const step = kind === 2 || kind === 3 ? boundedNumber('ed-step', 1, 999, 'Co ile') : 0;
  const full = $('ed-full-on').checked ? boundedNumber('ed-full', 2, 999, 'Okresowo pełna kopia') : 0;
  const rotation = $('ed-rotation-on').checked ? boundedNumber('ed-rotation', 1, 999, 'Kopie rotacyjne') : 0;
  const folder = $('ed-folder-on').checked ? $('ed-folder').value.trim() : '';
  if ($('ed-folder-on').checked && !folder.startsWith('/')) throw new Error('Folder archiwów musi być ścieżką bezwzględną (zaczynać się od "/").');
  Object.assign(t, {
    schedule_type: kind, time, date: $('ed-date').value || t.date, exact: $('ed-exact').checked,
    schedule_data: kind === 4 ? weekdayMask() : step,
    back_type: Number($('ed-type').value), crypto_type: Number($('ed-crypto').value),
    periodically_full: full, period_anchor: full && !$('ed-anchor-label').hidden ? $('ed-anchor').value : '',
    back_on_shutdown: $('ed-bos-on').checked ? Number($('ed-bos').value) : 0,
    rotation, repacking: rotation && $('ed-repacking').checked ? 1 : 0, folder, comment: $('ed-comment').value,
    include_list: [...$('ed-includes').options].map((o) => o.value),
    exclude_list: [...$('ed-excludes').options].map((o) => o.value),
  });
}

// The task's fields as the server reads them, for a proposal or the plan.
function taskRequest(extra = {}) {
  takeTask();
  return {...edited.tasks[index], ...extra};
}

// A task run on demand cannot be backed up "only if today's scheduled backup has not run".
function checkShutdownOption() {
  if (Number($('ed-kind').value) !== 0 || !$('ed-bos-on').checked || $('ed-bos').value !== '1') return;
  const kind = $('ed-kind').selectedOptions[0].textContent;
  const chosen = $('ed-bos').selectedOptions[0].textContent;
  const always = $('ed-bos').options[1].textContent;
  $('ed-bos').value = '2';
  showBox('Błąd zmiany ustawień', [`Przy terminie ustawionym na "${kind}" nie można stosować opcji "${kBosCaption}: ${chosen}".\r\n\r\nOpcja "${kBosCaption}" zostanie zmieniona na "${always}".`]);
}

async function proposeTerm(rule) {
  const answer = await post('/api/station/term', taskRequest({rule}));
  $('ed-date').value = answer.date;
  if (rule === 'next') $('ed-time').value = answer.time;
  takeTask();
  showAnchors();
}

// For a weekday schedule one day at least stays checked: unchecking the last one checks Monday.
$('ed-weekdays').addEventListener('change', () => {
  if (!weekdayMask()) $('ed-weekdays').querySelector('input').checked = true;
  showAnchors();
});
$('ed-kind').addEventListener('change', () => {
  const kind = Number($('ed-kind').value);
  if (kind === 4 && !weekdayMask()) $('ed-weekdays').querySelector('input').checked = true;
  showOptions();
  checkShutdownOption();
  // A task never scheduled gets the first term after now.
  if (kind !== 0 && !edited.tasks[index].scheduled) {
    proposal = guarded(() => proposeTerm('first'))();
  }
});
for (const id of ['ed-step', 'ed-time']) $(id).addEventListener('change', () => showAnchors());
for (const id of ['ed-type', 'ed-full-on', 'ed-rotation-on']) $(id).addEventListener('change', showOptions);
for (const id of ['ed-bos-on', 'ed-bos']) {
  $(id).addEventListener('change', () => {
    showOptions();
    checkShutdownOption();
  });
}
$('ed-folder-on').addEventListener('change', () => {
  $('ed-folder').value = $('ed-folder-on').checked ? '/' : kMainFolder;
  showOptions();
});
$('ed-next-term').addEventListener('click', () => {
  proposal = guarded(() => proposeTerm('next'))();
});

// ---- "Pokaż plan" --------------------------------------------------------------------------

$('ed-plan').addEventListener('click', guarded(async () => {
  const {entries, failed} = await post('/api/station/plan', taskRequest());
  $('plan-entries').replaceChildren(...entries.map((e) => el('li', {class: failed ? 'disabled' : ''},
      el('label', {class: 'check'}, Object.assign(el('input', {type: 'checkbox', disabled: ''}), {checked: e.full}), ` ${e.text}`))));
  $('plan').showModal();
}));

// ---- the task list and the task name dialog ------------------------------------------------

let naming = null;  // {resolve, rename}

function openNameDialog(name, isDefault, rename) {
  $('ed-name').value = name;
  $('ed-name-default').checked = isDefault;
  // The default task stays default until another one takes its place.
  $('ed-name-default').disabled = isDefault && rename;
  $('task-name').showModal();
  $('ed-name').select();
  return new Promise((resolve) => { naming = {resolve, rename}; });
}

$('task-name-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const name = cleanTaskName($('ed-name').value);
  $('ed-name').value = name;
  if (!name) return fail(new Error('Nazwa zadania nie może być pusta.'));
  const own = naming.rename ? index : -1;
  if (edited.tasks.some((t, i) => i !== own && t.name === name)) return showBox('Nazwa zadania', ['Zadanie o podanej nazwie już istnieje.']);
  $('task-name').close();
  naming.resolve({name, isDefault: $('ed-name-default').checked});
});
$('task-name-cancel').addEventListener('click', () => {
  $('task-name').close();
  naming.resolve(null);
});

// The task marked default moves to the first place, which makes it the default one.
function makeDefault(i) {
  const [task] = edited.tasks.splice(i, 1);
  edited.tasks.unshift(task);
  index = 0;
}

function newTask(name) {
  return {name, stamp: '', loaded_name: '', archives: 0, schedule_type: 0, schedule_data: 0, time: '08:00',
    date: kNeverScheduledDate, exact: false, scheduled: false, period_anchor: '', periodically_full: 0,
    include_list: [], exclude_list: [], back_type: 0, crypto_type: 0, back_on_shutdown: 0, rotation: 0,
    repacking: 0, folder: '', comment: ''};
}

$('ed-tasks').addEventListener('change', guarded(() => {
  const next = Number($('ed-tasks').value);
  try {
    takeTask();
    index = next;
  } finally {
    showTask();
  }
}));
$('ed-task-add').addEventListener('click', guarded(async () => {
  takeTask();
  let n = edited.tasks.length + 1;
  while (edited.tasks.some((t) => t.name === `ZADANIE${n}`)) ++n;
  const named = await openNameDialog(`ZADANIE${n}`, false, false);
  if (!named) return;
  edited.tasks.push(newTask(named.name));
  index = edited.tasks.length - 1;
  if (named.isDefault) makeDefault(index);
  changedTasks();
  showTask();
}));
$('ed-task-rename').addEventListener('click', guarded(async () => {
  takeTask();
  const t = edited.tasks[index];
  const named = await openNameDialog(t.name, index === 0, true);
  if (!named) return;
  t.name = named.name;
  if (named.isDefault && index !== 0) makeDefault(index);
  changedTasks();
  showTask();
}));
$('ed-task-delete').addEventListener('click', guarded(() => {
  if (index === 0) return;
  edited.tasks.splice(index, 1);
  index = 0;
  changedTasks();
  showTask();
}));

// ---- "Zakres" ------------------------------------------------------------------------------

function showLists(t) {
  for (const [id, list] of [['ed-includes', t.include_list], ['ed-excludes', t.exclude_list]]) {
    $(id).replaceChildren(...list.map((entry) => el('option', {value: entry}, entry)));
  }
}

// Adds the entries to the list box; one already listed is only selected.
function addEntries(list, entries) {
  for (const o of list.options) o.selected = false;
  for (const entry of entries) {
    let found = [...list.options].find((o) => o.value === entry);
    if (!found) {
      found = el('option', {value: entry}, entry);
      list.append(found);
    }
    found.selected = true;
  }
  changedTasks();
}

async function addToList(listId, maskId) {
  const mask = $(maskId).value.trim();
  if (!mask) return;
  const paths = selectedPaths(mask);
  if (paths.length) return addEntries($(listId), paths);
  const asked = prompt('Dodaj maskę', `Wprowadź nową maskę:${' '.repeat(30)}`);
  $('prompt-value').maxLength = 260;
  $('prompt-value').value = mask;
  const text = (await asked)?.trim();
  $('prompt-value').maxLength = 64;
  if (text) addEntries($(listId), [text]);
}

for (const kind of ['include', 'exclude']) {
  // Entries dropped from the station's files, or sent by the browser's buttons, are added as
  // by the list's "Dodaj".
  const list = $(`ed-${kind}s`);
  list.addEventListener('dragover', (event) => {
    if (event.dataTransfer.types.includes(kDragType)) event.preventDefault();
  });
  list.addEventListener('drop', guarded((event) => {
    event.preventDefault();
    return addToList(`ed-${kind}s`, `ed-${kind}-mask`);
  }));
  $(`ed-remote-to-${kind}s`).addEventListener('click', guarded(() => addToList(`ed-${kind}s`, `ed-${kind}-mask`)));
  $(`ed-${kind}-mask`).value = '*.*';
  $(`ed-${kind}-add`).addEventListener('click', guarded(() => addToList(`ed-${kind}s`, `ed-${kind}-mask`)));
  $(`ed-${kind}-delete`).addEventListener('click', () => {
    for (const o of [...$(`ed-${kind}s`).selectedOptions]) o.remove();
    changedTasks();
  });
}

// "Mapuj dysk sieciowy na komputerze zdalnym...": the new mapping line is made on "Polecenia
// zdalne"; once it is in the station's command list the files are shown again.
$('ed-map-open').addEventListener('click', () => {
  $('ed-map-menu').hidden = !$('ed-map-menu').hidden;
});
$('ed-map').addEventListener('click', guarded(async () => {
  $('ed-map-menu').hidden = true;
  showPage('commands');
  await new Promise((resolve) => setTimeout(resolve, 500));
  const added = await addMappingCommand();
  showPage('range');
  if (added) {
    if (group) $('ed-part-commands').checked = true;
    showParts();
    await refreshBrowser();
  }
}));

// ---- group changes ---------------------------------------------------------------------------

// In a group change only what the administrator changed is copied: editing a task chooses
// "Zadania"; OK waits until at least one part is chosen.
function showParts() {
  $('editor-ok').disabled = group !== null && !parts.some((p) => $(`ed-part-${p}`).checked);
}

function changedTasks() {
  if (group) $('ed-part-tasks').checked = true;
  showParts();
}

for (const p of parts) $(`ed-part-${p}`).addEventListener('change', showParts);
const kNotEdits = new Set(['ed-tasks', 'ed-include-mask', 'ed-exclude-mask', 'ed-includes', 'ed-excludes']);
for (const event of ['input', 'change']) {
  for (const page of ['ed-page-tasks', 'ed-page-range']) {
    $(page).addEventListener(event, (e) => {
      if (group && !kNotEdits.has(e.target.id)) changedTasks();
    });
  }
}

$('editor-cancel').addEventListener('click', () => $('editor').close());

// The editor's settings as they stand, for a save or a new template.
function currentEdit() {
  takeTask();
  renderTaskList();
  if (!group && !pairs) {
    edited.description = $('ed-description').value;
    edited.active = $('ed-active').checked;
  }
  takeWorkerPages(edited);
  return {...edited, tasks: edited.tasks.map((t) => ({...t}))};
}

// "Załaduj": the template's tasks take the places of the station's tasks of the same name (its
// default task for the template's default task), so that their terms stay; its worker values
// and commands come with the save.
function loadTemplate(view) {
  const names = [...loaded.keys()];
  edited.tasks = view.tasks.map((t, i) => {
    const place = i === 0 ? names[0] : names.find((n, j) => j > 0 && n === t.name);
    const before = place ? loaded.get(place) : null;
    // A task that takes a place keeps that task's next term.
    const term = before ? {date: before.date, exact: before.exact, scheduled: before.scheduled} : {scheduled: false};
    return {...t, loaded_name: place ?? '', stamp: before?.stamp ?? '', archives: before?.archives ?? 0, ...term};
  });
  edited.from_template = view.template;
  if (group) {
    for (const p of parts) $(`ed-part-${p}`).checked = true;
    showParts();
  } else {
    $('ed-description').value = view.description;
  }
  index = 0;
  showTask();
  showWorkerPages(view);
}

$('editor-templates').addEventListener('click', guarded(() => {
  currentEdit();
  openTemplates({current: currentEdit, source: edited.adding ? '' : edited.station, load: loadTemplate})
    .catch((error) => message(error.message));
}));

// ---- saving --------------------------------------------------------------------------------

function archiveLines(before, t) {
  const renamed = before.name !== t.name;
  const moved = before.folder !== t.folder;
  if (!before.archives || (!renamed && !moved)) return [];
  const lines = [];
  if (renamed) lines.push(`Zmieniłeś nazwę zadania z "${before.name}" na "${t.name}".`);
  if (moved) lines.push(`Zmieniłeś folder przechowywania archiwów z "${before.folder}" na "${t.folder}".`);
  lines.push('');
  lines.push(renamed && moved ? 'Czy zaktualizować nazwy i przenieść istniejące archiwa ?'
    : renamed ? 'Czy zaktualizować nazwy istniejących archiwów ?' : 'Czy przenieść istniejące archiwa ?');
  return lines;
}

// The question before a save that would leave archives under an old name or folder.
function archiveQuestion() {
  if (pairs) {
    const t = edited.tasks[0];
    const lines = pairs.flatMap((p) => archiveLines({name: t.name, folder: p.folder, archives: p.archives}, t));
    return lines.join('\n');
  }
  return edited.tasks.flatMap((t) => {
    const before = loaded.get(t.loaded_name);
    return before ? archiveLines(before, t) : [];
  }).join('\n');
}

function saveRequest(rename) {
  if (pairs) {
    return post('/api/tasks/save', {task: edited.tasks[0], rename_archives: rename,
      pairs: pairs.map(({station, task, stamp}) => ({station, task, stamp}))});
  }
  const edit = {...edited, loaded_tasks: [...loaded.keys()], rename_archives: rename};
  if (!group) return post('/api/station/save', edit);
  return post('/api/stations/save', {edit, rename_archives: rename, members: group,
    parts: Object.fromEntries(parts.map((p) => [p, $(`ed-part-${p}`).checked]))});
}

$('editor-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    message('');
    await proposal;
    currentEdit();
    if (!pairs) edited.station = $('ed-station').value.trim();
    if (!edited.station) throw new Error('Nazwa komputera nie może być pusta.');
    const question = archiveQuestion();
    const rename = question ? await ask('Aktualizacja archiwów', question) : false;
    const answer = await saveRequest(rename);
    $('editor').close();
    saved(answer);
  } catch (error) {
    message(error.message);
  }
});

// ---- opening -------------------------------------------------------------------------------

function memberOf(view) {
  return {station: view.station, loaded_tasks: view.tasks.map((t) => t.name),
    stamps: Object.fromEntries(view.tasks.map((t) => [t.name, t.stamp]))};
}

function showMode() {
  const several = group !== null || pairs !== null;
  $('ed-group').hidden = !group;
  $('ed-selected').hidden = !pairs;
  $('editor-templates').hidden = pairs !== null;
  $('ed-page-general').hidden = several;
  $('ed-tabs').querySelector('[data-ed-page=general]').hidden = several;
  // Chosen tasks take only the task's settings.
  for (const page of ['advanced', 'commands']) $('ed-tabs').querySelector(`[data-ed-page=${page}]`).hidden = pairs !== null;
  for (const p of parts) $(`ed-part-${p}`).checked = false;
  showParts();
  showPage(several ? 'tasks' : 'general');
}

function start(view, station, task) {
  edited = {...view, adding: !station};
  for (const t of edited.tasks) t.loaded_name = station && !t.fresh ? t.name : '';
  loaded = new Map(edited.tasks.filter((t) => t.loaded_name).map((t) => [t.name, {...t}]));
  index = Math.max(0, edited.tasks.findIndex((t) => t.name === task));
  proposal = Promise.resolve();
  browsed = false;
  $('ed-station').value = view.station;
  $('ed-station').readOnly = Boolean(station);
  $('ed-description').value = view.description;
  $('ed-active').checked = view.active;
  message('');
  showMode();
  showTask();
  showWorkerPages(edited);
  $('editor').showModal();
}

// Opens the editor for several stations: the first one is edited, and the parts chosen below
// are copied to the others.
export async function openGroupEditor(stations, onSaved) {
  const others = await Promise.all(stations.slice(1).map((name) => get('/api/station', {name})));
  await openEditor(stations[0], onSaved, others.map(memberOf));
  $('editor-title').textContent = `Ustawienia stacji roboczych: [${edited.station}], ${others.map((v) => v.station).join(', ')}`;
}

// Opens the editor for chosen tasks ("STACJA=ZADANIE"): the first one is edited, the task list
// stays as it is, and each chosen task takes the edited task's settings under its own name.
export async function openSelectedEditor(selection, onSaved) {
  const chosen = selection.map((key) => ({station: key.split('=')[0], task: key.slice(key.indexOf('=') + 1)}));
  const views = new Map();
  for (const {station} of chosen) if (!views.has(station)) views.set(station, await get('/api/station', {name: station}));
  pairs = chosen.map(({station, task}) => {
    const t = views.get(station).tasks.find((x) => x.name === task);
    if (!t) throw new Error(`Brak zadania ${task} stacji ${station}.`);
    return {station: views.get(station).station, task: t.name, stamp: t.stamp, folder: t.folder, archives: t.archives};
  });
  group = null;
  saved = onSaved;
  const first = views.get(chosen[0].station);
  start({...first, tasks: first.tasks.filter((t) => t.name === pairs[0].task)}, first.station, pairs[0].task);
  $('editor-title').textContent = `Ustawienia zadań: [${pairs[0].station}=${pairs[0].task}], ${pairs.slice(1).map((p) => `${p.station}=${p.task}`).join(', ')}`;
}

// Opens the editor for a station, or for a new one without a name; `task` is shown first.
export async function openEditor(station, onSaved, members = null, task = '') {
  const view = await get('/api/station', station ? {name: station} : {});
  group = members;
  pairs = null;
  saved = onSaved;
  start(view, station, task);
  $('editor-title').textContent = station ? `Ustawienia stacji roboczej: ${view.station}` : 'Nowa stacja robocza';
}
