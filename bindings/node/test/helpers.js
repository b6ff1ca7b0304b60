'use strict';
// What the package's tests share: scratch folders, reading a log back, and
// child processes bounded in time.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Log } = require('..');

const CHILD = path.join(__dirname, 'child.js');

// A fresh folder, removed when the test ends.
function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'clog-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The texts stored in the log at p, oldest first.
function texts(p) {
  const log = Log.open(p);
  try {
    return [...log].map((line) => line.text);
  } finally {
    log.close();
  }
}

// Runs test/child.js with args; resolves with its result (the last line it
// printed, parsed) and what it wrote to stderr once it exits 0, rejects on
// another exit or after `ms`.
function runChild(args, { ms = 60000, env = {}, onSpawn } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [CHILD, ...args], {
      env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve({ ...JSON.parse(out.trim().split('\n').pop()), stderr: err });
      else reject(new Error(`child ${args.join(' ')} ended with ${signal || code}: ${err}`));
    });
    if (onSpawn) onSpawn(child);
  });
}

// Waits until check() is true, for at most ms.
async function waitFor(check, ms = 20000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The record `i` of writer `tag`: long enough to take several slots of the
// logs the tests make, so that a record split apart shows.
function record(tag, i) {
  return `${tag} ${i} ${'.'.repeat(20 + (i % 30))}end`;
}

// Fails unless the texts hold every record 0 .. count - 1 of each tag once,
// whole, each writer's in order.
function checkRecords(assert, found, tags, count, parse = (text) => text) {
  const seen = new Map(tags.map((tag) => [tag, []]));
  for (const text of found) {
    const r = parse(text);
    const [tag, i] = r.split(' ');
    assert.ok(seen.has(tag), `a line of no writer: ${text}`);
    assert.equal(r, record(tag, Number(i)), 'a record not whole');
    seen.get(tag).push(Number(i));
  }
  for (const [tag, got] of seen) {
    assert.deepEqual(got, Array.from({ length: count }, (_, i) => i), `the records of ${tag}`);
  }
}

module.exports = { checkRecords, record, runChild, scratch, texts, waitFor };
