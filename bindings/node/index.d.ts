// Types of the package `clog`: fixed-size circular log files through
// libclog.so.1.

/// <reference types="node" />

/** One stored line as iteration gives it. */
export interface Line {
  /** The line's sequence number (32 bits, wrapping). */
  seq: number;
  /** Its text without the newline, decoded as UTF-8. */
  text: string;
  /** The line's end is missing (its writer stopped between chunks). */
  cut: boolean;
  /** Its first chunks were overwritten. */
  headless: boolean;
}

export interface OpenOptions {
  /** Open for appending too (default false: read-only). */
  writable?: boolean;
  /** Milliseconds a busy log is waited for, 1 to 2147483647 (default 200). */
  lockBudget?: number;
}

/** When appends reach stable storage: 'none' (the default) or 'each'. */
export type SyncPolicy = 'none' | 'each';

/** A failure of the library: `code` names its status. */
export interface ClogError extends Error {
  code: string;
  /** The library's status; -1 for a failed system call. */
  status: number;
  /** Node's negative errno, for a failed system call. */
  errno?: number;
  /** The C call that failed. */
  syscall: string;
  path: string;
}

export class Log implements Iterable<Line> {
  private constructor();
  /** Creates (or replaces) a log of `lines` slots of `lineSize` text bytes (at most 65518). */
  static create(path: string | URL, lines: number, lineSize: number): Log;
  /** Opens an existing log, text or binary form. */
  static open(path: string | URL, options?: OpenOptions): Log;
  /** Opens the log for appending, creating it with this geometry when the name is missing. */
  static openOrCreate(path: string | URL, lines: number, lineSize: number): Log;

  /** Stores text, one line per newline-separated part, the lines of one call consecutive. */
  append(text: string | Uint8Array): void;
  /** The same on libuv's thread pool. */
  appendAsync(text: string | Uint8Array): Promise<void>;
  /** The text of line `seq`; undefined when no line of that number is stored. */
  read(seq: number): string | undefined;
  /** Applies the reopening rule; true when the handle now holds the log the name leads to. */
  reopen(waitMs?: number): boolean;
  /** Runs `fn` under the write lock, then tells every handle on this file to reopen, and closes this Log. */
  retire(fn?: () => void): void;
  /** Puts every line stored so far, by any writer, on stable storage. */
  sync(): void;
  /** Chooses when this Log's appends reach stable storage; kept across reopen(). */
  setSync(policy: SyncPolicy): void;
  close(): void;
  [Symbol.iterator](): Iterator<Line>;

  /** The number of the oldest stored line; undefined for an empty log. */
  readonly oldest: number | undefined;
  /** The number of the newest stored line; undefined for an empty log. */
  readonly newest: number | undefined;
  readonly numLines: number;
  readonly lineCapacity: number;
  readonly fd: number;
  lockBudget: number;
  readonly path: string;
  readonly writable: boolean;
  readonly closed: boolean;
}

/** The library's statuses by name (`status.CLOG_ERR_LOCK` is 10). */
export const status: Readonly<{
  CLOG_OK: 0;
  CLOG_ERR_NULL: 1;
  CLOG_ERR_SYSTEM: 2;
  CLOG_ERR_NOMEM: 3;
  CLOG_EOF: 4;
  CLOG_SOF: 5;
  CLOG_ERR_TOOLONG: 6;
  CLOG_ERR_NOTCLOG: 7;
  CLOG_ERR_NOFILE: 8;
  CLOG_NOLINES: 9;
  CLOG_ERR_LOCK: 10;
  CLOG_ERR_WRITEPERM: 11;
  CLOG_ERR_READPERM: 12;
}>;
