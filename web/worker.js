// Runs natjoin on one input after another, away from the page's thread.
// The module's code is compiled once; each run gets a fresh instance of it,
// given the input as /input, which runs the program and hands over the
// output file (from its memory), the description of the relations, joins
// and warnings it read, the listing on standard output, the line on
// standard error and the status.
importScripts('natjoin.js');

let compiled = null;
let queue = Promise.resolve();

async function runOnce({ id, input }) {
  if (!compiled) {
    compiled = fetch('natjoin.wasm').then((response) => response.arrayBuffer())
      .then((bytes) => WebAssembly.compile(bytes));
  }
  const code = await compiled;
  const listing = [];
  const errors = [];
  const module = await createNatjoin({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(code, imports).then((instance) => done(instance, code));
      return {};
    },
    preRun: [(m) => m.FS.init(() => null, (c) => listing.push(c & 255), (c) => errors.push(c & 255))],
  });
  // The file system takes the bytes over rather than copying them.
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
  const took = performance.now() - started;
  // The output as the run committed it; none when it ended before.
  const output = module.output || new Uint8Array(0);
  postMessage({
    id, status, description, took, output,
    listing: new Uint8Array(listing), error: new TextDecoder().decode(new Uint8Array(errors)),
  }, [output.buffer]);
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
};
