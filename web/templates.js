// "Szablony": the list of settings templates. "Dodaj" and "Usuń" only mark rows; "OK" sends
// the marks at once, "Załaduj" hands the chosen template to the editor. Values from the server
// go into cells as text only.
import {get, post} from './api.js';
import {$, prompt} from './dom.js';

let rows = [];  // {name, description, tasks, mark: '' | 'new' | 'gone'}
let focused = -1;
let editor = null;  // {current(): the editor's settings, source: station, load(view)}

// A template name as stored: upper case, without blanks, full stops, quotes and ! / ' [ ] ( )
// { } + = - , ?, at most 15 characters.
function cleanName(text) {
  return [...text.toUpperCase().replace(/[\s."!/'[\](){}+=\-,?]/g, '')].slice(0, 15).join('');
}

function cell(text, className = '') {
  const td = document.createElement('td');
  if (className) td.className = className;
  td.textContent = text;
  return td;
}

const kMarks = {new: 'Nowy', gone: 'Do usunięcia'};

function render() {
  $('tpl-rows').tBodies[0].replaceChildren(...rows.map((r, i) => {
    const tr = document.createElement('tr');
    tr.dataset.key = r.name;
    tr.className = r.mark;
    tr.classList.toggle('selected', i === focused);
    tr.append(cell(r.name, 'wrap'), cell(r.description, 'wrap'), cell(String(r.tasks), 'number'), cell(kMarks[r.mark] ?? ''));
    tr.addEventListener('click', () => {
      focused = i;
      render();
    });
    tr.addEventListener('dblclick', () => load().catch((e) => message(e.message)));
    return tr;
  }));
  const row = rows[focused];
  $('tpl-delete').disabled = !row;
  $('tpl-load').disabled = !row || row.mark !== '';
}

function message(text) {
  $('templates-message').textContent = text;
}

async function load() {
  const row = rows[focused];
  if (!row || row.mark) return;
  editor.load(await get('/api/template', {name: row.name}));
  $('templates').close();
}

$('tpl-add').addEventListener('click', async () => {
  message('');
  for (;;) {
    const typed = await prompt('Nowy szablon', 'Aktualne ustawienia zapisz jako:');
    if (typed === null) return;
    const name = cleanName(typed);
    if (!name || rows.some((r) => r.name === name)) continue;
    let current;
    try {
      current = editor.current();
    } catch (error) {
      message(error.message);
      return;
    }
    rows.push({name, description: current.description, tasks: current.tasks.length, mark: 'new'});
    focused = rows.length - 1;
    render();
    return;
  }
});
$('tpl-delete').addEventListener('click', () => {
  const row = rows[focused];
  if (!row) return;
  if (row.mark === 'new') {
    rows.splice(focused, 1);
    focused = -1;
  } else {
    row.mark = 'gone';
  }
  render();
});
$('tpl-load').addEventListener('click', () => load().catch((e) => message(e.message)));
$('templates-cancel').addEventListener('click', () => $('templates').close());
$('templates-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    message('');
    const added = rows.filter((r) => r.mark === 'new').map((r) => r.name);
    const deleted = rows.filter((r) => r.mark === 'gone').map((r) => r.name);
    if (added.length || deleted.length) {
      await post('/api/templates/save', {add: added, delete: deleted, edit: editor.current(), source: editor.source});
    }
    $('templates').close();
  } catch (error) {
    message(error.message);
  }
});

// Opens the list for the editor: `current` gives the editor's settings (throwing when a field
// is wrong), `load` takes a template's settings.
export async function openTemplates(forEditor) {
  const answer = await get('/api/templates');
  editor = forEditor;
  rows = answer.rows.map((r) => ({...r, mark: ''}));
  focused = -1;
  message('');
  render();
  $('templates').showModal();
}
