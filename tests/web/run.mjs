// The page in headless Chromium, driven as a user drives it: each input
// chosen through #input, and the status, the listing and the bytes behind
// #download compared with what the console program gives for the same file.
// Every end-to-end case, random inputs (some saved with a mark or in
// UTF-16), the join steps of a chain, a 100 MB input, and no request to any
// other origin.
//
//   node tests/web/run.mjs WEB_BUILD NATJOIN    (make test-web)
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { deflateRawSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { serve } from './serve.mjs';

const [webBuild, natjoinPath] = process.argv.slice(2).map((p) => resolve(p));
const root = resolve(fileURLToPath(import.meta.url), '../../..');
const scratch = mkdtempSync(join(tmpdir(), 'natjoin-web-'));
let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    console.log(`FAILED: ${what}`);
  }
}

// The build's files, served on the loopback address.
const server = await serve(webBuild);
const { origin } = server;

const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage();
const elsewhere = [];
page.on('request', (request) => {
  const url = request.url();
  if (!url.startsWith(origin + '/') && !url.startsWith('blob:') && !url.startsWith('data:'))
    elsewhere.push(url);
});
// Runs finished so far, and a wait for the next one.
const runsSoFar = (on = page) =>
  on.evaluate(() => Number(document.getElementById('status').getAttribute('data-run')));
const nextRun = (after, on = page) => on.waitForFunction((n) => {
  const status = document.getElementById('status');
  return Number(status.getAttribute('data-run')) > n && !status.hasAttribute('data-busy');
}, { timeout: 600000 }, after);

const opening = Date.now();
await page.goto(origin + '/', { waitUntil: 'load' });
// A first visit shows the shipped example in the editor, joined.
await nextRun(0);
const openedIn = Date.now() - opening;

// The native program's run on `bytes`.
let files = 0;
function native(bytes) {
  const input = join(scratch, `native-${files}`);
  const output = join(scratch, `native-${files++}.out`);
  writeFileSync(input, bytes);
  const run = spawnSync(natjoinPath, [input, output], { input: '', maxBuffer: 1 << 30 });
  let written = Buffer.alloc(0);
  try {
    written = readFileSync(output);
  } catch {}
  return { status: run.status, listing: run.stdout, output: written, error: run.stderr.toString() };
}

// The page's run on `bytes`, chosen through #input as the file `name`.
async function onPage(bytes, name = 'input.txt', withOutput = true) {
  const path = join(scratch, `${files++}-${name}`);
  writeFileSync(path, bytes);
  const before = await runsSoFar();
  const chooser = await page.$('#input');
  await chooser.uploadFile(path);
  await nextRun(before);
  return page.evaluate(async (withOutput) => {
    const link = document.getElementById('download');
    let output = null;
    let digest = null;
    if (!link.hidden) {
      const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
      digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))
        .map((b) => b.toString(16).padStart(2, '0')).join('');
      if (withOutput) {
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000)
          text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        output = btoa(text);
      }
    }
    return {
      status: Number(document.getElementById('status').getAttribute('data-status')),
      listing: document.getElementById('listing').textContent,
      output,
      digest,
      steps: Array.from(document.querySelectorAll('#steps li'), (li) => li.textContent),
      progressShown: document.getElementById('progress').hasAttribute('data-shown'),
    };
  }, withOutput).then((got) => {
    if (got.output !== null) got.output = Buffer.from(got.output, 'base64');
    return got;
  });
}

// The page must give what the console program gives.
async function compare(bytes, label) {
  const want = native(bytes);
  const got = await onPage(bytes);
  check(got.status === want.status, `${label}: status ${got.status}, expected ${want.status}`);
  check(got.listing === new TextDecoder().decode(want.listing), `${label}: listing ${JSON.stringify(got.listing)}`);
  if (want.status === 0)
    check(got.output !== null && Buffer.compare(got.output, want.output) === 0, `${label}: output`);
  else check(got.output === null, `${label}: a download after a failure`);
}

// Every end-to-end case, against the files the case keeps.
const cases = join(root, 'tests/cases');
for (const name of readdirSync(cases).sort()) {
  const folder = join(cases, name);
  const got = await onPage(readFileSync(join(folder, 'input')));
  const status = Number(readFileSync(join(folder, 'status'), 'utf8'));
  check(got.status === status, `${name}: status ${got.status}, expected ${status}`);
  check(got.listing === readFileSync(join(folder, 'stdout'), 'utf8'), `${name}: listing`);
  if (status === 0)
    check(got.output && Buffer.compare(got.output, readFileSync(join(folder, 'expected'))) === 0,
      `${name}: output`);
}

// The README's example, as the README shows it.
await onPage(readFileSync(join(root, 'examples/join.txt')), 'join.txt');

// Random inputs: relations over a few columns, some names shared under two
// types, values with accents and astral characters, some tables missing;
// a share of them saved with a UTF-8 mark or in UTF-16.
let seed = 20261215;
const random = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};
const columns = ['a int', 'a char(3)', 'b char(4)', 'c int', 'd int', 'é int'];
const values = ['1', '2', '3', 'x', 'ő', '😀', 'x,y'];
const utf16 = (text, bigEndian) => {
  const bytes = Buffer.from(text, 'utf16le');
  if (bigEndian) bytes.swap16();
  return Buffer.concat([Buffer.from(bigEndian ? [0xfe, 0xff] : [0xff, 0xfe]), bytes]);
};
for (let n = 0; n < 200; ++n) {
  const relations = 1 + random(4);
  let text = `join(${Array.from({ length: relations }, (_, r) => `R${r}`).join(',')})\n`;
  const written = random(10) === 0 ? relations - 1 : relations;
  for (let r = 0; r < written; ++r) {
    const own = columns.filter(() => random(3) === 0);
    if (own.length === 0) own.push(columns[random(columns.length)]);
    text += `R${r}(${own.join(', ')})\n`;
    for (let row = random(6); row > 0; --row)
      text += own.map(() => values[random(values.length)]).join(',') + '\n';
  }
  const form = n % 5;
  const bytes = form === 1 ? Buffer.from('\ufeff' + text) : form === 2
    ? utf16(text.replaceAll('\n', '\r\n'), false) : form === 3 ? utf16(text, true) : Buffer.from(text);
  await compare(bytes, `random input ${n} (form ${form})`);
}

// The steps of a chain: a name shared under two types is no common column.
{
  const got = await onPage(Buffer.from(
    'join(R,S,T)\nR(a int, b char(3))\n1,x\n2,y\nS(a int, c int)\n1,5\n2,6\n' +
    'T(a char(3), c int)\nx,5\n'));
  const steps = [
    'Joined with S: common columns (same name and type) a int; 2 rows after step 1.',
    'Joined with T: common columns (same name and type) c int; same name, other type, ' +
      'so not common: a int / a char(3); 1 row after step 2.',
  ];
  check(JSON.stringify(got.steps) === JSON.stringify(steps), `steps: ${JSON.stringify(got.steps)}`);
}

// What the editor holds, line by line.
const editorText = (on = page) => on.evaluate(() => Array.from(
  document.getElementById('editor').shadowRoot.querySelectorAll('.cm-line'),
  (line) => line.textContent).join('\n'));

// Replaces the editor's text as a person does: a click into it, Ctrl+A, and
// the new text typed (or, when long, put in at once as a paste would).
async function typeIntoEditor(text, on = page) {
  const before = await runsSoFar(on);
  await on.click('#editor');
  await on.keyboard.down('Control');
  await on.keyboard.press('KeyA');
  await on.keyboard.up('Control');
  if (text.length > 200) {
    await on.keyboard.press('Backspace');
    await on.keyboard.sendCharacter(text);
  } else {
    await on.keyboard.type(text);
  }
  const typed = Date.now();
  await nextRun(before, on);
  // Keys typed while a run was under way may come after it.
  for (let tries = 0; tries < 100 && await editorText(on) !== text; ++tries)
    await new Promise((done) => setTimeout(done, 20));
  if (await on.evaluate(() => document.getElementById('status').hasAttribute('data-busy')))
    await nextRun(await runsSoFar(on), on);
  return Date.now() - typed;
}

const tableOf = (selector, on = page) => on.evaluate((selector) => {
  const table = document.querySelector(selector);
  if (!table) return null;
  return {
    caption: table.caption ? table.caption.textContent : null,
    columns: Array.from(table.querySelectorAll('thead th'), (th) => th.firstChild.textContent),
    shared: Array.from(table.querySelectorAll('thead th.shared'), (th) => th.firstChild.textContent),
    rows: Array.from(table.querySelectorAll('tbody tr'),
      (tr) => Array.from(tr.children, (td) => td.textContent)),
  };
}, selector);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const statusOf = (on = page) => on.evaluate(() =>
  document.getElementById('status').getAttribute('data-status'));

// Typing into the editor joins what was typed.
{
  const text = 'join(R,S)\nR(a int, b char(5))\n1,x\n2,y\nS(a int, c int)\n2,20\n2,21\n';
  const took = await typeIntoEditor(text);
  check(await editorText() === text, `the editor after typing: ${JSON.stringify(await editorText())}`);
  check(await statusOf() === '0', 'typing: status');
  const result = await tableOf('#result');
  check(same(result.rows, [['2', 'y', '20'], ['2', 'y', '21']]), `typing: ${JSON.stringify(result)}`);
  const shown = await page.evaluate(() => document.getElementById('status').dataset.shownMs);
  console.log(`an edit of the example shown ${shown} ms after the last key (${took} ms as the test saw it)`);
}

// Each example, loaded from the list, gives what the console program gives.
for (const [value, file] of [['join.txt', 'examples/join.txt'], ['chain.txt', 'web/examples/chain.txt'],
  ['enrolled.txt', 'web/examples/enrolled.txt'], ['every-pair.txt', 'web/examples/every-pair.txt'],
  ['name-not-type.txt', 'web/examples/name-not-type.txt'], ['faulty.txt', 'web/examples/faulty.txt']]) {
  const bytes = readFileSync(join(root, file));
  const want = native(bytes);
  const before = await runsSoFar();
  await page.select('#examples', value);
  await page.click('#load-example');
  await nextRun(before);
  check(await editorText() === bytes.toString().replace(/\n$/, '\n'), `example ${value}: the editor`);
  check(Number(await statusOf()) === want.status, `example ${value}: status`);
  const download = await page.evaluate(async () => {
    const link = document.getElementById('download');
    return link.hidden ? null : Array.from(new Uint8Array(await (await fetch(link.href)).arrayBuffer()));
  });
  if (want.status === 0)
    check(download && Buffer.compare(Buffer.from(download), want.output) === 0, `example ${value}: output`);
  else check(download === null, `example ${value}: a download after a failure`);
  const relations = await page.evaluate(() => document.querySelectorAll('#relations table').length);
  const named = (await page.evaluate(() => document.getElementById('listing').textContent))
    .split('\n').filter((line) => line !== '').length - (want.status === 0 ? 0 : 1);
  if (want.status === 0) check(relations === named, `example ${value}: ${relations} relations shown`);
}

// The chain drawn as a tree, and the relation after its first step, with
// the columns it shares with the next relation marked on both sides.
{
  const before = await runsSoFar();
  await page.select('#examples', 'chain.txt');
  await page.click('#load-example');
  await nextRun(before);
  const labels = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#tree svg g'), (g) =>
      Array.from(g.querySelectorAll('text'), (t) => t.textContent).join(' / ')));
  check(same(labels, ['Diak / 3 rows', 'Felvesz / 4 rows', 'Targy / 3 rows',
    '⋈ neptun char(6) / 4 rows', '⋈ kod char(8) / 4 rows']), `the tree: ${JSON.stringify(labels)}`);
  await page.click('#steps li:nth-child(1) button');
  const after = await tableOf('#step-view [data-side="after"] table');
  const first = await tableOf('#step-view [data-side="before"] table');
  const joined = await tableOf('#step-view [data-side="joined"] table');
  const text = readFileSync(join(root, 'web/examples/chain.txt'), 'utf8');
  const twoOnly = 'join(Diak,Felvesz)\n' + text.slice(text.indexOf('\n') + 1, text.indexOf('Targy('));
  const want = native(Buffer.from(twoOnly)).output.toString().trim().split('\n').slice(-4)
    .map((line) => line.split(','));
  check(after && same(after.rows, want) && same(after.columns, ['kod', 'neptun', 'nev']),
    `step 1's relation: ${JSON.stringify(after)}`);
  // Step 1's two inputs side by side, its own common column marked in both.
  check(first && same(first.shared, ['neptun']) && first.caption.startsWith('1. Diak') &&
    joined && same(joined.shared, ['neptun']) && joined.caption.startsWith('2. Felvesz'),
  `step 1's inputs: ${JSON.stringify([first, joined])}`);
  // The last step is the result itself, not a copy of it.
  await page.click('#steps li:nth-child(2) button');
  check(await page.evaluate(() => document.querySelector('#step-view [data-side="after"]') === null &&
    document.getElementById('step-view').textContent.includes('the result, shown above')),
  'the last step shows the result again');
}

// Faulty inputs: the page says where, as the console program does on its
// standard error, and marks the place in the editor.
for (const text of ['join(R,S)\nR(a int)\n1\n', 'join(R,S)\nR(a int)\n1\nS(a int,\n  c int\n', 'join()\n',
  'join(R,S', ' \n', 'join(R)\nR(a int, b char(5)\n1,x\n']) {
  await typeIntoEditor(text);
  const want = /:(\d+):(\d+): (.*)\n$/.exec(native(Buffer.from(text)).error);
  const got = await page.evaluate(() => {
    const error = document.getElementById('error');
    const marked = document.getElementById('editor').shadowRoot.querySelector('.cm-error-line');
    return { hidden: error.hidden, line: error.dataset.line, column: error.dataset.column,
      text: error.textContent, marked: marked && marked.textContent };
  });
  const lines = text.split('\n');
  check(want && !got.hidden && got.line === want[1] && got.column === want[2] &&
    got.text.endsWith(want[3]) && got.marked === (lines[Number(want[1]) - 1] ?? ''),
    `the error in ${JSON.stringify(text)}: ${JSON.stringify(got)}, console: ${want && want[0]}`);
}

// The link to share: the editor's text in the address's fragment; a page
// opened with it starts with that text, joined.
{
  const text = 'join(A,B)\nA(x int)\n1\n2\nB(x int, y char(2))\n2,ő\n';
  await typeIntoEditor(text);
  check(await editorText() === text, `the text to share: ${JSON.stringify(await editorText())}`);
  // The fragment follows the text a moment after each edit.
  for (let tries = 0; tries < 100; ++tries) {
    if (await page.evaluate(async (text) => await textOf(location.hash) === text, text)) break;
    await new Promise((done) => setTimeout(done, 20));
  }
  const link = await page.evaluate(() => location.href);
  const other = await browser.newPage();
  await other.goto(link, { waitUntil: 'load' });
  await nextRun(0, other);
  check(await editorText(other) === text, `the shared link's text: ${JSON.stringify(await editorText(other))}`);
  const result = await tableOf('#result', other);
  check(await statusOf(other) === '0' && same(result.rows, [['2', 'ő']]), `the shared link's result`);
  await other.close();
}

// A text too long for a link is not put into the address, and the page
// says so when asked for a link.
{
  let text = 'join(R)\nR(a int, b char(16))\n';
  for (let row = 0; row < 12000; ++row) text += `${row},${(random(1 << 30) * 7919).toString(36)}\n`;
  await onPage(Buffer.from(text), 'long.txt', false);
  await page.click('#share');
  await page.waitForFunction(() => document.getElementById('notice').textContent !== '');
  const got = await page.evaluate(() =>
    ({ hash: location.hash, notice: document.getElementById('notice').textContent }));
  check(got.hash === '' && got.notice.includes('too long for a link'),
    `a long text's link: ${JSON.stringify(got)}`);
}

// The keyboard alone: to the list of examples, a choice, Load, then to a
// step and its relation, and into the editor to type.
{
  const keyed = await browser.newPage();
  await keyed.goto(origin + '/', { waitUntil: 'load' });
  await nextRun(0, keyed);
  const focusOn = async (test) => {
    for (let i = 0; i < 60; ++i) {
      await keyed.keyboard.press('Tab');
      if (await keyed.evaluate(test)) return true;
    }
    return false;
  };
  check(await focusOn(() => document.activeElement.id === 'examples'), 'the keyboard: the examples');
  await keyed.keyboard.press('ArrowDown');
  // Passing over the list with the arrow keys replaces nothing.
  await new Promise((done) => setTimeout(done, 300));
  check(await runsSoFar(keyed) === 1 && (await editorText(keyed)).startsWith('join(R,S)'),
    'the keyboard: an arrow key on the list loaded the example');
  check(await focusOn(() => document.activeElement.id === 'load-example'), 'the keyboard: Load');
  await keyed.keyboard.press('Enter');
  await nextRun(1, keyed);
  check((await keyed.evaluate(() => document.getElementById('listing').textContent)).includes('Felvesz'),
    'the keyboard: the chain loaded');
  check(await focusOn(() => document.activeElement.matches('#steps button')), 'the keyboard: a step');
  await keyed.keyboard.press('Enter');
  check(await keyed.evaluate(() => document.querySelector('#step-view table') !== null),
    'the keyboard: the step shown');
  await keyed.keyboard.down('Shift');
  const inEditor = await focusOn(() => document.activeElement.id === 'editor');
  await keyed.keyboard.up('Shift');
  check(inEditor, 'the keyboard: back into the editor');
  const before = await runsSoFar(keyed);
  await keyed.keyboard.down('Control');
  await keyed.keyboard.press('KeyA');
  await keyed.keyboard.up('Control');
  await keyed.keyboard.type('join(R)\nR(a int)\n7\n');
  await nextRun(before, keyed);
  const result = await tableOf('#result', keyed);
  check(result && same(result.rows, [['7']]), `the keyboard: typed ${JSON.stringify(result)}`);
  await keyed.close();
}

// Links made by others: one that inflates past the editor's limit is
// refused at once, one that does not decode is called damaged; either way
// the address stays as it came and the editor holds no other text.
{
  const linkOf = (bytes) => '#t=' + deflateRawSync(bytes, { level: 9 }).toString('base64')
    .replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
  const good = linkOf(Buffer.from('join(R)\nR(a int)\n1\n'));
  const cases = [
    ['inflates to 600 MB', linkOf(Buffer.alloc(600 * 1024 * 1024, 'a')), 'link-refused'],
    ['inflates to 5 MB of rows', linkOf(Buffer.from('join(R)\nR(a int)\n' + '1\n'.repeat(2600000))),
      'link-refused'],
    ['cut short', good.slice(0, good.length - 6), 'link-damaged'],
    ['a character base64url has not', good.slice(0, 8) + '$' + good.slice(9), 'link-damaged'],
    ['not deflate at all', '#t=AAAAAAAA', 'link-damaged'],
  ];
  for (const [what, fragment, kind] of cases) {
    const other = await browser.newPage();
    const started = Date.now();
    await other.goto(origin + '/' + fragment, { waitUntil: 'load' });
    await other.waitForFunction(() => document.getElementById('notice').dataset.kind, { timeout: 60000 });
    const took = Date.now() - started;
    const got = await other.evaluate(() => ({
      kind: document.getElementById('notice').dataset.kind,
      href: location.href,
      runs: document.getElementById('status').dataset.run,
    }));
    const text = await editorText(other);
    check(got.kind === kind && got.href === origin + '/' + fragment && text === '' && got.runs === '0',
      `a link that ${what}: ${JSON.stringify(got)}, the editor ${JSON.stringify(text.slice(0, 40))}`);
    console.log(`a link that ${what} (${fragment.length.toLocaleString('en')} characters): ` +
      `${kind} in ${took} ms`);
    await other.close();
  }
}

// A file too large for the editor is joined as it is: the editor's place
// names it, the notice stays beside the result, the share button refuses,
// and the editor comes back on request.
{
  let text = 'join(R,S)\nR(a int, b char(8))\n';
  for (let i = 0; i < 300000; ++i) text += `${i},abcdefgh\n`;
  text += 'S(a int)\n1\n2\n';
  const bytes = Buffer.from(text);
  const want = native(bytes);
  const got = await onPage(bytes, 'big.txt', false);
  check(got.status === 0 && got.digest === createHash('sha256').update(want.output).digest('hex'),
    'a file too large for the editor: its output');
  const shown = await page.evaluate(() => ({
    editor: document.getElementById('editor').hidden,
    file: document.getElementById('file-view').hidden ? null : document.getElementById('file-name').textContent,
    notice: document.getElementById('notice').dataset.kind,
    status: document.getElementById('status').textContent,
  }));
  check(shown.editor && shown.file.endsWith(`big.txt (${bytes.length.toLocaleString('en')} bytes)`) &&
    shown.notice === 'not-in-editor' && /^\S*big\.txt: Exit status 0/.test(shown.status),
    `a file too large for the editor: ${JSON.stringify(shown)}`);
  await page.click('#share');
  await page.waitForFunction(() => document.getElementById('notice').dataset.kind !== 'not-in-editor');
  check(await page.evaluate(() => document.getElementById('notice').dataset.kind) === 'share-refused',
    'a file too large for the editor: the share button');
  const before = await runsSoFar();
  await page.click('#back-to-editor');
  await nextRun(before);
  check(await page.evaluate(() => !document.getElementById('editor').hidden &&
    document.getElementById('file-view').hidden), 'a file too large for the editor: back to the editor');
}

// Slips the format allows are listed with their places and marked in the
// editor, and change nothing of the run; a clean text has none.
{
  const cases = [
    ['join(R,S)\nR(a int, b char(3))\n1,x\nS(a int, c int)\n1,10\n', []],
    ['join(R)\nR(a int, b int)\n1, 2\n', [[3, 4], [3, 4]]],
    ['join(R)\nR(a int, b int)\n1\n1,2,3\n', [[3, 1], [4, 1]]],
    ['join(R)\nR(a int, b char(2))\nx1,abc\n', [[3, 1], [3, 4]]],
    ['join(R,X)\nR(a int)\n1\nS(a int)\n1\n', [[4, 1]]],
    ['join(R,S\nR(a int)\n1\nS(a int)\n1\n', [[1, 9]]],
    ['join(R)\nR(a int, a char(2))\n1,x\n', [[2, 1]]],
  ];
  for (const [text, places] of cases) {
    await typeIntoEditor(text);
    const want = native(Buffer.from(text));
    const got = await page.evaluate(() => ({
      places: Array.from(document.querySelectorAll('#warnings [data-line]'),
        (w) => [Number(w.dataset.line), Number(w.dataset.column)]),
      texts: Array.from(document.querySelectorAll('#warnings [data-line]'), (w) => w.textContent),
      marked: document.getElementById('editor').shadowRoot
        .querySelectorAll('.cm-warning-place, .cm-warning-end').length,
      status: Number(document.getElementById('status').dataset.status),
      output: document.getElementById('download').hidden ? null : document.getElementById('download').href,
    }));
    let output = null;
    if (got.output)
      output = Buffer.from(await page.evaluate(async (href) =>
        Array.from(new Uint8Array(await (await fetch(href)).arrayBuffer())), got.output));
    check(same(got.places, places) && got.texts.every((t) => /^Line \d+, column \d+: \S/.test(t)) &&
      got.marked >= Math.min(places.length, 1) && got.status === want.status &&
      (want.status !== 0 || Buffer.compare(output, want.output) === 0),
      `the warnings of ${JSON.stringify(text)}: ${JSON.stringify(got)}`);
  }
}

// Typing into a text of nearly 4 MB: each key is handled within a frame,
// and the query and the headers are coloured where the reader found them.
{
  let text = 'join(R,S)\nR(a int, b char(8))\n';
  const rows = [];
  for (let i = 0; text.length + rows.length * 16 < 3.9e6; ++i) rows.push(`${i},abcdefgh`);
  text += rows.join('\n') + '\nS(a int,\n  c int)\n1,2\n';
  await onPage(Buffer.from(text), 'four.txt', false);
  const kinds = await page.evaluate(() => {
    const root = document.getElementById('editor').shadowRoot;
    return { query: root.querySelectorAll('.cm-query').length, header: root.querySelectorAll('.cm-header').length };
  });
  check(kinds.query === 1 && kinds.header === 1, `the lines' kinds: ${JSON.stringify(kinds)}`);
  await page.evaluate(() => {
    window.handled = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        if (['keydown', 'keypress', 'beforeinput', 'input'].includes(e.name))
          window.handled.push(e.processingEnd - e.processingStart);
    }).observe({ type: 'event', durationThreshold: 16 });
  });
  await page.click('#editor');
  const before = await runsSoFar();
  for (let i = 0; i < 20; ++i) await page.keyboard.type('7');
  await nextRun(before);
  const handled = await page.evaluate(() => window.handled);
  const slowest = Math.max(0, ...handled);
  check(slowest < 16, `typing into a 4 MB text: a key took ${slowest.toFixed(1)} ms`);
  console.log(`typing into a 4 MB text: the slowest key took ${slowest.toFixed(1)} ms to handle`);
}

// While a relation is typed, and the text is faulty for a while, the side
// that shows what it gives keeps its height.
{
  await typeIntoEditor('join(R,S)\nR(a int)\n1\nS(a int)\n1\n');
  const tall = await page.evaluate(() => document.getElementById('output-side').offsetHeight);
  // A third name in the query: relation 3 is missing until it is typed.
  await page.keyboard.down('Control');
  await page.keyboard.press('Home');
  await page.keyboard.up('Control');
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowLeft');
  const before = await runsSoFar();
  await page.keyboard.type(',T');
  await nextRun(before);
  const got = await page.evaluate(() => ({
    height: document.getElementById('output-side').offsetHeight,
    status: document.getElementById('status').dataset.status,
  }));
  check(got.status !== '0' && got.height >= tall, `typing a faulty text: ${JSON.stringify(got)}, ${tall} before`);
}

// After a faulty input the sections that only a join fills are not shown.
{
  await typeIntoEditor('join(R,S)\nR(a int)\n1\n');
  const hidden = await page.evaluate(() =>
    Array.from(document.querySelectorAll('.joined-only'), (section) => section.hidden));
  check(hidden.length === 3 && hidden.every((h) => h), `a faulty input's sections: ${hidden}`);
}

// Lineage, both ways, on a chain of three whose every relation has a row
// without a partner: a result row lights the input rows it is made of, in
// the relations and in the editor; an input row lights its result rows, or
// says where it found no partner, and why.
const own3 = 'join(Student,Enrolled,Course)\nStudent(sid int, name char(10))\n1,Ann\n2,Bob\n3,Cecil\n' +
  'Enrolled(sid int, cid int)\n1,100\n1,200\n2,100\n4,300\n' +
  'Course(cid int, title char(12))\n100,Databases\n200,Networks\n500,Compilers\n';
const lit = () => page.evaluate(() => ({
  inputs: Array.from(document.querySelectorAll('#relations tr.lit'),
    (tr) => [Number(tr.dataset.table), Number(tr.dataset.row)]),
  results: Array.from(document.querySelectorAll('#result tr.lit'), (tr) => Number(tr.dataset.row)),
  lines: Array.from(document.getElementById('editor').shadowRoot.querySelectorAll('.cm-lineage-line'),
    (line) => line.textContent),
  said: document.getElementById('lineage').textContent,
  kind: document.getElementById('lineage').dataset.kind,
}));
{
  await typeIntoEditor(own3);
  await page.click('#result tbody tr:nth-child(2)');
  let got = await lit();
  check(same(got.inputs, [[0, 1], [1, 2], [2, 2]]) && same(got.results, [1]) &&
    same(got.lines, ['1,Ann', '1,200', '200,Networks']) && got.said.includes('Enrolled row 2 (line 8)'),
  `lineage of result row 2: ${JSON.stringify(got)}`);
  await page.click('#relations tr[data-table="0"][data-row="1"]');
  got = await lit();
  check(same(got.results, [0, 1]) && got.kind === 'results', `lineage of Student row 1: ${JSON.stringify(got)}`);
  const alone = [
    [0, 3, 'In step 1 it found no partner: No row of Enrolled has sid = 3.'],
    [1, 4, 'In step 1 it found no partner: No row of Student has sid = 4.'],
    [2, 3, 'In step 2 it found no partner: No row of the result so far has cid = 500.'],
  ];
  for (const [table, row, why] of alone) {
    await page.click(`#relations tr[data-table="${table}"][data-row="${row}"]`);
    got = await lit();
    check(got.kind === 'none' && got.results.length === 0 && got.said.includes('is in no result row') &&
      got.said.includes(why) && got.lines.length === 1, `lineage of ${table}:${row}: ${JSON.stringify(got)}`);
  }
}

// Why a row has no partner: a near miss, equal as numbers or when case is
// ignored; a column of the same name and another type, never compared.
{
  const cases = [
    ['join(R,S)\nR(a int, b char(3))\n01,x\n2,y\nS(a int, c int)\n1,10\n2,20\n', 1,
      ['No row of S has a = 01. Row 1 of S has a = 1: equal as numbers'],
      ['No row of R has a = 1. Row 1 of R has a = 01: equal as numbers']],
    ['join(R,S)\nR(n char(5))\nAnn\nBob\nS(n char(5), k int)\nann,1\nBob,2\n', 1,
      ['No row of S has n = Ann. Row 1 of S has n = ann: equal when case is ignored'],
      ['No row of R has n = ann. Row 1 of R has n = Ann: equal when case is ignored']],
    ['join(R,S,T)\nR(a int, b char(3))\n1,x\n2,y\nS(a int, c int)\n1,5\n2,6\nT(a char(3), c int)\nx,5\n', 2,
      ["No row of T has c = 6. T's a char(3) shares its name with a int but not its type, so it is " +
        'another column and is never compared.'], []],
  ];
  for (const [text, step, left, right] of cases) {
    await typeIntoEditor(text);
    await page.click(`#steps li:nth-child(${step}) button`);
    const got = await page.evaluate(() => Array.from(document.querySelectorAll('#step-view .alone ul'),
      (list) => Array.from(list.querySelectorAll('.alone-row span'), (span) => span.textContent.trim())));
    const want = [left, right].filter((list) => list.length);
    check(got.length === want.length && want.every((list, i) =>
      list.length === got[i].length && list.every((why, r) => got[i][r].startsWith(why))),
    `the rows without a partner in ${JSON.stringify(text)}: ${JSON.stringify(got)}`);
  }
  // The pairs of a small step as a grid, the kept ones marked.
  await typeIntoEditor('join(R,S)\nR(a int)\n1\n2\nS(a int, b int)\n2,5\n3,6\n');
  await page.click('#steps li:nth-child(1) button');
  await page.click('#step-view .grid-toggle');
  const grid = await page.evaluate(() => Array.from(document.querySelectorAll('#step-view table.pairs tr'),
    (tr) => Array.from(tr.querySelectorAll('td'), (td) => td.className === 'kept')).filter((r) => r.length));
  check(same(grid, [[false, false], [true, false]]), `the grid of pairs: ${JSON.stringify(grid)}`);
}

// The columns explained: where each comes from, as the merge takes it, and
// the merge's warning where a common column's copies never meet.
{
  await typeIntoEditor('join(R,S)\nR(a int, b char(5))\n1,x\nS(a int, c int)\n1,2\n');
  let got = await page.evaluate(() => ({
    from: document.querySelector('#merge .merge-from code').textContent,
    warnings: document.querySelectorAll('#merge .merge-warning').length,
  }));
  check(got.from === '2:0 1:1 2:1' && got.warnings === 0, `the merge of a, b and a, c: ${JSON.stringify(got)}`);
  await typeIntoEditor(own3);
  got = await page.evaluate(() => ({
    from: document.querySelector('#merge .merge-from code').textContent,
    warnings: Array.from(document.querySelectorAll('#merge .merge-warning'), (w) => w.textContent),
    listed: Array.from(document.querySelectorAll('#warnings [data-line]'), (w) => [w.dataset.line, w.textContent]),
    columns: Array.from(document.querySelectorAll('#result thead th'), (th) => th.firstChild.textContent),
  }));
  const warned = 'The result has the column cid int twice: Enrolled\'s header lists sid int before cid int';
  check(got.from === '2:0 1:0 1:1 1:2 2:1' && same(got.columns, ['cid', 'sid', 'cid', 'name', 'title']) &&
    got.warnings.length === 1 && got.warnings[0].startsWith(warned) &&
    got.listed.length === 1 && got.listed[0][0] === '6' && got.listed[0][1].includes(warned),
  `the merge of own3: ${JSON.stringify(got)}`);
}

// Labels from the headers: with join(S,R) and R first in the file, the
// relation whose header says R is R, and the query's name is shown beside.
{
  await typeIntoEditor('join(S,R)\nR(a int)\n1\nS(a int)\n1\n');
  const captions = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#relations caption'), (c) => c.textContent));
  check(captions[0].startsWith('1. R (the query calls it S)') && captions[1].startsWith('2. S (the query calls it R)'),
    `labels: ${JSON.stringify(captions)}`);
}

// Errors a learner can act on: a plain sentence and the place of the fix.
{
  const cases = [
    ['join(R)\nR(a int, b char(5)\n1,x\n', "This header is not closed: add ')' at the end of line 2.", 2, 19],
    [readFileSync(join(root, 'web/examples/faulty.txt'), 'utf8'), 'The query names T as relation 3', 1, 10],
  ];
  for (const [text, sentence, line, column] of cases) {
    await typeIntoEditor(text);
    const got = await page.evaluate(() => ({
      hint: document.getElementById('hint').textContent,
      line: Number(document.getElementById('hint').dataset.line),
      column: Number(document.getElementById('hint').dataset.column),
      status: document.getElementById('status').textContent,
      marked: document.getElementById('editor').shadowRoot.querySelectorAll('.cm-fix-here').length,
    }));
    check(got.hint.startsWith(sentence) && got.line === line && got.column === column && got.marked === 1 &&
      got.status.includes('The program said: A bemeneti fajl hianyos vagy hibas!'),
    `the hint for ${JSON.stringify(text)}: ${JSON.stringify(got)}`);
  }
}

// Predict and check: a link with the result hidden; the rows typed, one
// missing and one extra, are marked, the missing one with what it is made
// of, the extra one with why no pair of rows makes it.
{
  const fragment = '#p=' + deflateRawSync(Buffer.from(own3)).toString('base64')
    .replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
  const other = await browser.newPage();
  await other.goto(origin + '/' + fragment, { waitUntil: 'load' });
  await nextRun(0, other);
  const hidden = await other.evaluate(() => ({
    predict: document.getElementById('predict').hidden,
    result: getComputedStyle(document.getElementById('result-section')).display,
    steps: getComputedStyle(document.getElementById('steps-section')).display,
  }));
  check(!hidden.predict && hidden.result === 'none' && hidden.steps === 'none', `predicting: ${JSON.stringify(hidden)}`);
  await other.type('#predict-rows', '100,2,100,Bob,Databases\n100,1,100,Ann,Databases\n500,3,500,Cecil,Compilers\n');
  await other.click('#predict-check');
  const got = await other.evaluate(() => ({
    missing: Array.from(document.querySelectorAll('.predict-missing li'), (li) => li.textContent),
    extra: Array.from(document.querySelectorAll('.predict-extra li'), (li) => li.textContent),
  }));
  check(same(got.missing, ['200,1,200,Ann,Networks made of Student row 1 (line 3), Enrolled row 2 (line 8), ' +
    'Course row 2 (line 13).']) && got.extra.length === 1 &&
    got.extra[0].startsWith('500,3,500,Cecil,Compilers No row of Enrolled has sid = 3, cid = 500'),
  `predict and check: ${JSON.stringify(got)}`);
  await other.click('#predict-show');
  check(await other.evaluate(() => getComputedStyle(document.getElementById('result-section')).display !== 'none'),
    'predict: the result shown on request');
  await other.close();
}

// The layout: on a laptop's screen the result is in view beside the
// editor; on a phone's nothing is cut off without a way to see it.
for (const [width, height] of [[1366, 800], [390, 844]]) {
  const sized = await browser.newPage();
  await sized.setViewport({ width, height });
  await sized.goto(origin + '/', { waitUntil: 'load' });
  await nextRun(0, sized);
  await sized.select('#examples', 'chain.txt');
  await nextRun(1, sized);
  await sized.click('#steps li:nth-child(1) button');
  await new Promise((done) => setTimeout(done, 100));
  const got = await sized.evaluate(() => {
    const cut = [];
    for (const element of document.querySelectorAll('main *')) {
      if (element.closest('#editor') || element.scrollWidth <= element.clientWidth + 1) continue;
      const style = getComputedStyle(element);
      if (style.overflowX === 'visible' || style.display === 'inline') continue;
      const hinted = element.classList.contains('scroll') && element.tabIndex === 0 &&
        element.hasAttribute('data-overflow') &&
        element.previousElementSibling?.classList.contains('scroll-hint');
      if (!hinted) cut.push(element.id || element.className || element.tagName);
    }
    return {
      resultTop: document.getElementById('result').getBoundingClientRect().top,
      pageWidth: document.documentElement.scrollWidth,
      cut,
    };
  });
  if (width > 1000) {
    check(got.resultTop < height, `at ${width} by ${height} the result is out of view: ${JSON.stringify(got)}`);
    // Beside the page's folder, which holds the page alone.
    await sized.screenshot({ path: join(webBuild, '..', 'screenshot.png') });
  }
  // A box that needs no scrolling takes no Tab stop.
  const stops = await sized.evaluate(() => Array.from(document.querySelectorAll('.scroll'))
    .filter((box) => box.tabIndex === 0 && !box.hasAttribute('data-overflow')).length);
  check(stops === 0, `at ${width} px wide, ${stops} boxes take a Tab stop without scrolling`);
  check(got.pageWidth <= width && got.cut.length === 0,
    `at ${width} px wide, cut without a hint: ${JSON.stringify(got)}`);
  await sized.close();
}

// A 100 MB input: it finishes, with the progress bar shown meanwhile.
{
  let text = 'join(R,S)\nR(a int, b char(8))\n';
  const rows = 3200000;
  const parts = [text];
  for (let i = 0; i < rows; ++i) parts.push(`${(i * 7919) % rows},abcdefgh${i % 10}\n`);
  parts.push('S(a int, c int)\n');
  for (let i = 0; i < rows; ++i) parts.push(`${(i * 104729) % rows},${i}\n`);
  const bytes = Buffer.from(parts.join(''));
  const want = native(bytes);
  const started = Date.now();
  const got = await onPage(bytes, 'large.txt', false);
  const digest = createHash('sha256').update(want.output).digest('hex');
  check(got.status === 0 && got.digest === digest,
    `a ${(bytes.length / 1e6).toFixed(0)} MB input: status ${got.status}`);
  check(got.progressShown, 'a 100 MB input: the progress bar was never shown');
  console.log(`a ${(bytes.length / 1e6).toFixed(0)} MB input joined on the page in ` +
    `${((Date.now() - started) / 1000).toFixed(1)} s`);
}

check(elsewhere.length === 0, `requests to other origins: ${elsewhere.join(' ')}`);
console.log(`the page opened in ${openedIn} ms`);
await browser.close();
server.close();
rmSync(scratch, { recursive: true, force: true });
console.log(`the page: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
