'use strict';
// Records a second through pino and winston into a circular log, beside
// pino's own file destination (sync: true) and winston's file transport:
//
//   node bench/bench.js [RECORDS] [DIR]
//
// Each run logs RECORDS records of one message with two fields and counts
// until every record is stored (the file transport's stream has finished).
// The log holds 100000 lines of 200 bytes; the files grow without bound.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const pino = require('pino');
const winston = require('winston');

const { Log } = require('..');
const clogPino = require('../lib/pino.js');
const { ClogTransport } = require('../lib/winston.js');

const RECORDS = Number(process.argv[2] || 200000);
const DIR = fs.mkdtempSync(path.join(process.argv[3] || os.tmpdir(), 'clog-bench-'));
const GEOMETRY = { lines: 100000, lineSize: 200 };

function file(name) {
  const p = path.join(DIR, name);
  fs.rmSync(p, { force: true });
  return p;
}

async function timed(name, run) {
  const start = process.hrtime.bigint();
  await run();
  const ns = Number(process.hrtime.bigint() - start);
  const perSec = Math.round(RECORDS / (ns / 1e9));
  console.log(`${name.padEnd(44)} ${String(perSec).padStart(9)} records/s  ${(ns / 1e3 / RECORDS).toFixed(2)} us/record`);
}

function logPino(logger) {
  for (let i = 0; i < RECORDS; i++) logger.info({ req: i, user: 'bench' }, 'request handled');
}

function logWinston(logger) {
  for (let i = 0; i < RECORDS; i++) logger.info('request handled', { req: i, user: 'bench' });
}

function finished(logger) {
  return new Promise((resolve) => {
    logger.on('finish', () => setImmediate(resolve));
    logger.end();
  });
}

async function main() {
  console.log(`${RECORDS} records into ${DIR} (node ${process.version}, ${os.cpus().length} cpus)`);

  await timed('Log.append (the package alone)', async () => {
    const log = Log.create(file('raw.log'), GEOMETRY.lines, GEOMETRY.lineSize);
    const text = JSON.stringify({ level: 30, time: Date.now(), pid: process.pid, hostname: os.hostname(),
                                  req: 0, user: 'bench', msg: 'request handled' });
    for (let i = 0; i < RECORDS; i++) log.append(text);
    log.close();
  });

  await timed('pino, clog destination', async () => {
    const dest = clogPino.destination({ path: file('pino.log'), ...GEOMETRY });
    logPino(pino(dest));
    dest.end();
  });

  await timed('pino, pino.destination({sync: true})', async () => {
    const dest = pino.destination({ dest: file('pino.txt'), sync: true });
    logPino(pino(dest));
    dest.flushSync();
    dest.end();
  });

  await timed('pino, clog/pino transport (until stored)', async () => {
    const p = file('transport.log');
    const transport = pino.transport({ target: path.join(__dirname, '..', 'lib', 'pino.js'), options: { path: p, ...GEOMETRY } });
    await new Promise((r) => transport.once('ready', r));
    logPino(pino(transport));
    // pino's worker does not keep the process alive: this does until the
    // worker has stored everything and closed.
    const alive = setInterval(() => {}, 1000);
    await new Promise((r) => {
      transport.once('close', r);
      transport.end();
    });
    clearInterval(alive);
  });

  await timed('winston, ClogTransport', async () => {
    const logger = winston.createLogger({ transports: [new ClogTransport({ path: file('winston.log'), ...GEOMETRY })] });
    logWinston(logger);
    await finished(logger);
  });

  await timed('winston, transports.File (until written)', async () => {
    const logger = winston.createLogger({ transports: [new winston.transports.File({ filename: file('winston.txt') })] });
    logWinston(logger);
    await finished(logger);
    await new Promise((r) => setTimeout(r, 50));
  });

  fs.rmSync(DIR, { recursive: true, force: true });
}

main();
