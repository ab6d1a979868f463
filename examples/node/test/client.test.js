'use strict';
// The client without a display: line splitting, parsing, and supervision of
// the child, against a scripted stand-in for the monitor.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startDragMonitor, createLineSplitter, parseEvent } = require('../drag-monitor.js');
const { recordEvents, processGone, waitUntil } = require('../support/helpers.js');

const modulePath = path.join(__dirname, '..', 'drag-monitor.js');
const allEvents = ['ready', 'drag-start', 'drag-end', 'tick', 'spawn', 'restart', 'error'];
const ready = '{"event":"ready"}\n';
const tick = '{"event":"tick"}\n';
const dragStart = '{"event":"drag-start","types":["text/plain"],"folders":0}\n';
const syntheticEnd = { event: 'drag-end', synthetic: true };

// An executable that runs fake-monitor.js with the given scripts.
function fakeMonitor(t, scripts) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-monitor-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  const executable = path.join(directory, 'drag-monitor');
  fs.writeFileSync(executable,
    `#!/bin/sh\nexec ${quote(process.execPath)} ${quote(path.join(__dirname, '..', 'support', 'fake-monitor.js'))}\n`,
    { mode: 0o755 });
  const pidFile = path.join(directory, 'pids');
  return {
    path: executable,
    env: { ...process.env, FAKE_MONITOR_STATE: directory, FAKE_MONITOR_SCRIPTS: JSON.stringify(scripts) },
    pids: () => (fs.existsSync(pidFile) ? fs.readFileSync(pidFile, 'utf8').split('\n').filter(Boolean).map(Number) : []),
  };
}

const names = (events) => events.map((event) => event.name).filter((name) => name !== 'spawn');

test('the line splitter yields whole lines wherever the chunks are cut', () => {
  const lines = [
    '{"event":"ready"}',
    '{"event":"drag-start","types":["text/uri-list","application/x-ü-📁"],"folders":2}',
    '',
    '{"event":"tick"}',
  ];
  const stream = Buffer.from(`${lines.join('\n')}\n{"event":"drag-`);
  const split = (chunks) => {
    const found = [];
    const push = createLineSplitter((line) => found.push(line));
    for (const chunk of chunks) push(chunk);
    return found;
  };
  // Every way of cutting the stream into three chunks (empty ones included)
  // covers lines and multi-byte characters spread over one, two or three.
  for (let first = 0; first <= stream.length; first += 1) {
    for (let second = first; second <= stream.length; second += 1) {
      const chunks = [stream.subarray(0, first), stream.subarray(first, second), stream.subarray(second)];
      assert.deepEqual(split(chunks), lines, `cut at ${first} and ${second}`);
    }
  }
  const bytes = [...stream].map((byte) => Buffer.from([byte]));
  assert.deepEqual(split(bytes), lines, 'one byte per chunk');
});


test('parseEvent reads members by key and ignores lines that are not events', () => {
  const cases = [
    ['{"event":"ready"}', { event: 'ready' }],
    ['{"event":"drag-start","types":["text/uri-list"],"folders":2}', { event: 'drag-start', types: ['text/uri-list'], folders: 2 }],
    ['{"folders":0,"types":[],"event":"drag-start"}', { event: 'drag-start', types: [], folders: 0 }],
    ['{"types":["a\\"b\\\\c\\n"],"folders":1,"event":"drag-start"}', { event: 'drag-start', types: ['a"b\\c\n'], folders: 1 }],
    ['{"event":"drag-end"}', { event: 'drag-end' }],
    ['{"event":"tick","extra":1}', { event: 'tick' }],
    ['{"event":"paused"}', null],
    ['{"event":"tick"', null],
    ['', null],
    ['null', null],
    ['["tick"]', null],
    ['"tick"', null],
  ];
  for (const [line, expected] of cases) assert.deepEqual(parseEvent(line), expected, line);
});

test('events reach the listeners in stream order, as their event objects', async (t) => {
  const fake = fakeMonitor(t, [[
    { write: ready }, { wait: 20 },
    { write: '{"types":["text/uri-list",' }, { wait: 20 },
    { write: '"text/plain"],"event":"drag-st' }, { wait: 20 },
    { write: `art","folders":2}\n${tick}{"event":"drag-` }, { wait: 20 },
    { write: 'end"}\n' },
  ]]);
  const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000 });
  t.after(() => monitor.stop());
  const events = recordEvents(monitor, allEvents);
  await events.waitFor((event) => event.name === 'drag-end', { what: 'drag-end' });
  assert.deepEqual(events.seen.slice(1), [
    { name: 'ready', payload: { event: 'ready' } },
    { name: 'drag-start', payload: { event: 'drag-start', types: ['text/uri-list', 'text/plain'], folders: 2 } },
    { name: 'tick', payload: { event: 'tick' } },
    { name: 'drag-end', payload: { event: 'drag-end' } },
  ]);
  const [pid] = fake.pids();
  assert.deepEqual(events.seen[0], { name: 'spawn', payload: { pid } });
});

test('a monitor that ends mid-drag: a cut-off last line is dropped, a synthetic drag-end comes before the restart', async (t) => {
  // The replacement's first bytes would complete the first fragment, should
  // it be carried over into the next monitor's stream.
  for (const fragment of ['', '{"event":"drag-', '{"event":"drag-end"}']) {
    await t.test(JSON.stringify(fragment), async (t) => {
      const fake = fakeMonitor(t, [
        [{ write: ready + dragStart + fragment }, { exit: 0 }],
        [{ write: `end"}\n${ready}` }],
      ]);
      const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000, initialBackoffMs: 20 });
      t.after(() => monitor.stop());
      const events = recordEvents(monitor, allEvents);
      const restart = await events.waitFor((event) => event.name === 'restart', { what: 'a restart' });
      await events.waitFor((event) => event.name === 'ready', { from: restart.index, what: 'ready again' });
      await monitor.stop();
      assert.deepEqual(names(events.seen), ['ready', 'drag-start', 'drag-end', 'restart', 'ready']);
      assert.deepEqual(events.seen[restart.index - 1].payload, syntheticEnd);
      assert.deepEqual(restart.payload, { reason: 'exited', delayMs: 20, code: 0, signal: null });
    });
  }
});

test('a monitor that exits is restarted after a delay that doubles and resets once one ticks', async (t) => {
  const exits = [{ write: ready }, { exit: 3 }];
  const cases = [
    {
      options: { initialBackoffMs: 20 },
      runs: [exits, exits, exits, [{ write: ready + tick }, { exit: 3 }], exits],
      stream: ['ready', 'restart', 'ready', 'restart', 'ready', 'restart', 'ready', 'tick', 'restart'],
      delays: [20, 40, 80, 20],
    },
    {
      options: { initialBackoffMs: 20, maxBackoffMs: 50 },
      runs: [exits],
      stream: ['ready', 'restart', 'ready', 'restart', 'ready', 'restart', 'ready', 'restart'],
      delays: [20, 40, 50, 50],
    },
  ];
  for (const { options, runs, stream, delays } of cases) {
    await t.test(JSON.stringify(options), async (t) => {
      const fake = fakeMonitor(t, runs);
      const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000, ...options });
      t.after(() => monitor.stop());
      const events = recordEvents(monitor, allEvents);
      const restarts = () => events.seen.filter((event) => event.name === 'restart');
      await waitUntil(() => restarts().length >= delays.length, { what: `${delays.length} restarts` });
      monitor.stop();

      const upToLast = events.seen.slice(0, events.seen.indexOf(restarts()[delays.length - 1]) + 1);
      assert.deepEqual(names(upToLast), stream);
      for (const restart of restarts().slice(0, delays.length)) {
        assert.equal(restart.payload.reason, 'exited');
        assert.equal(restart.payload.code, 3);
      }
      assert.deepEqual(restarts().slice(0, delays.length).map((event) => event.payload.delayMs), delays);
    });
  }
});


test('a monitor that stops writing mid-drag is killed, its drag ended, and replaced', async (t) => {
  const fake = fakeMonitor(t, [[{ write: ready + dragStart }], [{ write: ready }]]);
  // The stall clock runs from the spawn, and the fake is an interpreter
  // starting up: on a loaded machine that took more than 1 s before its
  // first line. This is far longer: the client's default.
  const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 5000, initialBackoffMs: 20 });
  t.after(() => monitor.stop());
  const events = recordEvents(monitor, allEvents);
  const first = await events.waitFor((event) => event.name === 'spawn', { what: 'the first spawn' });
  const restart = await events.waitFor((event) => event.name === 'restart', { what: 'a restart' });
  assert.deepEqual(restart.payload, { reason: 'stalled', delayMs: 20 });
  await waitUntil(() => processGone(first.payload.pid), { what: 'the stalled monitor to end' });
  const second = await events.waitFor((event) => event.name === 'spawn', { from: first.index + 1, what: 'the second spawn' });
  assert.notEqual(second.payload.pid, first.payload.pid);
  await events.waitFor((event) => event.name === 'ready', { from: second.index, what: 'ready again' });
  assert.deepEqual(names(events.seen), ['ready', 'drag-start', 'drag-end', 'restart', 'ready']);
  assert.deepEqual(events.seen[restart.index - 1].payload, syntheticEnd);
});

test('a binary that is missing or not executable is an error, and is not retried', async (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-monitor-unusable-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const notExecutable = path.join(directory, 'drag-monitor');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  const cases = [
    { what: 'a missing path', monitorPath: path.join(directory, 'no-such-dir', 'drag-monitor'), code: 'ENOENT' },
    { what: 'a file without execute permission', monitorPath: notExecutable, code: 'EACCES' },
    { what: 'drag-monitor not on PATH', options: { env: { PATH: path.join(directory, 'empty') } }, code: 'ENOENT' },
  ];
  for (const { what, monitorPath, options, code } of cases) {
    await t.test(what, async () => {
      const monitor = startDragMonitor(monitorPath, { initialBackoffMs: 1, ...options });
      const events = recordEvents(monitor, allEvents);
      const { payload: error } = await events.waitFor((event) => event.name === 'error', { what: 'an error' });
      assert.equal(error.code, code);
      assert.equal(error.path, monitorPath ?? 'drag-monitor');
      assert.ok(error.message.includes(code), error.message);
      // Well past the 1 ms back-off: nothing was tried again.
      await new Promise((resolve) => setTimeout(resolve, 100));
      assert.deepEqual(names(events.seen), ['error']);
      assert.equal(await monitor.stop(), undefined);

      // A loop over a monitor throws that error instead.
      const iterated = startDragMonitor(monitorPath, { initialBackoffMs: 1, ...options });
      await assert.rejects(async () => {
        for await (const event of iterated) assert.fail(`an event: ${JSON.stringify(event)}`);
      }, (thrown) => thrown.code === code);
    });
  }
});

test('drag-monitor is looked up on the PATH of the child environment', async (t) => {
  const fake = fakeMonitor(t, [[{ write: ready }]]);
  const monitor = startDragMonitor(undefined, { env: { ...fake.env, PATH: path.dirname(fake.path) } });
  t.after(() => monitor.stop());
  const events = recordEvents(monitor, allEvents);
  await events.waitFor((event) => event.name === 'ready', { what: 'ready' });
  assert.equal(fake.pids().length, 1);
});

test('stop() ends the drag in progress, kills the monitor and resolves once it has gone', async (t) => {
  const fake = fakeMonitor(t, [[{ write: ready + dragStart }]]);
  const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000, initialBackoffMs: 20 });
  t.after(() => monitor.stop());
  const events = recordEvents(monitor, allEvents);
  await events.waitFor((event) => event.name === 'drag-start', { what: 'drag-start' });
  const [pid] = fake.pids();
  const stopped = monitor.stop();
  assert.equal(monitor.stop(), stopped, 'a second stop() gives the same promise');
  assert.deepEqual(events.seen.at(-1), { name: 'drag-end', payload: syntheticEnd });
  assert.equal(await stopped, undefined);
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'the monitor has exited and been reaped');
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual(names(events.seen), ['ready', 'drag-start', 'drag-end']);
  assert.deepEqual(fake.pids(), [pid], 'no replacement');
});

test('async iteration yields the stream events and ends with stop(); leaving the loop stops the monitor', async (t) => {
  await t.test('stopped mid-drag', async (t) => {
    const fake = fakeMonitor(t, [[{ write: ready + dragStart }]]);
    const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000 });
    t.after(() => monitor.stop());
    const seen = [];
    for await (const event of monitor) {
      seen.push(event);
      if (event.event === 'drag-start') monitor.stop();
    }
    assert.deepEqual(seen, [{ event: 'ready' }, { event: 'drag-start', types: ['text/plain'], folders: 0 }, syntheticEnd]);
  });
  await t.test('left with break', async (t) => {
    const fake = fakeMonitor(t, [[{ write: ready + tick + tick }]]);
    const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000 });
    t.after(() => monitor.stop());
    const seen = [];
    for await (const event of monitor) {
      seen.push(event.event);
      if (seen.length === 2) break;
    }
    assert.deepEqual(seen, ['ready', 'tick']);
    assert.throws(() => process.kill(fake.pids()[0], 0), { code: 'ESRCH' }, 'the monitor has gone once the loop is left');
  });
});

test('monitors share one exit hook, and all are killed when the parent process exits', async (t) => {
  const fake = fakeMonitor(t, [[{ write: ready }]]);
  const count = 12; // more than the 10 listeners EventEmitter warns beyond
  const parent = spawn(process.execPath, ['-e', `
    const { startDragMonitor } = require(${JSON.stringify(modulePath)});
    const before = process.listenerCount('exit');
    let readies = 0;
    for (let i = 0; i < ${count}; i += 1) {
      const monitor = startDragMonitor(${JSON.stringify(fake.path)}, { stallTimeoutMs: 60000 });
      monitor.on('ready', () => {
        readies += 1;
        if (readies < ${count}) return;
        console.log(process.listenerCount('exit') - before);
        process.exit(0);
      });
    }
  `], { env: fake.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let errors = '';
  parent.stdout.on('data', (chunk) => { output += chunk; });
  parent.stderr.on('data', (chunk) => { errors += chunk; });
  const [status] = await new Promise((resolve) => parent.on('close', (...result) => resolve(result)));
  assert.equal(status, 0, errors);
  assert.equal(errors, '', 'no MaxListenersExceededWarning');
  assert.equal(output, '1\n', 'exit hooks added');
  const pids = fake.pids();
  assert.equal(pids.length, count);
  for (const pid of pids) await waitUntil(() => processGone(pid), { what: `monitor ${pid} to end` });
});

test('exit status 69 is an error that names the display, and is not retried', { timeout: 60000 }, async (t) => {
  const cases = [
    { display: undefined, named: 'DISPLAY is unset' },
    { display: '', named: 'DISPLAY is empty' },
    { display: 'not a display', named: 'DISPLAY="not a display" is not an X display name' },
  ];
  for (const { display, named } of cases) {
    await t.test(named, async (t) => {
      const fake = fakeMonitor(t, [[{ exit: 69 }]]);
      const env = { ...fake.env, DISPLAY: display };
      if (display === undefined) delete env.DISPLAY;
      const monitor = startDragMonitor(fake.path, { env, initialBackoffMs: 1 });
      const events = recordEvents(monitor, allEvents);
      const { payload: error } = await events.waitFor((event) => event.name === 'error', { what: 'an error' });
      assert.equal(error.message, `drag-monitor has no display to watch: ${named} (exit status 69)`);
      assert.equal(error.code, 'NO_DISPLAY');
      assert.equal(error.exitCode, 69);
      // Well past the 1 ms back-off: nothing was tried again.
      await new Promise((resolve) => setTimeout(resolve, 200));
      assert.deepEqual(names(events.seen), ['error']);
      assert.equal(fake.pids().length, 1);
    });
  }
});

test('restarts in a row without a tick end in an error once there are maxRestarts of them', { timeout: 60000 }, async (t) => {
  const exits = [{ write: ready }, { exit: 1 }];
  const cases = [
    { what: 'a monitor that always exits', runs: [exits], restarts: 3, runsMade: 4 },
    // The tick of the third run starts the count again.
    { what: 'a tick in between', runs: [exits, exits, [{ write: ready + tick }, { exit: 1 }], exits], restarts: 5, runsMade: 6 },
  ];
  for (const { what, runs, restarts, runsMade } of cases) {
    await t.test(what, async (t) => {
      const fake = fakeMonitor(t, runs);
      const monitor = startDragMonitor(fake.path, { env: fake.env, initialBackoffMs: 1, maxRestarts: 3, stallTimeoutMs: 60000 });
      const events = recordEvents(monitor, allEvents);
      const { payload: error } = await events.waitFor((event) => event.name === 'error', { what: 'an error' });
      assert.equal(error.code, 'RESTART_LIMIT');
      assert.equal(error.restarts, 3);
      assert.equal(error.message, 'drag-monitor gave up after 3 restarts without a tick; the last one exited with status 1');
      await new Promise((resolve) => setTimeout(resolve, 200));
      assert.equal(events.seen.filter((event) => event.name === 'restart').length, restarts);
      assert.equal(fake.pids().length, runsMade, 'no run after the error');
    });
  }
  await t.test('a loop over the monitor throws it', async (t) => {
    const fake = fakeMonitor(t, [exits]);
    const monitor = startDragMonitor(fake.path, { env: fake.env, initialBackoffMs: 1, maxRestarts: 1, stallTimeoutMs: 60000 });
    const seen = [];
    await assert.rejects(async () => {
      for await (const event of monitor) seen.push(event.event);
    }, (thrown) => thrown.code === 'RESTART_LIMIT');
    assert.deepEqual(seen, ['ready', 'ready']);
  });
});

test('an AbortSignal stops the monitor', { timeout: 60000 }, async (t) => {
  await t.test('aborted while it runs', async (t) => {
    const fake = fakeMonitor(t, [[{ write: ready + dragStart }]]);
    const controller = new AbortController();
    const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000, signal: controller.signal });
    const seen = [];
    for await (const event of monitor) {
      seen.push(event);
      if (event.event === 'drag-start') controller.abort();
    }
    assert.deepEqual(seen, [{ event: 'ready' }, { event: 'drag-start', types: ['text/plain'], folders: 0 }, syntheticEnd]);
    await waitUntil(() => processGone(fake.pids()[0]), { what: 'the monitor to end' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(fake.pids().length, 1, 'no replacement');
  });
  await t.test('aborted before the start', async (t) => {
    const fake = fakeMonitor(t, [[{ write: ready }]]);
    const monitor = startDragMonitor(fake.path, { env: fake.env, signal: AbortSignal.abort() });
    const seen = [];
    for await (const event of monitor) seen.push(event);
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(seen, []);
    assert.deepEqual(fake.pids(), [], 'nothing started');
  });
});
