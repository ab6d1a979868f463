'use strict';
// Runs drag-monitor as a child process and turns its output into events:
//   'ready', 'drag-start', 'drag-end', 'tick' (each given the event object,
//   as on the wire), 'spawn' ({ pid }) each time a monitor process starts,
//   'restart' ({ reason, delayMs, code, signal, error }) when one is
//   replaced, and 'error' (a DragMonitorError) once when the client gives
//   up: the binary cannot be run at all, there is no display to watch, the
//   X server refuses the monitor, or too many restarts in a row came
//   without a tick.
// The monitor is also an async iterable of the four stream events.
// No dependencies beyond Node itself (18.13 or later). README.md says more.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { fileURLToPath } = require('node:url');

const streamEvents = ['ready', 'drag-start', 'drag-end', 'tick'];
// Failures to start that waiting will not mend: the binary is missing or
// cannot be executed.
const unusableBinary = new Set(['ENOENT', 'EACCES', 'ENOEXEC', 'ENOTDIR', 'ELOOP', 'ENAMETOOLONG']);
// The monitor's exit status when no display is named at all (on X11, DISPLAY
// unset, empty or not a display name): starting it again cannot help.
const noDisplayStatus = 69;
// The monitor's exit status when the X server refused it before ever
// accepting it (its authorization cookie is missing or wrong).
const notAuthorizedStatus = 77;
// A watchdog that fires this much after it was due found the event loop
// itself blocked: that time does not count against the monitor.
const loopBlockedMs = 1000;

// Why the client gave up; the monitor has stopped. code tells the cause.
class DragMonitorError extends Error {
  constructor(message, { code, path, cause, ...details }) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'DragMonitorError';
    Object.assign(this, { code, path, ...details });
  }
}

// The X server refused the monitor: DISPLAY or XAUTHORITY is not the
// session's. code 'NOT_AUTHORIZED', exitCode 77.
class NotAuthorizedError extends DragMonitorError {
  constructor(message, details) {
    super(message, { code: 'NOT_AUTHORIZED', exitCode: notAuthorizedStatus, ...details });
    this.name = 'NotAuthorizedError';
  }
}

// What the monitor cannot see in this session, for the app to tell its
// user, or null. In a Wayland session the X11 binding sees only drags
// between X11 (XWayland) applications; with the GNOME Shell extension
// active (extensionActive) drag-monitor-gnome sees native drags too.
function sessionNotice(env, platform = process.platform, extensionActive = false) {
  if (platform === 'darwin' || extensionActive) return null;
  const wayland = env.XDG_SESSION_TYPE === 'wayland';
  const display = env.WAYLAND_DISPLAY;
  if (!wayland && !display) return null;
  const named = [wayland ? 'XDG_SESSION_TYPE=wayland' : null, display ? `WAYLAND_DISPLAY=${display}` : null]
    .filter(Boolean).join(', ');
  return `a Wayland session (${named}): drag-monitor sees only drags between X11 (XWayland) applications, `
    + 'not those of native Wayland applications; on GNOME its shell extension shows those too once enabled '
    + '(gnome-extensions enable drag-monitor@drag-monitor, then log out and in)';
}

// Whether the monitor process pid watches through the GNOME Shell
// extension, or undefined when that cannot be told (the process is gone).
// Read once it has written "ready": drag-monitor execs drag-monitor-gnome
// before that when the extension answers. A binary replaced on disk since
// it started reads as "... (deleted)".
function watchesThroughExtension(pid) {
  if (process.platform !== 'linux') return false;
  try {
    const executable = fs.readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '');
    return path.basename(executable) === 'drag-monitor-gnome';
  } catch {
    return undefined;
  }
}

// The monitor processes of every monitor of this process, killed by one exit
// hook, installed with the first.
const runningChildren = new Set();
let exitHookInstalled = false;
function trackChild(child) {
  runningChildren.add(child);
  child.once('exit', () => runningChildren.delete(child));
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const running of runningChildren) running.kill('SIGKILL');
  });
}

// Returns a function that takes the output chunk by chunk and calls onLine
// with every complete line, without its line feed. Splitting happens on the
// byte 0x0A before decoding, so a line or a UTF-8 character cut between two
// chunks still comes out whole; the bytes after the last line feed wait for
// the next chunk.
function createLineSplitter(onLine) {
  let pieces = [];
  return (chunk) => {
    let start = 0;
    for (let end; (end = chunk.indexOf(0x0a, start)) !== -1; start = end + 1) {
      const tail = chunk.subarray(start, end);
      const line = pieces.length === 0 ? tail : Buffer.concat([...pieces, tail]);
      pieces = [];
      onLine(line.toString('utf8'));
    }
    if (start < chunk.length) pieces.push(chunk.subarray(start));
  };
}

// One line of the stream as its event object ({ event } or, for
// drag-start, { event, types, folders }), or null for anything that is not
// one of the four events (a reader looks members up by key; their order on
// the line is not fixed).
function parseEvent(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || !streamEvents.includes(message.event)) {
    return null;
  }
  if (message.event === 'drag-start') {
    return { event: 'drag-start', types: message.types, folders: message.folders };
  }
  return { event: message.event };
}

// The options, checked: a TypeError or RangeError at the call rather than
// a failure later, from a timer.
function checkedOptions(monitorPath, options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw new TypeError(`startDragMonitor: options must be an object, not ${typeof options}`);
  }
  if (monitorPath instanceof URL) monitorPath = fileURLToPath(monitorPath);
  if (monitorPath !== undefined && monitorPath !== null && (typeof monitorPath !== 'string' || monitorPath === '')) {
    throw new TypeError(`startDragMonitor: monitorPath must be a non-empty string or a file: URL, not ${
      monitorPath === '' ? 'an empty string' : typeof monitorPath}`);
  }
  const number = (name, fallback, { integer = false, positive = false } = {}) => {
    const value = options[name] ?? fallback;
    if (typeof value !== 'number' || Number.isNaN(value)) {
      throw new TypeError(`startDragMonitor: options.${name} must be a number, not ${typeof value}`);
    }
    if (value < 0 || (positive && value === 0) || (integer && value !== Infinity && !Number.isInteger(value))) {
      throw new RangeError(`startDragMonitor: options.${name} must be ${
        integer ? 'a whole number, 0 or more, or Infinity' : positive ? 'more than 0' : '0 or more'}, not ${value}`);
    }
    return value;
  };
  const checked = {
    executable: monitorPath ?? 'drag-monitor',
    stallTimeoutMs: number('stallTimeoutMs', 5000, { positive: true }),
    initialBackoffMs: number('initialBackoffMs', 500),
    maxBackoffMs: number('maxBackoffMs', 30000),
    maxRestarts: number('maxRestarts', 5, { integer: true }),
    signal: options.signal,
  };
  if (options.env !== undefined && (options.env === null || typeof options.env !== 'object')) {
    throw new TypeError(`startDragMonitor: options.env must be an object, not ${options.env === null ? 'null' : typeof options.env}`);
  }
  // Added to the parent's environment; a variable given as undefined is
  // left out.
  checked.env = { ...process.env, ...options.env };
  for (const [name, value] of Object.entries(checked.env)) {
    if (value === undefined) delete checked.env[name];
  }
  const { signal } = options;
  if (signal !== undefined && (signal === null || typeof signal.addEventListener !== 'function'
    || typeof signal.aborted !== 'boolean')) {
    throw new TypeError('startDragMonitor: options.signal must be an AbortSignal');
  }
  return checked;
}

// The error for-await throws when options.signal aborts, as events.on does.
function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  return Object.assign(error, { name: 'AbortError', code: 'ABORT_ERR' });
}

// What a drag-start offers, asked the same on X11 and macOS, whose "types"
// differ: X11 has MIME types and X atom names, macOS pasteboard type
// identifiers. On X11 a browser's link drag offers a text/uri-list too,
// and its _NETSCAPE_URL tells it from a drag of files.
const fileTypes = ['public.file-url', 'NSFilenamesPboardType'];
const textTypes = ['text/plain', 'UTF8_STRING', 'STRING', 'TEXT', 'COMPOUND_TEXT', 'public.utf8-plain-text',
  'public.plain-text', 'public.utf16-plain-text', 'public.utf16-external-plain-text', 'NSStringPboardType'];
const linkTypes = ['_NETSCAPE_URL', 'text/x-moz-url', 'public.url'];
const typesOf = (event) => (Array.isArray(event?.types) ? event.types : []);

// Files (or folders) are dragged.
function hasFiles(event) {
  const types = typesOf(event);
  return (typeof event?.folders === 'number' && event.folders > 0) || types.some((type) => fileTypes.includes(type))
    || (types.includes('text/uri-list') && !types.includes('_NETSCAPE_URL'));
}

// The drag offers plain text (a drag of files or a link often does too).
function hasText(event) {
  return typesOf(event).some((type) => textTypes.includes(type) || type.startsWith('text/plain;'));
}

// A link (a URL that is not a file) is dragged.
function hasLinks(event) {
  return !hasFiles(event) && typesOf(event).some((type) => linkTypes.includes(type));
}

// Starts the monitor at monitorPath (by default `drag-monitor`, looked up on
// the PATH of the child's environment) and keeps one running until stop():
// a monitor that exits, cannot be started, or writes no line for longer than
// stallTimeoutMs (it ticks every 2 s; time this process's own event loop
// spent blocked does not count) is replaced after a delay that doubles
// with every replacement, from initialBackoffMs up to maxBackoffMs, and goes
// back to initialBackoffMs once a replacement has ticked; after maxRestarts
// replacements in a row without a tick it gives up. A binary that is missing
// or not executable, or a monitor that exits with status 69 (no display to
// watch) or 77 (the X server refused it), is not retried. Giving up emits
// 'error' and stops the monitor, as does options.signal aborting, without
// the error. A stream that ends after a drag-start without its drag-end
// is followed by a drag-end marked synthetic. The monitor is killed when this
// process exits; should this process die without running its exit handlers,
// the monitor ends by itself at its next tick, when its write to the closed
// pipe fails. The options may also come first, with monitorPath among them.
function startDragMonitor(monitorPath, options) {
  if (monitorPath !== null && typeof monitorPath === 'object' && !(monitorPath instanceof URL)) {
    if (options !== undefined) {
      throw new TypeError('startDragMonitor: with the options first, there is no second argument');
    }
    ({ monitorPath, ...options } = monitorPath);
  }
  const {
    executable, stallTimeoutMs, initialBackoffMs, maxBackoffMs, maxRestarts, env, signal,
  } = checkedOptions(monitorPath, options);

  const monitor = new EventEmitter();
  let child = null;
  let watchdog = null;
  let watchdogDue = 0;
  let restartTimer = null;
  let replacements = 0;
  let dragging = false;
  let stopped = null; // the promise stop() returns, once stopped
  const onStop = new Set(); // iterators to end when the monitor stops
  let aborted = false; // by options.signal: loops end with an AbortError
  const onAbort = () => {
    aborted = true;
    monitor.stop();
  };

  // What each monitor process that said "ready" watches through; the
  // notice is told the first time it is known not to be null.
  let extensionActive;
  let notice = sessionNotice(env) === null ? null : undefined;
  let noticeTold = false;
  function learnSession(pid) {
    const active = watchesThroughExtension(pid);
    if (active === undefined) return;
    extensionActive = active;
    notice = sessionNotice(env, process.platform, active);
    if (notice === null || noticeTold) return;
    noticeTold = true;
    process.emitWarning(notice, { type: 'DragMonitorWarning', code: 'WAYLAND_SESSION' });
  }

  function launch() {
    restartTimer = null;
    const current = spawn(executable, [], { stdio: ['ignore', 'pipe', 'ignore'], env });
    child = current;
    if (current.pid !== undefined) trackChild(current);
    current.stdout.on('data', createLineSplitter((line) => {
      if (child !== current) return;
      armWatchdog();
      const event = parseEvent(line);
      if (!event) return;
      if (event.event === 'ready') learnSession(current.pid);
      if (event.event === 'tick') replacements = 0;
      if (event.event === 'drag-start') dragging = true;
      if (event.event === 'drag-end') dragging = false;
      monitor.emit(event.event, event);
    }));
    current.on('error', (error) => ended(current, 'spawn-failed', { error }));
    current.on('close', (code, signal) => ended(current, 'exited', { code, signal }));
    armWatchdog();
    if (current.pid !== undefined) monitor.emit('spawn', { pid: current.pid });
  }

  // The end of one monitor's stream: the drag it left open ends here.
  function streamEnded() {
    clearWatchdog();
    if (!dragging) return;
    dragging = false;
    monitor.emit('drag-end', { event: 'drag-end', synthetic: true });
  }

  function ended(which, reason, details) {
    if (which !== child) return;
    child = null;
    streamEnded();
    if (reason === 'spawn-failed' && unusableBinary.has(details.error.code)) {
      fail(unusableBinaryError(details.error));
    } else if (reason === 'exited' && details.code === noDisplayStatus) {
      fail(noDisplayError());
    } else if (reason === 'exited' && details.code === notAuthorizedStatus) {
      fail(notAuthorizedError());
    } else {
      scheduleRestart(reason, details);
    }
  }

  function scheduleRestart(reason, details) {
    if (stopped) return;
    if (replacements >= maxRestarts) {
      fail(restartLimitError(reason, details));
      return;
    }
    const delayMs = Math.min(maxBackoffMs, initialBackoffMs * 2 ** replacements);
    replacements += 1;
    restartTimer = setTimeout(launch, delayMs);
    monitor.emit('restart', { reason, delayMs, ...details });
  }

  // The monitor's silence, as this process could have seen it: lines that
  // are waiting are read before a stall is declared, and a watchdog that
  // comes late (this loop was blocked, in a handler, say) starts over.
  function armWatchdog() {
    clearWatchdog();
    watchdogDue = performance.now() + stallTimeoutMs;
    const armed = child;
    watchdog = setTimeout(() => {
      const late = performance.now() - watchdogDue;
      // I/O comes before setImmediate: a line waiting in the pipe re-arms.
      watchdog = setImmediate(() => {
        if (child !== armed || armed === null) return;
        if (late > loopBlockedMs) {
          armWatchdog();
          return;
        }
        child = null;
        armed.kill('SIGKILL');
        streamEnded();
        scheduleRestart('stalled', {});
      });
    }, stallTimeoutMs);
  }

  function clearWatchdog() {
    clearTimeout(watchdog);
    clearImmediate(watchdog);
  }

  function finish(error) {
    clearWatchdog();
    clearTimeout(restartTimer);
    signal?.removeEventListener('abort', onAbort);
    for (const end of onStop) end(error ?? (aborted ? abortError(signal) : undefined));
  }

  function unusableBinaryError(cause) {
    return new DragMonitorError(`drag-monitor cannot be run: ${executable}: ${cause.code} (missing or not executable)`,
      { code: cause.code, path: executable, cause });
  }

  function noDisplayError() {
    const display = env.DISPLAY;
    const named = display === undefined ? 'DISPLAY is unset'
      : display === '' ? 'DISPLAY is empty' : `DISPLAY=${JSON.stringify(display)} is not an X display name`;
    return new DragMonitorError(`drag-monitor has no display to watch: ${named} (exit status ${noDisplayStatus})`,
      { code: 'NO_DISPLAY', path: executable, exitCode: noDisplayStatus });
  }

  function notAuthorizedError() {
    const cookies = env.XAUTHORITY === undefined ? 'XAUTHORITY is unset, so ~/.Xauthority'
      : `XAUTHORITY=${JSON.stringify(env.XAUTHORITY)}`;
    return new NotAuthorizedError(`drag-monitor was refused by the X server of DISPLAY=${JSON.stringify(env.DISPLAY ?? '')}`
      + ` (exit status ${notAuthorizedStatus}): ${cookies} holds no valid cookie for it; start the monitor with`
      + ' the DISPLAY and XAUTHORITY of the desktop session', { path: executable });
  }

  function restartLimitError(reason, details) {
    const last = reason === 'exited' ? `exited with ${details.signal ?? `status ${details.code}`}`
      : reason === 'stalled' ? 'stalled' : `could not be started (${details.error.code ?? details.error.message})`;
    return new DragMonitorError(`drag-monitor gave up after ${replacements} restarts without a tick; the last one ${last}`,
      { code: 'RESTART_LIMIT', path: executable, restarts: replacements, cause: details.error });
  }

  function fail(error) {
    if (stopped) return;
    stopped = Promise.resolve();
    // A loop over the monitor throws the error; listeners get it too, and
    // with neither, emit() throws it as for every EventEmitter.
    const iterated = onStop.size > 0;
    finish(error);
    if (!iterated || monitor.listenerCount('error') > 0) monitor.emit('error', error);
  }

  // Stops for good; resolves once the monitor process has exited.
  monitor.stop = () => {
    if (stopped) return stopped;
    const current = child;
    child = null;
    const running = current !== null && current.pid !== undefined
      && current.exitCode === null && current.signalCode === null;
    stopped = running ? new Promise((resolve) => current.once('exit', () => resolve())) : Promise.resolve();
    if (current) current.kill('SIGKILL');
    streamEnded();
    finish();
    return stopped;
  };

  // The stream events from now on, ending once the monitor stops and
  // throwing its 'error'; leaving the loop early stops the monitor.
  monitor[Symbol.asyncIterator] = () => {
    const queue = [];
    let failure = aborted ? abortError(signal) : null;
    let ended = stopped !== null;
    let wake = null;
    const awaken = () => {
      if (wake) wake();
      wake = null;
    };
    const onEvent = (event) => {
      queue.push(event);
      awaken();
    };
    const detach = () => {
      for (const name of streamEvents) monitor.off(name, onEvent);
      onStop.delete(end);
    };
    const end = (error) => {
      ended = true;
      failure = error ?? null;
      detach();
      awaken();
    };
    if (!ended) {
      for (const name of streamEvents) monitor.on(name, onEvent);
      onStop.add(end);
    }
    return {
      async next() {
        while (queue.length === 0 && !ended) await new Promise((resolve) => { wake = resolve; });
        if (queue.length > 0) return { value: queue.shift(), done: false };
        if (failure) {
          const error = failure;
          failure = null;
          throw error;
        }
        return { value: undefined, done: true };
      },
      async return() {
        detach();
        ended = true;
        queue.length = 0;
        await monitor.stop();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  };

  // In the session this process was started in: null, or what the monitor
  // cannot see there (told once, as a process warning); in a Wayland
  // session undefined until a monitor process has said "ready".
  Object.defineProperty(monitor, 'sessionNotice', { get: () => notice, enumerable: true });
  // Whether the monitor watches through the GNOME Shell extension; undefined
  // until a monitor process has said "ready".
  Object.defineProperty(monitor, 'extensionActive', { get: () => extensionActive, enumerable: true });
  if (signal?.aborted) {
    aborted = true;
    stopped = Promise.resolve();
    return monitor;
  }
  signal?.addEventListener('abort', onAbort, { once: true });
  // Started on the next turn, so that listeners attached right after this
  // call see the first events.
  restartTimer = setTimeout(launch, 0);
  return monitor;
}

module.exports = {
  startDragMonitor, createLineSplitter, parseEvent, sessionNotice, hasFiles, hasText, hasLinks, DragMonitorError,
  NotAuthorizedError,
};

// node drag-monitor.js [/path/to/drag-monitor]: prints the events it receives.
if (require.main === module) {
  const monitor = startDragMonitor(process.argv[2]);
  for (const name of [...streamEvents, 'restart']) {
    monitor.on(name, (payload) => console.log(name, payload));
  }
  monitor.on('error', (error) => {
    console.error(error.message);
    process.exitCode = 1;
  });
}
