'use strict';
// A private Xvfb and the lines of a child, for the tests that run the real
// monitor (test/xvfb.test.js, test/snippets.test.js).

const { spawn } = require('node:child_process');
const { createLineSplitter } = require('../drag-monitor.js');

// Collects the lines a child writes; waitFor(predicate) resolves with the
// first line at or after index `from` that satisfies it.
function lineCollector(stream, what) {
  const lines = [];
  let wake = () => {};
  stream.on('data', createLineSplitter((line) => {
    lines.push(line);
    wake();
  }));
  let ended = false;
  stream.on('end', () => {
    ended = true;
    wake();
  });
  async function waitFor(predicate, { from = 0, timeoutMs = 20000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const index = lines.findIndex((line, i) => i >= from && predicate(line));
      if (index !== -1) return index;
      const left = deadline - Date.now();
      if (ended || left <= 0) throw new Error(`${what} did not write the expected line; wrote ${JSON.stringify(lines)}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  }
  return { lines, waitFor };
}

// Starts Xvfb (with extra arguments, such as -auth) on a free display;
// resolves with its name.
async function startXvfb(t, extra = []) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1024x768x24', ...extra],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  t.after(() => server.kill());
  await new Promise((resolve, reject) => {
    server.once('spawn', resolve);
    server.once('error', (error) =>
      reject(new Error(`Xvfb did not start (scripts/install-deps test installs it): ${error.message}`)));
  });
  const output = lineCollector(server.stdio[3], 'Xvfb');
  await output.waitFor(() => true);
  return `:${output.lines[0].trim()}`;
}

module.exports = { startXvfb, lineCollector };
