'use strict';
// A pino record as the line the tools store for a syslog message:
//
//   TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE
//
// TIME is RFC 3339 in UTC with microseconds. MESSAGE is the record's msg,
// followed by the record's other fields as JSON when it has any. A msg of
// several lines is written as several: the first as above, each further
// one a continuation line, whose priority carries a '+' (user.err+), with
// the first line's fields, so that the tools read them as one record.

const os = require('node:os');

const FACILITIES = new Set([
  'kern', 'user', 'mail', 'daemon', 'auth', 'syslog', 'lpr', 'news', 'uucp', 'cron', 'authpriv', 'ftp',
  'ntp', 'audit', 'alert', 'clock', 'local0', 'local1', 'local2', 'local3', 'local4', 'local5', 'local6', 'local7',
]);

// pino's levels (custom ones fall between them) as syslog severities.
function severity(level) {
  if (level >= 60) return 'crit';
  if (level >= 50) return 'err';
  if (level >= 40) return 'warning';
  if (level >= 30) return 'info';
  return 'debug';
}

// Fields the line's other parts carry.
const PLACED = new Set(['time', 'hostname', 'level', 'name', 'pid', 'msg']);

// What the tools' readers take in each field; each byte of anything else is
// written as '_' (a character of two UTF-8 bytes as "__"). A message may
// hold anything but NUL bytes, which become spaces.
const NOT_HOST = /[\0- \x7f]/gu;
const NOT_TAG = /[^!-9;-Z\\^-~]/gu; // printable ASCII but the space, ':', '[' and ']'
const NOT_PID = /[^!-\\^-~]/gu; // printable ASCII but the space and ']'

function field(value, not) {
  return String(value).replace(not, (c) => '_'.repeat(Buffer.byteLength(c))) || '-';
}

function clean(text) {
  return text.replace(/\0/g, ' ');
}

function rfc3339Us(ms) {
  // Rounded once, from the whole value: the fraction alone would read
  // 422.417 ms as 422416 microseconds.
  const us = Math.round(ms * 1000);
  const seconds = Math.floor(us / 1e6);
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return rfc3339Us(Date.now());
  const micros = String(us - seconds * 1e6).padStart(6, '0');
  return `${d.toISOString().slice(0, 19)}.${micros}Z`;
}

function timeOf(record) {
  const t = record.time;
  if (typeof t === 'number') return t;
  if (typeof t === 'string') {
    const parsed = Date.parse(t);
    if (!Number.isNaN(parsed)) return parsed;
  }
  return Date.now();
}

// A formatter for {facility, tag}: facility defaults to "user", the tag to
// the record's name, else "node".
function lineForm({ facility = 'user', tag } = {}) {
  if (!FACILITIES.has(facility)) {
    const e = new TypeError(`"${facility}" is not a syslog facility`);
    e.code = 'ERR_INVALID_ARG_VALUE';
    throw e;
  }
  const host = os.hostname();
  return function format(record) {
    const rest = {};
    let extra = false;
    for (const key of Object.keys(record)) {
      if (!PLACED.has(key)) {
        rest[key] = record[key];
        extra = true;
      }
    }
    let msg = record.msg === undefined ? '' : clean(String(record.msg));
    // A final newline ends the last line.
    if (msg.endsWith('\n')) msg = msg.slice(0, -1);
    const fields = extra ? JSON.stringify(rest) : '';
    const message = msg && fields ? `${msg} ${fields}` : msg || fields;
    const head = `${rfc3339Us(timeOf(record))} ${field(record.hostname ?? host, NOT_HOST)} ${facility}.${severity(record.level)}`;
    const tagPart = `${field(tag ?? record.name ?? 'node', NOT_TAG)}[${field(record.pid ?? process.pid, NOT_PID)}]: `;
    const lines = message.split('\n');
    let out = `${head} ${tagPart}${lines[0]}`;
    for (let i = 1; i < lines.length; i++) out += `\n${head}+ ${tagPart}${lines[i]}`;
    return out;
  };
}

module.exports = { FACILITIES, lineForm, rfc3339Us };
