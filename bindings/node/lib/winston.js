'use strict';
// A winston transport into a circular log:
//
//   const { ClogTransport } = require('clog/winston');
//   winston.createLogger({ transports: [new ClogTransport({ path, lines, lineSize })] });
//
// Each record, as the logger's format made it, is stored by one call of the
// library before log() calls back: a message of several lines becomes
// consecutive lines. Options: path, lines and lineSize (the log is created
// with them when missing; without them it must exist), lockBudget
// (milliseconds a busy log is waited for), and winston's own (level, format,
// silent, handleExceptions). A record the log refuses is emitted as 'error'.

const { Transport } = require('winston');

const { format } = require('winston');

const { lineForm } = require('./lineform.js');
const { Writer } = require('./writer.js');

const MESSAGE = Symbol.for('message');

// winston's level names (npm's and syslog's) as the levels the line form
// takes (pino's numbers).
const LEVELS = {
  emerg: 60, alert: 60, crit: 60, error: 50, err: 50, warn: 40, warning: 40, notice: 30, info: 30, http: 30,
  verbose: 20, debug: 20, silly: 10,
};

// A winston format writing the tools' line form, for {facility, tag} (tag
// defaults to "node"): the record's level as a severity, its timestamp (of
// winston's timestamp format) or now, its message (a message of several
// lines as continuation lines: one record), and its other fields as JSON.
//
//   winston.createLogger({ format: lineFormat({ tag: 'api' }), transports: [new ClogTransport(...)] })
function lineFormat(options = {}) {
  const line = lineForm(options);
  return format((info) => {
    const { level, message, timestamp, ...rest } = info;
    const record = { ...rest, level: LEVELS[level] ?? 30, msg: message };
    if (timestamp !== undefined) record.time = timestamp;
    info[MESSAGE] = line(record);
    return info;
  })();
}

class ClogTransport extends Transport {
  constructor(options = {}) {
    super(options);
    this.name = options.name || 'clog';
    this.writer = new Writer(options);
    this.pendingLogged = null; // records stored, their 'logged' not yet emitted
  }

  get path() {
    return this.writer.path;
  }

  log(info, callback) {
    const text = info[MESSAGE] ?? JSON.stringify(info);
    try {
      this.writer.append(text);
      // 'logged' comes after log() returns, as winston's transports emit it;
      // one deferred call a turn carries them all, and none when nobody
      // listens (a deferred call a record cost about as much as the append).
      if (this.listenerCount('logged') > 0) this.queueLogged(info);
    } catch (e) {
      setImmediate(() => this.emit('error', e));
    }
    if (callback) callback();
  }

  queueLogged(info) {
    if (this.pendingLogged) {
      this.pendingLogged.push(info);
      return;
    }
    this.pendingLogged = [info];
    setImmediate(() => {
      const infos = this.pendingLogged;
      this.pendingLogged = null;
      for (const i of infos) this.emit('logged', i);
    });
  }

  close() {
    this.writer.close();
    this.emit('closed');
  }
}

module.exports = { ClogTransport, lineFormat };
