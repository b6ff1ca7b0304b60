'use strict';
// The writer under both transports: a log kept open for as long as the
// program runs, created when missing, and followed when it is replaced.

const { Log, status } = require('./index.js');

// How often the writer looks whether its name has come to lead to another
// file (a log replaced under it), and how long a log being replaced may take
// to become openable, as the tools' writers do.
const NAME_CHECK_MS = 1000;
const REOPEN_WAIT_MS = 2000;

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
    if (lockBudget !== undefined || sync !== undefined) {
      try {
        if (lockBudget !== undefined) this.log.lockBudget = lockBudget;
        if (sync !== undefined) this.log.setSync(sync);
      } catch (e) {
        this.log.close();
        throw e;
      }
    }
    this.nextCheck = Date.now() + NAME_CHECK_MS;
    this.lost = false; // the last reopen found no log under the name
  }

  get path() {
    return this.log.path;
  }

  // Stores text (several lines are stored consecutively) when this returns;
  // throws the library's Error when it cannot.
  append(text) {
    this.followName();
    try {
      this.log.append(text);
    } catch (e) {
      if (e.status !== status.CLOG_ERR_NOTCLOG) throw e;
      // The log was created again or retired: open it by name and store
      // the text there. Only the first record of a streak waits for the
      // name, so that a log removed for good does not hold up every call.
      try {
        this.log.reopen(this.lost ? 0 : REOPEN_WAIT_MS);
        this.lost = false;
      } catch (e2) {
        this.lost = true;
        throw e2;
      }
      this.log.append(text);
    }
  }

  followName() {
    const now = Date.now();
    if (now < this.nextCheck) return;
    this.nextCheck = now + NAME_CHECK_MS;
    try {
      this.log.reopen(0);
    } catch {
      // The name holds no whole log yet (its maker may be writing it):
      // keep ours and look again at the next record.
      this.nextCheck = now;
    }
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
