// Runs natjoin on one input after another, away from the page's thread.
// The module's code is compiled once; each run gets a fresh instance of it,
// given the input as /input, which runs the program and hands over the
// description of the relations, joins and warnings it read, the relations
// on the way to the result, the result's first rows and their count, the listing on standard output, the line on
// standard error and the status; then, in a message of its own, the output
// file as a Blob, made from the module's memory while the page shows the
// rest.
importScripts('natjoin.js');

let compiled = null;
let queue = Promise.resolve();

// The module's memory, kept from one run to the next and cleared before
// each, so that every instance starts on zeros as a fresh one would. Pages
// touched once cost nothing to touch again, where new ones cost a fault
// each: on large inputs that is most of a run. A memory grown past
// KEPT_BYTES is let go rather than held by an idle tab.
const KEPT_BYTES = 1024 * 1024 * 1024;
const PAGE_BYTES = 65536;
let memory = null;
let running = false;

function memoryForRun() {
  if (memory && memory.buffer.byteLength <= KEPT_BYTES) {
    new Uint8Array(memory.buffer).fill(0);
  } else {
    // As the module asks for it: 16 MiB to start, up to 4 GiB.
    memory = new WebAssembly.Memory({ initial: (16 << 20) / PAGE_BYTES, maximum: 65536 });
  }
  return memory;
}

// While the worker waits, its memory is grown to READIED_BYTES and touched,
// a slice at a time, so that the first large file runs on pages already
// faulted in; a run asked for meanwhile waits for one slice at most. Never
// during a run: growing the memory under the module would leave its views
// of it stale.
const READIED_BYTES = 128 << 20;
const SLICE_BYTES = 8 << 20;
let readied = 0;

function readyMemory() {
  if (running || !memory || readied >= READIED_BYTES) return;
  const end = readied + SLICE_BYTES;
  if (memory.buffer.byteLength < end) memory.grow((end - memory.buffer.byteLength) / PAGE_BYTES);
  new Uint8Array(memory.buffer, readied, SLICE_BYTES).fill(0);
  readied = end;
  setTimeout(readyMemory, 0);
}

// The result relation in an output, given the input's length and text form
// ({ encoding, unit }): its header's columns, its first `shown` rows and the
// number of all rows. The output is an empty line, the input and a line
// end, then the result, all in the input's form.
function resultOf(inputLength, form, output, shown) {
  const bytes = output.subarray(inputLength + 2 * form.unit);
  let lines = 0;
  let shownEnd = bytes.length;
  const feed = form.encoding === 'utf-16be' ? 1 : 0;
  // Each line feed byte, found by the typed array's own search; in UTF-16
  // only those that are a whole unit count.
  for (let i = bytes.indexOf(0x0a, feed); i !== -1; i = bytes.indexOf(0x0a, i + 1)) {
    if (form.unit === 2 && ((i - feed) % 2 !== 0 || bytes[i + 1 - 2 * feed] !== 0)) continue;
    ++lines;
    if (lines === shown + 1) shownEnd = i + form.unit;
  }
  const text = new TextDecoder(form.encoding).decode(bytes.subarray(0, shownEnd));
  const kept = text.split('\n').filter((line, i, all) => i < all.length - 1 || line !== '');
  const header = kept[0] || '';
  const columns = header.slice('result('.length, -1).split(', ').map((definition) => {
    const blank = definition.indexOf(' ');
    return blank < 0 ? { name: definition, type: '' }
      : { name: definition.slice(0, blank), type: definition.slice(blank + 1) };
  });
  const rows = kept.slice(1).map((line) => line.split(','));
  return { columns, rows, count: Math.max(lines - 1, 0) };
}

async function runOnce(asked) {
  running = true;
  try {
    await runModule(asked);
  } finally {
    running = false;
    setTimeout(readyMemory, 0);
  }
}

// The engine compiles the module's code quickly first and well only once a
// function has run for a while, so that a tab's first large file would run
// on the quick code. Once the first run is done, a made-up join of some
// 100,000 rows is run once, its results dropped, so that the code the
// reader, the index, the join and the writer run is compiled well before a
// file is chosen. A run asked for meanwhile waits for it.
let warmed = false;
function warmUp() {
  if (warmed) return;
  warmed = true;
  const rows = [];
  for (let i = 0; i < 50000; ++i) rows.push(`${(i * 7919) % 50000},abcdefgh${i % 10}`);
  const more = [];
  for (let i = 0; i < 50000; ++i) more.push(`${(i * 104729) % 50000},${i}`);
  const text = `join(R,S)\nR(a int, b char(9))\n${rows.join('\n')}\nS(a int, c int)\n${more.join('\n')}\n`;
  const input = new TextEncoder().encode(text).buffer;
  queue = queue.then(() => runOnce({ id: 0, input, form: { encoding: 'utf-8', unit: 1 }, shown: 1000, quiet: true }))
    .catch(() => {});
}

async function runModule({ id, input, form, shown, quiet }) {
  if (!compiled) {
    compiled = fetch('natjoin.wasm').then((response) => response.arrayBuffer())
      .then((bytes) => WebAssembly.compile(bytes));
  }
  const code = await compiled;
  const listing = [];
  const errors = [];
  const module = await createNatjoin({
    wasmMemory: memoryForRun(),
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(code, imports).then((instance) => done(instance, code));
      return {};
    },
    preRun: [(m) => m.FS.init(() => null, (c) => listing.push(c & 255), (c) => errors.push(c & 255))],
  });
  // The file system takes the bytes over rather than copying them.
  const inputLength = input.byteLength;
  module.FS.writeFile('/input', new Uint8Array(input), { canOwn: true });
  const started = performance.now();
  // A run that fails ends the module's runtime, as a process ends.
  let status;
  try {
    status = module.ccall('natjoin_run', 'number', ['string', 'string'], ['/input', '/output']);
  } catch (e) {
    if (!e || e.name !== 'ExitStatus') throw e;
    status = e.status;
  }
  const description = module.description || 'null';
  const steps = module.steps || 'null';
  const lineage = module.lineage || 'null';
  const took = performance.now() - started;
  // The output as the run committed it, in the module's memory; none when
  // the run ended before.
  const committed = module.outputAt !== undefined;
  const output = committed
    ? new Uint8Array(memory.buffer, module.outputAt, module.outputSize) : null;
  if (quiet) {
    if (committed) resultOf(inputLength, form, output, shown);
    return;
  }
  postMessage({
    id, status, description, steps, lineage, took,
    result: committed ? resultOf(inputLength, form, output, shown) : null,
    outputComing: committed,
    listing: new Uint8Array(listing), error: new TextDecoder().decode(new Uint8Array(errors)),
  });
  if (committed) postMessage({ id, output: new Blob([output], { type: 'text/plain' }) });
}

// One run at a time, in the order asked; a run that a later one overtook
// before it started is skipped.
let latest = 0;
onmessage = (event) => {
  latest = event.data.id;
  queue = queue.then(() => {
    if (event.data.id !== latest) return postMessage({ id: event.data.id, skipped: true });
    return runOnce(event.data);
  }).catch((e) => {
    postMessage({ id: event.data.id, failure: String(e && e.message || e) });
  });
  warmUp();
};
