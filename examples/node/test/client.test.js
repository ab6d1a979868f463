'use strict';
// The client without a display: line splitting, parsing, and supervision of
// the child, against a scripted stand-in for the monitor.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  startDragMonitor, createLineSplitter, parseEvent, sessionNotice, hasFiles, hasText, hasLinks, DragMonitorError,
  NotAuthorizedError,
} = require('../drag-monitor.js');
const { recordEvents, processGone, waitUntil } = require('../support/helpers.js');

const modulePath = path.join(__dirname, '..', 'drag-monitor.js');
const allEvents = ['ready', 'drag-start', 'drag-end', 'tick', 'spawn', 'restart', 'error'];
const ready = '{"event":"ready"}\n';
const tick = '{"event":"tick"}\n';
const dragStart = '{"event":"drag-start","types":["text/plain"],"folders":0}\n';
const syntheticEnd = { event: 'drag-end', synthetic: true };

// An executable drag-monitor that runs fake-monitor.js with the given
// scripts. With gnome, it runs it as drag-monitor execs drag-monitor-gnome
// in a GNOME Shell session: the process's executable is then a file of that
// name (Node itself, linked or copied there).
function fakeMonitor(t, scripts, { gnome = false } = {}) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-monitor-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  let interpreter = process.execPath;
  if (gnome) {
    interpreter = path.join(directory, 'drag-monitor-gnome');
    try {
      fs.linkSync(fs.realpathSync(process.execPath), interpreter);
    } catch {
      fs.copyFileSync(process.execPath, interpreter);
      fs.chmodSync(interpreter, 0o755);
    }
  }
  const executable = path.join(directory, 'drag-monitor');
  fs.writeFileSync(executable,
    `#!/bin/sh\nexec ${quote(interpreter)} ${quote(path.join(__dirname, '..', 'support', 'fake-monitor.js'))}\n`,
    { mode: 0o755 });
  const pidFile = path.join(directory, 'pids');
  return {
    path: executable,
    // Whatever session the tests run in, the fake's is no Wayland session.
    env: {
      ...process.env, FAKE_MONITOR_STATE: directory, FAKE_MONITOR_SCRIPTS: JSON.stringify(scripts),
      XDG_SESSION_TYPE: undefined, WAYLAND_DISPLAY: undefined,
    },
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

test('exit status 69 (no display) and 77 (refused by the X server) are errors that name the cause, not retried', { timeout: 60000 }, async (t) => {
  const refused = 'drag-monitor was refused by the X server of DISPLAY=":5" (exit status 77): ';
  const advice = ' holds no valid cookie for it; start the monitor with the DISPLAY and XAUTHORITY of the desktop session';
  const cases = [
    { status: 69, env: { DISPLAY: undefined }, code: 'NO_DISPLAY', message: 'drag-monitor has no display to watch: DISPLAY is unset (exit status 69)' },
    { status: 69, env: { DISPLAY: '' }, code: 'NO_DISPLAY', message: 'drag-monitor has no display to watch: DISPLAY is empty (exit status 69)' },
    { status: 69, env: { DISPLAY: 'not a display' }, code: 'NO_DISPLAY',
      message: 'drag-monitor has no display to watch: DISPLAY="not a display" is not an X display name (exit status 69)' },
    { status: 77, env: { DISPLAY: ':5', XAUTHORITY: '/run/user/1000/gdm/Xauthority' }, code: 'NOT_AUTHORIZED',
      message: `${refused}XAUTHORITY="/run/user/1000/gdm/Xauthority"${advice}` },
    { status: 77, env: { DISPLAY: ':5', XAUTHORITY: undefined }, code: 'NOT_AUTHORIZED',
      message: `${refused}XAUTHORITY is unset, so ~/.Xauthority${advice}` },
  ];
  for (const { status, env, code, message } of cases) {
    await t.test(message, async (t) => {
      const fake = fakeMonitor(t, [[{ exit: status }]]);
      const monitor = startDragMonitor(fake.path, { env: { ...fake.env, ...env }, initialBackoffMs: 1 });
      const events = recordEvents(monitor, allEvents);
      const { payload: error } = await events.waitFor((event) => event.name === 'error', { what: 'an error' });
      assert.equal(error.message, message);
      assert.equal(error.code, code);
      assert.equal(error.exitCode, status);
      assert.ok(error instanceof DragMonitorError);
      assert.equal(error instanceof NotAuthorizedError, status === 77);
      assert.equal(error.name, status === 77 ? 'NotAuthorizedError' : 'DragMonitorError');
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
    // As events.on does: the events already come, then an AbortError.
    await assert.rejects(async () => {
      for await (const event of monitor) {
        seen.push(event);
        if (event.event === 'drag-start') controller.abort('enough');
      }
    }, (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR' && error.cause === 'enough');
    assert.deepEqual(seen, [{ event: 'ready' }, { event: 'drag-start', types: ['text/plain'], folders: 0 }, syntheticEnd]);
    await waitUntil(() => processGone(fake.pids()[0]), { what: 'the monitor to end' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(fake.pids().length, 1, 'no replacement');
  });
  await t.test('aborted before the start', async (t) => {
    const fake = fakeMonitor(t, [[{ write: ready }]]);
    const monitor = startDragMonitor(fake.path, { env: fake.env, signal: AbortSignal.abort() });
    const seen = [];
    await assert.rejects(async () => {
      for await (const event of monitor) seen.push(event);
    }, { name: 'AbortError', code: 'ABORT_ERR' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(seen, []);
    assert.deepEqual(fake.pids(), [], 'nothing started');
  });
});

test('stop() without the signal ends a loop without an error', async (t) => {
  const fake = fakeMonitor(t, [[{ write: ready }]]);
  const controller = new AbortController();
  const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 60000, signal: controller.signal });
  const seen = [];
  for await (const event of monitor) {
    seen.push(event.event);
    monitor.stop();
  }
  controller.abort();
  assert.deepEqual(seen, ['ready']);
});

test('the arguments are checked at the call, and the options may come first', async (t) => {
  const misuses = [
    [[5], TypeError, /monitorPath must be a non-empty string or a file: URL, not number/],
    [[''], TypeError, /monitorPath must be a non-empty string or a file: URL, not an empty string/],
    [[null, 'fast'], TypeError, /options must be an object, not string/],
    [[{ env: {} }, {}], TypeError, /with the options first, there is no second argument/],
    [[null, { env: 'DISPLAY=:0' }], TypeError, /options.env must be an object, not string/],
    [[null, { stallTimeoutMs: '5000' }], TypeError, /options.stallTimeoutMs must be a number, not string/],
    [[null, { stallTimeoutMs: 0 }], RangeError, /options.stallTimeoutMs must be more than 0, not 0/],
    [[null, { initialBackoffMs: -1 }], RangeError, /options.initialBackoffMs must be 0 or more, not -1/],
    [[null, { maxBackoffMs: NaN }], TypeError, /options.maxBackoffMs must be a number/],
    [[null, { maxRestarts: 2.5 }], RangeError, /options.maxRestarts must be a whole number, 0 or more, or Infinity, not 2.5/],
    [[null, { signal: { aborted: false } }], TypeError, /options.signal must be an AbortSignal/],
  ];
  for (const [args, type, message] of misuses) {
    assert.throws(() => startDragMonitor(...args), (error) => error instanceof type && message.test(error.message),
      JSON.stringify(args));
  }
  const fake = fakeMonitor(t, [[{ write: ready }]]);
  for (const args of [[{ monitorPath: fake.path, env: fake.env }], [new URL(`file://${fake.path}`), { env: fake.env }]]) {
    const monitor = startDragMonitor(...args);
    t.after(() => monitor.stop());
    await recordEvents(monitor, allEvents).waitFor((event) => event.name === 'ready', { what: 'ready' });
    await monitor.stop();
  }
  assert.equal(fake.pids().length, 2);
});

test('options.env is added to the parent environment; a variable given as undefined is left out', async (t) => {
  const fake = fakeMonitor(t, [[{ env: { DRAG_MONITOR_INHERITED: 'yes', DRAG_MONITOR_GIVEN: 'given', DRAG_MONITOR_LEFT_OUT: null } },
    { write: ready }]]);
  process.env.DRAG_MONITOR_INHERITED = 'yes';
  process.env.DRAG_MONITOR_LEFT_OUT = 'inherited';
  t.after(() => {
    delete process.env.DRAG_MONITOR_INHERITED;
    delete process.env.DRAG_MONITOR_LEFT_OUT;
  });
  const { FAKE_MONITOR_STATE, FAKE_MONITOR_SCRIPTS } = fake.env;
  const monitor = startDragMonitor(fake.path, {
    env: { FAKE_MONITOR_STATE, FAKE_MONITOR_SCRIPTS, DRAG_MONITOR_GIVEN: 'given', DRAG_MONITOR_LEFT_OUT: undefined },
    maxRestarts: 0,
  });
  t.after(() => monitor.stop());
  const events = recordEvents(monitor, allEvents);
  // A mismatch would exit with status 3, and maxRestarts 0 make that an error.
  await events.waitFor((event) => event.name === 'ready' || event.name === 'error', { what: 'ready' });
  assert.deepEqual(names(events.seen), ['ready']);
});

// The parent's own loop blocked in a handler (a modal dialog, a long
// computation) for longer than stallTimeoutMs: lines already waiting in the
// pipe, or coming soon after, show the monitor alive.
test('a stall is the monitor\'s silence, not time this process spent blocked', { timeout: 60000 }, async (t) => {
  const blockFor = (ms) => {
    const until = Date.now() + ms;
    while (Date.now() < until) { /* blocked, as in showOpenDialogSync */ }
  };
  const cases = [
    // Lines wait in the pipe when the block ends, just after the watchdog
    // was due.
    { what: 'lines waiting', stallTimeoutMs: 2000, blockMs: 2500, script: [{ write: ready }, { wait: 500 }, { write: tick }, { wait: 500 }, { write: tick }, { wait: 60000 }] },
    // Silent through a long block, a line soon after it (within a stall
    // timeout).
    { what: 'a line soon after', stallTimeoutMs: 3000, blockMs: 5000, script: [{ write: ready }, { wait: 6000 }, { write: tick + tick }, { wait: 60000 }] },
  ];
  for (const { what, stallTimeoutMs, blockMs, script } of cases) {
    await t.test(what, async (t) => {
      const fake = fakeMonitor(t, [script]);
      const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs, initialBackoffMs: 20 });
      t.after(() => monitor.stop());
      const events = recordEvents(monitor, allEvents);
      monitor.once('ready', () => blockFor(blockMs));
      await events.waitFor((event) => event.name === 'tick' || event.name === 'restart', { what: 'a tick' });
      assert.deepEqual(names(events.seen).slice(0, 2), ['ready', 'tick']);
      assert.equal(fake.pids().length, 1, 'the monitor was not replaced');
    });
  }
  await t.test('a silent monitor still stalls', async (t) => {
    const fake = fakeMonitor(t, [[{ write: ready }], [{ write: ready + tick }]]);
    const monitor = startDragMonitor(fake.path, { env: fake.env, stallTimeoutMs: 2000, initialBackoffMs: 20 });
    t.after(() => monitor.stop());
    const events = recordEvents(monitor, allEvents);
    monitor.once('ready', () => blockFor(4000));
    const restart = await events.waitFor((event) => event.name === 'restart', { what: 'a restart' });
    assert.deepEqual(restart.payload, { reason: 'stalled', delayMs: 20 });
  });
});

test('a Wayland session is told once, when the first ready shows the monitor does not watch through the GNOME Shell extension', async (t) => {
  const notice = 'a Wayland session (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0): drag-monitor sees only drags '
    + 'between X11 (XWayland) applications, not those of native Wayland applications; on GNOME its shell extension '
    + 'shows those too once enabled (gnome-extensions enable drag-monitor@drag-monitor, then log out and in)';
  const cases = [
    [{ XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' }, 'linux', undefined, notice],
    [{ WAYLAND_DISPLAY: 'wayland-1' }, 'linux', false, notice.replace('XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0', 'WAYLAND_DISPLAY=wayland-1')],
    [{ XDG_SESSION_TYPE: 'wayland' }, 'freebsd', undefined, notice.replace(', WAYLAND_DISPLAY=wayland-0', '')],
    [{ XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' }, 'linux', true, null],
    [{ XDG_SESSION_TYPE: 'x11', WAYLAND_DISPLAY: '' }, 'linux', false, null],
    [{ XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' }, 'darwin', false, null],
    [{}, 'linux', undefined, null],
  ];
  for (const [env, platform, active, expected] of cases) {
    assert.equal(sessionNotice(env, platform, active), expected, JSON.stringify([env, platform, active]));
  }

  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  t.after(() => process.off('warning', onWarning));
  const linux = process.platform === 'linux';
  const darwin = process.platform === 'darwin';
  const wayland = { XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' };
  // Each fake still runs when its ready is read, as the monitor does; the
  // one started twice is replaced when it stalls.
  const runs = [
    // The X11 binding, started twice: told once, not at every restart.
    { what: 'the X11 binding', gnome: false, env: wayland, scripts: [[{ write: ready }]], runs: 2,
      active: false, notice: darwin ? null : notice },
    // drag-monitor exec'd drag-monitor-gnome: the extension answered.
    { what: 'drag-monitor-gnome', gnome: true, env: wayland, scripts: [[{ write: ready }]], runs: 1,
      active: linux, notice: linux || darwin ? null : notice },
    { what: 'drag-monitor-gnome replaced on disk', gnome: true, env: wayland,
      scripts: [[{ unlinkExecutable: true }, { write: ready }]], runs: 1, active: linux, notice: linux || darwin ? null : notice },
    { what: 'an X11 session', gnome: false, env: { XDG_SESSION_TYPE: 'x11', WAYLAND_DISPLAY: undefined },
      scripts: [[{ write: ready }]], runs: 1, active: false, notice: null },
  ];
  for (const run of runs) {
    warnings.length = 0;
    const fake = fakeMonitor(t, run.scripts, { gnome: run.gnome });
    const monitor = startDragMonitor(fake.path,
      { env: { ...fake.env, ...run.env }, stallTimeoutMs: run.runs > 1 ? 1000 : 60000, initialBackoffMs: 1, maxRestarts: Infinity });
    t.after(() => monitor.stop());
    assert.equal(monitor.sessionNotice, run.env === wayland && !darwin ? undefined : null, `${run.what}: before ready`);
    assert.equal(monitor.extensionActive, undefined, `${run.what}: before ready`);
    // Known before the listeners of ready run.
    const atReady = [];
    monitor.on('ready', () => atReady.push({ notice: monitor.sessionNotice, active: monitor.extensionActive }));
    const events = recordEvents(monitor, allEvents);
    for (let n = 0; n < run.runs; n += 1) {
      await events.waitFor((event) => event.name === 'ready', { what: `ready ${n + 1}`, from: n === 0 ? 0 : events.seen.length });
    }
    await monitor.stop();
    assert.deepEqual(atReady, Array(run.runs).fill({ notice: run.notice, active: run.active }), run.what);
    assert.deepEqual(warnings.map(({ name, code, message }) => ({ name, code, message })),
      run.notice === null ? [] : [{ name: 'DragMonitorWarning', code: 'WAYLAND_SESSION', message: notice }], run.what);
  }
});

test('hasFiles, hasText and hasLinks answer alike for X11 and macOS types', () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'drag-types.json'), 'utf8'));
  assert.ok(cases.some(({ platform }) => platform === 'x11') && cases.some(({ platform }) => platform === 'macos'));
  for (const { what, platform, types, folders, files, text, links } of cases) {
    const event = { event: 'drag-start', types, folders };
    assert.deepEqual({ files: hasFiles(event), text: hasText(event), links: hasLinks(event) }, { files, text, links },
      `${platform}: ${what}`);
  }
  // A line whose members are missing or of the wrong kind is no drag of anything.
  for (const odd of [{ event: 'drag-start' }, { event: 'drag-start', types: 'text/uri-list', folders: '1' }, null]) {
    assert.deepEqual([hasFiles(odd), hasText(odd), hasLinks(odd)], [false, false, false], JSON.stringify(odd));
  }
});
