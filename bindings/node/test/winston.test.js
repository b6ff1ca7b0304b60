'use strict';
// The winston transport: several processes creating and filling one log,
// the logger's format, and records the log refuses.

const assert = require('node:assert/strict');
const cluster = require('node:cluster');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const winston = require('winston');

const { Log } = require('..');
const { ClogTransport, lineFormat } = require('clog/winston');
const { checkRecords, runChild, scratch, texts } = require('./helpers.js');

const CHILD = path.join(__dirname, 'child.js');

const COUNT = 300;

function logger(transport, format = winston.format.json()) {
  return winston.createLogger({ level: 'debug', format, transports: [transport] });
}

test('three processes create and fill one log', async (t) => {
  const dir = scratch(t);
  const p = path.join(dir, 'app.log');
  const go = path.join(dir, 'go');
  const runs = ['a', 'b', 'c'].map((tag) =>
    runChild(['winston', p, tag, String(COUNT), String(3 * COUNT * 3), '60'], { env: { CLOG_TEST_GO: go } }));
  await new Promise((r) => setTimeout(r, 300));
  fs.writeFileSync(go, '');
  for (const r of await Promise.all(runs)) assert.deepEqual([r.failed, r.stderr], [[], '']);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['app.log', 'go']);
  const found = texts(p);
  checkRecords(assert, found, ['a', 'b', 'c'], COUNT, (text) => JSON.parse(text).message);
  assert.ok(found.every((text) => JSON.parse(text).level === 'info'));
});

test('the workers of a cluster log into one log', async (t) => {
  const p = path.join(scratch(t), 'app.log');
  const exits = ['a', 'b', 'c'].map((tag) => {
    cluster.setupPrimary({ exec: CHILD, args: ['winston', p, tag, String(COUNT), String(3 * COUNT * 3), '60'], silent: true });
    const worker = cluster.fork();
    const timer = setTimeout(() => worker.kill('SIGKILL'), 60000);
    return new Promise((resolve) => worker.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(signal || code);
    }));
  });
  assert.deepEqual(await Promise.all(exits), [0, 0, 0]);
  checkRecords(assert, texts(p), ['a', 'b', 'c'], COUNT, (text) => JSON.parse(text).message);
});

test("each record is stored as the logger's format made it, by one call", (t) => {
  const p = path.join(scratch(t), 'app.log');
  const transport = new ClogTransport({ path: p, lines: 20, lineSize: 40 });
  const log = logger(transport, winston.format.printf((info) => `${info.level} ${info.message}`));
  const logged = [];
  transport.on('logged', (info) => logged.push(info.message));
  log.warn('two lines:\nthe second follows');
  log.debug('and one');
  assert.deepEqual(texts(p), ['warn two lines:', 'the second follows', 'debug and one']);
  assert.equal(transport.path, p);
  return new Promise((r) => setImmediate(r)).then(() => {
    assert.deepEqual(logged, ['two lines:\nthe second follows', 'and one']);
    log.close();
  });
});

test('the line form: a message of several lines is one record', (t) => {
  const p = path.join(scratch(t), 'app.log');
  const transport = new ClogTransport({ path: p, lines: 20, lineSize: 120 });
  const log = logger(transport, winston.format.combine(winston.format.timestamp(), lineFormat({ tag: 'api', facility: 'local1' })));
  log.error('failed:\n\n  at step 2', { code: 7 });
  log.warn('next');
  log.close();
  const lines = texts(p);
  assert.equal(lines.length, 4, lines.join('\n'));
  const m = lines[0].match(/^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \S+ local1\.err) (api\[\d+\]: )failed:$/);
  assert.ok(m, lines[0]);
  assert.ok(Math.abs(Date.parse(m[1].slice(0, 27)) - Date.now()) < 60000, m[1]);
  // The further lines continue it, the other fields after the last.
  assert.deepEqual(lines.slice(1, 3), [`${m[1]}+ ${m[2]}`, `${m[1]}+ ${m[2]}  at step 2 {"code":7}`]);
  assert.match(lines[3], / local1\.warning api\[\d+\]: next$/);
});

test('a record the log refuses is emitted as an error, and the next is stored', async (t) => {
  const p = path.join(scratch(t), 'app.log');
  const transport = new ClogTransport({ path: p, lines: 4, lineSize: 20 });
  const errors = [];
  const log = logger(transport);
  log.on('error', (e) => errors.push(e.code));
  log.info('x'.repeat(200));
  log.info('kept');
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(errors, ['CLOG_ERR_TOOLONG']);
  assert.deepEqual(texts(p).map((text) => JSON.parse(text).message), ['kept']);
  log.close();
});

test('an existing log is used as it is; a missing one needs both sizes', (t) => {
  const dir = scratch(t);
  assert.throws(() => new ClogTransport({ path: path.join(dir, 'missing.log') }), { code: 'ENOENT' });
  assert.throws(() => new ClogTransport({ path: path.join(dir, 'half.log'), lineSize: 10 }),
                { code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => new ClogTransport({}), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.deepEqual(fs.readdirSync(dir), []);
  const p = path.join(dir, 'there.log');
  Log.create(p, 5, 30).close();
  const transport = new ClogTransport({ path: p, lines: 100, lineSize: 10 });
  logger(transport).info('into it');
  const log = Log.open(p);
  assert.deepEqual([log.numLines, log.lineCapacity], [5, 30]);
  log.close();
  assert.deepEqual(texts(p).map((text) => JSON.parse(text).message), ['into it']);
  transport.close();
});
