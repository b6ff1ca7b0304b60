'use strict';
// A log replaced under a running writer: the transports reopen it by name
// and store the refused record there.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const pino = require('pino');

const { Log } = require('..');
const { destination } = require('clog/pino');
const { checkRecords, record, runChild, scratch, texts, waitFor } = require('./helpers.js');

const LINES = 4000;
const LINE_SIZE = 60;

const parsers = {
  'pino-dest': (text) => JSON.parse(text).msg,
  'pino-transport': (text) => JSON.parse(text).msg,
  winston: (text) => JSON.parse(text).message,
};

// Replaces the log at p; answers the texts the old one held to its end,
// when they can be had.
const replacements = {
  // Retired by the program that puts the new log in place, which reads the
  // old one's last lines under the same lock: every record is in one of the
  // two.
  retire(p) {
    const next = `${p}.new`;
    Log.create(next, LINES, LINE_SIZE).close();
    const log = Log.open(p, { writable: true });
    let last;
    log.retire(() => {
      last = [...log].map((line) => line.text);
      fs.renameSync(next, p);
    });
    return last;
  },
  // Created again in place: what the old log held is gone.
  recreate(p) {
    Log.create(p, LINES, LINE_SIZE).close();
    return undefined;
  },
};

const count = (p) => {
  try {
    return texts(p).length;
  } catch {
    return 0;
  }
};

for (const kind of Object.keys(parsers)) {
  for (const [how, replace] of Object.entries(replacements)) {
    test(`${kind}: the log ${how === 'retire' ? 'retired' : 'created again'} under a running writer`, async (t) => {
      const dir = scratch(t);
      const p = path.join(dir, 'app.log');
      Log.create(p, LINES, LINE_SIZE).close();
      let child;
      const run = runChild([kind, p, 'w', 'loop'], { onSpawn: (c) => { child = c; } });
      await waitFor(() => count(p) >= 20);
      const before = replace(p);
      await waitFor(() => count(p) >= 20);
      child.stdin.end();
      const { written, failed, stderr } = await run;
      assert.deepEqual([failed, stderr], [[], '']);
      const parse = parsers[kind];
      const now = texts(p).map(parse);
      if (before) {
        checkRecords(assert, [...before.map(parse), ...now], ['w'], written);
      } else {
        // The new log holds the records from some point on, none missing.
        const first = Number(now[0].split(' ')[1]);
        assert.ok(first > 0, 'records from before the replacement');
        assert.deepEqual(now, Array.from({ length: written - first }, (_, i) => record('w', first + i)));
      }
    });
  }
}

test('a log retired with nothing in its place: one record waits for it, the next do not', (t) => {
  const p = path.join(scratch(t), 'app.log');
  const dest = destination({ path: p, lines: 100, lineSize: 60 });
  const errors = [];
  dest.on('error', (e) => errors.push(e.code));
  const logger = pino(dest);
  logger.info('stored');
  Log.open(p, { writable: true }).retire();
  const timed = (msg) => {
    const start = Date.now();
    logger.info(msg);
    return Date.now() - start;
  };
  const first = timed('lost while waiting');
  const second = timed('lost at once');
  assert.deepEqual(errors, ['CLOG_ERR_NOTCLOG', 'CLOG_ERR_NOTCLOG']);
  assert.ok(first >= 1500, `the first waited ${first} ms`);
  assert.ok(second < 500, `the second waited ${second} ms`);
  fs.rmSync(p);
  Log.create(p, 100, 60).close();
  logger.info('in the new log');
  dest.end();
  assert.deepEqual(texts(p).map((text) => JSON.parse(text).msg), ['in the new log']);
});
