// A restore started from the page asks the page that started it: an archive of the station
// encrypted with a password that is not on the list brings "Brak hasła" into a modal box of
// that page alone, and the restore goes on as the answers say.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {chromium, kLong, password, screenshots, signIn, station, url, withPage} from './browser_support.mjs';

const kTask = 'TAJNE';
const folder = path.join(process.env.VTX_STORE, `${station}.VTF`);
fs.mkdirSync(folder, {recursive: true});
// Three encrypted files: the sample's two and one more.
const more = fs.mkdtempSync(path.join(path.dirname(process.env.VTX_STORE), 'wiecej-'));
fs.writeFileSync(path.join(more, 'trzeci.txt'), 'Trzeci plik.\n');
execFileSync(process.env.VTX_TOOL, ['archive', 'create', path.join(folder, `(${kTask})20270102vtx120000000.zip`),
  process.env.VTX_SAMPLE, more, '--crypto', '1', '--password', 'Hasło spoza listy']);
const target = fs.mkdtempSync(path.join(path.dirname(process.env.VTX_STORE), 'odzysk-'));

// An operation of the console API as web/api.js sends it, with the session's CSRF token.
async function op(page, name, body) {
  return page.evaluate(async ([name, body]) => {
    const {csrf} = await (await fetch('/api/session')).json();
    const response = await fetch(`/api/ops/${name}`, {method: 'POST', credentials: 'same-origin',
      headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf}, body: JSON.stringify(body)});
    return response.json();
  }, [name, body]);
}

async function questionShown(page) {
  const box = page.locator('#question');
  await box.waitFor({state: 'visible', timeout: kLong});
  assert.equal(await page.locator('#question-title').textContent(), 'Brak hasła');
  return page.locator('#question-text').textContent();
}

await withPage(async (page, failures) => {
  await signIn(page);
  const other = await (await page.context().browser().newContext()).newPage();
  other.on('pageerror', (error) => failures.push(`other: ${error.message}`));
  await other.goto(url);
  await other.locator('#password').fill(password);
  await other.getByRole('button', {name: 'OK'}).click();
  await other.waitForURL((u) => u.pathname === '/');

  const started = await op(page, 'restore.start', {station, task: kTask, target, overwrite: true});
  assert.equal(started.ok, true, JSON.stringify(started));
  const first = await questionShown(page);
  assert.match(first, /żadne z dostępnych haseł nie jest poprawne/);
  await screenshots(page, 'question');

  // The other session neither lists nor sees it, and the restore waits for the answer.
  const listed = await other.evaluate(async () => (await (await fetch('/api/questions')).json()).questions);
  assert.deepEqual(listed, []);
  assert.equal(await other.locator('#question').isVisible(), false);
  assert.equal((await op(page, 'restore.status', {job: started.job})).done, false);

  // "Tak": the restore goes on to the next encrypted file and asks again about it.
  await page.getByRole('button', {name: 'Tak', exact: true}).click();
  await page.locator('#question').waitFor({state: 'hidden'});
  const second = await questionShown(page);
  assert.notEqual(second, first);
  // "Nie": the third file is not asked about; none of the three is restored.
  await page.getByRole('button', {name: 'Nie', exact: true}).click();
  let status;
  for (let i = 0; i < 300; ++i) {
    status = await op(page, 'restore.status', {job: started.job});
    if (status.done) break;
    await page.waitForTimeout(100);
  }
  assert.equal(status.done, true, JSON.stringify(status));
  assert.equal(status.result.restored, 0, JSON.stringify(status));
  assert.equal(status.result.failed.length, 3, JSON.stringify(status));
  assert.equal(status.result.complete, false);
  assert.equal(await page.locator('#question').isVisible(), false);
  assert.equal(await other.locator('#question').isVisible(), false);
  assert.deepEqual(failures, []);
});
