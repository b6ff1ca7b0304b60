'use strict';
// The pino line form against the line form's one table of cases, which the
// C++, Python and spdlog writers are tested against too.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { FACILITIES, lineForm } = require('../lib/lineform.js');

const TABLE = path.join(__dirname, '..', '..', '..', 'toolkit', 'clogtools', 'common', 'tests', 'lineform_cases.tsv');
const FIELDS = ['name', 'time', 'host', 'facility', 'severity', 'tag', 'pid', 'message', 'line'];
const SIMPLE = { t: 0x09, n: 0x0a, r: 0x0d, 0: 0x00 };
const LEVELS = { crit: 60, err: 50, warning: 40, info: 30, debug: 20 };

// A field with its escapes undone, as text.
function unescape(field) {
  const out = [];
  for (let i = 0; i < field.length; i++) {
    if (field[i] !== 0x5c || i + 1 === field.length) {
      out.push(field[i]);
      continue;
    }
    const c = String.fromCharCode(field[++i]);
    if (c === 'x') {
      out.push(parseInt(field.subarray(i + 1, i + 3).toString(), 16));
      i += 2;
    } else {
      out.push(SIMPLE[c] ?? field[i]);
    }
  }
  return Buffer.from(out).toString('utf8');
}

function rows() {
  const data = fs.readFileSync(TABLE);
  const out = [];
  for (let at = 0; at < data.length;) {
    let end = data.indexOf(0x0a, at);
    if (end < 0) end = data.length;
    const raw = data.subarray(at, end);
    at = end + 1;
    if (raw.length === 0 || raw[0] === 0x23) continue;
    const fields = [];
    for (let from = 0; ;) {
      const tab = raw.indexOf(0x09, from);
      fields.push(unescape(raw.subarray(from, tab < 0 ? raw.length : tab)));
      if (tab < 0) break;
      from = tab + 1;
    }
    assert.equal(fields.length, FIELDS.length, raw.toString());
    out.push(Object.fromEntries(FIELDS.map((f, i) => [f, fields[i]])));
  }
  return out;
}

test('the shared table of cases', async (t) => {
  const all = rows();
  assert.deepEqual([...new Set(all.map((r) => r.facility))].sort(), [...FACILITIES].sort());
  for (const row of all) {
    await t.test(row.name, () => {
      const format = lineForm({ facility: row.facility, tag: row.tag });
      const [seconds, micros] = row.time.split('.');
      const record = { level: LEVELS[row.severity], time: Number(seconds) * 1000 + Number(micros) / 1000,
                       pid: row.pid, hostname: row.host, msg: row.message };
      assert.equal(format(record), row.line);
    });
  }
});
