'use strict';
// The TypeScript declarations: a program using the package type-checks with
// the tsc of the lock file, its misuses do not, and every member the modules
// export is declared.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const ROOT = path.join(__dirname, '..');
const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');

test('a program using the package type-checks', (t) => {
  if (!fs.existsSync(TSC)) return t.skip('no tsc in node_modules (npm ci installs it from the lock file)');
  const r = spawnSync(process.execPath, [TSC, '-p', path.join(__dirname, 'types', 'tsconfig.json')],
    { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.stdout + r.stderr, '');
  assert.equal(r.status, 0);
  return undefined;
});

test('every export and every member of Log is declared', () => {
  const declared = (file) => fs.readFileSync(path.join(ROOT, file), 'utf8');
  const has = (text, name) => new RegExp(`\\b${name}\\b\\??[(:<]|\\b(class|function|const) ${name}\\b`).test(text);
  const { Log, status } = require('..');
  const index = declared('index.d.ts');
  const members = [...Object.getOwnPropertyNames(Log.prototype), ...Object.getOwnPropertyNames(Log)]
    .filter((n) => !n.startsWith('_') && !['constructor', 'prototype', 'length', 'name', 'arguments', 'caller', 'toString'].includes(n));
  for (const name of members) assert.ok(has(index, name), `Log.${name} is not declared`);
  for (const name of Object.keys(status)) assert.ok(index.includes(`${name}: ${status[name]};`), name);
  const pino = declared('pino.d.ts');
  for (const name of Object.keys(require('clog/pino'))) assert.ok(has(pino, name), `clog/pino ${name}`);
  for (const name of Object.getOwnPropertyNames(require('clog/pino').ClogDestination.prototype)) {
    if (name !== 'constructor') assert.ok(has(pino, name), `ClogDestination.${name}`);
  }
  const winston = declared('winston.d.ts');
  for (const name of Object.keys(require('clog/winston'))) assert.ok(has(winston, name), `clog/winston ${name}`);
});
