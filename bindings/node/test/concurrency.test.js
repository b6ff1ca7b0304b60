'use strict';
// Worker threads and processes appending to one log at once, each through
// handles of its own: every record once, whole.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const { checkRecords, runChild, scratch, texts } = require('./helpers.js');

const CHILD = path.join(__dirname, 'child.js');
const COUNT = 2000;
// Records take 2 to 4 slots of 20 bytes: room for all of them.
const LINES = 7 * COUNT * 4;
const LINE_SIZE = 20;

function runWorker(args) {
  return new Promise((resolve, reject) => {
    const w = new Worker(CHILD, { workerData: args });
    let result;
    w.on('message', (m) => { result = m; });
    w.on('error', reject);
    w.on('exit', (code) => (code === 0 ? resolve(result) : reject(new Error(`worker exited ${code}`))));
  });
}

test('four worker threads and three processes create and fill one log at once', async (t) => {
  const dir = scratch(t);
  const p = path.join(dir, 'shared.log');
  const go = path.join(dir, 'go');
  const env = { CLOG_TEST_GO: go };
  // The variable is read by the children when they start; threads share it.
  process.env.CLOG_TEST_GO = go;
  t.after(() => delete process.env.CLOG_TEST_GO);
  const geometry = [String(LINES), String(LINE_SIZE)];
  const threads = ['t0', 't1', 't2'].map((tag) => runWorker(['log', p, tag, String(COUNT), ...geometry]));
  threads.push(runWorker(['log-async', p, 't3', String(COUNT), ...geometry]));
  const procs = ['p0', 'p1', 'p2'].map((tag) => runChild(['log', p, tag, String(COUNT), ...geometry], { env }));
  // Let them all get to the start line, then go.
  await new Promise((r) => setTimeout(r, 300));
  fs.writeFileSync(go, '');
  const results = [...await Promise.all(threads), ...await Promise.all(procs)];
  assert.deepEqual(results.map((r) => r.failed), Array(7).fill([]));
  assert.deepEqual(fs.readdirSync(dir).sort(), ['go', 'shared.log'], 'one log, no temporary file left');
  checkRecords(assert, texts(p), ['t0', 't1', 't2', 't3', 'p0', 'p1', 'p2'], COUNT);
});
