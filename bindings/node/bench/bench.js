'use strict';
// Records a second through pino and winston into a circular log, beside what
// a program would use instead: pino's own file destination (sync: true) and
// file transport (pino/file), and winston's file transport.
//
//   node bench/bench.js [--records N] [--runs N] [--procs 1,4] [--dir DIR]
//
// Every run starts fresh processes (one, or several logging into one file
// at once), each logging N records of one message with two fields; a run
// counts from the first process's start to the last one's end, and ends
// when every record is stored (a transport's worker or a file stream has
// written everything). The contenders' runs are interleaved, each
// repetition in another order, and each ratio is taken within one
// repetition; the table gives the medians. After every run the file is read
// back and each record counted: lost (missing) and torn (a line that is no
// whole record) are reported for every contender.

const { fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const HERE = __filename;
// The log holds every record of a run, so that a missing one is a lost one.
const LINE_SIZE = 200;

const CONTENDERS = [
  { name: 'Log.append (the package alone)', file: 'raw.log', clog: true },
  { name: 'pino, clog destination', file: 'pd.log', clog: true },
  { name: 'pino, pino.destination({sync: true})', file: 'pd.txt' },
  { name: 'pino, clog/pino transport', file: 'pt.log', clog: true },
  { name: 'pino, pino/file transport', file: 'pt.txt' },
  { name: 'winston, ClogTransport', file: 'w.log', clog: true },
  { name: 'winston, transports.File', file: 'w.txt' },
];
// clog's row over the alternative with the same promise.
const RATIOS = [
  [1, 2, 'pino destination / pino.destination({sync: true})'],
  [3, 4, 'pino transport / pino/file'],
  [5, 6, 'winston ClogTransport / transports.File'],
];

// ---- one process of a run -------------------------------------------------

function setUp(index, file, records, procs) {
  const pino = require('pino');
  const winston = require('winston');
  const { Log } = require('..');
  const clogPino = require('../lib/pino.js');
  const { ClogTransport } = require('../lib/winston.js');
  const geometry = { lines: records * procs + 16, lineSize: LINE_SIZE };
  const logPino = (logger) => {
    for (let i = 0; i < records; i++) logger.info({ req: i, user: 'bench' }, 'request handled');
  };
  const logWinston = (logger) => {
    for (let i = 0; i < records; i++) logger.info('request handled', { req: i, user: 'bench', pid: process.pid });
  };
  // Until the worker has stored everything and closed; pino's worker does
  // not keep the process alive, this interval does.
  const closed = (transport) => new Promise((resolve) => {
    const alive = setInterval(() => {}, 1000);
    transport.once('close', () => {
      clearInterval(alive);
      resolve();
    });
    transport.end();
  });
  // Until the transport's stream has finished (a file transport: written).
  const finished = (logger, transport) => Promise.all([
    new Promise((resolve) => logger.once('finish', resolve)),
    new Promise((resolve) => transport.once('finish', resolve)),
  ]);
  const endWinston = (logger, transport) => {
    const done = finished(logger, transport);
    logger.end();
    return done;
  };
  const ready = (transport) => new Promise((resolve) => transport.once('ready', resolve));

  switch (index) {
    case 0: {
      const log = Log.openOrCreate(file, geometry.lines, geometry.lineSize);
      const head = `{"level":30,"time":${Date.now()},"pid":${process.pid},"hostname":${JSON.stringify(os.hostname())},"req":`;
      return async () => {
        for (let i = 0; i < records; i++) log.append(`${head}${i},"user":"bench","msg":"request handled"}`);
        log.close();
      };
    }
    case 1: {
      const dest = clogPino.destination({ path: file, ...geometry });
      const logger = pino(dest);
      return async () => {
        logPino(logger);
        dest.end();
      };
    }
    case 2: {
      const dest = pino.destination({ dest: file, sync: true });
      const logger = pino(dest);
      return async () => {
        logPino(logger);
        dest.flushSync();
        dest.end();
      };
    }
    case 3:
    case 4: {
      const transport = index === 3
        ? pino.transport({ target: path.join(__dirname, '..', 'lib', 'pino.js'), options: { path: file, ...geometry } })
        : pino.transport({ target: 'pino/file', options: { destination: file } });
      return ready(transport).then(() => async () => {
        logPino(pino(transport));
        await closed(transport);
      });
    }
    case 5:
    case 6: {
      const transport = index === 5
        ? new ClogTransport({ path: file, ...geometry })
        : new winston.transports.File({ filename: file });
      const logger = winston.createLogger({ transports: [transport] });
      const start = index === 6 ? new Promise((resolve) => transport.once('open', resolve)) : Promise.resolve();
      return start.then(() => async () => {
        logWinston(logger);
        await endWinston(logger, transport);
      });
    }
    default:
      throw new Error(`no contender ${index}`);
  }
}

async function child(index, file, records, procs) {
  const run = await setUp(index, file, records, procs);
  process.send({ ready: true, pid: process.pid });
  await new Promise((resolve) => process.once('message', resolve));
  const start = process.hrtime.bigint();
  await run();
  const end = process.hrtime.bigint();
  process.send({ start: String(start), end: String(end) });
  process.disconnect();
}

// ---- the parent -----------------------------------------------------------

function removeAll(dir) {
  for (const name of fs.readdirSync(dir)) fs.rmSync(path.join(dir, name), { force: true, recursive: true });
}

// Every line of the contender's file: a log's lines, or a text file's.
function linesOf(contender, file) {
  if (contender.clog) {
    const { Log } = require('..');
    const log = Log.open(file);
    const out = [];
    for (const line of log) out.push(line.cut || line.headless ? '' : line.text);
    log.close();
    return out;
  }
  return fs.readFileSync(file, 'latin1').split('\n').filter((l, i, all) => i < all.length - 1 || l !== '');
}

// Records found whole once, lost, and lines that are no whole record.
function count(contender, file, pids, records) {
  const seen = new Map(pids.map((p) => [p, new Uint8Array(records)]));
  let torn = 0;
  let whole = 0;
  for (const line of linesOf(contender, file)) {
    let rec;
    try {
      rec = JSON.parse(line);
    } catch {
      torn++;
      continue;
    }
    const got = seen.get(rec.pid);
    if (!got || !Number.isInteger(rec.req) || rec.req < 0 || rec.req >= records || rec.user !== 'bench' ||
        !(rec.msg === 'request handled' || rec.message === 'request handled') || got[rec.req]) {
      torn++;
      continue;
    }
    got[rec.req] = 1;
    whole++;
  }
  return { lost: pids.length * records - whole, torn };
}

function oneRun(index, dir, records, procs) {
  const contender = CONTENDERS[index];
  const file = path.join(dir, contender.file);
  const kids = [];
  for (let p = 0; p < procs; p++) {
    kids.push(fork(HERE, ['--child', String(index), file, String(records), String(procs)], { stdio: 'inherit' }));
  }
  const first = (kid) => new Promise((resolve, reject) => {
    kid.once('message', resolve);
    kid.once('exit', (code) => reject(new Error(`${contender.name}: a process ended (${code}) before it was ready`)));
  });
  return Promise.all(kids.map(first)).then((readies) => {
    const times = kids.map((kid) => new Promise((resolve, reject) => {
      kid.once('message', resolve);
      kid.once('exit', (code) => code !== 0 && reject(new Error(`${contender.name}: a process failed (${code})`)));
    }));
    const exits = kids.map((kid) => new Promise((resolve) => kid.once('exit', resolve)));
    for (const kid of kids) kid.send('go');
    return Promise.all(times).then(async (got) => {
      await Promise.all(exits);
      const start = got.map((t) => BigInt(t.start)).reduce((a, b) => (a < b ? a : b));
      const end = got.map((t) => BigInt(t.end)).reduce((a, b) => (a > b ? a : b));
      const rate = (procs * records) / (Number(end - start) / 1e9);
      const counted = count(contender, file, readies.map((r) => r.pid), records);
      removeAll(dir);
      return { rate, ...counted };
    });
  });
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

function option(args, name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}

async function main() {
  const args = process.argv.slice(2);
  const records = Number(option(args, '--records', 100000));
  const runs = Number(option(args, '--runs', 5));
  const procsList = option(args, '--procs', '1,4').split(',').map(Number);
  const dir = fs.mkdtempSync(path.join(option(args, '--dir', os.tmpdir()), 'clog-bench-'));
  console.log(`${records} records a process, ${runs} repetitions, medians (node ${process.version}, ` +
              `${os.cpus().length} cpus, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`);
  try {
    for (const procs of procsList) {
      const got = CONTENDERS.map(() => []);
      for (let r = 0; r < runs; r++) {
        // Each repetition starts at another contender.
        for (let k = 0; k < CONTENDERS.length; k++) {
          const index = (k + r) % CONTENDERS.length;
          got[index].push(await oneRun(index, dir, records, procs));
        }
      }
      console.log(`\n${procs} process${procs > 1 ? 'es' : ''}, records/s of all together`);
      console.log(`${''.padEnd(40)} ${'records/s'.padStart(10)} ${'us a record'.padStart(12)} ${'lost'.padStart(8)} ${'torn'.padStart(6)}`);
      CONTENDERS.forEach((c, i) => {
        const rate = median(got[i].map((m) => m.rate));
        const lost = got[i].reduce((s, m) => s + m.lost, 0);
        const torn = got[i].reduce((s, m) => s + m.torn, 0);
        console.log(`${c.name.padEnd(40)} ${rate.toFixed(0).padStart(10)} ${(1e6 / rate * procs).toFixed(2).padStart(12)} ` +
                    `${String(lost).padStart(8)} ${String(torn).padStart(6)}`);
      });
      console.log(`us a record: in one process; lost and torn: of all ${runs * procs * records} records of the ${runs} repetitions`);
      for (const [a, b, name] of RATIOS) {
        const ratios = got[a].map((m, r) => m.rate / got[b][r].rate);
        console.log(`${name}: ${median(ratios).toFixed(2)}x (repetitions ${ratios.map((x) => x.toFixed(2)).join(' ')})`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') {
  const [, , , index, file, records, procs] = process.argv;
  child(Number(index), file, Number(records), Number(procs)).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
