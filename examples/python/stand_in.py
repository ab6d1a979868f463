"""Stands in for drag-monitor in the client's tests. Each run plays one script
of STAND_IN_SCRIPTS (a JSON array of scripts; run n plays script n, the last
one again once they run out) and appends its pid to STAND_IN_STATE/pids.
Steps: {"write": text}, {"wait": seconds}, {"exit": status},
{"unlink_executable": true} (removes the file this process runs, as a package
upgrade does); a script that runs out of steps hangs without writing."""
import json
import os
import pathlib
import sys
import time

pids = pathlib.Path(os.environ["STAND_IN_STATE"]) / "pids"
scripts = json.loads(os.environ["STAND_IN_SCRIPTS"])
earlier_runs = len(pids.read_text().split()) if pids.exists() else 0
with pids.open("a") as file:
    file.write(f"{os.getpid()}\n")

for step in scripts[min(earlier_runs, len(scripts) - 1)]:
    if "write" in step:
        os.write(1, step["write"].encode())
    elif "unlink_executable" in step:
        os.unlink(sys.executable)
    elif "wait" in step:
        time.sleep(step["wait"])
    else:
        os._exit(step["exit"])
while True:
    time.sleep(60)
