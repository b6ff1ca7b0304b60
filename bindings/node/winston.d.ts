// Types of `clog/winston`: a winston transport into a circular log.

import TransportStream = require('winston-transport');
import { Logform } from 'winston';
import { SyncPolicy } from './index';

export interface ClogTransportOptions extends TransportStream.TransportStreamOptions {
  /** The log; created with lines and lineSize when missing, else it must exist. */
  path: string | URL;
  lines?: number;
  lineSize?: number;
  /** Milliseconds a busy log is waited for. */
  lockBudget?: number;
  /** 'each': every record on stable storage when it is stored. */
  sync?: SyncPolicy;
  name?: string;
}

export class ClogTransport extends TransportStream {
  constructor(options: ClogTransportOptions);
  readonly path: string;
  log(info: unknown, callback?: () => void): void;
  close(): void;
}

export interface LineFormatOptions {
  /** A syslog facility name (kern ... local7); 'user' by default. */
  facility?: string;
  /** The tag; 'node' by default. */
  tag?: string;
}

/** A winston format writing the tools' line form; a message of several
 *  lines becomes continuation lines of one record. */
export function lineFormat(options?: LineFormatOptions): Logform.Format;
