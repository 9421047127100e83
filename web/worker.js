// Runs natjoin on one input, away from the page's thread: the module is
// made anew for each run, given the file as /input, and asked for the
// output file /output, its standard output, its exit status and the steps
// of its join.
importScripts('natjoin.js');

onmessage = async (event) => {
  const input = new Uint8Array(event.data.input);
  const listing = [];
  const module = await createNatjoin({
    preRun: [(m) => m.FS.init(() => null, (c) => listing.push(c & 255), () => {})],
  });
  module.FS.writeFile('/input', input);
  // Before the run: once main has ended, the module's runtime is gone.
  const steps = module.ccall('natjoin_steps', 'string', ['string'], ['/input']);
  const status = module.callMain(['/input', '/output']);
  let output = new Uint8Array(0);
  try {
    output = module.FS.readFile('/output');
  } catch (e) {
    // No output file: the run ended before it was made.
  }
  postMessage({ status, steps, listing: new Uint8Array(listing), output }, [output.buffer]);
};
