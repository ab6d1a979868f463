// Compiled by tsc --noEmit with Node's own type declarations
// (test/types.test.js): the monitor as an app uses it, with the standard
// helpers of node:events and an AbortSignal.
import { on, once } from 'node:events';
import { startDragMonitor, DragStartEvent, ReadyEvent } from 'drag-monitor-client';

export async function consume(): Promise<void> {
  const controller = new AbortController();
  const monitor = startDragMonitor(null, { signal: controller.signal, maxRestarts: 3 });
  // events.once and events.on take the monitor; Node's declarations give
  // their results as any[].
  const [ready] = (await once(monitor, 'ready')) as [ReadyEvent];
  console.log(ready.event);
  monitor.once('tick', (tick) => console.log(tick.event));
  monitor.on('error', (failure) => console.log(failure.code, failure.exitCode, failure.restarts));
  monitor.removeAllListeners('tick');
  monitor.removeAllListeners();
  const listening: number = monitor.listenerCount('drag-end');
  console.log(listening, monitor.eventNames().length, monitor.getMaxListeners());
  monitor.emit('drag-end', { event: 'drag-end', synthetic: true });
  for await (const [start] of on(monitor, 'drag-start', { signal: controller.signal })) {
    const { types, folders }: DragStartEvent = start;
    console.log(types.length, folders);
    controller.abort();
  }
  // @ts-expect-error: a tick has no payload beyond its name
  monitor.emit('tick', { event: 'tick', types: [] });
  // @ts-expect-error: the signal is an AbortSignal
  startDragMonitor(null, { signal: 'stop' });
}
