'use strict';
// The client with the real monitor on a private X server: a drag made with
// xdotool and the fixture drag source reaches the listeners, a monitor killed
// mid-drag has its drag ended and is replaced, and an orphaned monitor ends
// by itself. It runs the programs
// `make` builds in the repository's build/, or DRAG_MONITOR and DRAG_SOURCE:
//   DRAG_MONITOR=<build>/drag-monitor DRAG_SOURCE=<build>/tests/fixtures/drag-source npm test

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const {
  startDragMonitor, hasFiles, hasText, hasLinks, NotAuthorizedError,
} = require('../drag-monitor.js');
const { builtPrograms, recordEvents, processGone, waitUntil } = require('../support/helpers.js');
const { startXvfb, lineCollector } = require('../support/xvfb.js');

const { monitorPath, sourcePath, skip } = builtPrograms();
const allEvents = ['ready', 'drag-start', 'drag-end', 'tick', 'spawn', 'restart', 'error'];

// Two folders and a file, and their text/uri-list.
function dropTree(t) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-monitor-client-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const items = [path.join(directory, 'Holiday Photos'), path.join(directory, 'Music'), path.join(directory, 'notes.txt')];
  fs.mkdirSync(items[0]);
  fs.mkdirSync(items[1]);
  fs.writeFileSync(items[2], 'Remember the milk.\n');
  const uriList = path.join(directory, 'drop.uri-list');
  fs.writeFileSync(uriList, items.map((item) => `${pathToFileURL(item).href}\r\n`).join(''));
  return uriList;
}

test('drags on a private X server', { skip }, async (t) => {
  const display = await startXvfb(t);
  const env = { ...process.env, DISPLAY: display };
  const xdotool = (...args) => promisify(execFile)('xdotool', args, { env });

  const source = spawn(sourcePath, ['--types', 'text/uri-list,text/plain', '--uri-list-file', dropTree(t)],
    { env, stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => source.kill());
  const sourceLines = lineCollector(source.stdout, 'the drag source');
  await sourceLines.waitFor((line) => line === 'ready');

  const monitor = startDragMonitor(monitorPath, { env, initialBackoffMs: 100 });
  t.after(() => monitor.stop());
  const events = recordEvents(monitor, allEvents);

  // Press and let the source take the drag selection; resolves with the
  // drag-start event.
  async function startDrag(from) {
    await xdotool('mousemove', '200', '200', 'mousedown', '1');
    const owned = sourceLines.lines.length;
    source.stdin.write('own\n');
    await sourceLines.waitFor((line) => line.startsWith('owned '), { from: owned });
    const start = await events.waitFor((event) => event.name === 'drag-start', { from, what: 'drag-start' });
    assert.deepEqual(start.payload, { event: 'drag-start', types: ['text/uri-list', 'text/plain'], folders: 2 });
    assert.deepEqual([hasFiles(start.payload), hasText(start.payload), hasLinks(start.payload)], [true, true, false]);
    return start;
  }
  // A whole drag; resolves with the index of its drag-end event.
  async function drag(from) {
    const start = await startDrag(from);
    await xdotool('mousemove', '500', '400', 'mouseup', '1');
    const end = await events.waitFor((event) => event.name === 'drag-end', { from: start.index, what: 'drag-end' });
    assert.deepEqual(end.payload, { event: 'drag-end' });
    return end.index;
  }

  await t.test('a drag of two folders and a file, then the heartbeat', async () => {
    const ready = await events.waitFor((event) => event.name === 'ready', { what: 'ready' });
    const end = await drag(ready.index);
    await events.waitFor((event) => event.name === 'tick', { from: end, what: 'a tick after the drag' });
    assert.equal(events.seen.filter((event) => event.name === 'drag-start').length, 1);
  });

  await t.test('a monitor killed mid-drag: the drag ends, and the replacement reports the next drag', async () => {
    const { payload: { pid } } = events.seen.findLast((event) => event.name === 'spawn');
    const start = await startDrag(events.seen.length);
    process.kill(pid, 'SIGKILL');
    const restart = await events.waitFor((event) => event.name === 'restart', { from: start.index, what: 'a restart' });
    assert.equal(restart.payload.reason, 'exited');
    assert.equal(restart.payload.signal, 'SIGKILL');
    assert.deepEqual(events.seen.slice(start.index + 1, restart.index).map(({ name, payload }) => [name, payload]),
      [['drag-end', { event: 'drag-end', synthetic: true }]]);
    await xdotool('mouseup', '1');
    const ready = await events.waitFor((event) => event.name === 'ready', { from: restart.index, what: 'ready again' });
    await drag(ready.index);
  });
});

test('a monitor whose parent is killed ends by itself', { skip }, async (t) => {
  const modulePath = path.join(__dirname, '..', 'drag-monitor.js');
  const parent = spawn(process.execPath, ['-e', `
    const { startDragMonitor } = require(${JSON.stringify(modulePath)});
    startDragMonitor(${JSON.stringify(monitorPath)}).on('spawn', ({ pid }) => console.log(pid));
  `], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => parent.kill('SIGKILL'));
  const output = lineCollector(parent.stdout, 'the parent');
  await output.waitFor(() => true);
  const pid = Number(output.lines[0]);
  parent.kill('SIGKILL');
  // It notices the closed pipe at its next write, the tick within about 2 s.
  await waitUntil(() => processGone(pid), { what: 'the orphaned monitor to end' });
});

test('the real monitor without DISPLAY: an error naming it, and no retry', { skip }, async () => {
  const monitor = startDragMonitor(monitorPath, { env: { DISPLAY: undefined }, initialBackoffMs: 1 });
  const events = recordEvents(monitor, allEvents);
  const { payload: error } = await events.waitFor((event) => event.name === 'error', { what: 'an error' });
  assert.equal(error.code, 'NO_DISPLAY');
  assert.equal(error.message, 'drag-monitor has no display to watch: DISPLAY is unset (exit status 69)');
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(events.seen.map((event) => event.name), ['spawn', 'error']);
});

// An Xauthority file of one MIT-MAGIC-COOKIE-1 entry for any display
// (family FamilyWild), as Xvfb -auth and the monitor read it.
function authorityFile(t, byte) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-monitor-auth-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const field = (bytes) => Buffer.concat([Buffer.from([bytes.length >> 8, bytes.length & 0xff]), bytes]);
  const file = path.join(folder, 'Xauthority');
  fs.writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xff]), field(Buffer.alloc(0)), field(Buffer.alloc(0)),
    field(Buffer.from('MIT-MAGIC-COOKIE-1')), field(Buffer.alloc(16, byte))]));
  return file;
}

test('the real monitor refused by the X server: a NotAuthorizedError naming DISPLAY and XAUTHORITY, no retry',
  { skip }, async (t) => {
    const display = await startXvfb(t, ['-auth', authorityFile(t, 0x5a)]);
    const xauthority = authorityFile(t, 0xa5);
    const monitor = startDragMonitor(monitorPath, { env: { DISPLAY: display, XAUTHORITY: xauthority }, initialBackoffMs: 1 });
    const events = recordEvents(monitor, allEvents);
    const { payload: error } = await events.waitFor((event) => event.name === 'error', { what: 'an error' });
    assert.ok(error instanceof NotAuthorizedError);
    assert.equal(error.code, 'NOT_AUTHORIZED');
    assert.equal(error.exitCode, 77);
    assert.equal(error.message, `drag-monitor was refused by the X server of DISPLAY=${JSON.stringify(display)} `
      + `(exit status 77): XAUTHORITY=${JSON.stringify(xauthority)} holds no valid cookie for it; start the monitor `
      + 'with the DISPLAY and XAUTHORITY of the desktop session');
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(events.seen.map((event) => event.name), ['spawn', 'error']);
  });
