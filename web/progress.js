// The progress window of a station's running backup. The server's change events carry the
// progress of every running backup once a second; the window shows the chosen station's.
// Every value from the server goes into the page as text only.
import {get, post} from './api.js';
import {$} from './dom.js';

const kUnknown = '- - : - - : - - ';
const kAlive = '|/-\\';
const kCancelGraceMs = 20000;

let station = '';
let cancelling = false;
let alive = 0;
let timers = [];

function stopTimers() {
  for (const timer of timers) clearInterval(timer);
  timers = [];
}

function finish() {
  stopTimers();
  station = '';
  cancelling = false;
  if ($('progress').open) $('progress').close();
}

function show(entry) {
  $('pr-station').textContent = entry.task ? `${entry.station} - ${entry.task}` : entry.station;
  const overall = $('pr-overall');
  if (!cancelling) {
    if (entry.percent === null) overall.removeAttribute('value');
    else overall.value = Math.min(entry.percent, 100);
    $('pr-message').textContent = entry.file;
  }
  // The worker names the file it stores only now and then; its share shows in the second bar.
  const part = entry.part;
  $('pr-part').hidden = !(part !== null && part >= 1 && part <= 99);
  if (!$('pr-part').hidden) $('pr-part').value = part;
  $('pr-remaining').textContent = entry.remaining || kUnknown;
  $('pr-overall').dataset.percent = entry.percent === null ? '' : String(entry.percent);
}

// The stations' progress as the server sent it; the window closes when its job has ended.
export function progressChanged(view) {
  if (!station) return;
  const entry = view.stations.find((s) => s.station === station);
  if (entry) show(entry);
  else finish();
}

function tickAlive() {
  alive = (alive + 1) % kAlive.length;
  $('pr-alive').textContent = kAlive[alive];
}

async function cancel() {
  cancelling = true;
  $('pr-cancel').disabled = true;
  $('pr-message').textContent = 'Trwa kończenie operacji...';
  const started = Date.now();
  timers.push(setInterval(() => {
    const overall = $('pr-overall');
    if (overall.hasAttribute('value')) overall.value = Math.max(0, overall.value - 1);
    if (Date.now() - started > kCancelGraceMs) finish();
  }, 100));
  const answer = await post('/api/backups/cancel', {selection: [station]});
  if (answer.problems?.length) $('pr-message').textContent = answer.problems.join('\n');
}

// Opens the window for `name`; false when no backup runs there.
export async function openProgress(name) {
  const view = await get('/api/progress');
  const entry = view.stations.find((s) => s.station === name);
  if (!entry) return false;
  finish();
  station = name;
  $('pr-cancel').disabled = false;
  $('pr-alive').textContent = kAlive[0];
  $('pr-overall').removeAttribute('value');
  show(entry);
  timers.push(setInterval(tickAlive, 200));
  $('progress').showModal();
  return true;
}

$('pr-cancel').addEventListener('click', () => cancel().catch((error) => {
  $('pr-message').textContent = error.message;
}));
$('progress').addEventListener('close', () => {
  stopTimers();
  station = '';
  cancelling = false;
});
