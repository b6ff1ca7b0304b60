'use strict';
// Worker threads appending in a tight loop, each terminated while it runs:
//
//   terminate-child.js PATH COUNT
//
// Prints {"terminated": COUNT} once every worker has ended. A call cut off
// by its thread's teardown must end quietly, not abort this process.

const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');

if (!isMainThread) {
  const { Log } = require('..');
  const log = Log.openOrCreate(workerData, 64, 40);
  parentPort.postMessage('started');
  // Appends, reads, failing calls and appends on the thread pool, so that
  // the teardown meets the addon in each of them.
  (async () => {
    for (let i = 0; ; i++) {
      log.append(`line ${i}`);
      log.read(log.newest);
      try {
        log.append('x'.repeat(4000));
      } catch {
        // too long for this log
      }
      if (i % 50 === 0) {
        const pending = [log.appendAsync(`async ${i}`), log.appendAsync('y'.repeat(4000)).catch(() => {})];
        await Promise.all(pending);
      }
    }
  })();
} else {
  const [path, count] = process.argv.slice(2);
  (async () => {
    for (let i = 0; i < Number(count); i++) {
      const w = new Worker(__filename, { workerData: path });
      await new Promise((resolve, reject) => {
        w.once('message', resolve);
        w.once('error', reject);
      });
      // Let it get into the loop, at a different point each time.
      await new Promise((r) => setTimeout(r, i % 5));
      await w.terminate();
    }
    process.stdout.write(`${JSON.stringify({ terminated: Number(count) })}\n`);
  })().catch((e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exit(1);
  });
}
