'use strict';
// index.d.ts checked by the TypeScript compiler against support/types-check.ts,
// when tsc is installed (Debian's node-typescript).

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const tsc = spawnSync('tsc', ['--version'], { encoding: 'utf8' });
const skip = tsc.error ? 'tsc is not installed (apt-get install node-typescript)' : false;

test('the TypeScript declarations type-check, and their misuses do not', { skip }, () => {
  const result = spawnSync('tsc', ['--noEmit', '-p', path.join(__dirname, '..')], { encoding: 'utf8' });
  assert.equal(result.stdout + result.stderr, '');
  assert.equal(result.status, 0);
});

test('the module exports what index.d.ts declares', () => {
  assert.deepEqual(Object.keys(require('..')).sort(), ['createLineSplitter', 'parseEvent', 'startDragMonitor']);
});
