// Compiled by types.test.js against the package's declarations: what a
// TypeScript program writes with the package must type-check, and the
// misuses marked below must not.
import { Log, Line, status, SyncPolicy, ClogError } from 'clog';
import pinoTransport = require('clog/pino');
import { ClogTransport } from 'clog/winston';

const log: Log = Log.create('app.log', 1000, 80);
log.append('started');
log.append(Buffer.from('bytes'));
const done: Promise<void> = log.appendAsync('later');
void done;
const text: string | undefined = log.read(0);
const newest: number | undefined = log.newest;
for (const line of log) {
  const l: Line = line;
  const flags: boolean = l.cut || l.headless;
  void flags;
}
const policy: SyncPolicy = 'each';
log.setSync(policy);
log.sync();
log.lockBudget = 500;
const reopened: boolean = log.reopen(100);
log.retire(() => undefined);
const lockStatus: 10 = status.CLOG_ERR_LOCK;
try {
  Log.open(new URL('file:///tmp/x.log'), { writable: true, lockBudget: 10 });
} catch (e) {
  const err = e as ClogError;
  const code: string = err.code;
  void code;
}
const dest = pinoTransport.destination({ path: 'app.log', lines: 10, lineSize: 80, format: 'line', sync: 'none' });
dest.flushSync();
const format: (r: Record<string, unknown>) => string = pinoTransport.lineForm({ facility: 'local3' });
const transport = new ClogTransport({ path: 'app.log', lines: 10, lineSize: 80, level: 'info' });
void [text, newest, reopened, lockStatus, format, transport];

// @ts-expect-error the geometry is numbers
Log.create('app.log', '10', 80);
// @ts-expect-error no such sync policy
log.setSync('always');
// @ts-expect-error read-only
log.numLines = 3;
// @ts-expect-error a Log is made by its static functions
new Log();
