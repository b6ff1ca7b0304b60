'use strict';
// The writer under both transports: a log kept open for as long as the
// program runs, created when missing, and followed when it is replaced.

const { Log } = require('./index.js');

function optionError(message) {
  const e = new TypeError(message);
  e.code = 'ERR_INVALID_ARG_VALUE';
  return e;
}

class Writer {
  // {path, lines, lineSize, lockBudget, sync}: with lines and lineSize the
  // log is created when missing (safely when several processes start at
  // once), without them it must exist. An existing log keeps its own
  // geometry. sync: 'each' makes every record durable before append returns.
  constructor(options) {
    if (options === null || typeof options !== 'object') throw optionError('options must be an object');
    const { path, lines, lineSize, lockBudget, sync } = options;
    if (typeof path !== 'string' && !(path instanceof URL)) throw optionError('options.path must name the log');
    if ((lines === undefined) !== (lineSize === undefined)) {
      throw optionError('give both options.lines and options.lineSize, or neither');
    }
    this.log = lines === undefined ? Log.open(path, { writable: true }) : Log.openOrCreate(path, lines, lineSize);
    // It follows the reopening policy from now on: marked so, a replacement
    // before its first record goes ahead without refusing it.
    this.log._keepMark();
    if (lockBudget !== undefined || sync !== undefined) {
      try {
        if (lockBudget !== undefined) this.log.lockBudget = lockBudget;
        if (sync !== undefined) this.log.setSync(sync);
      } catch (e) {
        this.log.close();
        throw e;
      }
    }
  }

  get path() {
    return this.log.path;
  }

  // Stores text (several lines are stored consecutively) when this returns;
  // throws the library's Error when it cannot. The library's reopening
  // policy (clog_write_kept) follows the name: about once a second it looks
  // whether the name leads to another log, and a log created again or
  // retired is opened again by name, the first refused record of a streak
  // waiting up to 2 s for it.
  append(text) {
    this.log._appendKept(text);
  }

  // Puts every record stored so far on stable storage.
  sync() {
    this.log.sync();
  }

  close() {
    this.log.close();
  }
}

module.exports = { Writer };
