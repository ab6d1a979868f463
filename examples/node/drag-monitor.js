'use strict';
// Runs drag-monitor as a child process and turns its output into events:
//   'ready', 'drag-start' ({ types, folders }), 'drag-end', 'tick',
//   'spawn' ({ pid }) each time a monitor process starts, and
//   'restart' ({ reason, delayMs, code, signal, error }) when one is replaced.
// No dependencies beyond Node itself (18.13 or later).

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

const eventNames = new Set(['ready', 'drag-start', 'drag-end', 'tick']);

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

// One line of the stream as the arguments of its event ([name] or
// [name, payload]), or null for anything that is
// not one of the four events (a reader looks members up by key; their
// order on the line is not fixed).
function parseEvent(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || !eventNames.has(message.event)) {
    return null;
  }
  if (message.event === 'drag-start') {
    return ['drag-start', { types: message.types, folders: message.folders }];
  }
  return [message.event];
}

// Starts the monitor at monitorPath and keeps one running until stop():
// a monitor that exits, cannot be started, or writes no line for longer than
// stallTimeoutMs (it ticks every 2 s) is replaced after a delay that doubles
// with every replacement, from initialBackoffMs up to maxBackoffMs, and goes
// back to initialBackoffMs once a replacement has ticked. The monitor is
// killed when this process exits; should this process die without running
// its exit handlers, the monitor ends by itself at its next tick, when its
// write to the closed pipe fails.
function startDragMonitor(monitorPath, options = {}) {
  const stallTimeoutMs = options.stallTimeoutMs ?? 5000;
  const initialBackoffMs = options.initialBackoffMs ?? 500;
  const maxBackoffMs = options.maxBackoffMs ?? 30000;
  const env = options.env ?? process.env;

  const monitor = new EventEmitter();
  let child = null;
  let watchdog = null;
  let restartTimer = null;
  let replacements = 0;
  let stopped = false;

  const killOnExit = () => {
    if (child) child.kill('SIGKILL');
  };

  function launch() {
    restartTimer = null;
    const current = spawn(monitorPath, [], { stdio: ['ignore', 'pipe', 'ignore'], env });
    child = current;
    current.stdout.on('data', createLineSplitter((line) => {
      if (child !== current) return;
      armWatchdog();
      const event = parseEvent(line);
      if (!event) return;
      if (event[0] === 'tick') replacements = 0;
      monitor.emit(...event);
    }));
    current.on('error', (error) => ended(current, 'spawn-failed', { error }));
    current.on('close', (code, signal) => ended(current, 'exited', { code, signal }));
    armWatchdog();
    if (current.pid !== undefined) monitor.emit('spawn', { pid: current.pid });
  }

  function ended(which, reason, details) {
    if (which !== child) return;
    child = null;
    scheduleRestart(reason, details);
  }

  function scheduleRestart(reason, details) {
    clearTimeout(watchdog);
    if (stopped) return;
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
      scheduleRestart('stalled', {});
    }, stallTimeoutMs);
  }

  monitor.stop = () => {
    stopped = true;
    clearTimeout(watchdog);
    clearTimeout(restartTimer);
    process.off('exit', killOnExit);
    killOnExit();
    child = null;
  };

  process.on('exit', killOnExit);
  // Started on the next turn, so that listeners attached right after this
  // call see the first events.
  restartTimer = setTimeout(launch, 0);
  return monitor;
}

module.exports = { startDragMonitor, createLineSplitter, parseEvent };

// node drag-monitor.js /path/to/drag-monitor: prints the events it receives.
if (require.main === module) {
  const monitor = startDragMonitor(process.argv[2] ?? 'drag-monitor');
  for (const name of [...eventNames, 'restart']) {
    monitor.on(name, (...payload) => console.log(name, ...payload));
  }
}
