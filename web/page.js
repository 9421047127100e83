// The page: an editor holding the input (an example, a file opened or
// dropped, or the text of a shared link), natjoin run on it in a worker
// after every pause in typing, and what the run gives: the status, the
// listing, the place of an error, every relation, each join's result, the
// join drawn as a tree, the result and the output file.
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
// Larger files are joined as they are, without being put into the editor.
const LARGEST_EDITED = 4 * 1024 * 1024;
const SHOWN_ROWS = 1000;
// The pause after typing before the join runs again: short, but as long as
// the last run took, so that a large input is not joined at every key.
const PAUSE_MS = 50;
let lastRunMs = 0;

const $ = (id) => document.getElementById(id);
const make = (tag, text) => {
  const element = document.createElement(tag);
  if (text !== undefined) element.textContent = text;
  return element;
};

let downloadUrl = null;
let editor = null;
let settingText = false;  // the editor's text is being set by the page, not typed
let runs = 0;             // runs asked for; a reply to an earlier one is dropped
let finished = 0;         // runs whose reply was shown
let editedRun = false;    // whether the latest run was of the editor's text
let typing = null;
let lastEdit = 0;         // when the editor's text last changed
const worker = new Worker('worker.js');
const pending = new Map();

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
  // Each line feed byte, found by the typed array's own search; in UTF-16
  // only those that are a whole unit count.
  for (let i = bytes.indexOf(0x0a, feed); i !== -1; i = bytes.indexOf(0x0a, i + 1)) {
    if (form.unit === 2 && ((i - feed) % 2 !== 0 || bytes[i + 1 - 2 * feed] !== 0)) continue;
    ++lines;
    if (lines === SHOWN_ROWS + 1) shownEnd = i + form.unit;
  }
  const text = new TextDecoder(form.encoding).decode(bytes.subarray(0, shownEnd));
  const shown = text.split('\n').filter((line, i, all) => i < all.length - 1 || line !== '');
  const header = shown[0] || '';
  const columns = header.slice('result('.length, -1).split(', ').map((definition) => {
    const blank = definition.indexOf(' ');
    return blank < 0 ? { name: definition, type: '' }
      : { name: definition.slice(0, blank), type: definition.slice(blank + 1) };
  });
  const rows = shown.slice(1).map((line) => line.split(','));
  return { columns, rows, count: Math.max(lines - 1, 0) };
}

// A relation as a table: its columns with their types, the rows given and
// how many there are; the columns at `marked` are marked as shared.
function relationTable(caption, relation, marked = []) {
  const table = make('table');
  table.className = 'relation';
  const rowCount = relation.count;
  table.append(make('caption', `${caption} (${rowCount.toLocaleString('en')} row${rowCount === 1 ? '' : 's'}` +
    `${rowCount > relation.rows.length ? `, the first ${relation.rows.length} shown` : ''})`));
  const head = make('tr');
  relation.columns.forEach((column, c) => {
    const th = make('th', column.name);
    th.scope = 'col';
    th.append(make('small', column.type));
    if (marked.includes(c)) {
      th.className = 'shared';
      th.title = 'shared with the other relation';
    }
    head.append(th);
  });
  const thead = make('thead');
  thead.append(head);
  const tbody = make('tbody');
  for (const row of relation.rows) {
    const tr = make('tr');
    row.forEach((value, c) => {
      const td = make('td', value);
      if (marked.includes(c)) td.className = 'shared';
      tr.append(td);
    });
    tbody.append(tr);
  }
  table.append(thead, tbody);
  return table;
}

function describeColumns(columns) {
  return columns.map((c) => `${c.name} ${c.type}`.trim()).join(', ');
}

// What a join of the chain is shown as: the relation it brings in, the
// columns it shares with the result so far, the columns that share only a
// name, and the rows after it.
function joinFacts(description, result) {
  const { relations, joins } = description;
  let soFar = relations[0];
  return joins.map((join, j) => {
    const next = relations[j + 1];
    const after = j + 1 < joins.length
      ? { columns: join.columns, rows: join.rows, count: join.count } : result;
    const shared = join.first.map((c) => soFar.columns[c]);
    const sameName = [];
    soFar.columns.forEach((mine, a) => next.columns.forEach((theirs, b) => {
      if (mine.name === theirs.name && !join.first.some((c, p) => c === a && join.second[p] === b))
        sameName.push([mine, theirs]);
    }));
    const facts = { index: j, next, before: soFar, after, join, shared, sameName };
    soFar = after;
    return facts;
  });
}

function showRelations(description) {
  $('relations').replaceChildren(...description.relations.map((relation, r) => {
    const box = make('div');
    box.className = 'scroll';
    box.tabIndex = 0;
    box.append(relationTable(`${r + 1}. ${relation.name}`, relation));
    return box;
  }));
}

// Shows the relation after join `facts`, its columns shared with the next
// relation marked, beside that relation with its shared columns marked.
function showStep(facts, all) {
  const nextFacts = all[facts.index + 1];
  const view = $('step-view');
  const after = make('div');
  after.className = 'scroll';
  const name = facts.index + 1 === all.length ? 'The result' : `After step ${facts.index + 1}`;
  after.append(relationTable(name, facts.after, nextFacts ? nextFacts.join.first : []));
  const parts = [make('h3', `Step ${facts.index + 1}: joined with ${facts.next.name}`), after];
  if (nextFacts) {
    const next = make('div');
    next.className = 'scroll';
    next.append(relationTable(`Joined next: ${nextFacts.next.name}`, nextFacts.next,
      nextFacts.join.second));
    parts.push(make('p', nextFacts.shared.length
      ? `Marked: the columns shared with ${nextFacts.next.name}, ${describeColumns(nextFacts.shared)}.`
      : `${nextFacts.next.name} shares no column with it: every pair of rows is taken.`), next);
  }
  view.replaceChildren(...parts);
  for (const item of document.querySelectorAll('#steps button'))
    item.setAttribute('aria-pressed', String(Number(item.dataset.step) === facts.index));
}

function showSteps(all) {
  const items = all.map((facts, i) => {
    const li = make('li');
    const rows = facts.after.count;
    let text = `Joined with ${facts.next.name}: `;
    text += facts.shared.length
      ? `common columns (same name and type) ${describeColumns(facts.shared)}`
      : 'no common column, so every pair of rows (a cross product)';
    if (facts.sameName.length)
      text += `; same name, other type, so not common: ${facts.sameName
        .map(([a, b]) => `${describeColumns([a])} / ${describeColumns([b])}`).join(', ')}`;
    text += `; ${rows.toLocaleString('en')} row${rows === 1 ? '' : 's'} after step ${i + 1}.`;
    const button = make('button', text);
    button.type = 'button';
    button.dataset.step = String(i);
    button.setAttribute('aria-pressed', 'false');
    button.addEventListener('click', () => showStep(facts, all));
    li.append(button);
    return li;
  });
  if (items.length === 0) items.push(make('li', 'A single relation: nothing to join.'));
  $('steps').replaceChildren(...items);
  $('step-view').replaceChildren();
}

// The chain as a tree: the relations as leaves, from left to right, and
// each join above the one before it and the relation it brings in.
function showTree(description, all) {
  const svgNs = 'http://www.w3.org/2000/svg';
  const element = (tag, attributes, text) => {
    const e = document.createElementNS(svgNs, tag);
    for (const [key, value] of Object.entries(attributes)) e.setAttribute(key, value);
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const relations = description.relations;
  const width = 150;
  const height = 70;
  const levels = Math.max(all.length, 0);
  const svg = element('svg', {
    width: relations.length * width, height: (levels + 1) * height + 10,
    role: 'img', 'aria-label': 'The join as a tree',
  });
  const node = (x, y, lines, kind) => {
    const group = element('g', { class: `node ${kind}` });
    group.append(element('rect', { x: x - 68, y: y - 22, width: 136, height: 44, rx: 6 }));
    lines.forEach((line, i) =>
      group.append(element('text', { x, y: y - 5 + 16 * i, 'text-anchor': 'middle' }, line)));
    svg.append(group);
  };
  const rowsText = (n) => `${n.toLocaleString('en')} row${n === 1 ? '' : 's'}`;
  const leafY = levels * height + 35;
  const leaves = relations.map((relation, r) => ({ x: r * width + width / 2, y: leafY }));
  let below = leaves[0];
  const joins = all.map((facts, j) => {
    const at = { x: (below.x + leaves[j + 1].x) / 2, y: leafY - (j + 1) * height };
    for (const child of [below, leaves[j + 1]])
      svg.append(element('line', { x1: at.x, y1: at.y + 22, x2: child.x, y2: child.y - 22 }));
    below = at;
    return { at, facts };
  });
  relations.forEach((relation, r) =>
    node(leaves[r].x, leaves[r].y, [relation.name, rowsText(relation.count)], 'relation'));
  for (const { at, facts } of joins) {
    const label = facts.shared.length ? `⋈ ${describeColumns(facts.shared)}` : '× every pair';
    node(at.x, at.y, [label.length > 20 ? label.slice(0, 19) + '…' : label, rowsText(facts.after.count)],
      'join');
    svg.lastChild.append(element('title', {}, label));
  }
  $('tree').replaceChildren(svg);
}

function showResult(result) {
  const box = $('result');
  const table = relationTable('result', result);
  box.replaceChildren(...table.childNodes);
  $('result-size').textContent =
    `${result.count.toLocaleString('en')} rows` +
    (result.count > result.rows.length ? `; the first ${result.rows.length} are shown.` : '.');
}

function clear() {
  $('notice').textContent = '';
  $('listing').textContent = '';
  $('steps').replaceChildren();
  $('step-view').replaceChildren();
  $('relations').replaceChildren();
  $('tree').replaceChildren();
  $('result').replaceChildren();
  $('result-size').textContent = '';
  $('download').hidden = true;
  $('error').hidden = true;
  $('error').removeAttribute('data-line');
  $('error').removeAttribute('data-column');
  if (editor) editor.markError(null);
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = null;
}

// The place in the line natjoin writes on standard error:
// "natjoin: FILE:LINE:COLUMN: what".
function errorOf(line) {
  const found = /^natjoin: \/input:(\d+):(\d+): (.*)$/m.exec(line);
  return found && { line: Number(found[1]), column: Number(found[2]), what: found[3] };
}

function finish(name, input, reply) {
  clear();
  ++finished;
  const status = $('status');
  status.setAttribute('data-run', String(finished));
  if (reply.failure) {
    status.textContent = `The page could not run natjoin: ${reply.failure}`;
    status.setAttribute('data-status', 'error');
    return;
  }
  const listing = new TextDecoder().decode(reply.listing);
  $('listing').textContent = listing;
  const message = listing.endsWith('\n') ? '' : listing.slice(listing.lastIndexOf('\n') + 1);
  status.textContent = `Exit status ${reply.status}: ${MEANING[reply.status] || 'ended by a signal'}.` +
    (message ? ` The program said: ${message}` : '');
  status.setAttribute('data-status', String(reply.status));
  // How long the run took in the worker, and, for an edit, how long after
  // the last key its result was shown.
  status.setAttribute('data-ms', String(Math.round(reply.took)));
  lastRunMs = reply.took;
  if (editedRun) status.setAttribute('data-shown-ms', String(Math.round(performance.now() - lastEdit)));
  const error = errorOf(reply.error);
  if (error) {
    const shown = $('error');
    shown.textContent = `Line ${error.line}, column ${error.column}: ${error.what}`;
    shown.setAttribute('data-line', String(error.line));
    shown.setAttribute('data-column', String(error.column));
    shown.hidden = false;
    if (editor && editedRun) editor.markError(error);
  }
  if (reply.status !== 0) return;
  const result = resultOf(input, reply.output);
  showResult(result);
  const description = JSON.parse(reply.description);
  if (description) {
    const all = joinFacts(description, result);
    showRelations(description);
    showSteps(all);
    showTree(description, all);
  }
  downloadUrl = URL.createObjectURL(new Blob([reply.output], { type: 'text/plain' }));
  const link = $('download');
  link.href = downloadUrl;
  link.download = name.replace(/(\.[^.]*)?$/, '-result$1');
  link.textContent = `Save the output file (${reply.output.length.toLocaleString('en')} bytes)`;
  link.hidden = false;
}

// Whether a run is asked for or under way: #status[data-busy] says so.
function showBusy() {
  $('status').toggleAttribute('data-busy', typing !== null || pending.size > 0);
}

worker.onmessage = (event) => {
  const asked = pending.get(event.data.id);
  pending.delete(event.data.id);
  if (event.data.id === runs) {  // otherwise an edit came since
    clearTimeout(asked.slow);
    $('progress').hidden = true;
    finish(asked.name, asked.input, event.data);
  }
  showBusy();
};

// Runs natjoin on the input's bytes (an ArrayBuffer, which the worker takes).
function run(name, bytes, edited) {
  editedRun = edited;
  const id = ++runs;
  const input = { length: bytes.byteLength, head: new Uint8Array(bytes.slice(0, 3)) };
  const progress = $('progress');
  for (const other of pending.values()) clearTimeout(other.slow);
  const slow = setTimeout(() => {
    progress.hidden = false;
    progress.setAttribute('data-shown', '');
  }, 300);
  pending.set(id, { name, input, slow });
  $('status').textContent = `Joining ${name}…`;
  showBusy();
  worker.postMessage({ id, input: bytes }, [bytes]);
}

function runEditor() {
  clearTimeout(typing);
  typing = null;
  const bytes = new TextEncoder().encode(editor.text()).buffer;
  run('input.txt', bytes, true);
}

function setEditorText(text) {
  lastEdit = performance.now();
  settingText = true;
  editor.setText(text);
  settingText = false;
}

// The share link: the editor's text, compressed, in the address's fragment.
async function fragmentOf(text) {
  const stream = new Blob([text]).stream().pipeThrough(new CompressionStream('deflate-raw'));
  const bytes = new Uint8Array(await new Response(stream).arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return '#t=' + btoa(binary).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

async function textOf(fragment) {
  const found = /^#t=([A-Za-z0-9_-]*)$/.exec(fragment);
  if (!found) return null;
  try {
    const binary = atob(found[1].replaceAll('-', '+').replaceAll('_', '/'));
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
    return await new Response(stream).text();
  } catch {
    return null;
  }
}

// Links longer than this are not safe to pass around (mail, chat, the
// browser's own limit of 2 MB): a larger text is not kept in the address.
const LONGEST_LINK = 64 * 1024;
let sharing = Promise.resolve();
let shareable = true;
function keepFragment(text) {
  sharing = sharing.then(async () => {
    const fragment = text.length <= 16 * LONGEST_LINK ? await fragmentOf(text) : null;
    shareable = fragment !== null && fragment.length <= LONGEST_LINK;
    history.replaceState(null, '', shareable ? fragment : location.pathname);
  });
}

function edited(text) {
  if (settingText) return;
  lastEdit = performance.now();
  keepFragment(text);
  clearTimeout(typing);
  typing = setTimeout(runEditor, Math.min(Math.max(PAUSE_MS, lastRunMs), 1000));
  showBusy();
}

async function loadExample(file) {
  const text = await (await fetch(`examples/${file}`)).text();
  setEditorText(text);
  keepFragment(text);
  runEditor();
}

async function open(file) {
  clear();
  if (file.size > LARGEST) {
    $('notice').textContent =
      `This file (${(file.size / 1e6).toFixed(0)} MB) is too large for the page, which holds at ` +
      `most ${LARGEST / 1024 / 1024 / 1024} GB: please use the console program natjoin.`;
    return;
  }
  const bytes = await file.arrayBuffer();
  const head = new Uint8Array(bytes.slice(0, 2));
  const small = file.size <= LARGEST_EDITED;
  const plain = formOf(head).unit === 1 && !(small && new Uint8Array(bytes).includes(0));
  const editable = small && plain;
  if (editable) {
    // Into the editor; the run still takes the file's own bytes, so that
    // the output is the console program's to the byte.
    const text = new TextDecoder().decode(bytes);
    setEditorText(text);
    keepFragment(text);
  } else {
    $('notice').textContent = `${file.name} is joined as it is` +
      (plain ? ': it is too large to edit here.' : ': it is not in UTF-8, so it is not edited here.');
  }
  clearTimeout(typing);
  typing = null;
  run(file.name, bytes, editable);
}

async function start() {
  editor = window.NatjoinEditor.create($('editor'), '', edited);
  $('input').addEventListener('change', (event) => {
    if (event.target.files.length) open(event.target.files[0]);
    // Choosing the same file again, changed or not, runs it again.
    event.target.value = '';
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
    if (event.dataTransfer.files.length) open(event.dataTransfer.files[0]);
  });
  $('load-example').addEventListener('click', () => loadExample($('examples').value));
  $('share').addEventListener('click', async () => {
    await sharing;
    if (!shareable) {
      $('notice').textContent = 'This text is too long for a link: please share the file itself.';
      return;
    }
    try {
      await navigator.clipboard.writeText(location.href);
      $('notice').textContent = 'The link is copied: it holds the text itself.';
    } catch {
      $('notice').textContent = 'The address of this page is the link: it holds the text itself.';
    }
  });
  const shared = await textOf(location.hash);
  if (shared !== null) {
    setEditorText(shared);
    runEditor();
  } else {
    await loadExample('join.txt');
  }
}

start();
