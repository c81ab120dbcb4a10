// The sign-in page: the administrator's password, or straight in from this computer while
// no password is set.
const form = document.getElementById('signin');
const message = document.getElementById('message');

function show(text) {
  message.textContent = text;
  message.hidden = !text;
}

async function signIn(password) {
  const response = await fetch('/api/session', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({password}),
    credentials: 'same-origin',
  });
  const answer = await response.json().catch(() => ({error: 'Serwer nie odpowiedział poprawnie.'}));
  if (response.ok && answer.ok) {
    window.location.replace('/');
    return;
  }
  show(answer.error || 'Logowanie nie powiodło się.');
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  show('');
  signIn(document.getElementById('password').value).catch(() => show('Brak połączenia z serwerem.'));
});
form.addEventListener('reset', () => show(''));

const state = await fetch('/api/session', {credentials: 'same-origin'}).then((r) => r.json()).catch(() => null);
if (state && state.signed_in) window.location.replace('/');
else if (state && !state.password_set) signIn('');
