// "Replikacja": the mode of each kind, "Ustal harmonogram" for its schedule with the next term,
// and "Replikuj teraz". Values from the server go into the page as text only.
import {get, post} from './api.js';
import {$} from './dom.js';

let view = null;
let onFailure = () => {};

const kMondayBit = 1;

// Which controls the mode enables: the schedule's in "Wg harmonogramu", "Replikuj teraz" in
// "Ręczna".
function applyMode() {
  const mode = Number($('rep-mode').value);
  $('rep-schedule').disabled = mode !== 2;
  $('rep-next-label').classList.toggle('disabled', mode !== 2);
  $('rep-now').disabled = mode !== 3;
}

function show(answer) {
  view = answer;
  $('rep-mode').value = String(view.mode);
  $('rep-next').textContent = view.next_term;
  $('rep-caption').textContent = view.caption;
  applyMode();
}

export async function loadReplication(failure) {
  onFailure = failure;
  show(await get('/api/replication', {kind: $('rep-kind').value}));
}

$('rep-kind').addEventListener('change', () => loadReplication(onFailure).catch(onFailure));
$('rep-mode').addEventListener('change', async () => {
  try {
    show(await post('/api/replication/mode', {kind: Number($('rep-kind').value), mode: Number($('rep-mode').value)}));
  } catch (error) {
    onFailure(error);
    await loadReplication(onFailure).catch(() => null);
  }
});
$('rep-now').addEventListener('click', async () => {
  try {
    await post('/api/ops/replicate.start', {kind: Number($('rep-kind').value)});
  } catch (error) {
    onFailure(error);
  }
});

// ---- "Ustal harmonogram" -----------------------------------------------------------------

function weekdayMask() {
  let mask = 0;
  for (const box of $('sch-weekdays').querySelectorAll('input')) if (box.checked) mask |= Number(box.value);
  return mask;
}

function showScheduleKind() {
  const kind = Number($('sch-kind').value);
  $('sch-days').disabled = kind !== 1;
  $('sch-hours').disabled = kind !== 2;
  for (const box of $('sch-weekdays').querySelectorAll('input')) box.disabled = kind !== 3;
}

$('sch-kind').addEventListener('change', showScheduleKind);
// Unchecking the last weekday checks Monday.
$('sch-weekdays').addEventListener('change', () => {
  if (!weekdayMask()) $('sch-weekdays').querySelector('input').checked = true;
});
$('schedule-cancel').addEventListener('click', () => $('schedule').close());
$('rep-schedule').addEventListener('click', () => {
  const s = view.schedule;
  $('sch-kind').value = String(s.kind);
  $('sch-days').value = String(s.kind === 1 ? s.data : 1);
  $('sch-hours').value = String(s.kind === 2 ? s.data : 1);
  const mask = s.kind === 3 ? s.data : kMondayBit;
  for (const box of $('sch-weekdays').querySelectorAll('input')) box.checked = (mask & Number(box.value)) !== 0;
  $('sch-time').value = s.time;
  $('schedule-message').textContent = '';
  showScheduleKind();
  $('schedule').showModal();
});
$('schedule-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const kind = Number($('sch-kind').value);
  const data = kind === 1 ? Number($('sch-days').value) : kind === 2 ? Number($('sch-hours').value)
    : kind === 3 ? weekdayMask() : 1;
  try {
    show(await post('/api/replication/schedule', {kind: Number($('rep-kind').value),
      schedule: {kind, data, time: $('sch-time').value}}));
    $('schedule').close();
  } catch (error) {
    $('schedule-message').textContent = error.message;
  }
});
