// The questions that operations started from this session ask (a restore that finds no
// password, say): one at a time in a modal Yes/No box, whose answer goes back to the
// operation waiting for it. Only this session's questions ever reach this page.
import {get, post} from './api.js';
import {$, fail} from './dom.js';

let shown = null;  // the id of the question in the box
let queue = Promise.resolve();

function show(question) {
  shown = question.id;
  $('question-title').textContent = question.title;
  $('question-text').textContent = question.text.replaceAll('\r\n', '\n');
  const box = $('question');
  box.returnValue = '';
  box.showModal();
}

async function refresh() {
  const {questions} = await get('/api/questions');
  const box = $('question');
  // Gone meanwhile (its operation stopped or waited no longer): the box goes too.
  if (shown !== null && !questions.some((question) => question.id === shown)) {
    shown = null;
    box.close();
  }
  if (shown === null && questions.length) show(questions[0]);
}

// Called when the server says that questions came or went, and once at the start.
export function questionsChanged() {
  queue = queue.then(refresh).catch(() => null);
  return queue;
}

// The operation waits for "Tak" or "Nie": Escape does not put the question aside.
$('question').addEventListener('cancel', (event) => event.preventDefault());
$('question').addEventListener('close', () => {
  const id = shown;
  const answer = $('question').returnValue;
  shown = null;
  if (id === null || (answer !== 'yes' && answer !== 'no')) return;
  post('/api/questions/answer', {id, answer}).catch(fail).finally(questionsChanged);
});
