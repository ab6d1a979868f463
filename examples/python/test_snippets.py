"""Every Python snippet of this kit's README and of the repository's, run as
pasted in a new folder: `/path/to/drag-monitor` is the repository (its
build/drag-monitor the monitor the tests run) and the package is on the
path as if installed. Each is checked with mypy --strict, then runs on a
private Xvfb display while drags are made, until it has printed something:
it must write nothing on standard error, and exit 0 if it ends by itself.
The offline install of the README is tried in test_package.py."""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import HERE, TIMEOUT, built_programs, start_xvfb

MONITOR, SOURCE, NOT_BUILT = built_programs()
REPOSITORY = HERE.parents[1]
MYPY = shutil.which("mypy")


def snippets(path):
    """The Python blocks of a Markdown file."""
    return re.findall(r"^```python\n(.*?)^```$", path.read_text(), re.MULTILINE | re.DOTALL)


CASES = [(f"{path.relative_to(REPOSITORY)} #{index + 1}", code)
         for path in (REPOSITORY / "README.md", HERE / "README.md")
         for index, code in enumerate(snippets(path))]


def pasted(code):
    return code.replace("/path/to/drag-monitor/build/drag-monitor", MONITOR).replace(
        "/path/to/drag-monitor", str(REPOSITORY))


class SnippetsTest(unittest.TestCase):
    def test_the_readmes_have_python_snippets(self):
        self.assertGreaterEqual(len(CASES), 5, [name for name, _ in CASES])

    @unittest.skipIf(MYPY is None, "mypy is not installed (apt-get install mypy)")
    def test_every_snippet_type_checks(self):
        for name, code in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="drag-monitor-snippet-") as folder:
                (pathlib.Path(folder) / "app.py").write_text(pasted(code))
                result = subprocess.run([MYPY, "--strict", "--no-incremental", "--cache-dir", os.devnull, "app.py"],
                                        cwd=folder, env=dict(os.environ, MYPYPATH=str(HERE)), capture_output=True,
                                        text=True, check=False)
                self.assertEqual((result.returncode, result.stdout + result.stderr),
                                 (0, "Success: no issues found in 1 source file\n"), code)

    @unittest.skipIf(NOT_BUILT, NOT_BUILT)
    def test_every_snippet_runs_as_pasted_and_sees_a_drag(self):
        env = {name: value for name, value in os.environ.items()
               if name not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
        # Pasted into a terminal, a snippet's prints show line by line; here
        # they go to a file, which Python would otherwise fill in blocks.
        env.update(DISPLAY=start_xvfb(self), PYTHONPATH=str(HERE), PYTHONDONTWRITEBYTECODE="1",
                   PYTHONUNBUFFERED="1")
        source = subprocess.Popen([SOURCE, "--types", "text/uri-list,text/plain"], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.addCleanup(source.__exit__, None, None, None)
        self.addCleanup(source.kill)
        self.assertEqual(source.stdout.readline(), "ready\n")

        def drag():
            subprocess.run(["xdotool", "mousemove", "200", "200", "mousedown", "1"], env=env, check=True,
                           timeout=TIMEOUT)
            time.sleep(0.2)
            source.stdin.write("own\n")
            for line in iter(source.stdout.readline, ""):
                if line.startswith("owned "):
                    break
            time.sleep(0.3)
            subprocess.run(["xdotool", "mousemove", "300", "300", "mouseup", "1"], env=env, check=True,
                           timeout=TIMEOUT)

        for name, code in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="drag-monitor-snippet-") as folder:
                folder = pathlib.Path(folder)
                (folder / "libexec").mkdir()
                (folder / "libexec" / "drag-monitor").symlink_to(MONITOR)
                (folder / "app.py").write_text(pasted(code))
                with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
                    child = subprocess.Popen([sys.executable, "app.py"], cwd=folder, env=env,
                                             stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                                             start_new_session=True)
                    deadline = time.monotonic() + 30
                    while (child.poll() is None and os.fstat(output.fileno()).st_size == 0
                           and os.fstat(errors.fileno()).st_size == 0 and time.monotonic() < deadline):
                        drag()
                    ended = child.poll() is not None
                    if not ended:
                        os.killpg(child.pid, signal.SIGTERM)
                    status = child.wait(TIMEOUT)
                    output.seek(0)
                    errors.seek(0)
                    self.assertEqual(errors.read().decode(), "", code)
                    self.assertNotEqual(output.read(), b"", f"printed nothing:\n{code}")
                    if ended:
                        self.assertEqual(status, 0, code)


if __name__ == "__main__":
    unittest.main()
