// The files of a connected station for the editor's "Zakres": one folder at a time, asked of
// the station's worker through the server. The selected entries, joined with a mask, become
// entries of the include and exclude lists. Names from the station go in as text only.
import {post} from './api.js';
import {$, el} from './dom.js';

export const kAllDrives = '[Wszystkie dyski lokalne]';
// What entries dragged from the station's files carry: the selection itself stays here.
export const kDragType = 'application/x-vtx-remote-entries';
const kNotConnected = 'Stacja robocza nie jest połączona z serwerem';
const kNotConnectedAnswer = 'Brak połączenia.';

let station = '';
let folder = '';  // '' = the root, which stands for the list of drives
let entries = [];
const chosen = new Set();
let asked = 0;  // the latest request; an answer to an older one is dropped

function pathOf(name) {
  return folder === '' ? `/${name}` : `${folder}/${name}`;
}

function fileName(e) {
  return e.extension ? `${e.name}.${e.extension}` : e.name;
}

// A file's size with its thousands apart: "1 234 567".
function sizeText(e) {
  if (e.kind !== 'file') return e.info;
  return e.info.replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
}

// Folders and links before the entry for all disks, files last.
function order(e) {
  return {drive: 1, folder: 4, all: 7, file: 8}[e.kind] ?? 9;
}

function render() {
  const body = $('ed-remote').tBodies[0];
  body.replaceChildren(...entries.map((e, i) => {
    const tr = el('tr', {dataset: {index: String(i)}, class: `${e.kind}${chosen.has(i) ? ' selected' : ''}`, draggable: 'true'},
        el('td', {}, e.name), el('td', {}, e.kind === 'file' ? e.extension : ''),
        el('td', {class: 'number'}, sizeText(e)), el('td', {}, e.date ?? ''));
    return tr;
  }));
  $('ed-remote-path').textContent = folder === '' ? '/' : folder;
  $('ed-remote-up').disabled = folder === '';
}

// Only the marks change: the rows stay, so that a double click or a drag finds them.
function showChosen() {
  for (const tr of $('ed-remote').tBodies[0].rows) tr.classList.toggle('selected', chosen.has(Number(tr.dataset.index)));
}

function note(text) {
  $('ed-remote-note').textContent = text;
}

async function list(path) {
  const mine = ++asked;
  entries = [];
  chosen.clear();
  folder = path;
  render();
  if (!station) return note(kNotConnected);
  note('Pobieranie listy...');
  try {
    const answer = await post('/api/ops/station.folders', {station, folder: path === '' ? '' : `${path}/`});
    if (mine !== asked) return;
    entries = answer.entries.map((e) => ({...e}));
    if (path === '') entries.push({kind: 'all', name: kAllDrives, extension: '', info: '', date: ''});
    entries.sort((a, b) => order(a) - order(b) || a.name.localeCompare(b.name, 'pl'));
    note('');
  } catch (error) {
    if (mine !== asked) return;
    note(error.message === kNotConnectedAnswer ? kNotConnected
      : `Nie można wyświetlić listy plików zdalnego komputera. Powód: ${error.message}`);
  }
  render();
}

// Lists the shown folder again (a drive mapped meanwhile shows among the root's folders).
export function refreshBrowser() {
  return list(folder);
}

// Shows the root of `name`'s files; without a name (a station not saved yet) only the note.
export function browseStation(name) {
  station = name;
  return list('');
}

// The selected entries joined with `mask`: a file as its path, a folder as its path with the
// mask inside it, the entry for all disks as the mask alone, which the worker applies from
// the root. Paths keep their case: on this file system it is part of the name.
export function selectedPaths(mask) {
  return [...chosen].sort((a, b) => a - b).map((i) => {
    const e = entries[i];
    if (e.kind === 'all') return mask;
    if (e.kind === 'file') return pathOf(fileName(e));
    return `${pathOf(e.name)}/${mask}`;
  });
}

$('ed-remote').tBodies[0].addEventListener('click', (event) => {
  const row = event.target.closest('tr');
  if (!row) return;
  const i = Number(row.dataset.index);
  if (!(event.ctrlKey || event.metaKey)) chosen.clear();
  if (chosen.has(i) && (event.ctrlKey || event.metaKey)) chosen.delete(i);
  else chosen.add(i);
  showChosen();
});
function openEntry(e) {
  if (!e || e.kind === 'file' || e.kind === 'all' || !e.name) return;
  list(pathOf(e.name)).catch(() => null);
}

function up() {
  if (folder !== '') list(folder.slice(0, folder.lastIndexOf('/'))).catch(() => null);
}

$('ed-remote').tBodies[0].addEventListener('dblclick', (event) => {
  const row = event.target.closest('tr');
  openEntry(row ? entries[Number(row.dataset.index)] : null);
});
// Dragging an entry that is not selected drags it alone.
$('ed-remote').tBodies[0].addEventListener('dragstart', (event) => {
  const row = event.target.closest('tr');
  if (!row) return;
  const i = Number(row.dataset.index);
  if (!chosen.has(i)) {
    chosen.clear();
    chosen.add(i);
    showChosen();
  }
  event.dataTransfer.setData(kDragType, 'ok');
  event.dataTransfer.effectAllowed = 'copy';
});
// Enter opens the one selected entry, Backspace goes up.
$('ed-remote').addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && chosen.size === 1) openEntry(entries[[...chosen][0]]);
  else if (event.key === 'Backspace') up();
  else return;
  event.preventDefault();
});
$('ed-remote-up').addEventListener('click', up);
