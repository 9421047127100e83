// The page's time against the console program's, on the same files: from
// choosing a file to the result shown (the status of a new run, with its
// result, relations and steps), and to the output file offered too, in
// headless Chromium, for the first file in a fresh tab and for repeats.
// A tab waits two seconds after its first run (the example), as a person
// would before choosing a file, and takes each file three times; there are
// three tabs. The console program runs five times on each file, writing to
// /dev/shm, timed by /usr/bin/time. Prints the medians (ms) and their
// ratios.
//
//   node bench/page.mjs PAGE NATJOIN FILE...    (make web build first;
//                                               puppeteer-core comes with
//                                               make test-web)
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

import { serve } from '../tests/web/serve.mjs';

const require = createRequire(resolve('tests/web/package.json'));
const puppeteer = require('puppeteer-core');
const [page, natjoin, ...files] = process.argv.slice(2).map((p) => resolve(p));

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const status = (tab, test, after) => tab.waitForFunction(test, { timeout: 600000, polling: 'mutation' }, after);
const runs = (tab) => tab.evaluate(() => Number(document.getElementById('status').getAttribute('data-run')));
const shownAfter = (n) => Number(document.getElementById('status').getAttribute('data-run')) > n;
const doneAfter = (n) => {
  const shown = document.getElementById('status');
  return Number(shown.getAttribute('data-run')) > n && !shown.hasAttribute('data-busy');
};

// The console program first, while nothing else runs.
const consoleMs = new Map();
for (const file of files) {
  const times = [];
  for (let r = 0; r < 5; ++r) {
    // Its own elapsed time, without the start of a process from here.
    const timed = spawnSync('/usr/bin/time', ['-f', '%e', natjoin, file,
      '/dev/shm/natjoin-page-bench.txt'], { stdio: ['ignore', 'ignore', 'pipe'] });
    times.push(1000 * Number(timed.stderr.toString().trim().split('\n').pop()));
  }
  consoleMs.set(file, median(times));
}

const server = await serve(page);
const { origin } = server;
const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });

console.log('file\tconsole\tfirst shown\tfirst done\trepeat shown\trepeat done\tratios (first, repeat shown)');
for (const file of files) {
  const first = { shown: [], done: [] };
  const repeat = { shown: [], done: [] };
  for (let t = 0; t < 3; ++t) {
    const tab = await browser.newPage();
    await tab.setViewport({ width: 1366, height: 800 });
    await tab.goto(origin + '/', { waitUntil: 'load' });
    await status(tab, doneAfter, 0);
    await new Promise((done) => setTimeout(done, 2000));
    for (let r = 0; r < 3; ++r) {
      const before = await runs(tab);
      const chooser = await tab.$('#input');
      const started = Date.now();
      await chooser.uploadFile(file);
      await status(tab, shownAfter, before);
      const shown = Date.now() - started;
      await status(tab, doneAfter, before);
      const into = r === 0 ? first : repeat;
      into.shown.push(shown);
      into.done.push(Date.now() - started);
    }
    await tab.close();
  }
  const c = consoleMs.get(file);
  console.log([file, c, median(first.shown), median(first.done), median(repeat.shown),
    median(repeat.done)].map((x) => (typeof x === 'number' ? Math.round(x) : x)).join('\t') +
    `\t${(median(first.shown) / c).toFixed(1)}, ${(median(repeat.shown) / c).toFixed(1)}`);
}
await browser.close();
server.close();
