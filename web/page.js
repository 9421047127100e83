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
function relationTable(caption, relation, marked = [], rowData = null) {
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
  relation.rows.forEach((row, i) => {
    const tr = make('tr');
    if (rowData) Object.assign(tr.dataset, rowData(i));
    row.forEach((value, c) => {
      const td = make('td', value);
      if (marked.includes(c)) td.className = 'shared';
      tr.append(td);
    });
    tbody.append(tr);
  });
  table.append(thead, tbody);
  if (rowData) rovingRows(table);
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

// A relation's label: its header's own name, and the query's where that
// names another.
function labelOf(relation) {
  return relation.query && relation.query !== relation.name
    ? `${relation.name} (the query calls it ${relation.query})` : relation.name;
}

function showRelations(description) {
  $('relations').replaceChildren(...description.relations.map((relation, r) => {
    const box = make('div');
    box.className = 'scroll';
    box.append(relationTable(`${r + 1}. ${labelOf(relation)}`, relation, [],
      (i) => ({ table: String(r), row: String(i + 1) })));
    return box;
  }));
}

// A table in a box of its own, which scrolls where it is wider than its
// place; `side` says which of a step's relations it is.
function scrollBox(table, side) {
  const box = make('div');
  box.className = 'scroll';
  if (side) box.dataset.side = side;
  box.append(table);
  return box;
}

const definition = (column) => `${column.name} ${column.type}`.trim();
const headerText = (column) => column.name + column.type;

// The merge of a join's two column lists, as the join makes it: each
// column of its relation, where it comes from (1:x is column x of the first
// list, 2:x of the second, from 0; a column whose two copies meet is 2:x,
// as both hold the same values) and why it comes next.
function mergeOf(first, second, sources) {
  let a = 0;
  let b = 0;
  return sources.map(([side, column]) => {
    if (side === 2) {
      const why = a >= first.length ? `the first list is used up`
        : `${definition(first[a])} sorts after ${definition(second[b])}`;
      return { from: `2:${b++}`, column: second[column], why };
    }
    if (b < second.length && headerText(first[a]) === headerText(second[b])) {
      const why = `${definition(first[a])} is in both lists here: the two copies meet and are written once`;
      a += 1;
      return { from: `2:${b++}`, column: first[column], why, met: true };
    }
    const why = b >= second.length ? 'the second list is used up'
      : `${definition(first[a])} sorts before ${definition(second[b])}`;
    return { from: `1:${a++}`, column: first[column], why };
  });
}

// How a join's columns were chosen, step by step, and where a common
// column's copies never meet, the merge's warning.
function mergeView(facts, firstName) {
  const box = make('div');
  box.className = 'merge';
  const steps = mergeOf(facts.before.columns, facts.next.columns, facts.join.sources);
  const from = make('p');
  from.className = 'merge-from';
  from.append(`Columns taken from `, make('code', steps.map((step) => step.from).join(' ')),
    ` (1: ${firstName}, 2: ${facts.next.name}; columns counted from 0). The two lists are ` +
    'merged by the text of name and type, byte by byte, as they stand in the headers: the ' +
    'column that sorts first is written first, and where both lists hold the same column at ' +
    'the same time it is written once.');
  const list = make('ol');
  list.className = 'merge-steps';
  for (const step of steps) list.append(make('li', `${definition(step.column)} ← ${step.from}: ${step.why}.`));
  box.append(from, list);
  for (const unmet of facts.join.unmet) {
    const warning = make('p', unmet.what);
    warning.className = 'merge-warning';
    warning.dataset.column = definition(facts.before.columns[unmet.first]);
    box.append(warning);
  }
  return box;
}

// The rows of join `j` that found no partner, each with why, and a toggle
// for its pairs as a grid.
function aloneView(facts, all) {
  const box = make('div');
  box.className = 'alone';
  const j = facts.index;
  const lineage = current && current.lineage;
  const alone = lineage && lineage.alone[j];
  if (!alone) {
    box.append(make('p', 'Rows without a partner are looked for where the input is one the editor ' +
      'takes (4 MB) and each relation on the way has at most 20,000 rows.'));
    return box;
  }
  const leftName = j === 0 ? facts.before.name : `the result so far (after step ${j})`;
  const side = (title, told, describe) => {
    if (told.count === 0) return;
    box.append(make('h4', `${title} (${told.count}):`));
    const list = make('ul');
    for (const row of told.rows) {
      const item = make('li');
      item.className = 'alone-row';
      const button = make('button', describe(row));
      button.type = 'button';
      button.addEventListener('click', () => row.made ? showMadeOf(row.made, `This row of ${leftName}`)
        : selectInputRow(j + 1, row.row));
      item.append(button, make('span', ` ${row.why}`));
      list.append(item);
    }
    if (told.count > told.rows.length) list.append(make('li', `and ${told.count - told.rows.length} more.`));
    box.append(list);
  };
  if (alone.left.count === 0 && alone.right.count === 0) {
    box.append(make('p', 'Every row of both found a partner.'));
  } else {
    side(`Rows of ${leftName} without a partner in ${facts.next.name}`, alone.left,
      (row) => `(${row.values.join(',')})`);
    side(`Rows of ${facts.next.name} without a partner in ${leftName}`, alone.right,
      (row) => `row ${row.row}: ${row.values.join(',')}`);
  }
  const grid = lineage.grids[j];
  if (grid) {
    const toggle = make('button', 'Show every pair of rows as a grid');
    toggle.type = 'button';
    toggle.className = 'grid-toggle';
    toggle.setAttribute('aria-expanded', 'false');
    const holder = make('div');
    holder.hidden = true;
    toggle.addEventListener('click', () => {
      const open = holder.hidden;
      holder.hidden = !open;
      toggle.setAttribute('aria-expanded', String(open));
      toggle.textContent = open ? 'Hide the grid' : 'Show every pair of rows as a grid';
      if (open && !holder.firstChild) holder.append(pairGrid(facts, grid, all));
      requestAnimationFrame(markOverflow);
    });
    box.append(toggle, holder);
  }
  return box;
}

// Every pair of a step's rows: a row of the relation so far against each
// row of the relation it is joined with, the pairs kept marked.
function pairGrid(facts, grid, all) {
  const j = facts.index;
  const leftRows = j === 0 ? facts.before.rows : all[j - 1].after.rows;
  const table = make('table');
  table.className = 'pairs';
  table.append(make('caption', `Every pair: ✓ kept (equal on ${facts.shared.length
    ? facts.shared.map(definition).join(', ') : 'no column, so every pair'}), · not kept`));
  const head = make('tr');
  head.append(make('th', ''));
  facts.next.rows.forEach((row) => {
    const th = make('th', row.join(','));
    th.scope = 'col';
    head.append(th);
  });
  table.append(head);
  const kept = new Set(grid.kept.map(([i, r]) => `${i},${r}`));
  grid.left.forEach((_, i) => {
    const tr = make('tr');
    const th = make('th', (leftRows[i] || []).join(','));
    th.scope = 'row';
    tr.append(th);
    facts.next.rows.forEach((_, r) => {
      const on = kept.has(`${i},${r}`);
      const td = make('td', on ? '✓' : '·');
      if (on) td.className = 'kept';
      tr.append(td);
    });
    table.append(tr);
  });
  return scrollBox(table, 'pairs');
}

// Shows join `facts`: its two relations side by side, their common columns
// marked in both, how its columns were chosen, the rows without a partner,
// and the relation it makes, unless that is the result.
function showStep(facts, all) {
  const view = $('step-view');
  const j = facts.index;
  const last = j + 1 === all.length;
  const firstName = j === 0 ? facts.before.name : `the result so far (after step ${j})`;
  const parts = [make('h3', `Step ${j + 1}: ${firstName} joined with ${facts.next.name}`)];
  const inputs = make('div');
  inputs.className = 'step-inputs';
  inputs.append(
    scrollBox(relationTable(j === 0 ? `1. ${labelOf(facts.before)}` : `After step ${j}`, facts.before,
      facts.join.first, j === 0 ? (i) => ({ table: '0', row: String(i + 1) }) : null), 'before'),
    scrollBox(relationTable(`${j + 2}. ${labelOf(facts.next)}`, facts.next, facts.join.second,
      (i) => ({ table: String(j + 1), row: String(i + 1) })), 'joined'));
  parts.push(make('p', facts.shared.length
    ? `Marked in both: the common columns (same name and type), ${describeColumns(facts.shared)}. ` +
      'A pair of rows is kept where they are equal, compared as text.'
    : `${facts.next.name} shares no column with ${firstName}: every pair of rows is taken.`), inputs);
  if (facts.sameName.length)
    parts.push(make('p', `Same name, other type, so not common and never compared: ${facts.sameName
      .map(([a, b]) => `${definition(a)} / ${definition(b)}`).join(', ')}.`));
  parts.push(aloneView(facts, all), mergeView(facts, firstName));
  if (last) {
    parts.push(make('p', `What it makes is the result, shown above (${rowsText(facts.after.count)}).`));
  } else {
    parts.push(scrollBox(relationTable(`After step ${j + 1}`, facts.after), 'after'));
  }
  view.replaceChildren(...parts);
  for (const item of document.querySelectorAll('#steps button'))
    item.setAttribute('aria-pressed', String(Number(item.dataset.step) === facts.index));
  relight();
  requestAnimationFrame(markOverflow);
}

const rowsText = (n) => `${n.toLocaleString('en')} row${n === 1 ? '' : 's'}`;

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
  // Drawn to its natural size, or narrower where its place is: the whole
  // tree stays in view, its text smaller.
  const svg = element('svg', {
    width: relations.length * width, height: (levels + 1) * height + 10,
    viewBox: `0 0 ${relations.length * width} ${(levels + 1) * height + 10}`,
    role: 'img', 'aria-label': 'The join as a tree',
  });
  const node = (x, y, lines, kind) => {
    const group = element('g', { class: `node ${kind}` });
    group.append(element('rect', { x: x - 68, y: y - 22, width: 136, height: 44, rx: 6 }));
    lines.forEach((line, i) =>
      group.append(element('text', { x, y: y - 5 + 16 * i, 'text-anchor': 'middle' }, line)));
    svg.append(group);
  };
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

// What the last run that joined gave: the description, the lineage, the
// facts of each join, the result, and the row chosen.
let current = null;

function showResult(result) {
  const box = $('result');
  const table = relationTable('result', result, [], (i) => ({ row: String(i) }));
  box.replaceChildren(...table.childNodes);
  rovingRows(box);
  // The count is in the caption; said here only where not every row is shown.
  $('result-size').textContent = result.count > result.rows.length
    ? `The first ${result.rows.length.toLocaleString('en')} rows are shown.` : '';
  rovingRows(box);
}

// Rows a person chooses by click, or by the arrow keys and Enter once the
// table has the focus: one row at a time takes the Tab stop.
function rovingRows(table) {
  const rows = Array.from(table.querySelectorAll('tbody tr'));
  rows.forEach((tr, i) => {
    tr.tabIndex = i === 0 ? 0 : -1;
    tr.classList.add('choosable');
  });
}

document.addEventListener('click', (event) => {
  const tr = event.target.closest && event.target.closest('tr.choosable');
  if (tr) chooseRow(tr);
});
document.addEventListener('keydown', (event) => {
  const tr = event.target.closest && event.target.closest('tr.choosable');
  if (!tr) return;
  const move = { ArrowDown: 'nextElementSibling', ArrowUp: 'previousElementSibling' }[event.key];
  if (move && tr[move]) {
    event.preventDefault();
    tr.tabIndex = -1;
    tr[move].tabIndex = 0;
    tr[move].focus();
  } else if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    chooseRow(tr);
  }
});

function chooseRow(tr) {
  if (tr.closest('#result')) selectResultRow(Number(tr.dataset.row));
  else if (tr.dataset.table !== undefined) selectInputRow(Number(tr.dataset.table), Number(tr.dataset.row));
}

const lastMade = () => {
  const made = current && current.lineage && current.lineage.made;
  return made && made.length ? made[made.length - 1] : null;
};
const lineOf = (t, row) => {
  const lines = current.lineage && current.lineage.lines;
  return lines && lines[t] ? lines[t][String(row)] : undefined;
};
const rowName = (t, row) => {
  const line = lineOf(t, row);
  return `${current.description.relations[t].name} row ${row}${line ? ` (line ${line})` : ''}`;
};

// Tells what was chosen in #lineage, and lights the rows it names: input
// rows as [table, row], result rows by their index.
function showLineage(kind, text, inputs, results) {
  const panel = $('lineage');
  panel.textContent = text;
  panel.dataset.kind = kind;
  panel.hidden = false;
  current.lit = { inputs, results };
  relight();
  if (editor && editedRun) {
    const lines = inputs.map(([t, row]) => lineOf(t, row)).filter((line) => line !== undefined);
    editor.markLineage(lines);
  }
}

// Lights the rows chosen in every table that shows them.
function relight() {
  for (const lit of document.querySelectorAll('tr.lit')) lit.classList.remove('lit');
  if (!current || !current.lit) return;
  for (const [t, row] of current.lit.inputs)
    for (const tr of document.querySelectorAll(`tr[data-table="${t}"][data-row="${row}"]`))
      tr.classList.add('lit');
  for (const i of current.lit.results) {
    const tr = document.querySelector(`#result tr[data-row="${i}"]`);
    if (tr) tr.classList.add('lit');
  }
}

// The input rows a result row, or a row on the way, is made of.
function showMadeOf(made, what, results = []) {
  const inputs = made.map((row, t) => [t, row]);
  showLineage('made-of', `${what} is made of ${inputs.map(([t, row]) => rowName(t, row)).join(', ')}.`,
    inputs, results);
}

function selectResultRow(i) {
  const made = lastMade();
  const row = current.result.rows[i];
  if (!made || !made.rows[i]) {
    showLineage('unknown', `Result row ${i + 1}: where it comes from is told for the first ` +
      `${made ? made.rows.length : 0} rows.`, [], [i]);
    return;
  }
  showMadeOf(made.rows[i], `Result row ${i + 1} (${row.join(',')})`, [i]);
}

function selectInputRow(t, row) {
  const made = lastMade();
  const name = rowName(t, row);
  if (!made) {
    showLineage('none', `${name}: a single relation gives no result rows.`, [[t, row]], []);
    return;
  }
  const results = [];
  made.rows.forEach((tuple, i) => {
    if (tuple[t] === row) results.push(i);
  });
  if (results.length) {
    showLineage('results', `${name} is in result row${results.length === 1 ? '' : 's'} ` +
      `${results.map((i) => i + 1).join(', ')}.`, [[t, row]], results);
    return;
  }
  if (made.count > made.rows.length) {
    showLineage('none', `${name} is in none of the first ${made.rows.length} result rows.`, [[t, row]], []);
    return;
  }
  // Where it fell: the first join at which no row it is in found a partner.
  let why = '';
  const alone = current.lineage.alone;
  for (let j = Math.max(t - 1, 0); j < alone.length && !why; ++j) {
    if (!alone[j]) break;
    const right = j === t - 1 && alone[j].right.rows.find((r) => r.row === row);
    const left = alone[j].left.rows.find((r) => r.made[t] === row);
    if (right) why = ` In step ${j + 1} it found no partner: ${right.why}`;
    else if (left) why = ` In step ${j + 1} ${j === 0 ? "it" : "its rows so far"} found no partner: ${left.why}`;
  }
  showLineage('none', `${name} is in no result row.${why}`, [[t, row]], []);
}

// Beside the result's header: how the last join chose its columns, and
// every common column that the merges wrote twice.
function showMerge(description, all) {
  const box = $('merge');
  if (all.length === 0) {
    box.replaceChildren(make('p', 'A single relation: the result has its columns as its header ' +
      'lists them, and no rows.'));
    return;
  }
  const last = all[all.length - 1];
  const details = make('details');
  details.append(make('summary', 'Why these columns, in this order'),
    mergeView(last, all.length === 1 ? last.before.name : `the result so far (after step ${all.length - 1})`));
  const warnings = all.slice(0, -1).flatMap((facts) => facts.join.unmet).map((unmet) => {
    const warning = make('p', unmet.what);
    warning.className = 'merge-warning';
    return warning;
  });
  box.replaceChildren(...warnings, details);
  if (last.join.unmet.length) details.open = true;
}

// One plain sentence for a learner beside the program's own message, and,
// where the fix is clear, what to add where: { text, fix: { line, column,
// what } }.
function hintFor(status, error, text) {
  const lines = text === null ? [] : text.split('\n');
  const what = error ? error.what : '';
  let found;
  if ((found = /^relation (\d+) of the query is missing/.exec(what))) {
    const number = Number(found[1]);
    const query = lines.findIndex((line) => line.trim() !== '');
    const open = query >= 0 ? lines[query].indexOf('(') : -1;
    const names = open >= 0 ? lines[query].slice(open + 1).split(/[,)]/) : [];
    let column = open + 2;
    for (let n = 0; n < number - 1 && n < names.length; ++n) column += names[n].length + 1;
    const name = (names[number - 1] || '').trim();
    return {
      text: `The query names ${name ? `${name} as ` : ''}relation ${number}, but the file holds only ` +
        `${number - 1}: write ${name || 'it'} at the end (a header such as ${name || 'T'}(a int) and its ` +
        `rows), or take ${name || 'the name'} out of the query.`,
      fix: query >= 0 && open >= 0 ? { line: query + 1, column: Math.max(column, 1),
        mark: lines[query].replace(/\s+$/, '').length + 1,
        what: `the file has no relation ${number}${name ? `, ${name}` : ''}` } : null,
    };
  }
  if (/is cut off: the file ends before its closing '\)'/.test(what)) {
    // The ')' that is missing goes at the end of the query's line, or of
    // the header's last line: a line after it that holds a blank inside
    // (as "c int" does) goes on with the header, a row holds none.
    let at = /^the query/.test(what) ? Math.max(lines.findIndex((l) => l.trim() !== ''), 0) : error.line - 1;
    const count = (line, c) => line.split(c).length - 1;
    let missing = count(lines[at] || '', '(') - count(lines[at] || '', ')');
    while (!/^the query/.test(what) && missing > 0 && at + 1 < lines.length && /\S\s+\S/.test(lines[at + 1].trim())) {
      at += 1;
      missing += count(lines[at], '(') - count(lines[at], ')');
    }
    const line = lines[at] || '';
    const where = { line: at + 1, column: line.replace(/\s+$/, '').length + 1 };
    const add = missing > 1 ? `${missing} ')'` : "')'";
    const header = /^the query/.test(what) ? 'The query' : 'This header';
    return {
      text: `${header} is not closed: add ${add} at the end of line ${where.line}.`,
      fix: { ...where, what: `add ${add} here` },
    };
  }
  if (/holds no query/.test(what))
    return { text: 'Start the file with a query line that names the relations, such as join(R,S).' };
  if (/names no relation|before its first name/.test(what))
    return { text: 'Name the relations to join between the query\'s parentheses, such as join(R,S).' };
  if (status === 3 && /not text|NUL|UTF-16/i.test(what + ($('listing').textContent || '')))
    return { text: 'This file is not text natjoin can read: save it as plain text (UTF-8).' };
  if (status === 3) return { text: 'The file is not complete: the place named above is where it stops making sense.' };
  if (status === 4) return { text: 'The file is too large for this page\'s memory: please use the console program.' };
  if (status === 2) return { text: 'The file could not be read: choose it again.' };
  return null;
}

function showHint(hint) {
  const box = $('hint');
  if (!hint) return;
  const parts = [make('span', hint.text)];
  if (hint.fix) {
    parts.push(' ');
    parts.push(placeButton(hint.fix));
    box.dataset.line = String(hint.fix.line);
    box.dataset.column = String(hint.fix.column);
    if (editor && editedRun) editor.markFix(hint.fix);
  } else {
    box.removeAttribute('data-line');
    box.removeAttribute('data-column');
  }
  box.replaceChildren(...parts);
  box.hidden = false;
}

// While a text is edited, the side that shows what it gives keeps the height
// it had, so that it does not fold up while the text is faulty and open
// again once it joins.
let typed = false;  // whether the latest run is of text typed into the editor
function keepHeight() {
  const side = $('output-side');
  if (editedRun && typed) {
    side.style.minHeight = `${Math.max(side.offsetHeight, parseFloat(side.style.minHeight) || 0)}px`;
  } else {
    side.style.minHeight = '';
  }
}

// Predict and check: a link with the result hidden (#p=...) shows the
// relations and asks for the rows the student expects; the check marks the
// result's rows that are missing, with what they are made of, and those
// typed that no pair of input rows makes, with why.
let predicting = false;
function showPredict() {
  $('predict').hidden = !predicting || !current;
  for (const id of ['result-section', 'steps-section', 'download'])
    $(id).classList.toggle('hidden-for-predict', predicting);
}

function checkPrediction() {
  const result = current.result;
  const typed = $('predict-rows').value.split('\n').map((line) => line.trim()).filter((line) => line !== '');
  const left = new Map();
  result.rows.forEach((row, i) => {
    const key = row.join(',');
    if (!left.has(key)) left.set(key, []);
    left.get(key).push(i);
  });
  const extra = [];
  for (const line of typed) {
    const rows = left.get(line);
    if (rows && rows.length) rows.shift();
    else extra.push(line);
  }
  const missing = [...left.values()].flat().sort((a, b) => a - b);
  const report = $('predict-report');
  const parts = [];
  const partial = result.count > result.rows.length ? ` (of the first ${result.rows.length} rows)` : '';
  if (!missing.length && !extra.length) {
    parts.push(make('p', `Right: these are the result's ${rowsText(result.count)}${partial}.`));
  }
  if (missing.length) {
    parts.push(make('h4', `Missing (${missing.length})${partial}:`));
    const list = make('ul');
    list.className = 'predict-missing';
    for (const i of missing) {
      const item = make('li');
      const button = make('button', result.rows[i].join(','));
      button.type = 'button';
      button.addEventListener('click', () => selectResultRow(i));
      const made = lastMade();
      item.append(button, make('span', made && made.rows[i]
        ? ` made of ${made.rows[i].map((row, t) => rowName(t, row)).join(', ')}.` : ''));
      item.dataset.row = String(i);
      list.append(item);
    }
    parts.push(list);
  }
  if (extra.length) {
    parts.push(make('h4', `Not in the result (${extra.length}):`));
    const list = make('ul');
    list.className = 'predict-extra';
    for (const line of extra) {
      const item = make('li');
      item.append(make('code', line), make('span', ` ${whyNot(line)}`));
      list.append(item);
    }
    parts.push(list);
  }
  report.replaceChildren(...parts);
}

// Why no pair of input rows makes the row typed as `line`.
function whyNot(line) {
  const { description, result } = current;
  const values = line.split(',');
  const columns = result.columns;
  if (values.length !== columns.length)
    return `It has ${values.length} value${values.length === 1 ? '' : 's'}, but the result has ` +
      `${columns.length} columns (${columns.map(definition).join(', ')}).`;
  // The copies of a column the result writes twice hold the same value.
  for (let a = 0; a < columns.length; ++a)
    for (let b = a + 1; b < columns.length; ++b)
      if (headerText(columns[a]) === headerText(columns[b]) && values[a] !== values[b])
        return `Its two ${definition(columns[a])} columns differ (${values[a]}, ${values[b]}), but ` +
          'they are one common column: every result row has the same value in both.';
  for (const relation of description.relations) {
    const wanted = relation.columns.map((column) => {
      const at = columns.findIndex((c) => headerText(c) === headerText(column));
      return at < 0 ? null : values[at];
    });
    if (relation.rows.some((row) => wanted.every((v, c) => v === null || row[c] === v))) continue;
    const shown = relation.columns.map((column, c) => `${column.name} = ${wanted[c]}`).join(', ');
    let nearest = null;
    let best = -1;
    relation.rows.forEach((row, r) => {
      const agree = wanted.filter((v, c) => v === row[c]).length;
      if (agree > best) {
        best = agree;
        nearest = r;
      }
    });
    const partial = relation.count > relation.rows.length ? ` (of its first ${relation.rows.length} rows)` : '';
    return `No row of ${relation.name}${partial} has ${shown}` +
      (nearest !== null && best > 0
        ? `; the nearest is row ${nearest + 1}, ${relation.rows[nearest].join(',')}.` : '.');
  }
  return 'Each relation has a row with its values, yet the result has this row fewer times than it is typed here.';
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
  $('hint').replaceChildren();
  $('hint').hidden = true;
  $('merge').replaceChildren();
  $('lineage').hidden = true;
  $('lineage').textContent = '';
  if (editor) {
    editor.markError(null);
    editor.markFix(null);
    editor.markLineage([]);
  }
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
  keepHeight();
  clear();
  current = null;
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
  if (reply.status !== 0) showHint(hintFor(reply.status, error, editedRun ? editor.text() : null));
  const description = JSON.parse(reply.description);
  showWarnings(description ? description.warnings : []);
  if (editor && editedRun) editor.markLayout(description && description.layout);
  showJoined(reply.status === 0);
  if (reply.status !== 0) return;
  const result = reply.result;
  current = { description, lineage: JSON.parse(reply.lineage || 'null'), result, lit: null };
  showResult(result);
  if (description && description.relations) {
    const all = joinFacts(description, JSON.parse(reply.steps), result);
    current.all = all;
    showRelations(description);
    showSteps(all);
    showTree(description, all);
    showMerge(description, all);
  }
  showPredict();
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
    const over = box.scrollWidth > box.clientWidth + 1;
    if (over) box.tabIndex = 0;
    else box.removeAttribute('tabindex');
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
  typed = false;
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
  if (!fragment.startsWith('#t=') && !fragment.startsWith('#p=')) return null;
  const found = /^#[tp]=([A-Za-z0-9_-]*)$/.exec(fragment);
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
    return { text: new TextDecoder('utf-8', { fatal: true }).decode(whole), predict: fragment[1] === 'p' };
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
    history.replaceState(null, '', shareable ? (predicting ? fragment.replace('#t=', '#p=') : fragment)
      : location.pathname);
  });
}

// After each change of the editor's text; the text itself is taken once
// the pause after typing is over, for the run and for the link.
function edited() {
  if (settingText) return;
  if ($('notice').dataset.kind !== 'not-in-editor') unnotify();
  lastEdit = performance.now();
  typed = true;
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
  clearTimeout(typing);
  typing = null;
  typed = false;
  if (editable) {
    // Into the editor; the run still takes the file's own bytes, so that
    // the output is the console program's to the byte. The run is asked
    // for first: the editor takes the text while the worker joins it.
    useEditor();
    const text = new TextDecoder().decode(bytes);
    run(file.name, bytes, true);
    setEditorText(text);
    keepFragment(text);
    textKept = true;
  } else {
    showFileInUse(file, plain
      ? `it is larger than the ${LARGEST_EDITED / 1024 / 1024} MB the editor takes.`
      : 'it is not in UTF-8, so it is not edited here.');
    run(file.name, bytes, false);
  }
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
  // A choice made with the mouse loads at once; one made with the arrow
  // keys waits for Load (or Enter), so that passing over the list replaces
  // nothing.
  let keyed = false;
  $('examples').addEventListener('keydown', (event) => {
    keyed = event.key !== 'Enter';
    if (event.key === 'Enter') loadExample($('examples').value);
  });
  $('examples').addEventListener('pointerdown', () => { keyed = false; });
  $('examples').addEventListener('change', () => {
    if (!keyed) loadExample($('examples').value);
    keyed = false;
  });
  $('share-hidden').addEventListener('click', async () => {
    if (fileInUse) {
      notify('share-refused', `${fileInUse.name} is joined as it is, not from the editor: please share the file itself.`);
      return;
    }
    await sharing;
    if (!shareable) {
      notify('share-refused', 'This text is too long for a link: please share the file itself.');
      return;
    }
    const link = location.href.replace('#t=', '#p=');
    try {
      await navigator.clipboard.writeText(link);
      notify('shared', 'The link is copied: it holds the text, and the page it opens hides the result ' +
        'until the rows expected are checked.');
    } catch {
      notify('shared', `The link with the result hidden: ${link}`);
    }
  });
  $('predict-check').addEventListener('click', checkPrediction);
  $('predict-show').addEventListener('click', () => {
    predicting = false;
    showPredict();
    if (location.hash.startsWith('#p=')) history.replaceState(null, '', location.hash.replace('#p=', '#t='));
  });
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
    predicting = link.predict;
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
