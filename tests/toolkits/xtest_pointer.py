"""Moves the pointer by absolute XTEST motion, as a VNC server injects it
(xdotool mousemove warps the pointer instead, a core WarpPointer).

    xtest_pointer.py COMMAND...

Commands, run in order: "move X Y" (an absolute motion to X, Y on the
default screen) and "sleep SECONDS". Needs python3-xlib.
"""
import sys
import time

from Xlib import X, display
from Xlib.ext import xtest


def main():
    words = sys.argv[1:]
    connection = display.Display()
    if not connection.has_extension("XTEST"):
        sys.exit("xtest_pointer.py: the server has no XTEST")
    i = 0
    while i < len(words):
        if words[i] == "move" and i + 2 < len(words):
            xtest.fake_input(connection, X.MotionNotify,
                             x=int(words[i + 1]), y=int(words[i + 2]))
            connection.sync()
            i += 3
        elif words[i] == "sleep" and i + 1 < len(words):
            time.sleep(float(words[i + 1]))
            i += 2
        else:
            sys.exit("xtest_pointer.py: bad command at %r" % words[i])


if __name__ == "__main__":
    main()
