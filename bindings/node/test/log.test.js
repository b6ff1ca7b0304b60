'use strict';
// Log: creating, opening, appending, reading and iterating, the errors, and
// input the package refuses.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { pathToFileURL } = require('node:url');

const { Log, status } = require('..');
const { scratch, texts, waitFor } = require('./helpers.js');

// A slot is the text, a 16-byte record header and a newline; the header 85 bytes.
const fileSize = (lines, lineSize) => lines * (lineSize + 17) + 85;

test('create makes the geometry asked for, and open finds it', async (t) => {
  for (const [lines, lineSize] of [[4, 10], [1000, 80], [3, 200], [2, 40]]) {
    await t.test(`${lines} x ${lineSize}`, (t) => {
      const p = path.join(scratch(t), 'a.log');
      const log = Log.create(p, lines, lineSize);
      assert.deepEqual([log.numLines, log.lineCapacity, log.oldest, log.newest, log.writable],
                       [lines, lineSize, undefined, undefined, true]);
      log.close();
      assert.equal(fs.statSync(p).size, fileSize(lines, lineSize));
      const again = Log.open(pathToFileURL(p));
      assert.deepEqual([again.numLines, again.lineCapacity, again.writable], [lines, lineSize, false]);
      again.close();
    });
  }
});

test('appended lines read back', async (t) => {
  const cases = [
    [['one'], ['one']],
    [[Buffer.from('as a Buffer')], ['as a Buffer']],
    [['first', new Uint8Array([0x32, 0x6e, 0x64]), 'third'], ['first', '2nd', 'third']],
    // One call, several lines: consecutive, empty parts skipped.
    [['a\nb\n\nc\n'], ['a', 'b', 'c']],
    // Longer than a slot (10 bytes): split over slots, read back whole.
    [['twenty-five bytes of text'], ['twenty-five bytes of text']],
    [['caf\u00e9 \u2603 \u{1f600}'], ['caf\u00e9 \u2603 \u{1f600}']],
    [['', '\n\n', 'kept'], ['kept']],
    // Past the 1024 bytes the package keeps on the stack.
    [['\u00e9'.repeat(600)], ['\u00e9'.repeat(600)]],
  ];
  for (const [appended, stored] of cases) {
    await t.test(JSON.stringify(appended).slice(0, 60), (t) => {
      const p = path.join(scratch(t), 'a.log');
      const log = Log.create(p, 200, 10);
      for (const text of appended) log.append(text);
      const lines = [...log];
      assert.deepEqual(lines.map((l) => [l.seq, l.text]), stored.map((text, i) => [i, text]));
      assert.ok(lines.every((l) => !l.cut && !l.headless));
      assert.deepEqual(stored.map((_, i) => log.read(i)), stored);
      assert.deepEqual([log.oldest, log.newest], [0, stored.length - 1]);
      log.close();
      assert.deepEqual(texts(p), stored);
    });
  }
});

test('long texts after longer ones, strings and Buffers, keep nothing of the earlier', (t) => {
  // Long text goes through a buffer kept between calls.
  const log = Log.create(path.join(scratch(t), 'a.log'), 20, 6000);
  const stored = ['y'.repeat(5000), '\u{1f600}'.repeat(400), 'b'.repeat(1500), 'short', 'z'.repeat(1100), 'w'.repeat(5500)];
  for (const text of stored) log.append(text.startsWith('b') ? Buffer.from(text) : text);
  assert.deepEqual([...log].map((l) => l.text), stored);
  log.close();
});

test('a full log keeps the newest lines', (t) => {
  const log = Log.create(path.join(scratch(t), 'a.log'), 4, 12);
  for (let i = 0; i < 10; i++) log.append(`line ${i}`);
  assert.deepEqual([log.oldest, log.newest], [6, 9]);
  assert.deepEqual([...log].map((l) => [l.seq, l.text]), [6, 7, 8, 9].map((i) => [i, `line ${i}`]));
  assert.equal(log.read(6), 'line 6');
  log.close();
});

test('iteration goes over more lines than one batch holds, in order', (t) => {
  const log = Log.create(path.join(scratch(t), 'a.log'), 3000, 20);
  const want = Array.from({ length: 5000 }, (_, i) => `line ${i}`);
  for (let i = 0; i < want.length; i += 100) log.append(want.slice(i, i + 100).join('\n'));
  const got = [...log];
  assert.deepEqual(got.map((l) => l.text), want.slice(2000));
  assert.deepEqual(got.map((l) => l.seq), want.slice(2000).map((_, i) => 2000 + i));
  log.close();
});

test('read of a number not stored gives undefined', async (t) => {
  for (const [appended, missing] of [
    [0, [0, 1]], // an empty log
    [3, [3, 4, 2 ** 32 - 1]], // after the newest
    [10, [0, 5]], // overwritten
    [3, [-1, 2 ** 32, 1.5, NaN]], // no 32-bit number
  ]) {
    await t.test(`${appended} appended, ${missing}`, (t) => {
      const log = Log.create(path.join(scratch(t), 'a.log'), 4, 12);
      for (let i = 0; i < appended; i++) log.append(`line ${i}`);
      for (const seq of missing) assert.equal(log.read(seq), undefined, `line ${seq}`);
      assert.throws(() => log.read('1'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
      log.close();
    });
  }
});

test('iteration passes the flag of a line whose end is missing', (t) => {
  // A 15-byte line in two chunks in slots 0 and 1 (8 bytes beside the
  // continuation marker, then 7), then slot 1 blanked: its writer stopped
  // after the first chunk.
  const p = path.join(scratch(t), 'a.log');
  const log = Log.create(p, 4, 10);
  log.append('a line of fifteen'.slice(0, 15));
  log.close();
  const slot = 10 + 17;
  const fd = fs.openSync(p, 'r+');
  fs.writeSync(fd, Buffer.from(`[              ]${'.'.repeat(slot - 17)}\n`), 0, slot, 85 + slot);
  fs.closeSync(fd);
  const again = Log.open(p);
  assert.deepEqual([...again], [{ seq: 0, text: 'a line o', cut: true, headless: false }]);
  again.close();
});

test('iteration passes the flag of a line whose beginning was overwritten', (t) => {
  const log = Log.create(path.join(scratch(t), 'a.log'), 4, 10);
  log.append('twenty-five bytes of text'); // slots 0, 1, 2: 8, 8 and 9 bytes
  log.append('x'); // slot 3
  log.append('y'); // slot 0: the first line's first chunk
  assert.deepEqual([...log], [
    { seq: 0, text: 'twenty-five bytes of text'.slice(8), cut: false, headless: true },
    { seq: 1, text: 'x', cut: false, headless: false },
    { seq: 2, text: 'y', cut: false, headless: false },
  ]);
  log.close();
});

test('create replaces a log; openOrCreate and open use an existing one as it is', (t) => {
  const p = path.join(scratch(t), 'a.log');
  const first = Log.create(p, 5, 30);
  first.append('written before');
  first.close();
  const other = Log.openOrCreate(p, 100, 10);
  assert.deepEqual([other.numLines, other.lineCapacity], [5, 30]);
  other.append('and after');
  other.close();
  assert.deepEqual(texts(p), ['written before', 'and after']);
  Log.create(p, 7, 20).close();
  assert.deepEqual(texts(p), []);
  const made = Log.openOrCreate(path.join(path.dirname(p), 'b.log'), 6, 12);
  assert.deepEqual([made.numLines, made.lineCapacity, made.writable], [6, 12, true]);
  made.close();
});

test('failures throw an Error named by the library status', async (t) => {
  const cases = [
    ['a missing log', (d) => Log.open(path.join(d, 'missing.log')), { code: 'ENOENT', status: -1, errno: -2 }],
    ['a missing log, writable', (d) => Log.open(path.join(d, 'missing.log'), { writable: true }),
     { code: 'ENOENT', status: -1, errno: -2 }],
    ['a missing folder', (d) => Log.create(path.join(d, 'no-dir', 'x.log'), 4, 10),
     { code: 'ENOENT', status: -1, errno: -2, syscall: 'clog_new_file_nl' }],
    ['not a log', (d) => Log.open(path.join(d, 'text.txt')), { code: 'CLOG_ERR_NOTCLOG', status: 7 },
     /^CLOG_ERR_NOTCLOG: not a circular log \(or damaged header\), clog_open_file '[^']*\/text\.txt'$/],
    ['not a log, by openOrCreate', (d) => Log.openOrCreate(path.join(d, 'text.txt'), 4, 10),
     { code: 'CLOG_ERR_NOTCLOG', status: 7 },
     /^CLOG_ERR_NOTCLOG: not a circular log \(or damaged header\), clog_open_or_create '[^']*\/text\.txt'$/],
    ['a read-only append', (d) => Log.open(path.join(d, 'a.log')).append('x'),
     { code: 'CLOG_ERR_WRITEPERM', status: 11, syscall: 'clog_write_rec' }],
    ['a line too long', (d) => Log.open(path.join(d, 'a.log'), { writable: true }).append('x'.repeat(100)),
     { code: 'CLOG_ERR_TOOLONG', status: 6 }],
  ];
  for (const [name, action, want, text] of cases) {
    await t.test(name, (t) => {
      const d = scratch(t);
      Log.create(path.join(d, 'a.log'), 4, 10).close();
      fs.writeFileSync(path.join(d, 'text.txt'), 'just some text, not a log\n'.repeat(20));
      let err;
      try {
        action(d);
      } catch (e) {
        err = e;
      }
      assert.ok(err instanceof Error && !(err instanceof TypeError), `${name} threw ${err}`);
      assert.deepEqual(Object.fromEntries(Object.keys(want).map((k) => [k, err[k]])), want);
      assert.match(err.message, new RegExp(`^${want.code}: .+, clog_\\w+ '`));
      if (text) assert.match(err.message, text);
      if (want.status !== -1) assert.equal(status[want.code], want.status, 'the exported status table');
      assert.deepEqual(texts(path.join(d, 'a.log')), []);
      assert.ok(!fs.existsSync(path.join(d, 'missing.log')));
    });
  }
});

test('input the package refuses, and a closed log', async (t) => {
  const cases = [
    ['a NUL byte', (log) => log.append('before\0after'), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' }],
    ['a NUL byte in a Buffer', (log) => log.append(Buffer.from([0x61, 0, 0x62])),
     { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' }],
    ['a NUL byte past 1024 bytes', (log) => log.append(`${'x'.repeat(2000)}\0`),
     { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' }],
    ['a number', (log) => log.append(42), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    ['nothing', (log) => log.append(), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    ['an Int16Array', (log) => log.append(new Int16Array(2)), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    ['a line too long for every slot', (log) => log.append('x'.repeat(4 * 8 + 1)), { code: 'CLOG_ERR_TOOLONG' }],
    ['a line of 65535 bytes', (log) => log.append('x'.repeat(65535)), { code: 'CLOG_ERR_TOOLONG' }],
    ['a path with a NUL byte', () => Log.open('a.log\0b'), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' }],
    ['a path of another type', () => Log.open(7), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    ['writable not a boolean', (log) => Log.open(log.path, { writable: 1 }),
     { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    ['a lock budget of 0', (log) => { log.lockBudget = 0; }, { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }],
    ['lines below 0', (log, x) => Log.create(x, -1, 10), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }],
    ['lines past 32 bits', (log, x) => Log.create(x, 2 ** 32, 10), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }],
    ['a line size as text', (log, x) => Log.create(x, 4, '10'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    ['a slot past 64 KiB', (log, x) => Log.create(x, 4, 65519), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }],
    ['a log past 4 GiB', (log, x) => Log.create(x, 2 ** 20, 65000), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }],
    ['new Log', () => new Log(), { name: 'TypeError' }],
  ];
  for (const [name, action, want, text] of cases) {
    await t.test(name, (t) => {
      const d = scratch(t);
      const log = Log.create(path.join(d, 'a.log'), 4, 10);
      assert.throws(() => action(log, path.join(d, 'x.log')), want);
      assert.equal(log.newest, undefined, 'nothing was stored');
      log.close();
      assert.deepEqual(fs.readdirSync(d), ['a.log']);
    });
  }
  await t.test('a closed log', async (t) => {
    const p = path.join(scratch(t), 'a.log');
    const log = Log.create(p, 4, 10);
    log.append('kept');
    log.close();
    assert.equal(log.closed, true);
    const closed = { code: 'CLOG_ERR_NULL', status: 1, message: /the log is closed/ };
    for (const call of [() => log.append('x'), () => log.read(0), () => log.newest, () => log.oldest,
      () => [...log], () => log.reopen(), () => log.numLines, () => { log.lockBudget = 5; }]) {
      assert.throws(call, closed);
    }
    await assert.rejects(log.appendAsync('x'), closed);
    log.close(); // a second close does nothing
    assert.deepEqual(texts(p), ['kept']);
  });
});

test('appendAsync stores on the thread pool and reports through its promise', async (t) => {
  const p = path.join(scratch(t), 'a.log');
  const log = Log.create(p, 50, 10);
  await Promise.all(Array.from({ length: 20 }, (_, i) => log.appendAsync(`line ${i}\nsecond ${i}`)));
  const got = [...log].map((l) => l.text);
  assert.equal(got.length, 40);
  for (let i = 0; i < got.length; i += 2) assert.equal(got[i + 1], got[i].replace('line', 'second'));
  await assert.rejects(log.appendAsync('x'.repeat(1000)), { code: 'CLOG_ERR_TOOLONG', status: 6 });
  await assert.rejects(log.appendAsync('a\0b'), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
  // Closing while appends run leaves them to finish on the handle they hold.
  const running = [log.appendAsync('last one'), log.appendAsync('and another')];
  log.close();
  await Promise.all(running);
  assert.deepEqual(texts(p).slice(-2).sort(), ['and another', 'last one']);
});

test('the lock budget bounds the wait for a log another process holds', (t) => {
  const python = spawnSync('python3', ['-c', 'import fcntl'], { stdio: 'ignore' });
  if (python.status !== 0) {
    t.skip('python3 is not there to hold a record lock');
    return undefined;
  }
  const p = path.join(scratch(t), 'a.log');
  const log = Log.open(Log.create(p, 4, 10).path, { writable: true, lockBudget: 50 });
  assert.equal(log.lockBudget, 50);
  const holder = spawn('python3', ['-c', 'import fcntl, sys\nf = open(sys.argv[1], "r+")\n' +
    'fcntl.lockf(f, fcntl.LOCK_EX)\nprint("held", flush=True)\nsys.stdin.read()', p], { stdio: ['pipe', 'pipe', 'inherit'] });
  let held = false;
  holder.stdout.on('data', () => { held = true; });
  return waitFor(() => held).then(() => {
    const start = Date.now();
    assert.throws(() => log.append('x'), { code: 'CLOG_ERR_LOCK', status: 10 });
    const waited = Date.now() - start;
    assert.ok(waited >= 40 && waited < 5000, `waited ${waited} ms`);
    holder.stdin.end();
    return new Promise((r) => holder.on('close', r));
  }).then(() => {
    log.append('after');
    log.close();
    assert.deepEqual(texts(p), ['after']);
  });
});

test('retire: what fn throws leaves the log as it was; a read-only log cannot be retired', (t) => {
  const p = path.join(scratch(t), 'a.log');
  const log = Log.create(p, 4, 20);
  log.append('kept');
  const boom = new Error('not now');
  assert.throws(() => log.retire(() => { throw boom; }), (e) => e === boom);
  assert.equal(log.closed, false);
  log.append('still open');
  const reader = Log.open(p);
  assert.throws(() => reader.retire(), { code: 'CLOG_ERR_WRITEPERM', status: 11 });
  assert.throws(() => log.retire(42), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  let seen;
  log.retire(() => { seen = [...log].map((l) => l.text); });
  assert.deepEqual(seen, ['kept', 'still open']);
  assert.equal(log.closed, true);
  assert.throws(() => reader.newest, {
    code: 'CLOG_ERR_NOTCLOG', status: 7,
    message: /^CLOG_ERR_NOTCLOG: no longer the log that was opened \(replaced or created again\), clog_\w+ '/,
  });
  assert.throws(() => Log.open(p), { code: 'CLOG_ERR_NOTCLOG' });
  reader.close();
});
