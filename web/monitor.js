// "Monitor sieci" and the main window's own actions: the server information list with
// "Uruchom" and "Zatrzymaj", the menu of "Archiwizuj teraz", the program's close with its
// checks, and the information window. Every value from the server goes in as text only.
import {ApiError, get, post} from './api.js';
import {$, ask, el, fail, showBox} from './dom.js';

const kNotifyLogWritten = 3024;
const kNotifyConnections = 8025;
const kNotifyPeerState = 9025;
const kSelectAllWaitMs = 500;

let status = 'stopped';
let stopAsked = false;

// ---- the information list ----------------------------------------------------------------

function render(view) {
  status = view.status;
  const rows = view.rows.map((r) => el('tr', {}, el('th', {scope: 'row'}, r.name), el('td', {}, r.value)));
  $('monitor-rows').tBodies[0].replaceChildren(...rows);
  const running = status === 'running';
  $('server-start').disabled = status !== 'stopped';
  $('server-stop').disabled = !running;
  for (const id of ['backup-now', 'backup-menu-open', 'backup-cancel']) $(id).disabled = !running;
  busy(status === 'stopping');
  if (!running) {
    $('backup-menu').hidden = true;
    $('backup-tasks').hidden = true;
    $('backup-menu-open').setAttribute('aria-expanded', 'false');
  }
  if (stopAsked && status === 'stopped') {
    stopAsked = false;
    if (view.restart_needed) {
      showBox('Błąd programu', ['Operacje przygotowań do zadań archiwizacji po stronie serwera nie zostały zakończone w przewidzianym czasie. ',
        'Więcej informacji znajduje się w Dzienniku zdarzeń.', '', 'Należy ponownie uruchomić program!']);
    }
  }
}

// While the server stops, the pages wait for it (the list stays readable).
function busy(on) {
  document.body.classList.toggle('busy', on);
  for (const section of document.querySelectorAll('main .page:not(#page-monitor)')) section.inert = on;
  $('backup-tools').inert = on;
}

export async function loadMonitor() {
  render(await get('/api/monitor'));
}

// From the console's change events: the list follows the server, whatever page is shown,
// since the backup buttons follow its state too.
export function monitorChanged(change) {
  const numbers = new Set(change.numbers);
  if (change.monitor || numbers.has(kNotifyConnections) || numbers.has(kNotifyPeerState) ||
      (numbers.has(kNotifyLogWritten) && change.refresh?.includes(1))) loadMonitor().catch(() => null);
}

async function setRunning(on) {
  $('server-start').disabled = true;
  $('server-stop').disabled = true;
  stopAsked = !on;
  busy(!on);
  try {
    await post('/api/server/running', {on});
  } finally {
    await loadMonitor();
  }
}

$('server-start').addEventListener('click', () => setRunning(true).catch(fail));
$('server-stop').addEventListener('click', () => setRunning(false).catch(fail));

// ---- menus -------------------------------------------------------------------------------

const menus = [['program-menu-open', 'program-menu'], ['help-menu-open', 'help-menu'], ['backup-menu-open', 'backup-menu']];

function closeMenus() {
  for (const [opener, menu] of menus) {
    $(menu).hidden = true;
    $(opener).setAttribute('aria-expanded', 'false');
  }
  $('backup-tasks').hidden = true;
}

function openMenu(opener, menu) {
  closeMenus();
  $(menu).hidden = false;
  $(opener).setAttribute('aria-expanded', 'true');
  $(menu).querySelector('button:not(:disabled)')?.focus();
}

for (const [opener, menu] of menus) {
  $(opener).addEventListener('click', (event) => {
    event.stopPropagation();
    if ($(menu).hidden) openMenu(opener, menu);
    else closeMenus();
  });
  $(menu).addEventListener('click', (event) => event.stopPropagation());
}
document.addEventListener('click', closeMenus);
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !document.querySelector('dialog[open]')) closeMenus();
});

function currentPage() {
  return document.querySelector('[role=tab][aria-selected=true]')?.dataset.page ?? '';
}

// The focused station: the first selected row of the page shown.
function focusedStation() {
  const table = currentPage() === 'tasks' ? 'tasks' : 'stations';
  return $(table).querySelector('tbody tr.selected')?.dataset.key?.split('=')[0] ?? '';
}

$('backup-menu-open').addEventListener('click', () => {
  $('backup-station').disabled = !focusedStation();
  $('backup-all').disabled = currentPage() !== 'stations';
  $('backup-menu').querySelector('button:not(:disabled)')?.focus();
});

async function startTask(station, task) {
  closeMenus();
  const answer = await post('/api/backups/start', {selection: [`${station}=${task}`]});
  if (answer.problems.length) showBox('Błąd archiwizacji', answer.problems);
}

async function listTasks() {
  const station = focusedStation();
  if (!station) return;
  const {tasks} = await get('/api/station/tasks', {name: station});
  const items = tasks.map((t) => {
    const item = el('button', {type: 'button', role: 'menuitem'}, t.display);
    item.addEventListener('click', () => startTask(station, t.task).catch(fail));
    return item;
  });
  $('backup-tasks').replaceChildren(...(items.length ? items : [el('span', {class: 'empty'}, 'Brak zadań')]));
  $('backup-tasks').hidden = false;
  $('backup-tasks').querySelector('button')?.focus();
}

$('backup-station').addEventListener('click', () => listTasks().catch(fail));
$('backup-all').addEventListener('click', async () => {
  closeMenus();
  $('select-all').click();
  await new Promise((resolve) => setTimeout(resolve, kSelectAllWaitMs));
  $('backup-now').click();
});

// ---- the information window --------------------------------------------------------------

const kAddress = /https?:\/\/[^\s<>"']+/g;

// A line with its web addresses as links; everything else, the links' captions too, is text.
function linked(line) {
  const parts = [];
  let at = 0;
  for (const match of line.matchAll(kAddress)) {
    const address = match[0].replace(/[.,;:!?)\]]+$/, '');
    parts.push(line.slice(at, match.index));
    parts.push(el('a', {href: address, target: '_blank', rel: 'noopener noreferrer'}, address));
    at = match.index + address.length;
  }
  parts.push(line.slice(at));
  return parts;
}

// One window at a time: a new one takes the place of the one open.
export function showInfo(caption, lines, mayClose = true) {
  const box = $('info');
  if (box.open) box.close();
  $('info-title').textContent = caption;
  $('info-text').replaceChildren(...lines.map((line) => el('div', {class: 'line'}, ...linked(line))));
  box.dataset.mayClose = mayClose ? 'yes' : 'no';
  $('info-ok').hidden = !mayClose;
  box.showModal();
}

$('info').addEventListener('cancel', (event) => {
  if ($('info').dataset.mayClose !== 'yes') event.preventDefault();
});

async function showAbout() {
  closeMenus();
  const about = await get('/api/about');
  showInfo(about.caption, about.lines);
}

async function showStartupNotes() {
  closeMenus();
  const notes = await get('/api/startup-notes');
  showInfo(notes.caption, notes.lines.length ? notes.lines : ['Brak informacji o uruchomieniu.']);
}

$('help-file').addEventListener('click', () => {
  closeMenus();
  window.open('/pomoc.html', '_blank', 'noopener');
});
$('help-about').addEventListener('click', () => showAbout().catch(fail));
$('help-startup').addEventListener('click', () => showStartupNotes().catch(fail));

// ---- closing the program -----------------------------------------------------------------

// Abort, Retry, Ignore: resolves to "abort", "retry" or "ignore" (Escape: "abort").
function abortRetryIgnore(question) {
  $('ari-title').textContent = question.title;
  $('ari-text').textContent = question.text;
  const box = $('ari');
  box.returnValue = '';
  box.showModal();
  return new Promise((resolve) => box.addEventListener('close', () => resolve(box.returnValue || 'abort'), {once: true}));
}

function refuse(refusal) {
  document.querySelector('[role=tab][data-page=monitor]').click();
  showBox(refusal.title, [refusal.text]);
  $('box').addEventListener('close', () => $('server-stop').focus(), {once: true});
}

// The server's checks, with the question about a medium being written as often as "Ponów
// próbę" is chosen; null when the close is given up.
async function closeSteps(confirmed, ignoreMedium) {
  for (;;) {
    const answer = await post('/api/program/close', {confirmed, ignore_medium: ignoreMedium});
    if (answer.refused) {
      refuse(answer.refused);
      return null;
    }
    if (!answer.question) return {ignoreMedium, closing: Boolean(answer.closing)};
    const choice = await abortRetryIgnore(answer.question);
    if (choice === 'abort') return null;
    if (choice === 'ignore') ignoreMedium = true;
  }
}

async function closeProgram() {
  closeMenus();
  const checked = await closeSteps(false, false);
  if (!checked) return;
  if (!await ask('Zamykanie programu', 'Czy na pewno zamknąć program? Serwer przestanie obsługiwać stacje robocze, a konsola będzie niedostępna do ponownego uruchomienia programu.')) return;
  let done;
  try {
    done = await closeSteps(true, checked.ignoreMedium);
  } catch (error) {
    // The console goes with the program: a connection cut after the order is its answer.
    if (error instanceof ApiError) throw error;
    done = {closing: true};
  }
  if (done?.closing) showBox('Zamykanie programu', ['Program kończy pracę.']);
}

$('program-close').addEventListener('click', () => closeProgram().catch(fail));
