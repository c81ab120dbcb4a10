// "Ustawienia", "Opcje podstawowe": the server-wide options, each written as soon as it is
// changed; the console's password (never shown, the current one asked before a change); the
// store's main folder, whose archives can follow it in a long operation.
import {get, post} from './api.js';
import {$, ask, showBox} from './dom.js';
import {followOperation} from './operation.js';

const kMoveTitle = 'Aktualizacja archiwów';
let passwordSet = false;

// A field being typed in keeps what is typed there, unless it is the one just saved.
function showOptions(options, saved = null) {
  const put = (id, set) => {
    if ($(id) !== document.activeElement || $(id) === saved) set($(id));
  };
  put('opt-store', (e) => { e.value = options.store; });
  put('opt-dont-close', (e) => { e.checked = options.dont_close_if_active; });
  put('opt-max-log', (e) => { e.value = String(options.max_log_records); });
  put('opt-speed-on', (e) => { e.checked = options.speed_limit_enabled; });
  put('opt-speed', (e) => { e.value = String(options.speed_limit_value); });
  $('opt-speed').disabled = !options.speed_limit_enabled;
  passwordSet = options.password_set;
  $('opt-password-on').checked = passwordSet;
  $('opt-password-change').disabled = !passwordSet;
}

// Only the newest reading is shown: an answer overtaken by a later one would bring back
// values already changed.
let readings = 0;
async function refresh(saved = null) {
  const mine = ++readings;
  const options = await get('/api/options');
  if (mine === readings) showOptions(options, saved);
}

export async function loadOptions() {
  $('options-message').textContent = '';
  await refresh();
}

// Writes one option; a refused value is named and the stored one comes back. The changes go
// one after another, in the order they were made.
let saving = Promise.resolve();
function save(change, field) {
  saving = saving.then(async () => {
    $('options-message').textContent = '';
    try {
      await post('/api/options', change);
    } catch (error) {
      $('options-message').textContent = error.message;
    }
    await refresh($(field)).catch(() => null);
  });
  return saving;
}

function wholeNumber(input) {
  const text = input.value.trim();
  return /^-?\d+$/.test(text) ? Number(text) : text;
}

$('options-form').addEventListener('submit', (event) => event.preventDefault());
$('opt-dont-close').addEventListener('change', () => save({dont_close_if_active: $('opt-dont-close').checked}, 'opt-dont-close'));
$('opt-max-log').addEventListener('change', () => save({max_log_records: wholeNumber($('opt-max-log'))}, 'opt-max-log'));
$('opt-speed-on').addEventListener('change', () => save({speed_limit_enabled: $('opt-speed-on').checked}, 'opt-speed-on'));
$('opt-speed').addEventListener('change', () => save({speed_limit_value: wholeNumber($('opt-speed'))}, 'opt-speed'));

// ---- the store's folder --------------------------------------------------------------------

function moveReport(status) {
  if (status.failure) return [status.failure];
  const result = status.result;
  const lines = [`Przeniesiono archiwów: ${result.moved}.`];
  if (result.left) lines.push(`Pozostało w poprzednim folderze: ${result.left}.`);
  return [...lines, ...result.problems.map((p) => p.replaceAll('\r', ''))];
}

async function changeStore() {
  $('options-message').textContent = '';
  const path = $('opt-store').value.trim();
  let answer = await post('/api/options/store', {path});
  if (answer.ask) {
    const move = await ask(answer.ask.title, answer.ask.text.replaceAll('\r', ''));
    answer = await post('/api/options/store', {path, move});
  }
  if (answer.operation) {
    const status = await followOperation(answer.operation);
    // After "Przerwij" the window waits a limited time; the server still ends the move.
    showBox(kMoveTitle, status.done ? moveReport(status) : ['Operacja jest jeszcze kończona na serwerze.']);
  }
}

$('opt-store-change').addEventListener('click', () => changeStore().catch((error) => {
  $('options-message').textContent = error.message;
}).finally(() => refresh($('opt-store')).catch(() => null)));
$('opt-store').addEventListener('keydown', (event) => {
  if (event.key === 'Enter') $('opt-store-change').click();
});

// ---- the console's password ----------------------------------------------------------------

let passwordMode = 'set';  // 'set', 'change' or 'clear'

function openPassword(mode) {
  passwordMode = mode;
  const titles = {set: 'Ustaw hasło dostępu do programu', change: 'Zmień hasło dostępu do programu',
    clear: 'Usuń hasło dostępu do programu'};
  $('cp-title').textContent = titles[mode];
  for (const id of ['cp-current', 'cp-password', 'cp-repeat']) $(id).value = '';
  for (const id of ['cp-current', 'cp-current-label']) $(id).hidden = mode === 'set';
  for (const id of ['cp-password', 'cp-password-label', 'cp-repeat', 'cp-repeat-label']) $(id).hidden = mode === 'clear';
  $('cp-message').textContent = '';
  $('console-password').showModal();
  $(mode === 'set' ? 'cp-password' : 'cp-current').focus();
}

async function submitPassword() {
  const body = {current: $('cp-current').value};
  if (passwordMode === 'clear') body.clear = true;
  else Object.assign(body, {password: $('cp-password').value, repeat: $('cp-repeat').value});
  if (passwordMode !== 'clear' && body.password !== body.repeat) {
    $('cp-message').textContent = 'Wpisane hasła nie odpowiadają sobie. Ponownie wpisz nowe hasło w oba pola tekstowe.';
    return;
  }
  const answer = await post('/api/options/password', body);
  $('console-password').close();
  if (answer.note) showBox('Zabezpiecz dostęp do programu hasłem:', [answer.note]);
  await refresh();
}

$('opt-password-on').addEventListener('change', () => {
  $('opt-password-on').checked = passwordSet;  // follows the stored password, not the click
  openPassword(passwordSet ? 'clear' : 'set');
});
$('opt-password-change').addEventListener('click', () => openPassword('change'));
$('console-password-form').addEventListener('submit', (event) => {
  event.preventDefault();
  submitPassword().catch((error) => {
    $('cp-message').textContent = error.message;
  });
});
$('cp-cancel').addEventListener('click', () => $('console-password').close());
