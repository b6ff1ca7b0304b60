// Types of `clog/winston`: a winston transport into a circular log.

import TransportStream = require('winston-transport');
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
