'use strict';
// pino into a circular log, each record one line:
//
//   pino(pino.transport({ target: 'clog/pino', options: { path, lines, lineSize } }))
//   pino(require('clog/pino').destination({ path, lines, lineSize }))
//
// The transport writes in pino's worker thread; what it has not written yet
// is lost if the process dies. The destination stores each record before
// the logging call returns. Options: path, lines and lineSize (the log is
// created with them when missing; without them it must exist), lockBudget
// (milliseconds a busy log is waited for), sync ('each': every record on
// stable storage when it is stored), format ('json', pino's own line, or
// 'line', the tools' line form) with facility and tag for it.

const { EventEmitter } = require('node:events');
const { Writable } = require('node:stream');

const { status } = require('./index.js');
const { lineForm } = require('./lineform.js');
const { Writer } = require('./writer.js');

// In the transport's own thread a busy log may be waited for longer than
// on the program's thread.
const TRANSPORT_LOCK_BUDGET_MS = 2000;

function formatter(options) {
  const { format = 'json' } = options;
  if (format === 'json') return null;
  if (format === 'line') return lineForm(options);
  const e = new TypeError(`options.format must be "json" or "line", not ${JSON.stringify(format)}`);
  e.code = 'ERR_INVALID_ARG_VALUE';
  throw e;
}

// Whole lines of pino's output as the text to store: the lines as they are,
// or each in the line form.
function toText(lines, format) {
  if (!format) return lines;
  return lines.split('\n').filter((l) => l.length > 0).map((l) => {
    try {
      return format(JSON.parse(l));
    } catch {
      return l; // not a record: stored as it came
    }
  }).join('\n');
}

// Stores text; when a line the log cannot hold makes the library refuse the
// whole call, the other records are stored one by one. `report` gets each
// failure.
function store(writer, text, report) {
  try {
    writer.append(text);
  } catch (e) {
    if (e.status !== status.CLOG_ERR_TOOLONG || !text.includes('\n')) return report(e);
    // Record by record: a continuation line of the line form stays with
    // the lines before it.
    for (const line of text.split(/\n(?!\S+ \S+ [a-z0-9]+\.[a-z]+\+ )/)) {
      if (line.length === 0) continue;
      try {
        writer.append(line);
      } catch (e2) {
        report(e2);
      }
    }
  }
  return undefined;
}

// Gathers chunks into whole lines: pino ends each record with a newline.
class LineBuffer {
  constructor() {
    this.rest = '';
  }

  take(chunk) {
    if (this.rest === '' && chunk.endsWith('\n')) return chunk; // pino's one record a write
    const text = this.rest + chunk;
    const end = text.lastIndexOf('\n');
    if (end < 0) {
      this.rest = text;
      return '';
    }
    this.rest = text.slice(end + 1);
    return text.slice(0, end + 1);
  }

  end() {
    const text = this.rest;
    this.rest = '';
    return text;
  }
}

// A record the log refused is reported as a warning and dropped: an 'error'
// would end the transport.
function warn(e) {
  process.emitWarning(`record not stored: ${e.message}`, { type: 'ClogWarning', code: e.code });
}

// The transport: pino loads this module in its worker thread and calls it
// with the options.
function transport(options = {}) {
  const format = formatter(options);
  const writer = new Writer({ lockBudget: TRANSPORT_LOCK_BUDGET_MS, ...options });
  const lines = new LineBuffer();
  return new Writable({
    decodeStrings: false,
    write(chunk, encoding, callback) {
      const text = lines.take(typeof chunk === 'string' ? chunk : chunk.toString());
      if (text) store(writer, toText(text, format), warn);
      callback();
    },
    final(callback) {
      const text = lines.end();
      if (text) store(writer, toText(text, format), warn);
      callback();
    },
    destroy(err, callback) {
      writer.close();
      callback(err);
    },
  });
}

// The synchronous destination: each write is stored when it returns.
// Failures are emitted as 'error' when that is listened to, else reported
// as warnings.
class ClogDestination extends EventEmitter {
  constructor(options = {}) {
    super();
    this.writable = true; // what pino looks for in a stream
    this.format = formatter(options);
    this.writer = new Writer(options);
    this.lines = new LineBuffer();
    this.report = (e) => (this.listenerCount('error') > 0 ? this.emit('error', e) : warn(e));
  }

  get path() {
    return this.writer.path;
  }

  write(chunk) {
    const text = this.lines.take(typeof chunk === 'string' ? chunk : String(chunk));
    if (text) store(this.writer, toText(text, this.format), this.report);
    return true;
  }

  // Every record is stored by write; flushing puts them on stable storage
  // (a power cut may lose the records stored since the last sync).
  flushSync() {
    if (!this.writer.log.closed) this.writer.sync();
  }

  flush(callback) {
    let err = null;
    try {
      this.flushSync();
    } catch (e) {
      err = e;
    }
    if (callback) process.nextTick(callback, err);
    else if (err) this.report(err);
  }

  end() {
    const text = this.lines.end();
    if (text) store(this.writer, toText(text, this.format), this.report);
    this.writable = false;
    this.writer.close();
    this.emit('close');
  }

  destroy() {
    this.end();
  }
}

function destination(options) {
  return new ClogDestination(options);
}

module.exports = transport;
module.exports.destination = destination;
module.exports.ClogDestination = ClogDestination;
module.exports.lineForm = lineForm;
