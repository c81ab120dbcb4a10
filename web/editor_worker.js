// The settings editor's pages "Zaawansowane" (the station's worker values) and "Polecenia
// zdalne" (its command list), the command window "Polecenie" with its built-in commands and
// the mapping form, and the response window of "Przetestuj". Values from the server go in as
// text only; a mapping's password is never shown, only kept for the save.
import {get, post} from './api.js';
import {$, el} from './dom.js';

const whens = [
  [0, 'ONSTART', 'Przy uruchomieniu programu'],
  [1, 'BEFOREBACKUP', 'Przed archiwizacją'],
  [2, 'AFTERBACKUP', 'Po archiwizacji'],
  [255, 'AUTO', 'Automatycznie, gdy potrzebne jest mapowanie dysku'],
];
const kHidden = '********';
const kCmdParameters = '/C Tu wpisz nazwę polecenia z parametrami.';

// The numbers of "Zaawansowane": field, caption, lowest, highest.
const numbers = [
  ['resend_interval', 'Odstęp między próbami wysłania danych (ms)', 0, 16777216],
  ['read_timeout', 'Czas oczekiwania na pakiet (ms, 0 = bez ograniczenia)', 0, 16777216],
  ['send_buffer_size', 'Największa wysyłana porcja danych (B, najmniej 512)', 0, 16777216],
  ['reconnect_interval', 'Odstęp między próbami połączenia (ms)', 0, 16777216],
  ['cache_size', 'Bufor wyjściowy archiwum (B)', 0, 1073741824],
  ['custom_block_size', 'Bufor kompresji (B, 0 = domyślny, inaczej najmniej 512)', 0, 16777216],
  ['level', 'Stopień kompresji', 0, 9],
  ['priority', 'Priorytet archiwizacji', 0, 6],
  ['read_retry', 'Liczba prób otwarcia pliku', 0, 255],
  ['read_retry_delay', 'Odstęp między próbami odczytu (ms)', 0, 65535],
  ['frag_threshold_kb', 'Archiwizuj fragmentami pliki większe niż (kB)', 100, 2096128],
  ['frag_size_kb', 'Rozmiar fragmentu (kB)', 100, 2006128],
];
const flags = [
  ['time_sync', 'Synchronizuj zegar stacji z zegarem serwera'],
  ['network_warnings', 'Generuj ostrzeżenia o błędach sieci'],
  ['shutdown_can_user_cancel', 'Użytkownik może anulować archiwizację przed zamknięciem systemu'],
  ['backup_locked', 'Archiwizuj pliki otwarte lub zablokowane przez inne programy'],
  ['backup_locked_can_suspend', 'Wstrzymuj program zapisujący plik, gdy nie można uzyskać spójnej kopii'],
  ['backup_locked_can_cancel', 'Użytkownik może pominąć archiwizację zablokowanego pliku'],
  ['backup_locked_can_delay', 'Użytkownik może odłożyć archiwizację zablokowanego pliku'],
];
const lockedOptions = ['backup_locked_can_suspend', 'backup_locked_can_cancel', 'backup_locked_can_delay'];

let shown = null;     // the view the pages were filled from
let commands = [];    // the command list as edited: {when, wait, command, parameters} or {raw, error}
let station = '';
let editing = -1;     // the line the command window edits, -1 for a new one
let parameters = '';  // the command window's parameters, with a mapping's password

function isMapping(command) {
  const word = command.trim().toUpperCase();
  return word === 'MAP' || word === 'FTPUSE';
}

// A mapping's parameters as they may be shown: the password replaced.
function shownParameters(command, text) {
  const word = command.trim().toUpperCase();
  if (word === 'MAP') {
    // "X:=remote;user;password"
    const parts = text.split(';');
    if (parts.length > 2 && parts[2]) parts[2] = kHidden;
    return parts.join(';');
  }
  if (word === 'FTPUSE') {
    const fields = text.split(/\s+/).filter(Boolean);
    return fields.map((f, i) => (i === 2 && !/^\/USER:/i.test(f) ? kHidden : f)).join(' ');
  }
  return text;
}

function item(text) {
  return /[\s",\x00-\x1f]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// A line as the list shows it: the stored encoding, with a mapping's password hidden.
function lineText(c) {
  if (c.raw !== undefined) return c.raw;
  const when = whens.find(([value]) => value === c.when)?.[1] ?? String(c.when);
  return [when, c.wait ? 'TRUE' : 'FALSE', item(c.command), item(shownParameters(c.command, c.parameters))].join(' ');
}

// ---- "Zaawansowane" ------------------------------------------------------------------------

function field(name) {
  return $(`wk-${name}`);
}

function buildAdvanced() {
  const page = $('ed-page-advanced');
  if (page.childElementCount) return;
  // Plain text fields: the save names a value out of its range in words, where the browser's
  // own range check would only stop the form.
  const number = ([name, caption, low, high]) => el('label', {title: `${low} … ${high}`},
      caption, el('input', {id: `wk-${name}`, inputmode: 'numeric', maxlength: '11'}));
  const flag = ([name, caption]) => el('label', {class: 'check'}, el('input', {id: `wk-${name}`, type: 'checkbox'}), ` ${caption}`);
  const byName = (list, names) => list.filter(([n]) => names.includes(n));
  const except = el('select', {id: 'wk-speed_limit_except'},
      el('option', {value: '0'}, '(Bez wyjątków)'), el('option', {value: '1'}, 'sobót i niedziel'), el('option', {value: '2'}, 'niedziel'));
  page.append(
      el('h3', {}, 'Zaawansowane'),
      el('div', {class: 'worker-grid'},
          el('fieldset', {}, el('legend', {}, 'Połączenie z serwerem'),
              ...byName(numbers, ['resend_interval', 'read_timeout', 'send_buffer_size', 'reconnect_interval']).map(number),
              ...byName(flags, ['time_sync', 'network_warnings']).map(flag)),
          el('fieldset', {}, el('legend', {}, 'Archiwizacja'),
              ...byName(numbers, ['cache_size', 'custom_block_size', 'level', 'priority', 'read_retry', 'read_retry_delay']).map(number)),
          el('fieldset', {}, el('legend', {}, 'Pliki otwarte i duże pliki'),
              ...byName(flags, ['backup_locked']).map(flag),
              el('div', {class: 'sub-options'}, ...byName(flags, lockedOptions).map(flag)),
              ...byName(numbers, ['frag_threshold_kb', 'frag_size_kb']).map(number),
              ...byName(flags, ['shutdown_can_user_cancel']).map(flag)),
          el('fieldset', {}, el('legend', {}, 'Ograniczenie szybkości transferu'),
              el('label', {class: 'check'}, el('input', {id: 'wk-speed_on', type: 'checkbox'}), ' Ogranicz szybkość transferu'),
              el('label', {}, 'Szybkość (kb/s)', el('input', {id: 'wk-speed_limit', inputmode: 'numeric', maxlength: '7', title: '50 … 1000000'})),
              el('label', {}, 'Od godziny', el('input', {id: 'wk-speed_limit_start', maxlength: '5', placeholder: 'GG:MM'})),
              el('label', {}, 'Do godziny', el('input', {id: 'wk-speed_limit_stop', maxlength: '5', placeholder: 'GG:MM'})),
              el('label', {}, 'Z wyjątkiem', except))),
      el('div', {class: 'page-buttons'}, el('button', {type: 'button', id: 'wk-defaults'}, 'Przywróć domyślne')));
  field('backup_locked').addEventListener('change', showLocked);
  field('speed_on').addEventListener('change', () => {
    if (field('speed_on').checked && !Number(field('speed_limit').value)) field('speed_limit').value = '4000';
    if (field('speed_on').checked && field('speed_limit_start').value === '00:00' && field('speed_limit_stop').value === '00:00') {
      field('speed_limit_start').value = '06:00';
      field('speed_limit_stop').value = '18:00';
    }
    showSpeed();
  });
  field('defaults').addEventListener('click', () => {
    // The speed limit's period stays as it is.
    const period = [field('speed_limit_start').value, field('speed_limit_stop').value];
    fillAdvanced(shown.worker_defaults);
    [field('speed_limit_start').value, field('speed_limit_stop').value] = period;
    touched('advanced');
  });
  page.addEventListener('input', () => touched('advanced'));
  page.addEventListener('change', () => touched('advanced'));
}

function showLocked() {
  for (const name of lockedOptions) {
    field(name).disabled = !field('backup_locked').checked;
    if (!field('backup_locked').checked) field(name).checked = false;
  }
}

function showSpeed() {
  const on = field('speed_on').checked;
  for (const name of ['speed_limit', 'speed_limit_start', 'speed_limit_stop', 'speed_limit_except']) field(name).disabled = !on;
}

function fillAdvanced(worker) {
  for (const [name] of numbers) field(name).value = String(worker[name]);
  for (const [name] of flags) field(name).checked = Boolean(worker[name]);
  field('speed_on').checked = worker.speed_limit > 0;
  field('speed_limit').value = String(worker.speed_limit > 0 ? worker.speed_limit : 4000);
  field('speed_limit_start').value = worker.speed_limit_start;
  field('speed_limit_stop').value = worker.speed_limit_stop;
  field('speed_limit_except').value = String(worker.speed_limit_except);
  showLocked();
  showSpeed();
}

function wholeNumber(name, caption) {
  const text = field(name).value.trim();
  if (!/^-?\d+$/.test(text)) throw new Error(`Wartość "${caption}" musi być liczbą całkowitą.`);
  return Number(text);
}

function takeAdvanced() {
  const worker = {};
  for (const [name, caption] of numbers) worker[name] = wholeNumber(name, caption);
  for (const [name] of flags) worker[name] = field(name).checked;
  worker.speed_limit = field('speed_on').checked ? wholeNumber('speed_limit', 'Ograniczenie szybkości transferu (kb/s)') : 0;
  worker.speed_limit_start = field('speed_limit_start').value.trim();
  worker.speed_limit_stop = field('speed_limit_stop').value.trim();
  worker.speed_limit_except = Number(field('speed_limit_except').value);
  return worker;
}

// In a group change a page that was changed is copied to the other stations.
function touched(part) {
  const box = $(`ed-part-${part}`);
  if (!box || $('ed-group').hidden || box.checked) return;
  box.checked = true;
  box.dispatchEvent(new Event('change', {bubbles: true}));
}

// ---- "Polecenia zdalne" --------------------------------------------------------------------

function buildCommands() {
  const page = $('ed-page-commands');
  if (page.childElementCount) return;
  const button = (id, text) => el('button', {type: 'button', id}, text);
  page.append(
      el('h3', {}, 'Polecenia zdalne'),
      el('div', {class: 'commands-body'},
          el('select', {id: 'wk-commands', size: '8', 'aria-label': 'Polecenia zdalne'}),
          el('div', {class: 'column-buttons'},
              button('wk-command-add', 'Dodaj'), button('wk-command-edit', 'Modyfikuj'), button('wk-command-delete', 'Usuń'),
              button('wk-command-up', 'W górę'), button('wk-command-down', 'W dół'))));
  $('wk-commands').addEventListener('change', showCommandButtons);
  $('wk-commands').addEventListener('dblclick', () => openCommand(selected()));
  $('wk-command-add').addEventListener('click', () => openCommand(-1));
  $('wk-command-edit').addEventListener('click', () => openCommand(selected()));
  $('wk-command-delete').addEventListener('click', () => {
    const i = selected();
    if (i < 0) return;
    commands.splice(i, 1);
    renderCommands(Math.min(i, commands.length - 1));
    touched('commands');
  });
  $('wk-command-up').addEventListener('click', () => move(-1));
  $('wk-command-down').addEventListener('click', () => move(1));
}

function selected() {
  return $('wk-commands').selectedIndex;
}

function move(step) {
  const i = selected();
  const j = i + step;
  if (i < 0 || j < 0 || j >= commands.length) return;
  [commands[i], commands[j]] = [commands[j], commands[i]];
  renderCommands(j);
  touched('commands');
}

function renderCommands(select = -1) {
  $('wk-commands').replaceChildren(...commands.map((c, i) => el('option', {value: String(i)}, lineText(c))));
  $('wk-commands').selectedIndex = select;
  showCommandButtons();
}

function showCommandButtons() {
  const i = selected();
  $('wk-command-edit').disabled = i < 0 || commands[i].raw !== undefined;
  $('wk-command-delete').disabled = i < 0;
  $('wk-command-up').disabled = i <= 0;
  $('wk-command-down').disabled = i < 0 || i >= commands.length - 1;
}

// ---- The command window --------------------------------------------------------------------

function commandMessage(text) {
  $('command-message').textContent = text;
}

// OK and "Przetestuj" while there is a command; a mapping always waits, runs when a mapping is
// needed and offers no other options.
function showCommandState() {
  const command = $('cm-command').value;
  const mapping = isMapping(command);
  $('cm-ok').disabled = !command.trim();
  $('cm-test').disabled = !command.trim();
  $('cm-options').hidden = mapping;
  $('cm-no-options').hidden = !mapping;
  if (mapping) {
    $('cm-wait').checked = true;
    $('command-form').elements.when.value = '255';
  }
  // A mapping's parameters carry its password: they change only through the mapping form.
  $('cm-parameters').readOnly = mapping;
  $('cm-parameters').value = mapping ? shownParameters(command, parameters) : parameters;
}

// `preset`: the new line to start from; "WIZ:MAP" as its command opens the mapping form at
// once and tests the mapping it makes.
function openCommand(i, preset = null) {
  if (i >= 0 && commands[i].raw !== undefined) return;
  editing = i;
  const c = i >= 0 ? commands[i] : preset ?? {when: 0, wait: false, command: '', parameters: ''};
  const wizard = c.command.trim().toUpperCase() === 'WIZ:MAP';
  station = $('ed-station').value.trim() || shown?.station || '';
  $('command-title').textContent = `Polecenie zdalne (${station})`;
  $('cm-command').value = wizard ? '' : c.command;
  parameters = wizard ? '' : c.parameters;
  $('command-form').elements.when.value = String(c.when);
  $('cm-wait').checked = c.wait;
  $('cm-menu').hidden = true;
  commandMessage('');
  showCommandState();
  $('command').showModal();
  $('cm-command').focus();
  if (wizard) openMapping(false, true);
}

function currentCommand() {
  const command = $('cm-command').value.trim();
  const mapping = isMapping(command);
  return {command, parameters: mapping ? parameters : $('cm-parameters').value,
    wait: mapping || $('cm-wait').checked, when: mapping ? 255 : Number($('command-form').elements.when.value)};
}

$('cm-command').addEventListener('input', () => {
  // Leaving a mapping leaves its parameters (and password) behind.
  if (!isMapping($('cm-command').value) && $('cm-parameters').readOnly) parameters = '';
  showCommandState();
});
$('cm-parameters').addEventListener('input', () => {
  if (!$('cm-parameters').readOnly) parameters = $('cm-parameters').value;
});
$('cm-parameters').addEventListener('click', () => {
  if ($('cm-parameters').readOnly) openMapping($('cm-command').value.trim().toUpperCase() === 'FTPUSE');
});
$('cm-cancel').addEventListener('click', () => $('command').close());
$('cm-builtin').addEventListener('click', () => {
  $('cm-menu').hidden = !$('cm-menu').hidden;
});
$('cm-menu').addEventListener('click', (event) => {
  const choice = event.target.closest('button')?.dataset.builtin;
  if (!choice) return;
  $('cm-menu').hidden = true;
  if (choice === 'cmd') {
    $('cm-command').value = 'CMD';
    parameters = kCmdParameters;
    showCommandState();
    $('cm-parameters').focus();
    $('cm-parameters').setSelectionRange(3, kCmdParameters.length);
  } else {
    openMapping(choice === 'ftp');
  }
});
$('command-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const c = currentCommand();
  if (!c.command) return;
  if (editing >= 0) commands[editing] = c;
  else commands.push(c);
  renderCommands(editing >= 0 ? editing : commands.length - 1);
  touched('commands');
  $('command').close();
});
$('cm-test').addEventListener('click', async () => {
  try {
    commandMessage('');
    const answer = await post('/api/command/test', {station, command: currentCommand()});
    openResponse(answer);
  } catch (error) {
    commandMessage(error.message);
  }
});

// ---- The mapping form ----------------------------------------------------------------------

let mappingFtp = false;
let testMapping = false;  // "Przetestuj" follows the form's OK

function openMapping(ftp, test = false) {
  mappingFtp = ftp;
  testMapping = test;
  const drives = $('mp-drive');
  if (!drives.options.length) {
    for (let c = 65; c <= 90; ++c) drives.append(el('option', {value: `${String.fromCharCode(c)}:`}, `${String.fromCharCode(c)}:`));
  }
  // The parameters that are there are read back as the worker reads them.
  const word = ftp ? 'FTPUSE' : 'MAP';
  const current = $('cm-command').value.trim().toUpperCase() === word ? parameters : '';
  let drive = '', path = '', user = '', password = '';
  if (ftp) {
    const fields = current.split(/\s+/).filter(Boolean);
    drive = fields[0] ?? '';
    path = fields[1] ?? '';
    for (const f of fields.slice(2)) {
      if (/^\/USER:/i.test(f)) user = f.slice(6);
      else if (!password) password = f;
    }
  } else if (current) {
    [path = '', user = '', password = ''] = current.slice(3).split(';');
    drive = current.slice(0, 2);
  }
  drives.value = drive.toUpperCase();
  if (drives.selectedIndex < 0) drives.selectedIndex = 0;
  $('mp-path-caption').textContent = ftp ? 'Nazwa serwera FTP' : 'Ścieżka do zasobu sieciowego:';
  $('mp-path').value = path;
  $('mp-user').value = user;
  $('mp-password').value = password;
  $('mapping-message').textContent = '';
  showMappingState();
  $('mapping').showModal();
}

function showMappingState() {
  $('mp-ok').disabled = !$('mp-path').value.trim();
}

$('mp-path').addEventListener('input', showMappingState);
$('mp-cancel').addEventListener('click', () => $('mapping').close());
$('mapping-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const drive = $('mp-drive').value;
  const path = $('mp-path').value.trim();
  // A domain prefix goes, as the stored resources have it.
  const user = $('mp-user').value.trim().replace(/^[^\\]*\\/, '');
  const password = $('mp-password').value;
  const bad = mappingFtp ? /\s/ : /;/;
  if ([path, user, password].some((v) => bad.test(v))) {
    $('mapping-message').textContent = mappingFtp
      ? 'Nazwa serwera, użytkownik i hasło nie mogą zawierać spacji.'
      : 'Ścieżka, użytkownik i hasło nie mogą zawierać znaku ";".';
    return;
  }
  if (mappingFtp) {
    $('cm-command').value = 'FTPUSE';
    parameters = [drive, path, password, user ? `/USER:${user}` : ''].filter(Boolean).join(' ');
  } else {
    $('cm-command').value = 'MAP';
    parameters = `${drive}=${path}${user || password ? `;${user}` : ''}${password ? `;${password}` : ''}`;
  }
  $('mp-password').value = '';
  const test = testMapping;
  $('mapping').close();
  showCommandState();
  if (test) $('cm-test').click();
});

// ---- The response window -------------------------------------------------------------------

let following = null;  // {test, next, timer}

function stopFollowing() {
  if (!following) return;
  clearTimeout(following.timer);
  post('/api/command/close', {test: following.test}).catch(() => {});
  following = null;
}

async function poll(state) {
  try {
    const answer = await get('/api/command/output', {test: state.test, from: state.next});
    if (following !== state) return;
    const text = $('response-text');
    if (answer.missed) text.value += `[...]\n`;
    for (const piece of answer.pieces) text.value += `${piece.replaceAll('\r\n', '\n')}\n`;
    if (answer.pieces.length) text.scrollTop = text.scrollHeight;
    state.next = answer.next;
    $('response-status').textContent = answer.status;
    if (answer.end === 'running') state.timer = setTimeout(() => poll(state), 300);
  } catch (error) {
    if (following === state) $('response-status').textContent = error.message;
  }
}

function openResponse(answer) {
  stopFollowing();
  $('response-title').textContent = answer.station;
  $('response-text').value = '';
  $('response-status').textContent = '';
  following = {test: answer.test, next: 0, timer: 0};
  $('response').showModal();
  poll(following);
}

$('response').addEventListener('close', stopFollowing);
$('response-close').addEventListener('click', () => $('response').close());

// "Mapuj dysk sieciowy na komputerze zdalnym...": a new mapping line from the mapping form,
// tested at once; resolves to whether it was added to the list.
export function addMappingCommand() {
  $('ed-page-commands').scrollIntoView({block: 'nearest'});
  const before = commands.length;
  openCommand(-1, {when: 255, wait: true, command: 'WIZ:MAP', parameters: ''});
  return new Promise((resolve) => $('command').addEventListener('close', () => resolve(commands.length > before), {once: true}));
}

// ---- What editor.js calls ------------------------------------------------------------------

// Fills both pages from the station's (or template's) view.
export function showWorkerPages(view) {
  buildAdvanced();
  buildCommands();
  shown = view;
  fillAdvanced(view.worker);
  commands = view.commands.map((c) => ({...c}));
  renderCommands();
}

// Writes the pages' values into `view` before a save; throws an Error with a Polish text for
// a value that is not a number.
export function takeWorkerPages(view) {
  view.worker = takeAdvanced();
  view.commands = commands.map((c) => ({...c}));
}
