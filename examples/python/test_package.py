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
