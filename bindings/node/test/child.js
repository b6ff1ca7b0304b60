'use strict';
// A writer process (or worker thread) of the tests:
//
//   child.js KIND PATH TAG COUNT [LINES LINE_SIZE]    COUNT records, then exits
//   child.js KIND PATH TAG loop [LINES LINE_SIZE]     records until stdin ends
//
// KIND is log (Log.openOrCreate), log-async (appendAsync), pino-transport,
// pino-dest, pino-line (the destination in the line form) or winston. With
// CLOG_TEST_GO set it waits for that file to exist before it opens the log,
// so that writers started together open and write at once. It prints
// {"written": N, "failed": [messages]}.

const fs = require('node:fs');
const { isMainThread, workerData, parentPort } = require('node:worker_threads');

const { record } = require('./helpers.js');


function waitForGo() {
  const go = process.env.CLOG_TEST_GO;
  if (!go) return;
  const end = Date.now() + 30000;
  while (!fs.existsSync(go) && Date.now() < end) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
}

// {append(text), end()}: end resolves once every record is stored.
function open(kind, path, lines, lineSize, failed) {
  const geometry = lines === undefined ? {} : { lines, lineSize };
  if (kind === 'log' || kind === 'log-async') {
    const { Log } = require('..');
    const log = lines === undefined ? Log.open(path, { writable: true }) : Log.openOrCreate(path, lines, lineSize);
    if (kind === 'log') return { append: (t) => log.append(t), end: async () => log.close() };
    // One append in flight at a time, so that the writer's records stay in
    // order.
    let chain = Promise.resolve();
    return {
      append: (t) => { chain = chain.then(() => log.appendAsync(t)).catch((e) => failed.push(e.message)); },
      end: async () => { await chain; log.close(); },
    };
  }
  if (kind.startsWith('pino')) {
    const pino = require('pino');
    let stream;
    if (kind === 'pino-transport') {
      stream = pino.transport({ target: 'clog/pino', options: { path, ...geometry } });
    } else {
      stream = require('clog/pino').destination({ path, ...geometry, format: kind === 'pino-line' ? 'line' : 'json' });
      stream.on('error', (e) => failed.push(e.message));
    }
    const logger = pino(stream);
    // pino's worker lets the process end; it stores what it has queued
    // when the process exits, before the result is printed.
    return { append: (t) => logger.info(t), end: async () => stream.end() };
  }
  if (kind === 'winston') {
    const winston = require('winston');
    const { ClogTransport } = require('clog/winston');
    const transport = new ClogTransport({ path, ...geometry });
    transport.on('error', (e) => failed.push(e.message));
    const logger = winston.createLogger({ transports: [transport] });
    return {
      append: (t) => logger.info(t),
      end: () => new Promise((resolve) => {
        logger.on('finish', () => setImmediate(resolve));
        logger.end();
      }),
    };
  }
  throw new Error(`no writer kind ${kind}`);
}

async function main([kind, path, tag, count, lines, lineSize]) {
  const failed = [];
  waitForGo();
  const w = open(kind, path, lines === undefined ? undefined : Number(lines), Number(lineSize), failed);
  let written = 0;
  if (count === 'loop') {
    let stop = false;
    process.stdin.on('data', () => {});
    process.stdin.on('end', () => { stop = true; });
    while (!stop) {
      try {
        w.append(record(tag, written));
      } catch (e) {
        failed.push(e.message);
      }
      written++;
      if (written === 1) process.stdout.write('started\n');
      await new Promise((r) => setTimeout(r, 1));
    }
  } else {
    for (; written < Number(count); written++) w.append(record(tag, written));
  }
  await w.end();
  return { written, failed };
}

if (isMainThread) {
  main(process.argv.slice(2)).then((r) => {
    process.on('exit', () => process.stdout.write(`${JSON.stringify(r)}\n`));
    // A cluster's worker ends once it lets go of its channel.
    if (process.connected) process.disconnect();
  }, (e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exit(1);
  });
} else {
  main(workerData).then((r) => parentPort.postMessage(r));
}
