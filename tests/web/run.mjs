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
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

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
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm' };
const server = createServer((request, response) => {
  const path = join(webBuild, new URL(request.url, 'http://x').pathname.replace(/\/$/, '/index.html'));
  try {
    const body = readFileSync(path);
    response.writeHead(200, { 'Content-Type': types[extname(path)] || 'application/octet-stream' });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;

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
const opening = Date.now();
await page.goto(origin + '/', { waitUntil: 'load' });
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
  return { status: run.status, listing: run.stdout, output: written };
}

// The page's run on `bytes`, chosen through #input as the file `name`.
async function onPage(bytes, name = 'input.txt', withOutput = true) {
  const path = join(scratch, `${files++}-${name}`);
  writeFileSync(path, bytes);
  await page.evaluate(() => document.getElementById('status').removeAttribute('data-status'));
  const chooser = await page.$('#input');
  await chooser.uploadFile(path);
  await page.waitForSelector('#status[data-status]', { timeout: 600000 });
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
await page.screenshot({ path: join(webBuild, 'screenshot.png'), fullPage: true });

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
