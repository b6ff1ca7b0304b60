'use strict';
// Durability: log.sync(), log.setSync('each') and the pino destination's
// flushSync() put records on stable storage. The data syncs are seen from
// outside, in a child traced by strace.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const { test } = require('node:test');

const { Log } = require('..');
const { scratch, texts } = require('./helpers.js');

const LIB = path.join(__dirname, '..', 'lib');
const CHILD = `
const fs = require('node:fs');
const pino = require(${JSON.stringify(require.resolve('pino'))});
const { Log } = require(${JSON.stringify(path.join(LIB, 'index.js'))});
const { destination } = require(${JSON.stringify(path.join(LIB, 'pino.js'))});
const [p, policy] = process.argv.slice(1);
const dest = destination({ path: p, lines: 20, lineSize: 200, sync: policy });
const logger = pino({ base: null, timestamp: false }, dest);
for (let i = 0; i < 3; i++) logger.info('record ' + i);
fs.writeSync(1, 'flush\\n');
dest.flushSync();
fs.writeSync(1, 'sync\\n');
const log = Log.open(p);
log.sync();
log.close();
dest.end();
dest.flushSync(); // nothing to do once ended
`;

function strace() {
  for (const dir of (process.env.PATH || '').split(':').concat('/usr/bin')) {
    const f = path.join(dir, 'strace');
    if (dir && fs.existsSync(f)) return f;
  }
  return null;
}

for (const [policy, before] of [['none', 0], ['each', 3]]) {
  test(`flushSync and log.sync sync the log (policy ${policy})`, (t) => {
    const tracer = strace();
    if (!tracer) return t.skip('strace not found');
    const dir = scratch(t);
    const p = path.join(dir, 'durable.log');
    const trace = path.join(dir, 'trace');
    const r = spawnSync(tracer, ['-f', '-qq', '-e', 'trace=fdatasync,write', '-o', trace, process.execPath, '-e', CHILD, p, policy],
      { encoding: 'utf8', timeout: 60000 });
    if (r.status !== 0 && /ptrace/.test(r.stderr)) return t.skip(`strace may not trace here: ${r.stderr.trim()}`);
    assert.equal(r.status, 0, r.stderr);
    const calls = fs.readFileSync(trace, 'utf8').split('\n').filter(Boolean).map((l) => l.replace(/^\d+\s+/, ''));
    const mark = (word) => calls.findIndex((c) => c.startsWith(`write(1, "${word}`));
    const syncs = (from, to) => calls.slice(from, to).filter((c) => c.startsWith('fdatasync(')).length;
    const flush = mark('flush');
    const sync = mark('sync');
    assert.ok(flush > 0 && sync > flush);
    if (policy === 'none') assert.equal(syncs(0, flush), 0);
    else assert.ok(syncs(0, flush) >= before);
    assert.equal(syncs(flush, sync), 1, 'flushSync');
    assert.equal(syncs(sync), 1, 'log.sync');
    assert.deepEqual(texts(p).map((l) => JSON.parse(l).msg), ['record 0', 'record 1', 'record 2']);
    return undefined;
  });
}

test('setSync takes none or each; sync on a closed log throws', (t) => {
  const p = path.join(scratch(t), 'a.log');
  const log = Log.create(p, 4, 20);
  log.setSync('each');
  log.append('one');
  log.setSync('none');
  assert.throws(() => log.setSync('always'), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => log.setSync(1), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  log.sync();
  log.close();
  assert.throws(() => log.sync(), { code: 'CLOG_ERR_NULL' });
  assert.deepEqual(texts(p), ['one']);
});
