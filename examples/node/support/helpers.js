'use strict';
// Shared by the client's tests: the programs they run, an event recorder to
// wait on, and process checks that wait for a condition instead of sleeping
// a fixed time. Kept out of test/, where the test runner would take it for
// a test file.

const fs = require('node:fs');
const path = require('node:path');

// The monitor and the fixture drag source: DRAG_MONITOR and DRAG_SOURCE, or
// else what `make` builds in the repository's build/. skip is false when
// both are there, otherwise the reason the tests that need them skip.
function builtPrograms() {
  const build = path.join(__dirname, '..', '..', '..', 'build');
  const monitorPath = process.env.DRAG_MONITOR || path.join(build, 'drag-monitor');
  const sourcePath = process.env.DRAG_SOURCE || path.join(build, 'tests', 'fixtures', 'drag-source');
  const missing = [monitorPath, sourcePath].filter((program) => {
    try {
      fs.accessSync(program, fs.constants.X_OK);
      return false;
    } catch {
      return true;
    }
  });
  const skip = missing.length === 0 ? false
    : `not built: ${missing.join(', ')} (make in the repository builds them, the drag source when GoogleTest is installed: scripts/install-deps test; or set DRAG_MONITOR and DRAG_SOURCE)`;
  return { monitorPath, sourcePath, skip };
}

// Records every event of the given names that monitor emits, in order.
// waitFor(predicate) resolves with the first recorded { name, payload } at
// or after index `from` that satisfies predicate.
function recordEvents(monitor, names) {
  const seen = [];
  let wake = () => {};
  for (const name of names) {
    monitor.on(name, (payload) => {
      seen.push({ name, payload });
      wake();
    });
  }
  async function waitFor(predicate, { from = 0, timeoutMs = 20000, what = 'an event' } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const index = seen.findIndex((event, i) => i >= from && predicate(event));
      if (index !== -1) return { ...seen[index], index };
      const left = deadline - Date.now();
      if (left <= 0) {
        throw new Error(`timed out waiting for ${what}; saw ${JSON.stringify(seen)}`);
      }
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  }
  return { seen, waitFor };
}

// True once pid has ended (a zombie counts as ended: in a container the
// orphan may never be reaped).
function processGone(pid) {
  if (!fs.existsSync('/proc/self')) {
    try {
      process.kill(pid, 0);
      return false;
    } catch (error) {
      return error.code === 'ESRCH';
    }
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return /^[ZX]$/.test(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
    return true;
  }
}

async function waitUntil(condition, { timeoutMs = 20000, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

module.exports = { builtPrograms, recordEvents, processGone, waitUntil };
