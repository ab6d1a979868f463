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

/**
 * Why the client gave up; the monitor has stopped. `code` tells the cause:
 * ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP or ENAMETOOLONG (the binary is
 * missing or not executable), NO_DISPLAY (it exited with status 69: there is
 * no display to watch), NOT_AUTHORIZED (status 77: the X server refused it;
 * a NotAuthorizedError), or RESTART_LIMIT (maxRestarts restarts in a row
 * came without a tick).
 */
export class DragMonitorError extends Error {
  code: string;
  /** The binary as given, or `drag-monitor`. */
  path: string;
  /** NO_DISPLAY and NOT_AUTHORIZED: the monitor's exit status, 69 or 77. */
  exitCode?: number;
  /** RESTART_LIMIT: how many restarts were made. */
  restarts?: number;
}

/**
 * The X server refused the monitor (exit status 77): the `DISPLAY` and
 * `XAUTHORITY` it was given are not those of the desktop session. The
 * message names both.
 */
export class NotAuthorizedError extends DragMonitorError {
  code: 'NOT_AUTHORIZED';
  exitCode: 77;
}

/** What options.signal needs of an AbortSignal. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

export interface DragMonitorOptions {
  /** Added to `process.env` for the child; a variable given as undefined is left out. */
  env?: Record<string, string | undefined>;
  /** No line for this long means a stall (default 5000). */
  stallTimeoutMs?: number;
  /** The first delay before a replacement (default 500). */
  initialBackoffMs?: number;
  /** The longest delay before a replacement (default 30000). */
  maxBackoffMs?: number;
  /** Replacements in a row without a tick before giving up (default 5; Infinity: never). */
  maxRestarts?: number;
  /** Aborting it stops the monitor, as stop() does. */
  signal?: AbortSignalLike;
}

export interface DragMonitorEventMap {
  ready: [event: ReadyEvent];
  'drag-start': [event: DragStartEvent];
  'drag-end': [event: DragEndEvent];
  tick: [event: TickEvent];
  spawn: [info: SpawnInfo];
  restart: [info: RestartInfo];
  error: [error: DragMonitorError];
}

/** What monitorPath needs of a `file:` URL (Node's URL). */
export interface FileUrlLike {
  readonly href: string;
  readonly protocol: string;
  readonly pathname: string;
}

/** The options with the binary among them, for the one-argument form. */
export interface DragMonitorOptionsWithPath extends DragMonitorOptions {
  monitorPath?: string | FileUrlLike | null;
}

type Listener<Events, K extends keyof Events> = Events[K] extends unknown[] ? (...args: Events[K]) => void : never;

/**
 * An EventEmitter whose methods know each event's arguments; it is the
 * EventEmitter of node:events, so events.once() and events.on() take it.
 */
export interface TypedEventEmitter<Events> {
  on<K extends keyof Events>(eventName: K, listener: Listener<Events, K>): this;
  once<K extends keyof Events>(eventName: K, listener: Listener<Events, K>): this;
  off<K extends keyof Events>(eventName: K, listener: Listener<Events, K>): this;
  addListener<K extends keyof Events>(eventName: K, listener: Listener<Events, K>): this;
  removeListener<K extends keyof Events>(eventName: K, listener: Listener<Events, K>): this;
  prependListener<K extends keyof Events>(eventName: K, listener: Listener<Events, K>): this;
  prependOnceListener<K extends keyof Events>(eventName: K, listener: Listener<Events, K>): this;
  removeAllListeners(eventName?: keyof Events): this;
  emit<K extends keyof Events>(eventName: K, ...args: Events[K] extends unknown[] ? Events[K] : never): boolean;
  listenerCount(eventName: keyof Events): number;
  listeners<K extends keyof Events>(eventName: K): Listener<Events, K>[];
  rawListeners<K extends keyof Events>(eventName: K): Listener<Events, K>[];
  eventNames(): (keyof Events)[];
  setMaxListeners(n: number): this;
  getMaxListeners(): number;
}

/** A supervised monitor: an EventEmitter of the events above. */
export interface DragMonitor extends TypedEventEmitter<DragMonitorEventMap>, AsyncIterable<DragMonitorEvent> {
  /** Stops for good; resolves once the monitor process has exited. */
  stop(): Promise<void>;
  /**
   * The stream events until the monitor stops; leaving the loop stops it.
   * The loop throws the monitor's `error`, or an AbortError when
   * options.signal aborts.
   */
  [Symbol.asyncIterator](): AsyncIterableIterator<DragMonitorEvent>;
  /**
   * What the monitor cannot see in this session, for the app to tell its
   * user, or null. Outside a Wayland session (and on macOS) it is null from
   * the start. In a Wayland session it is undefined until the first monitor
   * process has written "ready" (set before the `ready` listeners run), then
   * null when that monitor watches through the GNOME Shell extension
   * (`extensionActive`), or else the sentence that only drags between X11
   * (XWayland) applications are seen and how to enable the extension;
   * emitted once, then, as a process warning (code WAYLAND_SESSION).
   */
  readonly sessionNotice: string | null | undefined;
  /**
   * Whether the monitor watches through the GNOME Shell extension (the
   * monitor process is `drag-monitor-gnome`, so native Wayland drags are
   * seen): undefined until the first monitor process has written "ready",
   * then that of the latest one that did.
   */
  readonly extensionActive: boolean | undefined;
}

/**
 * Starts `drag-monitor` (looked up on the child's PATH) or the binary at
 * monitorPath, on the next turn of the event loop, and keeps one running.
 * Throws a TypeError or RangeError at once for a wrong argument.
 */
export function startDragMonitor(monitorPath?: string | FileUrlLike | null, options?: DragMonitorOptions): DragMonitor;
export function startDragMonitor(options: DragMonitorOptionsWithPath): DragMonitor;

/**
 * What the monitor cannot see in a session with this environment, for the
 * app to tell its user, or null: in a Wayland session without the GNOME
 * Shell extension active (`extensionActive`, default false) only drags
 * between X11 (XWayland) applications are seen.
 */
export function sessionNotice(env: Record<string, string | undefined>, platform?: string,
  extensionActive?: boolean): string | null;

/** Splits a byte stream into lines at 0x0A; a trailing fragment waits. */
export function createLineSplitter(onLine: (line: string) => void): (chunk: Uint8Array) => void;

/** A line as its event object, or null when it is not one of the four. */
export function parseEvent(line: string): DragMonitorEvent | null;

/**
 * Files (or folders) are dragged: `folders` > 0, or the types hold a file
 * list (X11 `text/uri-list` without a browser's `_NETSCAPE_URL`; macOS
 * `public.file-url` or `NSFilenamesPboardType`).
 */
export function hasFiles(event: DragStartEvent): boolean;

/**
 * The drag offers plain text (X11 `text/plain`, `text/plain;…`,
 * `UTF8_STRING`, `STRING`, `TEXT`, `COMPOUND_TEXT`; macOS
 * `public.utf8-plain-text` and its kin, `NSStringPboardType`). A drag of
 * files or of a link often offers text too.
 */
export function hasText(event: DragStartEvent): boolean;

/**
 * A link, not files, is dragged (X11 `_NETSCAPE_URL` or `text/x-moz-url`;
 * macOS `public.url`).
 */
export function hasLinks(event: DragStartEvent): boolean;
