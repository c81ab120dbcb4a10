// The settings editor of one station (its tasks, their terms and ranges) and the Yes/No
// question box. Values from the server go into fields and options as text only.
import {get, post} from './api.js';
import {$, ask} from './dom.js';
import {openTemplates} from './templates.js';
import {showWorkerPages, takeWorkerPages} from './editor_worker.js';

let edited = null;  // the station as loaded, with the editor's changes
let loaded = null;  // the tasks as loaded, by their names then
let index = 0;
let saved = () => {};
// A group change: the other stations as read when the editor opened; null for one station.
let group = null;
const parts = ['tasks', 'advanced', 'commands'];

function cleanTaskName(text) {
  return text.replaceAll('<DOMYŚLNE>', '').replace(/\s+/g, '').toUpperCase();
}

function option(value, text) {
  const node = document.createElement('option');
  node.value = String(value);
  node.textContent = text;
  return node;
}

function renderTaskList() {
  const list = $('ed-tasks');
  list.replaceChildren(...edited.tasks.map((t, i) => option(i, i === 0 ? `${t.name}<DOMYŚLNE>` : t.name)));
  list.value = String(index);
  $('ed-task-delete').disabled = index === 0;
}

function showKind() {
  const kind = Number($('ed-kind').value);
  $('ed-time').disabled = kind === 0;
  $('ed-step-label').hidden = kind !== 2 && kind !== 3;
  $('ed-weekdays').hidden = kind !== 4;
}

function showTask() {
  const t = edited.tasks[index];
  $('ed-name').value = t.name;
  $('ed-kind').value = String(t.schedule_type);
  $('ed-time').value = t.time;
  $('ed-step').value = String(Math.max(1, t.schedule_type === 2 || t.schedule_type === 3 ? t.schedule_data : 1));
  for (const box of $('ed-weekdays').querySelectorAll('input')) box.checked = t.schedule_type === 4 && (t.schedule_data & Number(box.value)) !== 0;
  $('ed-type').value = String(t.back_type);
  $('ed-crypto').value = String(t.crypto_type);
  $('ed-includes').value = t.includes;
  $('ed-excludes').value = t.excludes;
  $('ed-rotation').value = String(t.rotation);
  $('ed-folder').value = t.folder;
  $('ed-comment').value = t.comment;
  showKind();
  renderTaskList();
}

function weekdayMask() {
  let mask = 0;
  for (const box of $('ed-weekdays').querySelectorAll('input')) if (box.checked) mask |= Number(box.value);
  return mask;
}

// The fields into the current task; a name that is empty or taken keeps the task selected.
function takeTask() {
  const t = edited.tasks[index];
  const name = cleanTaskName($('ed-name').value);
  if (!name) throw new Error('Nazwa zadania nie może być pusta.');
  if (edited.tasks.some((other, i) => i !== index && other.name === name)) throw new Error('Zadanie o podanej nazwie już istnieje.');
  const kind = Number($('ed-kind').value);
  Object.assign(t, {
    name, schedule_type: kind, time: $('ed-time').value || '00:00',
    schedule_data: kind === 4 ? weekdayMask() : kind === 2 || kind === 3 ? Number($('ed-step').value) : 0,
    back_type: Number($('ed-type').value), crypto_type: Number($('ed-crypto').value),
    includes: $('ed-includes').value.trim(), excludes: $('ed-excludes').value.trim(),
    rotation: Number($('ed-rotation').value) || 0, folder: $('ed-folder').value.trim(), comment: $('ed-comment').value,
  });
}

function message(text) {
  $('editor-message').textContent = text;
}

function guarded(action) {
  return () => {
    try {
      message('');
      action();
    } catch (error) {
      message(error.message);
    }
  };
}

// For a weekday schedule one day at least stays checked: unchecking the last one checks Monday.
$('ed-weekdays').addEventListener('change', () => {
  if (!weekdayMask()) $('ed-weekdays').querySelector('input').checked = true;
});
$('ed-kind').addEventListener('change', () => {
  if (Number($('ed-kind').value) === 4 && !weekdayMask()) $('ed-weekdays').querySelector('input').checked = true;
  showKind();
});
$('ed-tasks').addEventListener('change', () => {
  const next = Number($('ed-tasks').value);
  try {
    message('');
    takeTask();
    index = next;
  } catch (error) {
    message(error.message);
  }
  showTask();
});
$('ed-task-add').addEventListener('click', guarded(() => {
  takeTask();
  let n = edited.tasks.length + 1;
  while (edited.tasks.some((t) => t.name === `ZADANIE${n}`)) ++n;
  const first = edited.tasks[0];
  edited.tasks.push({...first, name: `ZADANIE${n}`, stamp: '', loaded_name: '', archives: 0, comment: '', rotation: 0});
  index = edited.tasks.length - 1;
  showTask();
  $('ed-name').select();
}));
$('ed-task-delete').addEventListener('click', guarded(() => {
  if (index === 0) return;
  edited.tasks.splice(index, 1);
  index = 0;
  showTask();
}));
// In a group change only what the administrator changed is copied: editing a task chooses
// "Zadania"; OK waits until at least one part is chosen.
function showParts() {
  $('editor-ok').disabled = group !== null && !parts.some((p) => $(`ed-part-${p}`).checked);
}
for (const p of parts) $(`ed-part-${p}`).addEventListener('change', showParts);
for (const event of ['input', 'change']) {
  $('editor-form').querySelector('.editor-body').addEventListener(event, (e) => {
    if (!group || e.target.id === 'ed-tasks') return;
    $('ed-part-tasks').checked = true;
    showParts();
  });
}
for (const id of ['ed-task-add', 'ed-task-delete']) $(id).addEventListener('click', () => {
  if (group) $('ed-part-tasks').checked = true;
  showParts();
});

$('editor-cancel').addEventListener('click', () => $('editor').close());

// The editor's settings as they stand, for a save or a new template.
function currentEdit() {
  takeTask();
  renderTaskList();
  if (!group) {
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
    return {...t, loaded_name: place ?? '', stamp: before?.stamp ?? '', archives: before?.archives ?? 0};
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

// The question before a save that would leave archives under an old name or folder.
function archiveQuestion() {
  const lines = [];
  for (const t of edited.tasks) {
    const before = loaded.get(t.loaded_name);
    if (!before || !before.archives) continue;
    const renamed = before.name !== t.name;
    const moved = before.folder !== t.folder;
    if (!renamed && !moved) continue;
    if (renamed) lines.push(`Zmieniłeś nazwę zadania z "${before.name}" na "${t.name}".`);
    if (moved) lines.push(`Zmieniłeś folder przechowywania archiwów z "${before.folder}" na "${t.folder}".`);
    lines.push('');
    lines.push(renamed && moved ? 'Czy zaktualizować nazwy i przenieść istniejące archiwa ?'
        : renamed ? 'Czy zaktualizować nazwy istniejących archiwów ?' : 'Czy przenieść istniejące archiwa ?');
  }
  return lines.join('\n');
}

$('editor-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    message('');
    currentEdit();
    edited.station = $('ed-station').value.trim();
    if (!edited.station) throw new Error('Nazwa komputera nie może być pusta.');
    const question = archiveQuestion();
    const rename = question ? await ask('Aktualizacja archiwów', question) : false;
    const edit = {...edited, loaded_tasks: [...loaded.keys()], rename_archives: rename};
    const answer = group
      ? await post('/api/stations/save', {edit, rename_archives: rename, members: group,
        parts: Object.fromEntries(parts.map((p) => [p, $(`ed-part-${p}`).checked]))})
      : await post('/api/station/save', edit);
    $('editor').close();
    saved(answer);
  } catch (error) {
    message(error.message);
  }
});

function memberOf(view) {
  return {station: view.station, loaded_tasks: view.tasks.map((t) => t.name),
    stamps: Object.fromEntries(view.tasks.map((t) => [t.name, t.stamp]))};
}

// Opens the editor for several stations: the first one is edited, and the parts chosen below
// are copied to the others.
export async function openGroupEditor(stations, onSaved) {
  const others = await Promise.all(stations.slice(1).map((name) => get('/api/station', {name})));
  await openEditor(stations[0], onSaved, others.map(memberOf));
  $('editor-title').textContent = `Ustawienia stacji roboczych: [${edited.station}], ${others.map((v) => v.station).join(', ')}`;
}

// Opens the editor for a station, or for a new one without a name.
export async function openEditor(station, onSaved, members = null) {
  const view = await get('/api/station', station ? {name: station} : {});
  group = members;
  $('ed-group').hidden = !group;
  $('editor-form').querySelector('.general').hidden = Boolean(group);
  for (const p of parts) $(`ed-part-${p}`).checked = false;
  showParts();
  edited = {...view, adding: !station};
  for (const t of edited.tasks) t.loaded_name = station ? t.name : '';
  loaded = new Map(edited.tasks.filter((t) => t.loaded_name).map((t) => [t.name, {...t}]));
  index = 0;
  saved = onSaved;
  $('editor-title').textContent = station ? `Ustawienia stacji roboczej: ${view.station}` : 'Nowa stacja robocza';
  $('ed-station').value = view.station;
  $('ed-station').readOnly = Boolean(station);
  $('ed-description').value = view.description;
  $('ed-active').checked = view.active;
  message('');
  showTask();
  showWorkerPages(edited);
  $('editor').showModal();
}
