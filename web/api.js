// The console's JSON API: the session's CSRF token goes with every request that changes
// anything; a lost session leads back to the sign-in page.
let csrf = '';

export class ApiError extends Error {}

async function call(path, options = {}) {
  const response = await fetch(path, {credentials: 'same-origin', ...options});
  if (response.status === 401) {
    window.location.replace('/signin.html');
    throw new ApiError('Wymagane zalogowanie do konsoli.');
  }
  const answer = await response.json().catch(() => ({ok: false, error: 'Niepoprawna odpowiedź serwera.'}));
  if (!response.ok || answer.ok === false) throw new ApiError(answer.error || `Błąd ${response.status}`);
  return answer;
}

export async function session() {
  const state = await call('/api/session');
  if (!state.signed_in) {
    window.location.replace('/signin.html');
    throw new ApiError('Wymagane zalogowanie do konsoli.');
  }
  csrf = state.csrf;
  return state;
}

export function get(path, params = {}) {
  const query = new URLSearchParams(Object.entries(params).filter(([, v]) => v !== '' && v !== undefined));
  const text = query.toString();
  return call(text ? `${path}?${text}` : path);
}

export function post(path, body = {}) {
  return call(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},
    body: JSON.stringify(body),
  });
}
