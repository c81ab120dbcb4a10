// "Zarządzanie hasłami" and "Nowe hasło": the archive password list. Rows read from the
// server carry only their date and hint; a password travels once, when it is added.
import {get, post} from './api.js';
import {$, ask} from './dom.js';

let rows = [];      // {existing: N, created, hint} or {password, created, hint}
let stamp = '';
let focused = -1;
const chosen = new Set();
const kMask = '********';

function today() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function cell(text, className = '') {
  const td = document.createElement('td');
  if (className) td.className = className;
  td.textContent = text;
  return td;
}

function render() {
  const body = $('pwd-rows').tBodies[0];
  body.replaceChildren(...rows.map((r, i) => {
    const tr = document.createElement('tr');
    tr.dataset.key = String(i);
    tr.title = i === 0 ? `Hasło szyfrowania/deszyfrowania nr ${i + 1}` : `Hasło deszyfrowania nr ${i + 1}`;
    tr.classList.toggle('selected', chosen.has(i));
    tr.append(cell(kMask), cell(r.created), cell(r.hint, 'wrap'));
    tr.addEventListener('click', (event) => {
      if (!(event.ctrlKey || event.metaKey)) chosen.clear();
      if (chosen.has(i) && (event.ctrlKey || event.metaKey)) chosen.delete(i);
      else chosen.add(i);
      focused = i;
      render();
    });
    return tr;
  }));
  $('pwd-delete').disabled = chosen.size === 0;
  $('pwd-up').disabled = focused <= 0;
  $('pwd-down').disabled = focused < 0 || focused >= rows.length - 1;
}

function move(by) {
  const to = focused + by;
  if (focused < 0 || to < 0 || to >= rows.length) return;
  [rows[focused], rows[to]] = [rows[to], rows[focused]];
  chosen.clear();
  chosen.add(to);
  focused = to;
  render();
}

export async function openPasswords() {
  const answer = await get('/api/passwords');
  stamp = answer.stamp;
  if (answer.damaged && !await ask('Błąd krytyczny', 'Lista haseł jest uszkodzona.\nCzy utworzyć pustą listę ?')) return;
  rows = answer.rows.map((r, i) => ({existing: i, created: r.created, hint: r.hint}));
  chosen.clear();
  focused = -1;
  $('passwords-message').textContent = '';
  render();
  $('passwords').showModal();
}

$('pwd-up').addEventListener('click', () => move(-1));
$('pwd-down').addEventListener('click', () => move(1));
$('pwd-delete').addEventListener('click', async () => {
  if (!chosen.size) return;
  if (!await ask('Potwierdź usuwanie', 'Po usunięciu haseł nie będzie można odzyskać danych z zaszyfrowanych archiwów.\n\nCzy usunąć zaznaczone pozycje ?')) return;
  rows = rows.filter((_, i) => !chosen.has(i));
  chosen.clear();
  focused = -1;
  render();
});
$('passwords-cancel').addEventListener('click', () => $('passwords').close());
$('passwords-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    const sent = rows.map((r) => ('existing' in r ? {existing: r.existing} : {password: r.password, hint: r.hint}));
    await post('/api/passwords/save', {stamp, rows: sent});
    rows = [];
    $('passwords').close();
  } catch (error) {
    $('passwords-message').textContent = error.message;
  }
});

// ---- "Nowe hasło" ------------------------------------------------------------------------

function clearNewPassword() {
  for (const id of ['np-password', 'np-repeat', 'np-hint']) $(id).value = '';
  $('np-ok').disabled = true;
  $('new-password-message').textContent = '';
}

$('pwd-add').addEventListener('click', () => {
  clearNewPassword();
  $('new-password').showModal();
});
$('np-password').addEventListener('input', () => { $('np-ok').disabled = !$('np-password').value; });
$('np-cancel').addEventListener('click', () => {
  clearNewPassword();
  $('new-password').close();
});
$('new-password-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const password = $('np-password').value;
  if (!password) return;
  if (password !== $('np-repeat').value) {
    $('np-password').value = '';
    $('np-repeat').value = '';
    $('np-ok').disabled = true;
    $('new-password-message').textContent = 'Wpisane hasła nie odpowiadają sobie. Ponownie wpisz nowe hasło w oba pola tekstowe.';
    $('np-password').focus();
    return;
  }
  rows.push({password, created: today(), hint: $('np-hint').value});
  clearNewPassword();
  $('new-password').close();
  render();
});
