// The window of a long operation that runs on the server ("Operacja w toku..."): it follows
// the operation's status until the end. "Wstrzymaj" holds the operation at its next step,
// "Przerwij" asks it to stop and waits for its end a limited time. Every value from the server
// goes into the page as text only.
import {get, post} from './api.js';
import {$} from './dom.js';

const kUnknown = '- - : - - : - - ';
const kAlive = '|/-\\';
const kPollMs = 250;
const kAliveMs = 200;
const kStepBackMs = 100;
const kCancelGraceMs = 20000;

let current = null;

function show(status) {
  const overall = $('op-overall');
  if (!current.cancelling) {
    if (status.overall === null) overall.removeAttribute('value');
    else overall.value = Math.min(status.overall, 100);
  }
  $('op-part').hidden = !(status.part >= 1 && status.part <= 99);
  if (!$('op-part').hidden) $('op-part').value = status.part;
  $('op-message').textContent = current.cancelling ? 'Trwa kończenie operacji...' : status.message.replaceAll('\r', '');
  $('op-remaining').textContent = status.remaining || kUnknown;
}

function end(status) {
  const {timers, resolve} = current;
  for (const timer of timers) clearInterval(timer);
  current = null;
  if ($('operation').open) $('operation').close();
  resolve(status);
}

async function poll() {
  if (!current || current.polling) return;
  current.polling = true;
  try {
    const status = await get('/api/operation', {id: current.id});
    if (!current) return;
    current.last = status;
    if (status.done) return end(status);
    show(status);
  } catch (error) {
    if (current) end({done: true, failure: error.message});
  } finally {
    if (current) current.polling = false;
  }
}

function tickAlive() {
  if (current.paused) return;
  current.alive = (current.alive + 1) % kAlive.length;
  $('op-alive').textContent = kAlive[current.alive];
}

async function cancel() {
  current.cancelling = true;
  $('op-cancel').disabled = true;
  $('op-pause').disabled = true;
  $('op-message').textContent = 'Trwa kończenie operacji...';
  const started = Date.now();
  current.timers.push(setInterval(() => {
    const overall = $('op-overall');
    if (overall.hasAttribute('value')) overall.value = Math.max(0, overall.value - 1);
    // The window stops waiting; the operation still ends on the server at its next step.
    if (Date.now() - started > kCancelGraceMs) end(current.last);
  }, kStepBackMs));
  await post('/api/operation/cancel', {id: current.id});
}

async function pause() {
  const paused = !current.paused;
  await post('/api/operation/pause', {id: current.id, paused});
  current.paused = paused;
  $('op-pause').textContent = paused ? 'Wznów' : 'Wstrzymaj';
  $('op-cancel').disabled = paused;
}

// Follows the operation whose status the server answered when it started it; resolves to its
// final status. One that had already ended shows no window at all.
export function followOperation(status) {
  if (status.done) return Promise.resolve(status);
  return new Promise((resolve) => {
    current = {id: status.id, resolve, timers: [], alive: 0, paused: false, cancelling: false, last: status};
    $('op-title').textContent = 'Operacja w toku...';
    $('op-pause').textContent = 'Wstrzymaj';
    $('op-pause').disabled = false;
    $('op-cancel').disabled = false;
    $('op-alive').textContent = kAlive[0];
    $('op-overall').removeAttribute('value');
    show(status);
    current.timers.push(setInterval(tickAlive, kAliveMs), setInterval(poll, kPollMs));
    $('operation').showModal();
  });
}

$('op-cancel').addEventListener('click', () => cancel().catch((error) => {
  $('op-message').textContent = error.message;
}));
$('op-pause').addEventListener('click', () => pause().catch((error) => {
  $('op-message').textContent = error.message;
}));
// The window stays while the operation runs: Escape does not close it.
$('operation').addEventListener('cancel', (event) => event.preventDefault());
