'use strict';
// worker.terminate() while the worker is inside the addon: the cut-off call
// ends quietly and the process goes on.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const { scratch } = require('./helpers.js');

test('50 workers terminated while appending leave the process running', (t) => {
  const p = path.join(scratch(t), 'term.log');
  const r = spawnSync(process.execPath, [path.join(__dirname, 'terminate-child.js'), p, '50'],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.stderr, '');
  assert.equal(r.signal, null, 'the process was killed');
  assert.equal(r.status, 0);
  assert.deepEqual(JSON.parse(r.stdout), { terminated: 50 });
});
