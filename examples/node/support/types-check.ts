// Compiled by tsc --noEmit (test/types.test.js): uses of the declarations
// that must type-check, and misuses marked @ts-expect-error that must not.
import {
  startDragMonitor, parseEvent, sessionNotice, hasFiles, hasText, hasLinks, DragMonitorError, NotAuthorizedError, DragMonitorEvent, RestartInfo,
} from '..';

async function use(): Promise<void> {
  const monitor = startDragMonitor();
  startDragMonitor('/usr/bin/drag-monitor', { env: { DISPLAY: ':0' }, stallTimeoutMs: 5000 });
  monitor.on('drag-start', ({ types, folders }) => console.log(types.join(','), folders + 1));
  monitor.on('drag-start', (start) => console.log(hasFiles(start), hasText(start), hasLinks(start)));
  // @ts-expect-error: only a drag-start has types
  monitor.on('tick', (tick) => hasFiles(tick));
  monitor.on('drag-end', ({ synthetic }) => console.log(synthetic === true));
  monitor.on('restart', (info: RestartInfo) => {
    if (info.reason === 'exited') console.log(info.code, info.signal);
    if (info.reason === 'spawn-failed') console.log(info.error.code);
  });
  monitor.on('error', (error) => console.log(error.code, error.path, error.message));
  for await (const event of monitor) {
    if (event.event === 'drag-start') console.log(event.types.length, event.folders);
  }
  const stopped: Promise<void> = monitor.stop();
  await stopped;
  const parsed: DragMonitorEvent | null = parseEvent('{"event":"tick"}');
  console.log(parsed?.event);

  // @ts-expect-error: no such event
  monitor.on('drag-move', () => {});
  // @ts-expect-error: folders is a number
  monitor.on('drag-start', ({ folders }: { folders: string }) => console.log(folders));
  startDragMonitor({ monitorPath: '/usr/bin/drag-monitor', env: { DISPLAY: undefined } });
  // @ts-expect-error: undefined in a Wayland session until the first ready
  const early: string | null = monitor.sessionNotice;
  const notice: string | null | undefined = monitor.sessionNotice;
  const active: boolean | undefined = monitor.extensionActive;
  console.log(early, notice, active, sessionNotice({ XDG_SESSION_TYPE: 'wayland' }, 'linux', true));
  // @ts-expect-error: extensionActive is read-only
  monitor.extensionActive = true;
  monitor.on('error', (error) => {
    if (error instanceof NotAuthorizedError) console.log(error.exitCode === 77);
    if (error instanceof DragMonitorError) console.log(error.code);
  });
  // @ts-expect-error: with the options first there is no second argument
  startDragMonitor({ env: {} }, {});
  // @ts-expect-error: sessionNotice is read-only
  monitor.sessionNotice = 'x';
  for await (const event of monitor) {
    // @ts-expect-error: only drag-start has types
    if (event.event === 'tick') console.log(event.types);
  }
}

void use;
declare const console: { log(...values: unknown[]): void };
