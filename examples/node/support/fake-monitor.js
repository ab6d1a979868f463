'use strict';
// Stands in for drag-monitor in the client's tests. Each run plays one
// script of FAKE_MONITOR_SCRIPTS (a JSON array of scripts; run n plays
// script n, the last one again once they run out) and appends its pid to
// FAKE_MONITOR_STATE/pids. Steps: { write: text }, { wait: ms },
// { exit: status }, { env: { NAME: value or null } } (exits with status 3
// unless each variable has that value, null: unset), { unlinkExecutable:
// true } (removes the file this process runs, as a package upgrade does); a
// script that runs out of steps hangs without writing.

const fs = require('node:fs');
const path = require('node:path');

const pidFile = path.join(process.env.FAKE_MONITOR_STATE, 'pids');
const scripts = JSON.parse(process.env.FAKE_MONITOR_SCRIPTS);
const earlierRuns = fs.existsSync(pidFile)
  ? fs.readFileSync(pidFile, 'utf8').split('\n').filter(Boolean).length
  : 0;
fs.appendFileSync(pidFile, `${process.pid}\n`);
const steps = scripts[Math.min(earlierRuns, scripts.length - 1)];

function play(index) {
  if (index === steps.length) {
    setInterval(() => {}, 60000);
    return;
  }
  const step = steps[index];
  if ('write' in step) {
    fs.writeSync(1, step.write);
    play(index + 1);
  } else if ('env' in step) {
    const matches = Object.entries(step.env).every(([name, value]) => (process.env[name] ?? null) === value);
    if (!matches) process.exit(3);
    play(index + 1);
  } else if ('unlinkExecutable' in step) {
    fs.unlinkSync(process.execPath);
    play(index + 1);
  } else if ('wait' in step) {
    setTimeout(() => play(index + 1), step.wait);
  } else {
    process.exit(step.exit);
  }
}

play(0);
