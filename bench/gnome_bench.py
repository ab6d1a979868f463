"""The GNOME Shell binding's figures beside the X11 binding's: idle and
held-button CPU per poll, the shell's own CPU spent answering the polls,
and take-over to line for native GTK 3 drags. Starts a private headless
GNOME Shell (tests/gnome/gnome_session.py) and a private Xvfb.

    gnome_bench.py BUILD_DIR [JSON_OUT]

CPU comes from /proc/PID/schedstat; take-over is the source's drag-begin
(its CLOCK_MONOTONIC time, when GTK hands the drag to the compositor), the
line's time is when this process read it.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gnome"))

from children import Child, Monitor, scratch_tree  # noqa: E402
from gnome_session import GnomeSession  # noqa: E402

SOURCE = os.path.join(ROOT, "tests", "gnome", "wayland_source.py")
IDLE_SECONDS = 10
HELD_SECONDS = 5
DRAGS = 10


def schedstat(pid):
    with open("/proc/%d/schedstat" % pid) as file:
        run_ns, _wait, slices = (int(word) for word in file.read().split())
    return run_ns, slices


def cpu_over(pids, seconds):
    """CPU ns and wake-ups of each pid over the next seconds."""
    before = [schedstat(pid) for pid in pids]
    time.sleep(seconds)
    after = [schedstat(pid) for pid in pids]
    return [(b[0] - a[0], b[1] - a[1]) for a, b in zip(before, after)]


def per_poll(cpu, seconds, interval):
    polls = seconds / interval
    return {"us_per_poll": cpu[0] / polls / 1000,
            "wakeups_per_poll": cpu[1] / polls}


def x11_idle(build_dir):
    display = ":%d" % (90 + os.getpid() % 100)
    server = subprocess.Popen(["Xvfb", display, "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "DISPLAY": display}
        monitor = Monitor([os.path.join(build_dir, "drag-monitor")], env)
        monitor.event(10, "ready")
        time.sleep(1)
        (cpu,) = cpu_over([monitor.process.pid], IDLE_SECONDS)
        monitor.stop()
        return per_poll(cpu, IDLE_SECONDS, 0.1)
    finally:
        server.terminate()
        server.wait()


def gnome_figures(build_dir, session):
    figures = {}
    shell = session.shell.pid
    # The shell's cost of one answer: a burst of calls, beside the idle
    # shell's own CPU over as long (it redraws now and then).
    calls = 3000
    before = schedstat(shell)
    started = time.monotonic()
    for _ in range(calls):
        session.extension("State")
    burst_seconds = time.monotonic() - started
    burst_ns = schedstat(shell)[0] - before[0]
    (alone,) = cpu_over([shell], IDLE_SECONDS)
    figures["shell_us_per_state"] = (
        (burst_ns - alone[0] * burst_seconds / IDLE_SECONDS) / calls / 1000)
    figures["shell_alone_us_per_s"] = alone[0] / IDLE_SECONDS / 1000
    figures["state_calls"] = calls
    monitor = Monitor([os.path.join(build_dir, "drag-monitor-gnome")],
                      session.client_env())
    monitor.event(10, "ready")
    time.sleep(1)
    (own,) = cpu_over([monitor.process.pid], IDLE_SECONDS)
    figures["idle"] = per_poll(own, IDLE_SECONDS, 0.1)

    # Held on the bare desktop: no drag, polls every 0.025 s.
    session.move_to(900, 700)
    session.button(True)
    time.sleep(0.5)
    (own,) = cpu_over([monitor.process.pid], HELD_SECONDS)
    session.button(False)
    figures["held"] = per_poll(own, HELD_SECONDS, 0.025)

    files = tempfile.mkdtemp(prefix="gnome-bench-")
    paths = scratch_tree(files, ["a", "b"], ["c"])
    source = Child([sys.executable, SOURCE, "gtk3", *paths],
                   session.client_env())
    source.next_line(30, lambda line: line == "ready")
    latencies = []
    while len(latencies) < DRAGS:
        session.move_to(350, 350)
        session.move_to(400, 400)
        try:
            source.next_line(1, lambda line: line == "enter")
        except AssertionError:
            session.key(125)  # the overview of the start may cover it
            continue
        # Pressed for longer than an idle poll before the drag begins, as
        # the X11 binding's ownership-to-line figure is taken.
        session.drag((400, 400), (600, 500), held_seconds=0.2,
                     pressed_seconds=0.25)
        try:
            began = source.next_line(2, lambda line:
                                     line.startswith("drag-begin"))
        except AssertionError:
            continue
        event = monitor.event(10)
        if event["event"] != "drag-start" or event["folders"] != 2:
            raise SystemExit("gnome_bench: unexpected %r" % event)
        latencies.append((monitor.last_arrival_ns - int(began.split()[1]))
                         / 1e6)
        monitor.event(10, "drag-end")
        source.next_line(10, lambda line: line == "drag-end")
    source.stop()
    monitor.stop()
    figures["takeover_to_line_ms"] = {
        "median": statistics.median(latencies), "max": max(latencies),
        "drags": len(latencies)}
    return figures


def main():
    build_dir = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else None
    session = GnomeSession(os.path.join(ROOT, "gnome", "extension"))
    try:
        figures = gnome_figures(build_dir, session)
    finally:
        session.stop()
    figures["x11_idle"] = x11_idle(build_dir)
    rows = [
        ("GNOME: idle CPU per poll, button up (%d s)" % IDLE_SECONDS,
         "%.1f µs, %.2f wake-ups per poll; X11 binding beside it %.1f µs, "
         "%.2f wake-ups" % (figures["idle"]["us_per_poll"],
                            figures["idle"]["wakeups_per_poll"],
                            figures["x11_idle"]["us_per_poll"],
                            figures["x11_idle"]["wakeups_per_poll"])),
        ("GNOME: the shell's CPU per poll's answer (State, %d calls)"
         % figures["state_calls"],
         "%.1f µs (the idle headless shell alone: %.0f µs per second)"
         % (figures["shell_us_per_state"], figures["shell_alone_us_per_s"])),
        ("GNOME: held-button CPU per poll (%d s)" % HELD_SECONDS,
         "%.1f µs, %.2f wake-ups per poll"
         % (figures["held"]["us_per_poll"],
            figures["held"]["wakeups_per_poll"])),
        ("GNOME: GTK 3 drag, take-over to line (%d drags)"
         % figures["takeover_to_line_ms"]["drags"],
         "median %.1f ms, max %.1f ms"
         % (figures["takeover_to_line_ms"]["median"],
            figures["takeover_to_line_ms"]["max"])),
    ]
    print("| figure | measured |")
    print("|---|---|")
    for name, value in rows:
        print("| %s | %s |" % (name, value))
    if out:
        with open(out, "w") as file:
            json.dump(figures, file, indent=2)


if __name__ == "__main__":
    main()
