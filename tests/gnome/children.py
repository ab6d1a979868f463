"""Child processes of the GNOME Shell tests: their lines read against
deadlines, their standard error kept, their end by process id."""
import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time


def end_process(process, seconds=10):
    """Ends process by SIGTERM, or SIGKILL when it is still there after
    seconds; returns its status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Child:
    def __init__(self, command, env):
        self.stderr_file = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            command, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self.stderr_file)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic_ns(),
                            line.decode("utf-8", "replace").rstrip("\n")))
        self.lines.put((time.monotonic_ns(), None))

    def next_line(self, seconds, matching=lambda line: True):
        """The next line that matches, skipping others; AssertionError when
        none comes within seconds. last_arrival_ns: when it was read
        (CLOCK_MONOTONIC)."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            try:
                arrival, line = self.lines.get(timeout=max(left, 0.001))
            except queue.Empty:
                raise AssertionError("no line within %.1f s" % seconds)
            if line is None:
                raise AssertionError("the child ended (status %s)"
                                     % self.process.wait())
            if matching(line):
                self.last_arrival_ns = arrival
                return line

    def drain(self):
        """The lines that came so far."""
        lines = []
        while True:
            try:
                _, line = self.lines.get_nowait()
            except queue.Empty:
                return lines
            if line is not None:
                lines.append(line)

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def running(self):
        return self.process.poll() is None

    def stop(self):
        end_process(self.process)
        self.reader.join(5)
        self.process.stdout.close()
        self.stderr_file.close()
        return self.process.returncode


class Monitor(Child):
    """The monitor: its events as decoded JSON objects."""

    def event(self, seconds, name=None):
        """The next event other than "tick" (or the next named one)."""
        line = self.next_line(
            seconds,
            lambda text: json.loads(text)["event"] != "tick"
            and (name is None or json.loads(text)["event"] == name))
        return json.loads(line)

    def events(self):
        return [json.loads(line) for line in self.drain()
                if json.loads(line)["event"] != "tick"]


def scratch_tree(root, folders, files):
    """Makes the given folders and empty files under root; returns their
    paths, folders first."""
    paths = []
    for name in folders:
        path = os.path.join(root, name)
        os.makedirs(path, exist_ok=True)
        paths.append(path)
    for name in files:
        path = os.path.join(root, name)
        open(path, "w").close()
        paths.append(path)
    return paths
