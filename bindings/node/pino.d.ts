// Types of `clog/pino`: pino into a circular log, each record one line.

/// <reference types="node" />

import { EventEmitter } from 'node:events';
import { Writable } from 'node:stream';
import { SyncPolicy } from './index';

/** The transport, which pino loads in its worker thread (`target: 'clog/pino'`). */
declare function transport(options: transport.ClogPinoOptions): Writable;

declare namespace transport {
  interface ClogPinoOptions {
    /** The log; created with lines and lineSize when missing, else it must exist. */
    path: string | URL;
    lines?: number;
    lineSize?: number;
    /** Milliseconds a busy log is waited for. */
    lockBudget?: number;
    /** 'each': every record on stable storage when it is stored. */
    sync?: SyncPolicy;
    /** pino's JSON (the default) or the tools' line form. */
    format?: 'json' | 'line';
    /** The line form's facility, kern ... local7 (default user). */
    facility?: string;
    /** The line form's tag (default the logger's name, else node). */
    tag?: string;
  }

  /** The synchronous destination: every record is stored when the logging call returns. */
  class ClogDestination extends EventEmitter {
    constructor(options: ClogPinoOptions);
    readonly path: string;
    writable: boolean;
    write(chunk: string): boolean;
    /** Puts every stored record on stable storage. */
    flushSync(): void;
    flush(callback?: (err: Error | null) => void): void;
    end(): void;
    destroy(): void;
  }

  /** A pino record as the tools' line, TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE. */
  function lineForm(options?: { facility?: string; tag?: string }): (record: Record<string, unknown>) => string;

  /** The destination, synchronous. */
  function destination(options: ClogPinoOptions): ClogDestination;
}

export = transport;
