"""The package as a user gets it: mypy --strict accepts it (Debian's mypy),
its wheel carries the licence and building it leaves the tree as it was,
and the Qt example runs, its events handled on the GUI thread."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from support import DRAG_START, HERE, READY, TIMEOUT, StandIn

MYPY = shutil.which("mypy")


def git_status():
    """git status of this folder, or None outside a git work tree."""
    try:
        result = subprocess.run(["git", "status", "--porcelain", "--", "."], cwd=HERE, capture_output=True,
                                text=True, check=False)
    except FileNotFoundError:
        return None
    return result.stdout if result.returncode == 0 else None


def interpreter_with(modules):
    """An interpreter that imports modules: this one, or Debian's."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, "-c", f"import {modules}"], capture_output=True, check=False).returncode == 0:
            return candidate
    return None


BUILDER = interpreter_with("setuptools, wheel")


class PackageTest(unittest.TestCase):
    @unittest.skipIf(MYPY is None, "mypy is not installed (apt-get install mypy)")
    def test_mypy_strict_finds_no_error_in_the_package(self):
        result = subprocess.run([MYPY, "--strict", "--no-incremental", "--cache-dir", os.devnull, "drag_monitor"],
                                cwd=HERE, capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr),
                         (0, "Success: no issues found in 5 source files\n"))

    @unittest.skipIf(BUILDER is None, "no python3 imports setuptools and wheel (apt-get install python3-wheel)")
    def test_the_wheel_carries_the_licence_and_building_it_leaves_the_tree_clean(self):
        self.assertEqual((HERE / "LICENSE").read_text(), (HERE.parents[1] / "LICENSE").read_text(),
                         "the same licence as the repository")
        before = git_status()
        with tempfile.TemporaryDirectory(prefix="drag-monitor-wheel-") as out:
            # What pip install of the folder does first, through the same hook.
            build = subprocess.run(
                [BUILDER, "-W", "ignore", "-c", "import sys; from setuptools import build_meta; "
                 "print(build_meta.build_wheel(sys.argv[1]))", out],
                cwd=HERE, capture_output=True, text=True, check=False)
            self.assertEqual(build.returncode, 0, build.stderr)
            wheel = pathlib.Path(out) / build.stdout.split()[-1]
            with zipfile.ZipFile(wheel) as archive:
                names = archive.namelist()
        self.assertIn("drag_monitor-0.1.0.dist-info/LICENSE", names)
        self.assertIn("drag_monitor/py.typed", names)
        self.assertEqual([name for name in names if not name.startswith(("drag_monitor/", "drag_monitor-0.1.0.dist-info/"))],
                         [])
        if before is not None:
            self.assertEqual(git_status(), before, "building left files git does not ignore")

    @unittest.skipIf(MYPY is None, "mypy is not installed (apt-get install mypy)")
    def test_run_in_thread_takes_callbacks_that_return_a_value(self):
        # loop.call_soon_threadsafe, GLib.idle_add and queue.put_nowait's
        # kin return something; what they return is of no interest.
        use = """import asyncio

from drag_monitor import DragMonitor, Event


def on_event(event: Event) -> asyncio.Handle:
    return loop.call_soon_threadsafe(print, event)


loop = asyncio.new_event_loop()
DragMonitor().run_in_thread(on_event, on_error=lambda error: loop.call_soon_threadsafe(print, error))
"""
        with tempfile.TemporaryDirectory(prefix="drag-monitor-typed-") as folder:
            (pathlib.Path(folder) / "use.py").write_text(use)
            result = subprocess.run([MYPY, "--strict", "--no-incremental", "--cache-dir", os.devnull, "use.py"],
                                    cwd=folder, env=dict(os.environ, MYPYPATH=str(HERE)), capture_output=True,
                                    text=True, check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr),
                         (0, "Success: no issues found in 1 source file\n"))

    @unittest.skipIf(BUILDER is None, "no python3 imports setuptools and wheel (apt-get install python3-wheel)")
    def test_the_offline_install_of_the_readme_works_in_a_new_virtual_environment(self):
        readme = (HERE / "README.md").read_text()
        commands = ["python3 -m venv --system-site-packages .venv",
                    ".venv/bin/pip install --no-build-isolation --no-index /path/to/drag-monitor/examples/python"]
        self.assertIn("```sh\n" + "\n".join(commands) + "\n```", readme)
        before = git_status()
        with tempfile.TemporaryDirectory(prefix="drag-monitor-venv-") as folder:
            # The interpreter with setuptools and wheel, as python3 is on Debian.
            for command in commands:
                argv = command.replace("/path/to/drag-monitor", str(HERE.parents[1])).split()
                if argv[0] == "python3":
                    argv[0] = BUILDER
                result = subprocess.run(argv, cwd=folder, capture_output=True, text=True, timeout=TIMEOUT * 6,
                                        check=False)
                self.assertEqual(result.returncode, 0, f"{command}:\n{result.stdout}{result.stderr}")
            where = subprocess.run([f"{folder}/.venv/bin/python", "-c", "import drag_monitor; print(drag_monitor.__file__)"],
                                   cwd="/", capture_output=True, text=True, check=False)
            self.assertEqual(where.returncode, 0, where.stderr)
            self.assertTrue(where.stdout.startswith(f"{folder}/.venv/"), where.stdout)
        if before is not None:
            self.assertEqual(git_status(), before, "installing left files git does not ignore")

    def test_the_qt_example_handles_the_events_on_the_gui_thread(self):
        python = interpreter_with("PyQt5.QtWidgets")
        if python is None:
            self.skipTest("no python3 imports PyQt5 (apt-get install python3-pyqt5)")
        stand_in = StandIn(self, [[{"write": READY + DRAG_START}, {"wait": 0.1}, {"write": '{"event":"drag-end"}\n'}]])
        env = dict(stand_in.env, QT_QPA_PLATFORM="offscreen", PYTHONPATH=str(HERE), PYTHONDONTWRITEBYTECODE="1")
        result = subprocess.run([python, str(HERE / "qt_example.py"), "--once", str(stand_in.path)], env=env,
                                capture_output=True, text=True, timeout=TIMEOUT * 3, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["ready on the GUI thread: True",
                                                      "drag-start on the GUI thread: True",
                                                      "drag-end on the GUI thread: True"])
