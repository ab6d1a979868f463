// Type declarations of drag-monitor.js.

/** `{"event":"ready"}`: once, first, when a monitor process has started. */
export interface ReadyEvent {
  event: 'ready';
}

/** The drag data changed while the primary button is held. */
export interface DragStartEvent {
  event: 'drag-start';
  /** The data types the drag source offers, in its order; possibly empty. */
  types: string[];
  /** How many of the dragged file URLs name directories. */
  folders: number;
}

/**
 * The primary button was released after a drag-start; or, with `synthetic`,
 * the monitor's stream ended before it could say so.
 */
export interface DragEndEvent {
  event: 'drag-end';
  synthetic?: true;
}

/** The heartbeat, every 2 s of polling. */
export interface TickEvent {
  event: 'tick';
}

export type DragMonitorEvent = ReadyEvent | DragStartEvent | DragEndEvent | TickEvent;

export interface SpawnInfo {
  pid: number;
}

/** Why a monitor process is being replaced, and after how long. */
export type RestartInfo =
  | { reason: 'exited'; delayMs: number; code: number | null; signal: string | null }
  | { reason: 'stalled'; delayMs: number }
  | { reason: 'spawn-failed'; delayMs: number; error: Error & { code?: string } };

/** The binary is missing or not executable; the monitor has stopped. */
export interface DragMonitorError extends Error {
  /** ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP or ENAMETOOLONG. */
  code: string;
  /** The binary as given, or `drag-monitor`. */
  path: string;
}

export interface DragMonitorOptions {
  /** The child's environment (default `process.env`). */
  env?: Record<string, string | undefined>;
  /** No line for this long means a stall (default 5000). */
  stallTimeoutMs?: number;
  /** The first delay before a replacement (default 500). */
  initialBackoffMs?: number;
  /** The longest delay before a replacement (default 30000). */
  maxBackoffMs?: number;
}

export interface DragMonitorEventMap {
  ready: (event: ReadyEvent) => void;
  'drag-start': (event: DragStartEvent) => void;
  'drag-end': (event: DragEndEvent) => void;
  tick: (event: TickEvent) => void;
  spawn: (info: SpawnInfo) => void;
  restart: (info: RestartInfo) => void;
  error: (error: DragMonitorError) => void;
}

/** A supervised monitor: an EventEmitter of the events above. */
export interface DragMonitor extends AsyncIterable<DragMonitorEvent> {
  on<K extends keyof DragMonitorEventMap>(name: K, listener: DragMonitorEventMap[K]): this;
  once<K extends keyof DragMonitorEventMap>(name: K, listener: DragMonitorEventMap[K]): this;
  off<K extends keyof DragMonitorEventMap>(name: K, listener: DragMonitorEventMap[K]): this;
  addListener<K extends keyof DragMonitorEventMap>(name: K, listener: DragMonitorEventMap[K]): this;
  removeListener<K extends keyof DragMonitorEventMap>(name: K, listener: DragMonitorEventMap[K]): this;
  /** Stops for good; resolves once the monitor process has exited. */
  stop(): Promise<void>;
  /** The stream events until the monitor stops; leaving the loop stops it. */
  [Symbol.asyncIterator](): AsyncIterableIterator<DragMonitorEvent>;
}

/**
 * Starts `drag-monitor` (looked up on the child's PATH) or the binary at
 * monitorPath, on the next turn of the event loop, and keeps one running.
 */
export function startDragMonitor(monitorPath?: string | null, options?: DragMonitorOptions): DragMonitor;

/** Splits a byte stream into lines at 0x0A; a trailing fragment waits. */
export function createLineSplitter(onLine: (line: string) => void): (chunk: Uint8Array) => void;

/** A line as its event object, or null when it is not one of the four. */
export function parseEvent(line: string): DragMonitorEvent | null;
