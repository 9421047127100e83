// The page: takes a file (chosen or dropped), has natjoin run on it in a
// worker, and shows what the console program shows and writes.
'use strict';

// What each exit status means, as the README's table says.
const MEANING = {
  0: 'the output file was written',
  1: 'fewer than two arguments',
  2: 'the input file cannot be opened or read, both arguments name the same file, or the output cannot be written',
  3: 'the input is incomplete or faulty (the query or a table it needs is missing or cut off), or it is not text',
  4: 'the memory does not hold the job',
};
// Larger files do not fit the page's memory beside their output.
const LARGEST = 1024 * 1024 * 1024;
const SHOWN_ROWS = 1000;

const $ = (id) => document.getElementById(id);
let downloadUrl = null;

function clear() {
  $('notice').textContent = '';
  $('listing').textContent = '';
  $('steps').replaceChildren();
  $('result').replaceChildren();
  $('result-size').textContent = '';
  $('download').hidden = true;
  $('status').removeAttribute('data-status');
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = null;
}

// The text form of the input, as natjoin reads it: a UTF-16 or UTF-8 mark,
// or plain bytes.
function formOf(bytes) {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return { encoding: 'utf-16le', unit: 2 };
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return { encoding: 'utf-16be', unit: 2 };
  return { encoding: 'utf-8', unit: 1 };
}

// The result relation of an output, given the input's length and first
// bytes: its header's columns, its first rows and the number of all rows.
// The output is an empty line, the input and a line end, then the result,
// all in the input's form.
function resultOf(input, output) {
  const form = formOf(input.head);
  const bytes = output.subarray(input.length + 2 * form.unit);
  let lines = 0;
  let shownEnd = bytes.length;
  const feed = form.encoding === 'utf-16be' ? 1 : 0;
  for (let i = feed; i < bytes.length; i += form.unit) {
    if (bytes[i] === 0x0a && (form.unit === 1 || bytes[i + 1 - 2 * feed] === 0)) {
      ++lines;
      if (lines === SHOWN_ROWS + 1) shownEnd = i + form.unit;
    }
  }
  const text = new TextDecoder(form.encoding).decode(bytes.subarray(0, shownEnd));
  const shown = text.split('\n').filter((line, i, all) => i < all.length - 1 || line !== '');
  const header = shown[0] || '';
  const columns = header.slice('result('.length, -1).split(', ');
  const rows = shown.slice(1).map((line) => line.split(','));
  return { columns, rows, count: Math.max(lines - 1, 0) };
}

function showResult(result) {
  const head = document.createElement('tr');
  for (const column of result.columns) {
    const th = document.createElement('th');
    th.scope = 'col';
    const blank = column.indexOf(' ');
    th.textContent = blank < 0 ? column : column.slice(0, blank);
    const type = document.createElement('small');
    type.textContent = blank < 0 ? '' : column.slice(blank + 1);
    th.append(type);
    head.append(th);
  }
  const thead = document.createElement('thead');
  thead.append(head);
  const tbody = document.createElement('tbody');
  for (const row of result.rows) {
    const tr = document.createElement('tr');
    for (const value of row) {
      const td = document.createElement('td');
      td.textContent = value;
      tr.append(td);
    }
    tbody.append(tr);
  }
  $('result').replaceChildren(thead, tbody);
  $('result-size').textContent =
    `${result.count.toLocaleString('en')} rows` +
    (result.count > result.rows.length ? `; the first ${result.rows.length} are shown.` : '.');
}

function describe(columns) {
  return columns.map((c) => `${c.name} ${c.type}`.trim()).join(', ');
}

function showSteps(steps, resultRows) {
  const items = steps.map((step, i) => {
    const li = document.createElement('li');
    const rows = step.rows === null ? resultRows : step.rows;
    let text = `Joined with ${step.relation}: `;
    text += step.shared.length
      ? `common columns (same name and type) ${describe(step.shared)}`
      : 'no common column, so every pair of rows (a cross product)';
    if (step.sameName.length)
      text += `; same name, other type, so not common: ${step.sameName
        .map(([a, b]) => `${describe([a])} / ${describe([b])}`).join(', ')}`;
    text += `; ${rows.toLocaleString('en')} row${rows === 1 ? '' : 's'} after step ${i + 1}.`;
    li.textContent = text;
    return li;
  });
  if (items.length === 0) {
    items.push(document.createElement('li'));
    items[0].textContent = 'A single relation: nothing to join.';
  }
  $('steps').replaceChildren(...items);
}

function finish(name, input, reply) {
  const listing = new TextDecoder().decode(reply.listing);
  $('listing').textContent = listing;
  const status = $('status');
  const message = listing.endsWith('\n') ? '' : listing.slice(listing.lastIndexOf('\n') + 1);
  status.textContent = `Exit status ${reply.status}: ${MEANING[reply.status] || 'ended by a signal'}.` +
    (message ? ` The program said: ${message}` : '');
  status.setAttribute('data-status', String(reply.status));
  if (reply.status !== 0) return;
  const result = resultOf(input, reply.output);
  showResult(result);
  showSteps(JSON.parse(reply.steps), result.count);
  downloadUrl = URL.createObjectURL(new Blob([reply.output], { type: 'text/plain' }));
  const link = $('download');
  link.href = downloadUrl;
  link.download = name.replace(/(\.[^.]*)?$/, '-result$1');
  link.textContent = `Save the output file (${reply.output.length.toLocaleString('en')} bytes)`;
  link.hidden = false;
}

async function run(file) {
  clear();
  if (file.size > LARGEST) {
    $('notice').textContent =
      `This file (${(file.size / 1e6).toFixed(0)} MB) is too large for the page, which holds at ` +
      `most ${LARGEST / 1024 / 1024 / 1024} GB: please use the console program natjoin.`;
    return;
  }
  $('status').textContent = `Joining ${file.name}…`;
  const bytes = await file.arrayBuffer();
  // The worker takes the bytes over; the page keeps what the result needs.
  const input = { length: bytes.byteLength, head: new Uint8Array(bytes.slice(0, 3)) };
  const progress = $('progress');
  const slow = setTimeout(() => {
    progress.hidden = false;
    progress.setAttribute('data-shown', '');
  }, 300);
  const worker = new Worker('worker.js');
  worker.onmessage = (event) => {
    clearTimeout(slow);
    progress.hidden = true;
    worker.terminate();
    finish(file.name, input, event.data);
  };
  worker.onerror = (event) => {
    clearTimeout(slow);
    progress.hidden = true;
    worker.terminate();
    $('status').textContent = `The page could not run natjoin: ${event.message}`;
    $('status').setAttribute('data-status', 'error');
  };
  worker.postMessage({ input: bytes }, [bytes]);
}

$('input').addEventListener('change', (event) => {
  if (event.target.files.length) run(event.target.files[0]);
});
const drop = $('drop');
drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  if (event.dataTransfer.files.length) run(event.dataTransfer.files[0]);
});
