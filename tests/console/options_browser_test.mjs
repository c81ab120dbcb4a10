// "Ustawienia" in chromium: each option changed and read back after a reload, a value out of
// range refused in Polish, the speed limit applied to the server's transfer counter, the
// console password changed (only with the current one), and the store moved to a new folder
// after a real backup, with the question and the operation window (held with "Wstrzymaj",
// stopped with "Przerwij", and then run to its end).
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';

import {kLong, password, screenshots, showTab, signIn, station, withPage} from './browser_support.mjs';

const work = path.dirname(process.env.VTX_SAMPLE);
const store = path.join(work, 'store');
const newStore = path.join(work, 'nowy magazyn');
const kDummies = 6000;
const kNewPassword = 'Nowe hasło konsoli 2';

async function api(page, method, route, body) {
  return page.evaluate(async ({method, route, body}) => {
    const {csrf} = await (await fetch('/api/session')).json();
    const response = await fetch(route, {method, headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},
      body: body === undefined ? undefined : JSON.stringify(body)});
    return {status: response.status, body: await response.json()};
  }, {method, route, body});
}

// Waits until the server holds what the page was to write.
async function stored(page, expected) {
  await page.waitForFunction(async (want) => {
    const options = await (await fetch('/api/options')).json();
    return Object.entries(want).every(([key, value]) => options[key] === value);
  }, expected);
}

async function openOptions(page) {
  await page.reload();
  // The main window opens on "Stacje" once it has started; only then is another tab chosen.
  await page.locator('#stations tbody tr', {hasText: station}).waitFor();
  await showTab(page, 'Ustawienia');
  await page.waitForFunction(() => document.getElementById('opt-store').value !== '');
}

// The archives of every station folder under `root`: station folder/name -> bytes.
async function archivesUnder(root) {
  const found = new Map();
  for (const folder of await fs.readdir(root).catch(() => [])) {
    if (!folder.endsWith('.VTF')) continue;
    for (const name of await fs.readdir(path.join(root, folder))) {
      if (/^\(.*\)\d{8}vtx\d{9}\.zip$/i.test(name)) found.set(`${folder}/${name}`, await fs.readFile(path.join(root, folder, name)));
    }
  }
  return found;
}

async function everyArchiveOnce(expected) {
  const old = await archivesUnder(store), moved = await archivesUnder(newStore);
  for (const [key, bytes] of expected) {
    const places = [old.get(key), moved.get(key)].filter(Boolean);
    assert.equal(places.length, 1, `${key} in ${places.length} places`);
    assert.ok(places[0].equals(bytes), `${key} changed`);
  }
  return {old: old.size, moved: moved.size};
}

async function changeStore(page, folder) {
  await page.locator('#opt-store').fill(folder);
  await page.getByRole('button', {name: 'Zmień folder'}).click();
}

async function answerMoveBox(page) {
  await page.locator('#box[open]').waitFor({timeout: kLong});
  const text = await page.locator('#box-text').innerText();
  await page.locator('#box').getByRole('button', {name: 'OK'}).click();
  return text;
}

await withPage(async (page, failures) => {
  await signIn(page);

  // A real backup first, so that the store holds an archive of the runner's station.
  const row = page.locator('#stations tbody tr', {hasText: station});
  await row.waitFor();
  await showTab(page, 'Aktywne stacje robocze');
  await page.locator('#workers tbody tr', {hasText: station}).waitFor({timeout: kLong});
  await showTab(page, 'Stacje');
  await row.click();
  await page.getByRole('button', {name: 'Archiwizuj teraz'}).click();
  await showTab(page, 'Dziennik zdarzeń');
  await page.locator('#log tbody tr', {hasText: /Zadanie PIERWSZA wykonane/}).first().waitFor({timeout: kLong});
  await page.waitForFunction(async (name) => {
    const {stations} = await (await fetch('/api/stations')).json();
    return stations.find((s) => s.station === name)?.status % 100 === 1;
  }, station, {timeout: kLong});

  // ---- the options, each written at once and read back ----
  await openOptions(page);
  assert.equal(await page.locator('#opt-store').inputValue(), store);
  assert.equal(await page.locator('#opt-max-log').inputValue(), '10000');
  assert.equal(await page.locator('#opt-speed').inputValue(), '20');
  assert.equal(await page.locator('#opt-password-on').isChecked(), true);
  await screenshots(page, 'options');

  await page.locator('#opt-dont-close').check();
  await page.locator('#opt-max-log').fill('50');
  await page.locator('#opt-max-log').press('Tab');
  await page.getByText('Maksymalna liczba wpisów w Dzienniku zdarzeń musi być liczbą całkowitą od 100 do 10000000.').waitFor();
  await page.waitForFunction(() => document.getElementById('opt-max-log').value === '10000');
  await page.locator('#opt-max-log').fill('2500');
  await page.locator('#opt-max-log').press('Tab');
  await page.locator('#opt-speed-on').check();
  await page.locator('#opt-speed').fill('30');
  await page.locator('#opt-speed').press('Tab');
  await stored(page, {dont_close_if_active: true, max_log_records: 2500, speed_limit_enabled: true, speed_limit_value: 30});
  await openOptions(page);
  assert.equal(await page.locator('#opt-dont-close').isChecked(), true);
  assert.equal(await page.locator('#opt-max-log').inputValue(), '2500');
  assert.equal(await page.locator('#opt-speed-on').isChecked(), true);
  assert.equal(await page.locator('#opt-speed').inputValue(), '30');
  // The transfer counter takes the limit at once: 30 Mb/s as bytes per second.
  assert.equal((await api(page, 'GET', '/api/options')).body.speed_limit_applied, 30 * 1024 * 1024 / 8);
  await page.locator('#opt-speed-on').uncheck();
  await page.waitForFunction(() => document.getElementById('opt-speed').disabled);
  assert.equal((await api(page, 'GET', '/api/options')).body.speed_limit_applied, 0);
  await page.locator('#opt-dont-close').uncheck();
  await stored(page, {dont_close_if_active: false});
  await openOptions(page);
  assert.equal(await page.locator('#opt-dont-close').isChecked(), false);

  // ---- the console password: the current one first ----
  // A second browser signed in with the old password is signed out by the change.
  const other = await page.context().browser().newContext();
  const otherPage = await other.newPage();
  await signIn(otherPage);
  await page.getByRole('button', {name: 'Zmień hasło...'}).click();
  await page.locator('#console-password[open]').waitFor();
  await page.locator('#cp-current').fill('złe hasło');
  await page.locator('#cp-password').fill(kNewPassword);
  await page.locator('#cp-repeat').fill(kNewPassword);
  await screenshots(page, 'options-password');
  await page.locator('#cp-ok').click();
  await page.getByText('Nieprawidłowe bieżące hasło. Hasła nie zmieniono.').waitFor();
  await page.locator('#cp-current').fill(password);
  await page.locator('#cp-ok').click();
  await page.locator('#console-password:not([open])').waitFor({state: 'attached'});
  const signIns = await page.evaluate(async (tries) => {
    const answers = [];
    for (const p of tries) {
      const r = await fetch('/api/session', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({password: p})});
      answers.push(r.status);
    }
    return answers;
  }, [password, kNewPassword]);
  assert.deepEqual(signIns, [401, 200]);
  assert.equal(await otherPage.evaluate(async () => (await fetch('/api/stations')).status), 401);
  await other.close();
  await openOptions(page);
  assert.equal(await page.locator('#opt-password-on').isChecked(), true);
  // Removed with the current password, then set anew without one.
  await page.locator('#opt-password-on').click();  // the box follows the stored password
  await page.locator('#console-password[open]').waitFor();
  assert.equal(await page.locator('#cp-password').isVisible(), false);
  await page.locator('#cp-current').fill(kNewPassword);
  await page.locator('#cp-ok').click();
  await page.getByText('Hasło konsoli usunięte').waitFor();
  await page.locator('#box').getByRole('button', {name: 'OK'}).click();
  // The page reads the options again after the change.
  await page.waitForFunction(() => !document.getElementById('opt-password-on').checked &&
      document.getElementById('opt-password-change').disabled);
  await page.locator('#opt-password-on').click();
  await page.locator('#console-password[open]').waitFor();
  assert.equal(await page.locator('#cp-current').isVisible(), false);
  await page.locator('#cp-password').fill(password);
  await page.locator('#cp-repeat').fill(password);
  await page.locator('#cp-ok').click();
  await page.locator('#console-password:not([open])').waitFor({state: 'attached'});
  await page.waitForFunction(() => document.getElementById('opt-password-on').checked);
  assert.equal((await api(page, 'GET', '/api/options')).body.password_set, true);

  // ---- the store moves to a new folder ----
  // Many archives of a second station, so that the move lasts long enough to be held.
  await fs.mkdir(path.join(store, 'ATRAPA.VTF'));
  for (let i = 0; i < kDummies; ++i) {
    const name = `(ATRAPA)20260101vtx${String(100000000 + i)}.zip`;
    await fs.writeFile(path.join(store, 'ATRAPA.VTF', name), `atrapa ${i}`);
  }
  const expected = await archivesUnder(store);
  assert.ok([...expected.keys()].some((k) => k.startsWith(`${station}.VTF/`)), 'no archive of the real backup');

  await changeStore(page, newStore);
  await page.locator('#ask[open]').waitFor();
  assert.equal(await page.locator('#ask-title').innerText(), 'Aktualizacja archiwów');
  assert.equal(await page.locator('#ask-text').innerText(),
      `Zmieniłeś folder przechowywania archiwów z "${store}" na "${newStore}".\nCzy przenieść istniejące archiwa do nowej lokalizacji ?`);
  await screenshots(page, 'options-move-question');
  await page.locator('#ask').getByRole('button', {name: 'Tak'}).click();
  await page.locator('#operation[open]').waitFor();
  await page.getByRole('button', {name: 'Wstrzymaj'}).click();
  await page.getByRole('button', {name: 'Wznów'}).waitFor();
  assert.equal(await page.locator('#op-cancel').isDisabled(), true);
  await page.waitForFunction(() => document.getElementById('op-message').textContent.startsWith('Przenoszenie pliku:'));
  const held = await everyArchiveOnce(expected);
  await page.waitForTimeout(300);
  assert.deepEqual(await everyArchiveOnce(expected), held, 'the paused move went on');
  await screenshots(page, 'operation');
  await page.getByRole('button', {name: 'Wznów'}).click();
  await page.locator('#op-cancel').click();
  const stopped = await answerMoveBox(page);
  assert.match(stopped, /Operacja przerwana\./);
  const afterStop = await everyArchiveOnce(expected);
  assert.ok(afterStop.old > 0 && afterStop.moved > 0, JSON.stringify(afterStop));
  await openOptions(page);
  assert.equal(await page.locator('#opt-store').inputValue(), newStore);

  // Back to the former folder, then to the new one again, each run to its end.
  for (const [from, to] of [[newStore, store], [store, newStore]]) {
    await changeStore(page, to);
    await page.locator('#ask[open]').waitFor();
    assert.match(await page.locator('#ask-text').innerText(), new RegExp(`z "${from}" na "${to}"`));
    await page.locator('#ask').getByRole('button', {name: 'Tak'}).click();
    const report = await answerMoveBox(page);
    assert.match(report, /Przeniesiono archiwów: \d+\./);
    assert.doesNotMatch(report, /Nie można/);
  }
  assert.deepEqual(await everyArchiveOnce(expected), {old: 0, moved: expected.size});
  // The real backup's archive is whole in its new place.
  for (const key of expected.keys()) {
    if (key.startsWith(`${station}.VTF/`)) execFileSync('python3', ['-m', 'zipfile', '-t', path.join(newStore, key)]);
  }
  await openOptions(page);
  assert.equal(await page.locator('#opt-store').inputValue(), newStore);

  // A relative folder is refused and the store stays.
  await changeStore(page, 'kopie');
  await page.getByText('Ścieżka magazynu archiwów musi być bezwzględna').waitFor();
  assert.equal((await api(page, 'GET', '/api/options')).body.store, newStore);

  assert.deepEqual(failures, []);
});
