// What every page of the console uses: elements built from text only (never markup) and
// the modal boxes: the message box, the Yes/No question and the text prompt.
export const $ = (id) => document.getElementById(id);

// An element with its attributes and children; strings become text nodes, never markup.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'class') node.className = value;
    else if (name === 'dataset') Object.assign(node.dataset, value);
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child ?? '')));
  return node;
}

export function showBox(title, lines) {
  $('box-title').textContent = title;
  $('box-text').textContent = lines.join('\n');
  $('box').showModal();
}

export function fail(error) {
  showBox('Morva Backup System - Server', [error.message]);
}

// Yes/No in a modal box: resolves to true for "Tak".
export function ask(title, text) {
  $('ask-title').textContent = title;
  $('ask-text').textContent = text;
  const box = $('ask');
  box.returnValue = '';
  box.showModal();
  return new Promise((resolve) => box.addEventListener('close', () => resolve(box.returnValue === 'yes'), {once: true}));
}

// Asks for a text in a modal box: resolves to the text, or null for "Anuluj".
export function prompt(title, text) {
  $('prompt-title').textContent = title;
  $('prompt-text').textContent = text;
  $('prompt-value').value = '';
  const box = $('prompt');
  box.returnValue = '';
  box.showModal();
  return new Promise((resolve) => box.addEventListener('close',
      () => resolve(box.returnValue === 'ok' ? $('prompt-value').value : null), {once: true}));
}
