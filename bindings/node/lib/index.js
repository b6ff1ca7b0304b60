'use strict';
// Fixed-size circular log files, through the C library libclog.so.1.
//
//   const { Log } = require('clog');
//   const log = Log.create('app.log', 1000, 80);
//   log.append('started');
//   for (const { seq, text } of log) console.log(seq, text);
//   log.close();
//
// CLOG_NODE_ADDON names another build of the native part than the package's
// own (build/Release/clog.node).

const os = require('node:os');
const path = require('node:path');
const { fileURLToPath } = require('node:url');

const addon = process.env.CLOG_NODE_ADDON;
const native = require(addon ? path.resolve(addon) : path.join(__dirname, '..', 'build', 'Release', 'clog.node'));

const { Log, LINE_CUT, LINE_HEADLESS } = native;
const status = Object.freeze({ ...native.status });

const MAX_SEQ = 0xffffffff;
const BATCH_LINES = 256;
const BATCH_BYTES = 1 << 20;
const HEAD = 12;
const readU32 = os.endianness() === 'LE' ? Buffer.prototype.readUInt32LE : Buffer.prototype.readUInt32BE;

function argError(Type, code, message) {
  const e = new Type(message);
  e.code = code;
  return e;
}

function toPath(p) {
  if (p instanceof URL) return fileURLToPath(p);
  if (typeof p !== 'string') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "path" argument must be a string or a file URL');
  }
  return p;
}

// The lines of one batch from the native part: per line three uint32 (number,
// flags, text length), the text, padding to a multiple of 4.
function* linesOf(batch) {
  const buf = batch.data;
  for (let i = 0, at = 0; i < batch.count; i++) {
    const seq = readU32.call(buf, at);
    const flags = readU32.call(buf, at + 4);
    const len = readU32.call(buf, at + 8);
    const start = at + HEAD;
    yield { seq, text: buf.toString('utf8', start, start + len),
            cut: (flags & LINE_CUT) !== 0, headless: (flags & LINE_HEADLESS) !== 0 };
    at = start + len + ((4 - (len % 4)) % 4);
  }
}

Object.defineProperties(Log, {
  // Creates (or replaces) a log of `lines` slots of `lineSize` text bytes,
  // open for reading and appending.
  create: { value: function create(p, lines, lineSize) { return Log._create(toPath(p), lines, lineSize); } },

  // Opens an existing log, text or binary form: read-only unless
  // `writable: true`. A missing file throws an Error with code ENOENT.
  open: {
    value: function open(p, options = {}) {
      if (options === null || typeof options !== 'object') {
        throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be an object');
      }
      const { writable = false, lockBudget } = options;
      if (typeof writable !== 'boolean') {
        throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "options.writable" property must be a boolean');
      }
      const log = Log._open(toPath(p), writable);
      if (lockBudget !== undefined) {
        try {
          log.lockBudget = lockBudget;
        } catch (e) {
          log.close();
          throw e;
        }
      }
      return log;
    },
  },

  // Opens the log for appending, creating it with this geometry when the
  // name is missing; processes that start together all get the one log that
  // won. An existing log is used with the geometry it has.
  openOrCreate: {
    value: function openOrCreate(p, lines, lineSize) { return Log._openOrCreate(toPath(p), lines, lineSize); },
  },
});

Object.defineProperties(Log.prototype, {
  // The text of line `seq`, or undefined when no line of that number is
  // stored.
  read: {
    value: function read(seq) {
      if (typeof seq !== 'number') {
        throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "seq" argument must be a number');
      }
      if (!Number.isInteger(seq) || seq < 0 || seq > MAX_SEQ) return undefined;
      const got = this._readBatch(seq, 1, 0);
      if (!got) return undefined;
      for (const line of linesOf(got)) return line.seq === seq ? line.text : undefined;
      return undefined;
    },
  },

  // The stored lines, oldest first, from the oldest to the newest as they
  // stood when iteration began, as {seq, text, cut, headless}. Lines come in
  // batches; a line overwritten by another writer before it is read is
  // skipped (the numbers show it): a batch
  // from a number before the oldest line reads from the oldest.
  [Symbol.iterator]: {
    value: function* lines() {
      const first = this.oldest;
      const last = this.newest;
      if (first === undefined || last === undefined) return;
      let next = first;
      let remaining = ((last - first) >>> 0) + 1;
      while (remaining > 0) {
        const got = this._readBatch(next, Math.min(remaining, BATCH_LINES), BATCH_BYTES);
        if (got === undefined) return; // nothing from `next` on any more
        for (const line of linesOf(got)) {
          if (((line.seq - next) >>> 0) >= remaining) return;
          yield line;
        }
        const used = (got.next - next) >>> 0;
        if (used === 0 || used > remaining) return;
        next = got.next;
        remaining -= used;
      }
    },
  },

  toString: {
    value: function toString() {
      const state = this.closed ? 'closed' : this.writable ? 'writable' : 'read-only';
      return `Log ${JSON.stringify(this.path)} ${state}`;
    },
  },
});

Log.prototype[Symbol.for('nodejs.util.inspect.custom')] = function inspect() {
  return `<${this.toString()}>`;
};
if (Symbol.dispose) Log.prototype[Symbol.dispose] = function dispose() { this.close(); };

module.exports = { Log, status };
