"""The client without a display: parsing, and supervision of the child,
against a scripted stand-in for the monitor."""
import asyncio
import errno
import json
import logging
import os
import resource
import subprocess
import sys
import threading
import time
import unittest

from drag_monitor import (AsyncDragMonitor, DragMonitor, DragMonitorError, LineSplitter, NoDisplayError,
                          NotAuthorizedError, RestartLimitError, has_files, has_links, has_text, parse_event,
                          session_notice)
from support import HERE, TIMEOUT, DRAG_START, READY, SYNTHETIC_END, TICK, StandIn, process_gone, process_reaped, stop_when_late, wait_until

DRAG = {"event": "drag-start", "types": ["text/plain"], "folders": 0}


# The stall clock runs from the spawn, and the stand-in is an interpreter
# starting up: on a loaded machine that took more than 1 s before its first
# line. This is far longer: the client's default.
STALL_TIMEOUT = 5.0


def record(monitor, events, until):
    """Appends the monitor's events to events until until(events) holds."""
    for event in monitor:
        events.append(event)
        if until(events):
            return


class ParsingTest(unittest.TestCase):
    def test_lines_split_at_line_feeds_wherever_the_reads_are_cut(self):
        lines = [b'{"event":"ready"}', '{"event":"drag-start","types":["application/x-ü-📁"],"folders":2}'.encode(),
                 b"", b'{"event":"tick"}']
        stream = b"\n".join(lines) + b'\n{"event":"drag-'
        for first in range(len(stream) + 1):
            for second in range(first, len(stream) + 1):
                splitter = LineSplitter()
                found = [line for chunk in (stream[:first], stream[first:second], stream[second:])
                         for line in splitter.feed(chunk)]
                self.assertEqual(found, lines, f"cut at {first} and {second}")

    def test_parse_event_reads_members_by_key_and_ignores_what_is_not_an_event(self):
        cases = [
            ('{"event":"ready"}', {"event": "ready"}),
            ('{"folders":0,"types":[],"event":"drag-start"}', {"event": "drag-start", "types": [], "folders": 0}),
            ('{"types":["a\\"b\\\\c\\n"],"folders":1,"event":"drag-start"}',
             {"event": "drag-start", "types": ['a"b\\c\n'], "folders": 1}),
            ('{"event":"drag-end"}', {"event": "drag-end"}),
            ('{"event":"tick","extra":1}', {"event": "tick"}),
            ('{"event":"paused"}', None),
            ('{"event":"tick"', None),
            ("", None),
            ("null", None),
            ('["tick"]', None),
            ("\xff", None),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(parse_event(line.encode("utf-8", "surrogateescape")), expected)


class TypesTest(unittest.TestCase):
    def test_has_files_has_text_and_has_links_answer_alike_for_x11_and_macos_types(self):
        cases = json.loads((HERE.parent / "drag-types.json").read_text())["cases"]
        self.assertEqual({case["platform"] for case in cases}, {"x11", "macos"})
        for case in cases:
            with self.subTest(f"{case['platform']}: {case['what']}"):
                event = {"event": "drag-start", "types": case["types"], "folders": case["folders"]}
                self.assertEqual((has_files(event), has_text(event), has_links(event)),
                                 (case["files"], case["text"], case["links"]))
        # A line whose members are missing or of the wrong kind is no drag of anything.
        for odd in ({"event": "drag-start"}, {"event": "drag-start", "types": "text/uri-list", "folders": "1"},
                    {"event": "drag-start", "types": [None], "folders": True}):
            with self.subTest(odd=odd):
                self.assertEqual((has_files(odd), has_text(odd), has_links(odd)), (False, False, False))


class SupervisionTest(unittest.TestCase):
    def monitor(self, stand_in, **options):
        restarts = []
        options.setdefault("stall_timeout", 60)
        monitor = DragMonitor(stand_in.path, env=stand_in.env, on_restart=restarts.append, **options)
        self.addCleanup(monitor.stop)
        return stop_when_late(self, monitor), restarts

    def test_events_in_stream_order(self):
        stand_in = StandIn(self, [[
            {"write": READY}, {"wait": 0.02}, {"write": '{"types":["text/uri-list",'}, {"wait": 0.02},
            {"write": '"text/plain"],"event":"drag-st'}, {"wait": 0.02},
            {"write": 'art","folders":2}\n' + TICK + '{"event":"drag-'}, {"wait": 0.02}, {"write": 'end"}\n'}]])
        monitor, _ = self.monitor(stand_in)
        with monitor:
            events = []
            record(monitor, events, lambda events: events[-1]["event"] == "drag-end")
            self.assertEqual(stand_in.pids(), [monitor.pid])
        self.assertEqual(events, [{"event": "ready"},
                                  {"event": "drag-start", "types": ["text/uri-list", "text/plain"], "folders": 2},
                                  {"event": "tick"}, {"event": "drag-end"}])

    def test_a_pipe_numbered_above_1024_is_read_and_watched_for_stalls(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(2048, hard), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        taken = []
        self.addCleanup(lambda: [os.close(fd) for fd in taken])
        with open(os.devnull) as null:
            while not taken or taken[-1] < 1100:
                taken.append(os.dup(null.fileno()))
        stand_in = StandIn(self, [[{"write": READY}], [{"write": READY}]])
        monitor, restarts = self.monitor(stand_in, stall_timeout=STALL_TIMEOUT, initial_backoff=0.02)
        with monitor:
            events = []
            record(monitor, events, lambda events: len(events) == 2)
        self.assertEqual(events, [{"event": "ready"}, {"event": "ready"}])
        self.assertEqual([restart["reason"] for restart in restarts], ["stalled"])

    def test_a_monitor_that_ends_mid_drag_gets_a_synthetic_drag_end_before_its_restart(self):
        # The replacement's first bytes would complete the fragment, should
        # it be carried over into the next monitor's stream.
        for fragment in ["", '{"event":"drag-', '{"event":"drag-end"}']:
            with self.subTest(fragment=fragment):
                stand_in = StandIn(self, [[{"write": READY + DRAG_START + fragment}, {"exit": 0}],
                                          [{"write": 'end"}\n' + READY}]])
                monitor, restarts = self.monitor(stand_in, initial_backoff=0.02)
                seen = []
                for event in monitor:
                    seen.append((event, len(restarts)))
                    if len(seen) == 4:
                        break
                monitor.stop()
                self.assertEqual(seen, [({"event": "ready"}, 0), (DRAG, 0), (SYNTHETIC_END, 0),
                                        ({"event": "ready"}, 1)])
                self.assertEqual(restarts, [{"reason": "exited", "delay": 0.02, "returncode": 0, "error": None}])

    def test_restart_delays_double_up_to_the_maximum_and_reset_once_one_ticks(self):
        exits = [{"write": READY}, {"exit": 3}]
        cases = [
            ({"initial_backoff": 0.02}, [exits, exits, exits, [{"write": READY + TICK}, {"exit": 3}], exits],
             [0.02, 0.04, 0.08, 0.02]),
            ({"initial_backoff": 0.02, "max_backoff": 0.05}, [exits], [0.02, 0.04, 0.05, 0.05]),
        ]
        for options, scripts, delays in cases:
            with self.subTest(options=options):
                monitor, restarts = self.monitor(StandIn(self, scripts), **options)
                with monitor:
                    for _ in monitor:
                        if len(restarts) == len(delays):
                            break
                self.assertEqual([restart["delay"] for restart in restarts], delays)
                self.assertEqual({(restart["reason"], restart["returncode"]) for restart in restarts}, {("exited", 3)})

    def test_a_monitor_that_stops_writing_mid_drag_is_killed_its_drag_ended_and_replaced(self):
        stand_in = StandIn(self, [[{"write": READY + DRAG_START}], [{"write": READY}]])
        monitor, restarts = self.monitor(stand_in, stall_timeout=STALL_TIMEOUT, initial_backoff=0.02)
        with monitor:
            events = []
            record(monitor, events, lambda events: len(events) == 4)
            first, second = stand_in.pids()
        self.assertEqual(events, [{"event": "ready"}, DRAG, SYNTHETIC_END, {"event": "ready"}])
        self.assertEqual(restarts, [{"reason": "stalled", "delay": 0.02, "returncode": None, "error": None}])
        self.assertTrue(process_gone(first))
        self.assertNotEqual(first, second)

    def test_a_binary_that_is_missing_or_not_executable_raises_and_is_not_retried(self):
        stand_in = StandIn(self, [[]])
        not_executable = stand_in.directory / "not-executable"
        not_executable.write_text("#!/bin/sh\n")
        cases = [
            ("a missing path", {"path": stand_in.directory / "no-such-dir" / "drag-monitor"}, FileNotFoundError),
            ("a file without execute permission", {"path": not_executable}, PermissionError),
            ("drag-monitor not on PATH", {"env": {"PATH": str(stand_in.directory / "empty")}}, FileNotFoundError),
        ]
        for what, arguments, error in cases:
            with self.subTest(what):
                restarts = []
                monitor = DragMonitor(on_restart=restarts.append, initial_backoff=0.001, **arguments)
                with self.assertRaises(error) as raised:
                    monitor.start()
                self.assertIn(raised.exception.errno, (errno.ENOENT, errno.EACCES))
                self.assertEqual(list(monitor), [], "stopped for good")
                with self.assertRaises(error):
                    list(DragMonitor(initial_backoff=0.001, **arguments))
                self.assertEqual(restarts, [])
                monitor.stop()

    def test_drag_monitor_is_looked_up_on_the_path_of_the_child_environment(self):
        stand_in = StandIn(self, [[{"write": READY}]])
        with DragMonitor(env=dict(stand_in.env, PATH=str(stand_in.directory))) as monitor:
            self.assertEqual(next(iter(monitor)), {"event": "ready"})
            self.assertEqual(stand_in.pids(), [monitor.pid])

    def test_stop_from_another_thread_ends_the_drag_and_the_iteration_once_the_monitor_has_gone(self):
        stand_in = StandIn(self, [[{"write": READY + DRAG_START}]])
        monitor, restarts = self.monitor(stand_in)
        events = []
        stopped = threading.Event()
        with monitor:
            for event in monitor:
                events.append(event)
                if event["event"] == "drag-start":
                    [pid] = stand_in.pids()
                    stopper = threading.Thread(target=lambda: (monitor.stop(), stopped.set()))
                    stopper.start()
                    self.assertTrue(stopped.wait(10), "stop() returned")
                    self.assertTrue(process_reaped(pid), "the monitor has gone when stop() returns")
                    stopper.join()
        self.assertEqual(events, [{"event": "ready"}, DRAG, SYNTHETIC_END])
        monitor.stop()
        self.assertEqual(stand_in.pids(), [pid], "no replacement")
        self.assertEqual(restarts, [])

    def test_stop_from_another_thread_wakes_an_iteration_that_waits(self):
        for scripts in ([[{"write": READY}]], [[{"write": READY}, {"exit": 1}]]):
            with self.subTest(scripts=scripts):
                stand_in = StandIn(self, scripts)
                monitor, _ = self.monitor(stand_in, initial_backoff=30)
                events = []
                reader = threading.Thread(target=lambda: events.extend(monitor))
                reader.start()
                wait_until(lambda: events, "ready")
                monitor.stop()
                reader.join(10)
                self.assertFalse(reader.is_alive(), "the iteration ended")
                self.assertEqual(events, [{"event": "ready"}])
                self.assertTrue(all(process_reaped(pid) for pid in stand_in.pids()))

    def test_leaving_the_with_block_stops_the_monitor(self):
        stand_in = StandIn(self, [[{"write": READY}]])
        with DragMonitor(stand_in.path, env=stand_in.env) as monitor:
            next(iter(monitor))
        self.assertTrue(process_reaped(stand_in.pids()[0]))
        self.assertIsNone(monitor.pid)

    def test_the_monitor_is_stopped_when_the_interpreter_exits(self):
        stand_in = StandIn(self, [[{"write": READY}]])
        parent = subprocess.run(
            [sys.executable, "-c", "import sys\nfrom drag_monitor import DragMonitor\n"
             "monitor = DragMonitor(sys.argv[1])\nnext(iter(monitor))\nprint(monitor.pid)", str(stand_in.path)],
            env=stand_in.env, cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, text=True,
            timeout=20)
        self.assertEqual((parent.returncode, parent.stderr), (0, ""))
        self.assertEqual(stand_in.pids(), [int(parent.stdout)])
        wait_until(lambda: process_gone(stand_in.pids()[0]), "the orphaned monitor to end")


class GivingUpTest(unittest.TestCase):
    def test_exit_status_69_and_77_raise_an_error_naming_the_cause_and_are_not_retried(self):
        refused = "drag-monitor was refused by the X server of DISPLAY=':5' (exit status 77): "
        advice = " holds no valid cookie for it; start the monitor with the DISPLAY and XAUTHORITY of the desktop session"
        cases = [
            (69, {"DISPLAY": None}, NoDisplayError, "drag-monitor has no display to watch: DISPLAY is unset (exit status 69)"),
            (69, {"DISPLAY": ""}, NoDisplayError, "drag-monitor has no display to watch: DISPLAY is empty (exit status 69)"),
            (69, {"DISPLAY": "not a display"}, NoDisplayError,
             "drag-monitor has no display to watch: DISPLAY='not a display' is not an X display name (exit status 69)"),
            (77, {"DISPLAY": ":5", "XAUTHORITY": "/run/user/1000/gdm/Xauthority"}, NotAuthorizedError,
             f"{refused}XAUTHORITY='/run/user/1000/gdm/Xauthority'{advice}"),
            (77, {"DISPLAY": ":5", "XAUTHORITY": None}, NotAuthorizedError,
             f"{refused}XAUTHORITY is unset, so ~/.Xauthority{advice}"),
        ]
        for status, variables, error_class, message in cases:
            with self.subTest(message):
                stand_in = StandIn(self, [[{"write": READY}, {"exit": status}]])
                env = dict(stand_in.env)
                for name, value in variables.items():
                    if value is None:
                        env.pop(name, None)
                    else:
                        env[name] = value
                restarts = []
                monitor = stop_when_late(self, DragMonitor(stand_in.path, env=env, initial_backoff=0.001,
                                                           on_restart=restarts.append))
                events = []
                with self.assertLogs("drag_monitor", "ERROR") as logged, \
                        self.assertRaises(DragMonitorError) as raised:
                    record(monitor, events, lambda events: False)
                self.assertIs(type(raised.exception), error_class)
                self.assertEqual(str(raised.exception), message)
                self.assertEqual(raised.exception.returncode, status)
                if status == 77:
                    self.assertEqual(raised.exception.code, "NOT_AUTHORIZED")
                self.assertEqual(logged.output, [f"ERROR:drag_monitor:{raised.exception}"])
                self.assertEqual(events, [{"event": "ready"}])
                self.assertEqual(restarts, [])
                self.assertEqual(len(stand_in.pids()), 1)
                self.assertEqual(list(monitor), [], "stopped for good")

    def test_max_restarts_in_a_row_without_a_tick_raise_from_the_iterator(self):
        exits = [{"write": READY}, {"exit": 1}]
        cases = [
            ("a monitor that always exits", [exits], 3, 4),
            # The tick of the third run starts the count again.
            ("a tick in between", [exits, exits, [{"write": READY + TICK}, {"exit": 1}], exits], 5, 6),
        ]
        for what, scripts, restart_count, runs in cases:
            with self.subTest(what):
                stand_in = StandIn(self, scripts)
                restarts = []
                monitor = stop_when_late(self, DragMonitor(stand_in.path, env=stand_in.env, initial_backoff=0.001,
                                                           max_restarts=3, stall_timeout=60,
                                                           on_restart=restarts.append))
                with self.assertRaises(RestartLimitError) as raised:
                    list(monitor)
                self.assertEqual(str(raised.exception),
                                 "drag-monitor gave up after 3 restarts without a tick; the last one exited with status 1")
                self.assertEqual(raised.exception.restarts, 3)
                self.assertEqual(len(restarts), restart_count)
                self.assertEqual(len(stand_in.pids()), runs)

    def test_restarts_and_spawn_failures_are_logged(self):
        stand_in = StandIn(self, [[{"write": READY}, {"exit": 3}], [{"write": READY}]])
        monitor = stop_when_late(self, DragMonitor(stand_in.path, env=stand_in.env, initial_backoff=0.02,
                                                   stall_timeout=60))
        with self.assertLogs("drag_monitor", "WARNING") as logged:
            with monitor:
                record(monitor, [], lambda events: len(events) == 2)
        self.assertEqual(logged.output, ["WARNING:drag_monitor:drag-monitor exited with status 3; "
                                         "starting it again in 0.02 s"])
        with self.assertLogs("drag_monitor", "ERROR") as logged, self.assertRaises(FileNotFoundError):
            DragMonitor(stand_in.directory / "missing").start()
        self.assertEqual(len(logged.output), 1)
        self.assertTrue(logged.output[0].startswith("ERROR:drag_monitor:drag-monitor cannot be run: "), logged.output)

    def test_run_in_thread_calls_back_from_a_thread_of_its_own_and_hands_over_the_error(self):
        stand_in = StandIn(self, [[{"write": READY + DRAG_START}, {"exit": 69}]])
        monitor = stop_when_late(self, DragMonitor(stand_in.path, env=dict(stand_in.env, DISPLAY="")))
        calls = []
        done = threading.Event()

        def on_event(event):
            calls.append((event, threading.current_thread() is threading.main_thread()))

        def on_error(error):
            calls.append((type(error).__name__, threading.current_thread() is threading.main_thread()))
            done.set()

        thread = monitor.run_in_thread(on_event, on_error)
        self.assertTrue(done.wait(TIMEOUT), calls)
        thread.join(TIMEOUT)
        self.assertFalse(thread.is_alive())
        self.assertEqual(calls, [({"event": "ready"}, False), (DRAG, False), (SYNTHETIC_END, False),
                                 ("NoDisplayError", False)])

    def test_run_in_thread_ends_with_stop(self):
        stand_in = StandIn(self, [[{"write": READY}]])
        monitor = stop_when_late(self, DragMonitor(stand_in.path, env=stand_in.env, stall_timeout=60))
        ready = threading.Event()
        thread = monitor.run_in_thread(lambda event: ready.set())
        self.assertTrue(ready.wait(TIMEOUT))
        monitor.stop()
        thread.join(TIMEOUT)
        self.assertFalse(thread.is_alive())


class SessionTest(unittest.TestCase):
    NOTICE = ("a Wayland session (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0): drag-monitor sees only "
              "drags between X11 (XWayland) applications, not those of native Wayland applications; on GNOME its "
              "shell extension shows those too once enabled (gnome-extensions enable drag-monitor@drag-monitor, "
              "then log out and in)")
    WAYLAND = {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-0"}

    def test_session_notice_tells_a_wayland_session_without_the_extension(self):
        cases = [
            (self.WAYLAND, "linux", False, self.NOTICE),
            ({"WAYLAND_DISPLAY": "wayland-1"}, "linux", False,
             self.NOTICE.replace("XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0", "WAYLAND_DISPLAY=wayland-1")),
            ({"XDG_SESSION_TYPE": "wayland"}, "freebsd14", False, self.NOTICE.replace(", WAYLAND_DISPLAY=wayland-0", "")),
            (self.WAYLAND, "linux", True, None),
            ({"XDG_SESSION_TYPE": "x11", "WAYLAND_DISPLAY": ""}, "linux", False, None),
            (self.WAYLAND, "darwin", False, None),
            ({}, "linux", False, None),
        ]
        for env, platform, active, expected in cases:
            with self.subTest(env=env, platform=platform, active=active):
                self.assertEqual(session_notice(env, platform, active), expected)
        self.assertEqual(session_notice(self.WAYLAND, "linux"), self.NOTICE)

    def test_the_first_ready_tells_whether_the_extension_is_active_and_a_notice_is_logged_once(self):
        linux = sys.platform.startswith("linux")
        darwin = sys.platform == "darwin"
        no_gnome = None if linux or darwin else self.NOTICE
        # Each stand-in still runs when its ready is read, as the monitor does;
        # the one started twice is replaced when it stalls.
        cases = [
            # The X11 binding, started twice: logged once, not at every restart.
            ("the X11 binding", False, self.WAYLAND, [[{"write": READY}]], 2, False, None if darwin else self.NOTICE),
            # drag-monitor exec'd drag-monitor-gnome: the extension answered.
            ("drag-monitor-gnome", True, self.WAYLAND, [[{"write": READY}]], 1, linux, no_gnome),
            ("drag-monitor-gnome replaced on disk", True, self.WAYLAND,
             [[{"unlink_executable": True}, {"write": READY}]], 1, linux, no_gnome),
            ("an X11 session", False, {"XDG_SESSION_TYPE": "x11"}, [[{"write": READY}]], 1, False, None),
        ]
        for what, gnome, session, scripts, runs, active, notice in cases:
            with self.subTest(what):
                stand_in = StandIn(self, scripts, gnome=gnome)
                env = dict(stand_in.env, **session)
                monitor = stop_when_late(self, DragMonitor(stand_in.path, env=env, initial_backoff=0.001,
                                                           stall_timeout=1 if runs > 1 else 60, max_restarts=None))
                self.assertEqual((monitor.session_notice, monitor.extension_active), (None, None))
                at_ready = []
                with self.assertLogs("drag_monitor", "DEBUG") as logged:
                    logging.getLogger("drag_monitor").debug("started")  # assertLogs needs one record
                    with monitor:
                        for event in monitor:
                            if event["event"] == "ready":
                                at_ready.append((monitor.session_notice, monitor.extension_active))
                                if len(at_ready) == runs:
                                    break
                self.assertEqual(at_ready, [(notice, active)] * runs)
                warnings = [line for line in logged.output if "Wayland" in line]
                self.assertEqual(warnings, [] if notice is None else [f"WARNING:drag_monitor:{notice}"])

    def test_async_drag_monitor_tells_it_too(self):
        stand_in = StandIn(self, [[{"write": READY}]], gnome=True)
        expected = (None, sys.platform.startswith("linux"))

        async def main():
            monitor = AsyncDragMonitor(stand_in.path, env=dict(stand_in.env, **self.WAYLAND), stall_timeout=60)
            self.assertEqual((monitor.session_notice, monitor.extension_active), (None, None))
            async with monitor:
                async for event in monitor:
                    return event, (monitor.session_notice, monitor.extension_active)

        self.assertEqual(asyncio.run(asyncio.wait_for(main(), TIMEOUT)), ({"event": "ready"}, expected))


class CommandLineTest(unittest.TestCase):
    def test_python_m_drag_monitor_prints_json_lines_and_each_restart_once(self):
        stand_in = StandIn(self, [[{"write": READY + DRAG_START}, {"exit": 3}], [{"write": READY}, {"exit": 69}]])
        result = subprocess.run([sys.executable, "-m", "drag_monitor", str(stand_in.path)], env=stand_in.env,
                                capture_output=True, text=True, timeout=TIMEOUT, check=False)
        self.assertEqual(result.stdout, READY + DRAG_START + '{"event":"drag-end","synthetic":true}\n' + READY)
        self.assertEqual(result.stderr.count("exited with status 3"), 1, result.stderr)
        self.assertEqual(result.returncode, 1)


class AsyncTest(unittest.IsolatedAsyncioTestCase):
    async def test_events_and_a_stop_mid_drag(self):
        stand_in = StandIn(self, [[{"write": READY + DRAG_START}]])
        events = []
        async with AsyncDragMonitor(stand_in.path, env=stand_in.env) as monitor:
            async for event in monitor:
                events.append(event)
                if event["event"] == "drag-start":
                    pid = monitor.pid
                    await monitor.stop()
                    self.assertTrue(process_reaped(pid))
        self.assertEqual(events, [{"event": "ready"}, DRAG, SYNTHETIC_END])

    async def test_a_cancelled_wait_loses_no_event_and_restarts_are_told_on_the_loop(self):
        stand_in = StandIn(self, [[{"write": READY}, {"wait": 0.3}, {"write": DRAG_START}, {"exit": 0}],
                                  [{"write": READY}]])
        restarts = []
        loop = asyncio.get_running_loop()
        on_restart = lambda restart: restarts.append((restart["reason"], asyncio.get_running_loop() is loop))
        async with AsyncDragMonitor(stand_in.path, env=stand_in.env, initial_backoff=0.02,
                                    on_restart=on_restart) as monitor:
            events = monitor.__aiter__()
            self.assertEqual(await events.__anext__(), {"event": "ready"})
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(events.__anext__(), 0.05)
            self.assertEqual([await events.__anext__() for _ in range(3)],
                             [DRAG, SYNTHETIC_END, {"event": "ready"}])
        self.assertEqual(restarts, [("exited", True)])

    async def test_a_missing_binary_raises(self):
        with self.assertRaises(FileNotFoundError):
            async with AsyncDragMonitor("/nonexistent/drag-monitor"):
                self.fail("started")


if __name__ == "__main__":
    unittest.main()
