'use strict';
// Runs drag-monitor as a child process and turns its output into events:
//   'ready', 'drag-start', 'drag-end', 'tick' (each given the event object,
//   as on the wire), 'spawn' ({ pid }) each time a monitor process starts,
//   'restart' ({ reason, delayMs, code, signal, error }) when one is
//   replaced, and 'error' once when the client gives up: the binary cannot
//   be run at all, there is no display to watch, or too many restarts in a
//   row came without a tick.
// The monitor is also an async iterable of the four stream events.
// No dependencies beyond Node itself (18.13 or later). README.md says more.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

const streamEvents = ['ready', 'drag-start', 'drag-end', 'tick'];
// Failures to start that waiting will not mend: the binary is missing or
// cannot be executed.
const unusableBinary = new Set(['ENOENT', 'EACCES', 'ENOEXEC', 'ENOTDIR', 'ELOOP', 'ENAMETOOLONG']);
// The monitor's exit status when no display is named at all (on X11, DISPLAY
// unset, empty or not a display name): starting it again cannot help.
const noDisplayStatus = 69;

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

// Starts the monitor at monitorPath (by default `drag-monitor`, looked up on
// the PATH of the child's environment) and keeps one running until stop():
// a monitor that exits, cannot be started, or writes no line for longer than
// stallTimeoutMs (it ticks every 2 s) is replaced after a delay that doubles
// with every replacement, from initialBackoffMs up to maxBackoffMs, and goes
// back to initialBackoffMs once a replacement has ticked; after maxRestarts
// replacements in a row without a tick it gives up. A binary that is missing
// or not executable, or a monitor that exits with status 69 (no display to
// watch), is not retried. Giving up emits 'error' and stops the monitor, as
// does options.signal aborting, without the error. A stream that ends after a drag-start without its drag-end
// is followed by a drag-end marked synthetic. The monitor is killed when this
// process exits; should this process die without running its exit handlers,
// the monitor ends by itself at its next tick, when its write to the closed
// pipe fails.
function startDragMonitor(monitorPath, options = {}) {
  const executable = monitorPath ?? 'drag-monitor';
  const stallTimeoutMs = options.stallTimeoutMs ?? 5000;
  const initialBackoffMs = options.initialBackoffMs ?? 500;
  const maxBackoffMs = options.maxBackoffMs ?? 30000;
  const maxRestarts = options.maxRestarts ?? 5;
  const env = options.env ?? process.env;
  const { signal } = options;

  const monitor = new EventEmitter();
  let child = null;
  let watchdog = null;
  let restartTimer = null;
  let replacements = 0;
  let dragging = false;
  let stopped = null; // the promise stop() returns, once stopped
  const onStop = new Set(); // iterators to end when the monitor stops
  const onAbort = () => monitor.stop();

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
    clearTimeout(watchdog);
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

  function armWatchdog() {
    clearTimeout(watchdog);
    watchdog = setTimeout(() => {
      const stalled = child;
      child = null;
      stalled.kill('SIGKILL');
      streamEnded();
      scheduleRestart('stalled', {});
    }, stallTimeoutMs);
  }

  function finish(error) {
    clearTimeout(watchdog);
    clearTimeout(restartTimer);
    signal?.removeEventListener('abort', onAbort);
    for (const end of onStop) end(error);
  }

  function unusableBinaryError(cause) {
    const error = new Error(`drag-monitor cannot be run: ${executable}: ${cause.code} (missing or not executable)`,
      { cause });
    return Object.assign(error, { code: cause.code, path: executable });
  }

  function noDisplayError() {
    const display = env.DISPLAY;
    const named = display === undefined ? 'DISPLAY is unset'
      : display === '' ? 'DISPLAY is empty' : `DISPLAY=${JSON.stringify(display)} is not an X display name`;
    const error = new Error(`drag-monitor has no display to watch: ${named} (exit status ${noDisplayStatus})`);
    return Object.assign(error, { code: 'NO_DISPLAY', path: executable, exitCode: noDisplayStatus });
  }

  function restartLimitError(reason, details) {
    const last = reason === 'exited' ? `exited with ${details.signal ?? `status ${details.code}`}`
      : reason === 'stalled' ? 'stalled' : `could not be started (${details.error.code ?? details.error.message})`;
    const error = new Error(`drag-monitor gave up after ${replacements} restarts without a tick; the last one ${last}`,
      details.error ? { cause: details.error } : undefined);
    return Object.assign(error, { code: 'RESTART_LIMIT', path: executable, restarts: replacements });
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
    let failure = null;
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

  if (signal?.aborted) {
    stopped = Promise.resolve();
    return monitor;
  }
  signal?.addEventListener('abort', onAbort, { once: true });
  // Started on the next turn, so that listeners attached right after this
  // call see the first events.
  restartTimer = setTimeout(launch, 0);
  return monitor;
}

module.exports = { startDragMonitor, createLineSplitter, parseEvent };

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
