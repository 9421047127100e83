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

// Tells the user something beside the run's status: `kind` says what
// (#notice[data-kind]), and how it is shown and announced.
const NOTICE_ERRORS = new Set(['link-refused', 'link-damaged', 'file-refused', 'share-refused']);
function notify(kind, text) {
  const notice = $('notice');
  notice.textContent = text;
  notice.dataset.kind = kind;
  notice.setAttribute('role', NOTICE_ERRORS.has(kind) ? 'alert' : 'status');
}
function unnotify() {
  const notice = $('notice');
  notice.textContent = '';
  notice.removeAttribute('data-kind');
}

let downloadUrl = null;
// The file joined as it is, without going into the editor: { name, size },
// or null while the editor's text is what is joined.
let fileInUse = null;
let editor = null;
let settingText = false;  // the editor's text is being set by the page, not typed
let runs = 0;             // runs asked for; a reply to an earlier one is dropped
let finished = 0;         // runs whose reply was shown
let editedRun = false;    // whether the latest run was of the editor's text
let typing = null;
let lastEdit = 0;         // when the editor's text last changed
let textKept = true;      // whether the address holds the editor's text as it is
const worker = new Worker('worker.js');
const pending = new Map();

// The text form of the input, as natjoin reads it: a UTF-16 or UTF-8 mark,
// or plain bytes.
function formOf(bytes) {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return { encoding: 'utf-16le', unit: 2 };
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return { encoding: 'utf-16be', unit: 2 };
  return { encoding: 'utf-8', unit: 1 };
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
// name, and the rows after it (`steps` holds those of every join but the
// last, whose rows are the result's).
function joinFacts(description, steps, result) {
  const { relations, joins } = description;
  let soFar = relations[0];
  return joins.map((join, j) => {
    const next = relations[j + 1];
    const after = j + 1 < joins.length
      ? { columns: join.columns, rows: steps[j].rows, count: steps[j].count } : result;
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
  requestAnimationFrame(markOverflow);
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
    `${result.count.toLocaleString('en')} row${result.count === 1 ? '' : 's'}` +
    (result.count > result.rows.length ? `; the first ${result.rows.length} are shown.` : '.');
}

function clear() {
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
  $('warnings').replaceChildren();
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

function finish(name, reply) {
  clear();
  ++finished;
  const status = $('status');
  status.setAttribute('data-run', String(finished));
  if (reply.failure) {
    status.textContent = `The page could not run natjoin: ${reply.failure}`;
    status.setAttribute('data-status', 'error');
    showJoined(false);
    return;
  }
  const listing = new TextDecoder().decode(reply.listing);
  $('listing').textContent = listing;
  const message = listing.endsWith('\n') ? '' : listing.slice(listing.lastIndexOf('\n') + 1);
  status.textContent = (editedRun ? '' : `${name}: `) +
    `Exit status ${reply.status}: ${MEANING[reply.status] || 'ended by a signal'}.` +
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
    shown.replaceChildren(placeButton(error));
    shown.setAttribute('data-line', String(error.line));
    shown.setAttribute('data-column', String(error.column));
    shown.hidden = false;
    if (editor && editedRun) editor.markError(error);
  }
  const description = JSON.parse(reply.description);
  showWarnings(description ? description.warnings : []);
  if (editor && editedRun) editor.markLayout(description && description.layout);
  showJoined(reply.status === 0);
  if (reply.status !== 0) return;
  const result = reply.result;
  showResult(result);
  if (description && description.relations) {
    const all = joinFacts(description, JSON.parse(reply.steps), result);
    showRelations(description);
    showSteps(all);
    showTree(description, all);
  }
}

// The output file, which comes from the worker once the rest is shown.
function offerOutput(name, output) {
  downloadUrl = URL.createObjectURL(output);
  const link = $('download');
  link.href = downloadUrl;
  link.download = name.replace(/(\.[^.]*)?$/, '-result$1');
  link.textContent = `Save the output file (${output.size.toLocaleString('en')} bytes)`;
  link.hidden = false;
}

// What the program says of a place in the input ({ line, column, what }),
// as a button that puts the editor's cursor there where the editor's text
// was joined.
function placeButton(place) {
  const button = make('button', `Line ${place.line}, column ${place.column}: ${place.what}`);
  button.type = 'button';
  button.disabled = !editedRun;
  if (editedRun) button.title = 'Move the cursor there';
  button.addEventListener('click', () => editor.moveTo(place));
  return button;
}

// Slips the format allows, as the program's reader finds them: each with
// its line and column, marked in the editor where its text was joined.
function showWarnings(warnings) {
  const list = $('warnings');
  list.replaceChildren(...warnings.map((warning) => {
    const item = placeButton(warning);
    item.className = 'warning';
    item.dataset.line = String(warning.line);
    item.dataset.column = String(warning.column);
    return item;
  }));
  if (warnings.length)
    list.prepend(make('h3', `Allowed, but perhaps not meant (${warnings.length}):`));
  if (editor) editor.markWarnings(editedRun ? warnings : []);
}

// The sections that only a join fills are shown after one, not over nothing.
function showJoined(joined) {
  for (const section of document.querySelectorAll('.joined-only')) section.hidden = !joined;
  if (joined) requestAnimationFrame(markOverflow);
}

// A box wider than its place scrolls, takes the keyboard's focus, and says
// so above it, so that nothing is cut off unseen.
function markOverflow() {
  for (const box of document.querySelectorAll('.scroll')) {
    box.tabIndex = 0;
    const over = box.scrollWidth > box.clientWidth + 1;
    box.toggleAttribute('data-overflow', over);
    const hint = box.previousElementSibling;
    const hasHint = hint && hint.classList.contains('scroll-hint');
    if (over && !hasHint) {
      box.before(make('p', 'Wider than the page: scroll sideways, or focus it and use the arrow keys.'));
      box.previousElementSibling.className = 'scroll-hint';
    } else if (!over && hasHint) {
      hint.remove();
    }
  }
}

// Whether a run is asked for or under way: #status[data-busy] says so.
function showBusy() {
  $('status').toggleAttribute('data-busy', typing !== null || pending.size > 0);
}

// A run's reply, then, where the run wrote one, its output file: the run
// is pending until both have come.
worker.onmessage = (event) => {
  const reply = event.data;
  const asked = pending.get(reply.id);
  const current = reply.id === runs;  // otherwise an edit came since
  if (reply.output) {
    pending.delete(reply.id);
    if (current) offerOutput(asked.name, reply.output);
  } else {
    if (!reply.outputComing) pending.delete(reply.id);
    if (current) {
      clearTimeout(asked.slow);
      $('progress').hidden = true;
      finish(asked.name, reply);
    }
  }
  showBusy();
};

// Runs natjoin on the input's bytes (an ArrayBuffer, which the worker takes).
function run(name, bytes, edited) {
  editedRun = edited;
  const id = ++runs;
  const form = formOf(new Uint8Array(bytes, 0, Math.min(bytes.byteLength, 2)));
  const progress = $('progress');
  for (const other of pending.values()) clearTimeout(other.slow);
  const slow = setTimeout(() => {
    progress.hidden = false;
    progress.setAttribute('data-shown', '');
  }, 300);
  pending.set(id, { name, slow });
  $('status').textContent = `Joining ${name}…`;
  showBusy();
  worker.postMessage({ id, input: bytes, form, shown: SHOWN_ROWS }, [bytes]);
}

function runEditor() {
  useEditor();
  clearTimeout(typing);
  typing = null;
  const text = editor.text();
  if (!textKept) keepFragment(text);
  textKept = true;
  run('input.txt', new TextEncoder().encode(text).buffer, true);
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

// What a link's fragment holds: { text } for a link that opens, { refused }
// for one that inflates past the editor's limit, { damaged } for one that
// does not decode, or null for an address without a text. The text is
// inflated as a stream and dropped at the limit, so that no link, however
// small, can hold the page for longer than the limit takes to inflate.
async function readLink(fragment) {
  if (!fragment.startsWith('#t=')) return null;
  const found = /^#t=([A-Za-z0-9_-]*)$/.exec(fragment);
  // A fragment longer than the limit cannot be a text within it.
  if (!found || fragment.length > 2 * LARGEST_EDITED) return { damaged: true };
  let bytes;
  try {
    const binary = atob(found[1].replaceAll('-', '+').replaceAll('_', '/'));
    bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  } catch {
    return { damaged: true };
  }
  // The compressed bytes go in a little at a time, each piece only once the
  // text so far is taken: a piece of 1 KiB inflates to 1 MiB at most, so
  // the text never runs far past the limit before it is dropped.
  const inflate = new DecompressionStream('deflate-raw');
  const writer = inflate.writable.getWriter();
  const reader = inflate.readable.getReader();
  const feeding = (async () => {
    for (let at = 0; at < bytes.length; at += 1024) {
      await writer.ready;
      await writer.write(bytes.subarray(at, at + 1024));
    }
    await writer.close();
  })();
  feeding.catch(() => {});
  const chunks = [];
  let size = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      if (size > LARGEST_EDITED) {
        reader.cancel().catch(() => {});
        return { refused: true };
      }
      chunks.push(value);
    }
    await feeding;
  } catch {
    return { damaged: true };
  }
  const whole = await new Blob(chunks).arrayBuffer();
  try {
    return { text: new TextDecoder('utf-8', { fatal: true }).decode(whole) };
  } catch {
    return { damaged: true };
  }
}

// The text of a link, or null where it does not open (the tests ask for it).
async function textOf(fragment) {
  const link = await readLink(fragment);
  return link && link.text !== undefined ? link.text : null;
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

// After each change of the editor's text; the text itself is taken once
// the pause after typing is over, for the run and for the link.
function edited() {
  if (settingText) return;
  if ($('notice').dataset.kind !== 'not-in-editor') unnotify();
  lastEdit = performance.now();
  textKept = false;
  clearTimeout(typing);
  typing = setTimeout(runEditor, Math.min(Math.max(PAUSE_MS, lastRunMs), 1000));
  showBusy();
}

// Loads an example into the editor and joins it; an example already there
// as it is, and joined, is left alone.
async function loadExample(file) {
  const text = await (await fetch(`examples/${file}`)).text();
  unnotify();
  if (!fileInUse && editor.text() === text && finished > 0) return;
  setEditorText(text);
  textKept = false;
  runEditor();
}

// Shows the editor again in place of a file joined as it is.
function useEditor() {
  if (!fileInUse) return;
  fileInUse = null;
  $('file-view').hidden = true;
  $('editor').hidden = false;
  if ($('notice').dataset.kind === 'not-in-editor') unnotify();
}

// Shows, in the editor's place, the file joined as it is, and why.
function showFileInUse(file, why) {
  fileInUse = { name: file.name, size: file.size };
  $('file-name').textContent = `${file.name} (${file.size.toLocaleString('en')} bytes)`;
  $('file-why').textContent = why;
  $('editor').hidden = true;
  $('file-view').hidden = false;
  notify('not-in-editor', `${file.name} is joined as it is, not through the editor: ${why}`);
}

async function open(file) {
  unnotify();
  if (file.size > LARGEST) {
    clear();
    showJoined(false);
    const status = $('status');
    status.removeAttribute('data-status');
    status.textContent = `No run: ${file.name} was not opened.`;
    notify('file-refused',
      `This file (${(file.size / 1e6).toFixed(0)} MB) is too large for the page, which holds at ` +
      `most ${LARGEST / 1024 / 1024 / 1024} GB: please use the console program natjoin.`);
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
    useEditor();
    const text = new TextDecoder().decode(bytes);
    setEditorText(text);
    keepFragment(text);
    textKept = true;
  } else {
    showFileInUse(file, plain
      ? `it is larger than the ${LARGEST_EDITED / 1024 / 1024} MB the editor takes.`
      : 'it is not in UTF-8, so it is not edited here.');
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
  $('examples').addEventListener('change', () => loadExample($('examples').value));
  $('back-to-editor').addEventListener('click', () => {
    useEditor();
    runEditor();
    editor.focus();
  });
  window.addEventListener('resize', () => requestAnimationFrame(markOverflow));
  $('share').addEventListener('click', async () => {
    if (fileInUse) {
      notify('share-refused', `${fileInUse.name} is joined as it is, not from the editor, and a ` +
        "link holds the editor's text only: please share the file itself.");
      return;
    }
    await sharing;
    if (!shareable) {
      notify('share-refused', 'This text is too long for a link: please share the file itself.');
      return;
    }
    try {
      await navigator.clipboard.writeText(location.href);
      notify('shared', 'The link is copied: it holds the text itself.');
    } catch {
      notify('shared', 'The address of this page is the link: it holds the text itself.');
    }
  });
  const link = await readLink(location.hash);
  if (link && link.text !== undefined) {
    setEditorText(link.text);
    runEditor();
  } else if (link) {
    // The address stays as it came, to be shown or reported; the editor
    // stays empty rather than showing another text in its place.
    notify(link.refused ? 'link-refused' : 'link-damaged', link.refused
      ? `This link holds a text of more than ${LARGEST_EDITED / 1024 / 1024} MB, more than the ` +
        'editor takes: it is not opened. Please ask for the file itself.'
      : 'This link is damaged (cut short, or changed on the way): it does not hold a text the ' +
        'page can read. Please ask for the link again.');
    $('status').textContent = 'No input yet: the link was not opened.';
  } else {
    await loadExample('join.txt');
  }
}

start();
