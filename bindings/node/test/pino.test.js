'use strict';
// The pino transport and destination: several processes creating and filling
// one log, the line form, and records the log refuses.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const pino = require('pino');

const { Log } = require('..');
const { destination, lineForm } = require('clog/pino');
const { checkRecords, record, runChild, scratch, texts } = require('./helpers.js');

const COUNT = 300;
const GEOMETRY = [String(3 * COUNT * 3), '60'];
const msgOf = (text) => JSON.parse(text).msg;

async function threeAtOnce(t, kind) {
  const dir = scratch(t);
  const p = path.join(dir, 'app.log');
  const go = path.join(dir, 'go');
  const tags = ['a', 'b', 'c'];
  const runs = tags.map((tag) => runChild([kind, p, tag, String(COUNT), ...GEOMETRY], { env: { CLOG_TEST_GO: go } }));
  await new Promise((r) => setTimeout(r, 300));
  fs.writeFileSync(go, '');
  for (const r of await Promise.all(runs)) assert.deepEqual([r.failed, r.stderr], [[], '']);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['app.log', 'go']);
  return texts(p);
}

test('the transport: three processes create and fill one log, a record a line', async (t) => {
  const found = await threeAtOnce(t, 'pino-transport');
  checkRecords(assert, found, ['a', 'b', 'c'], COUNT, msgOf);
  assert.ok(found.every((text) => JSON.parse(text).level === 30));
});

test('the destination: three processes create and fill one log, a record a line', async (t) => {
  checkRecords(assert, await threeAtOnce(t, 'pino-dest'), ['a', 'b', 'c'], COUNT, msgOf);
});

test('the line form', async (t) => {
  await t.test('from a process', async (t) => {
    const p = path.join(scratch(t), 'app.log');
    const out = await runChild(['pino-line', p, 'l', '20', '100', '200']);
    const host = os.hostname();
    const lines = texts(p);
    assert.equal(lines.length, 20);
    lines.forEach((text, i) => {
      const m = text.match(/^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (\S+) user\.info node\[(\d+)\]: (.*)$/);
      assert.ok(m, text);
      assert.ok(Math.abs(Date.parse(m[1]) - Date.now()) < 60000, m[1]);
      assert.deepEqual([m[2], m[4]], [host, record('l', i)]);
    });
    assert.deepEqual(out.failed, []);
  });

  const format = lineForm({ facility: 'local3' });
  const at = Date.UTC(2026, 11, 25, 9, 5, 7, 42);
  for (const [name, rec, want] of [
    ['the time in microseconds', { level: 30, time: at, pid: 7, hostname: 'h', msg: 'm' },
     '2026-12-25T09:05:07.042000Z h local3.info node[7]: m'],
    ['a time as text', { level: 30, time: '2026-12-25T09:05:07.042Z', pid: 7, hostname: 'h', msg: 'm' },
     '2026-12-25T09:05:07.042000Z h local3.info node[7]: m'],
    ['the name as the tag, levels as severities', { level: 60, time: at, pid: 7, hostname: 'h', name: 'api', msg: 'down' },
     '2026-12-25T09:05:07.042000Z h local3.crit api[7]: down'],
    ['a warning', { level: 40, time: at, pid: 7, hostname: 'h', msg: 'w' }, '2026-12-25T09:05:07.042000Z h local3.warning node[7]: w'],
    ['an error', { level: 50, time: at, pid: 7, hostname: 'h', msg: 'e' }, '2026-12-25T09:05:07.042000Z h local3.err node[7]: e'],
    ['trace', { level: 10, time: at, pid: 7, hostname: 'h', msg: 't' }, '2026-12-25T09:05:07.042000Z h local3.debug node[7]: t'],
    ['newlines in the message', { level: 30, time: at, pid: 7, hostname: 'h', msg: 'one\ntwo\r\n' },
     '2026-12-25T09:05:07.042000Z h local3.info node[7]: one\n2026-12-25T09:05:07.042000Z h local3.info+ node[7]: two\r'],
    ['other fields after the message', { level: 30, time: at, pid: 7, hostname: 'h', msg: 'm', user: { id: 3 } },
     '2026-12-25T09:05:07.042000Z h local3.info node[7]: m {"user":{"id":3}}'],
    ['other fields alone', { level: 30, time: at, pid: 7, hostname: 'my host', n: 1 },
     '2026-12-25T09:05:07.042000Z my_host local3.info node[7]: {"n":1}'],
    ['a tag, host and pid as the tools read them', { level: 30, time: at, pid: 'a b]', hostname: 'h\u007f', name: 'my:app[1]', msg: 'm' },
     '2026-12-25T09:05:07.042000Z h_ local3.info my_app_1_[a_b_]: m'],
    ['an empty host', { level: 30, time: at, pid: 7, hostname: '', msg: 'm' }, '2026-12-25T09:05:07.042000Z - local3.info node[7]: m'],
  ]) {
    await t.test(name, () => assert.equal(format(rec), want));
  }
  await t.test('an unknown facility', () => {
    assert.throws(() => lineForm({ facility: 'nope' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
  });
});

test('the destination reports a record the log refuses and stores the others', (t) => {
  const p = path.join(scratch(t), 'app.log');
  const dest = destination({ path: p, lines: 8, lineSize: 60 });
  const errors = [];
  dest.on('error', (e) => errors.push(e.code));
  const logger = pino(dest);
  logger.info('before');
  logger.info('x'.repeat(8 * 60));
  // Two records in one write, one of them too long.
  dest.write(`${JSON.stringify({ msg: 'y'.repeat(8 * 60) })}\n${JSON.stringify({ msg: 'kept' })}\n`);
  logger.info('after');
  dest.end();
  assert.deepEqual(errors, ['CLOG_ERR_TOOLONG', 'CLOG_ERR_TOOLONG']);
  assert.deepEqual(texts(p).map(msgOf), ['before', 'kept', 'after']);
});

test('the line form keeps a message of several lines as one record', (t) => {
  const p = path.join(scratch(t), 'app.log');
  const dest = destination({ path: p, lines: 20, lineSize: 120, format: 'line', tag: 'api' });
  const logger = pino(dest);
  logger.error('failed:\n\n  at step 2');
  logger.info('next');
  dest.end();
  const lines = texts(p);
  assert.equal(lines.length, 4, lines.join('\n'));
  const m = lines[0].match(/^(\S+ \S+ user\.err) (api\[\d+\]: )failed:$/);
  assert.ok(m, lines[0]);
  // The further lines are continuation lines of the same fields.
  assert.deepEqual(lines.slice(1, 3), [`${m[1]}+ ${m[2]}`, `${m[1]}+ ${m[2]}  at step 2`]);
  assert.match(lines[3], / user\.info api\[\d+\]: next$/);
});

test('in the line form a record the log refuses is refused whole', (t) => {
  const p = path.join(scratch(t), 'app.log');
  const dest = destination({ path: p, lines: 8, lineSize: 60, format: 'line' });
  const errors = [];
  dest.on('error', (e) => errors.push(e.code));
  // Three records in one write; the second has a line too long for the log.
  dest.write(`${JSON.stringify({ level: 30, msg: 'one\ntwo' })}\n${JSON.stringify({ level: 30, msg: `a\n${'z'.repeat(8 * 60)}` })}\n` +
             `${JSON.stringify({ level: 30, msg: 'kept' })}\n`);
  dest.end();
  assert.deepEqual(errors, ['CLOG_ERR_TOOLONG']);
  assert.deepEqual(texts(p).map((l) => l.replace(/^.*?: /, '')), ['one', 'two', 'kept']);
});

test('the destination needs both sizes, or an existing log', (t) => {
  const dir = scratch(t);
  assert.throws(() => destination({ path: path.join(dir, 'missing.log') }), { code: 'ENOENT' });
  assert.throws(() => destination({ path: path.join(dir, 'half.log'), lines: 10 }), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => destination({ path: path.join(dir, 'x.log'), lines: 10, lineSize: 10, format: 'xml' }),
                { code: 'ERR_INVALID_ARG_VALUE' });
  assert.deepEqual(fs.readdirSync(dir), []);
  Log.create(path.join(dir, 'there.log'), 5, 40).close();
  const dest = destination({ path: path.join(dir, 'there.log') });
  pino(dest).info('into the log that was there');
  dest.end();
  assert.deepEqual(texts(path.join(dir, 'there.log')).map(msgOf), ['into the log that was there']);
});
