#!/usr/bin/env python3
"""Start-up benchmark: the app against a bare WebKitGTK window.

For each program, in one run: the time from exec until its first page has finished loading, and
the peak memory (sum of the peak resident sizes, VmHWM) of the program and its web processes a
moment after that. Both load the same page: the app its own connect page, the bare window the
same index.html from disk. Each program is started --runs times; the medians are compared.

What a person starting the app sees is measured, and nothing else: both programs share one
session bus, each run of each program gets a home of its own that nothing has used before (no
cache, no web-view data left by the other), and the two take turns in starting first.

    python3 bench/startup/startup.py --app build-bench/bundle/bin/larkmoor \
        --bare build-bench/bench/startup/bare_window --page ui/index.html

Needs a display; without DISPLAY it starts its own Xvfb. Both programs share one D-Bus session,
as on a desktop.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path


def descendants(root):
    """The process and all its descendants, by walking /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def peak_kib(root):
    total = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_for_line(stream, needle, limit):
    """Seconds (monotonic) at which a line holding `needle` arrived, or None after `limit`."""
    found = {}
    seen = threading.Event()

    def read():
        for raw in stream:
            line = raw.decode("utf-8", "replace")
            if needle(line):
                found["at"] = time.monotonic()
                seen.set()
                break
        for _ in stream:  # keep draining so the program never blocks on a full pipe
            pass

    threading.Thread(target=read, daemon=True).start()
    seen.wait(limit)  # not the reader's end: it drains until the program is gone
    return found.get("at")


def measure(argv, env, stream_name, needle, settle, limit):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if stream_name == "stdout" else subprocess.DEVNULL,
                            stderr=subprocess.PIPE if stream_name == "stderr" else subprocess.DEVNULL)
    try:
        at = wait_for_line(getattr(proc, stream_name), needle, limit)
        if at is None:
            raise RuntimeError(f"{argv[0]} did not finish loading within {limit} s")
        time.sleep(settle)
        return at - start, peak_kib(proc.pid)
    finally:
        for pid in reversed(descendants(proc.pid)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        proc.wait()


def start_xvfb():
    """An Xvfb on the first free display number from 99. Its -displayfd answer never comes on
    some hosts, so the display is chosen here and its socket awaited instead."""
    for number in range(99, 200):
        if Path(f"/tmp/.X11-unix/X{number}").exists() or Path(f"/tmp/.X{number}-lock").exists():
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and xvfb.poll() is None:
            if Path(f"/tmp/.X11-unix/X{number}").exists():
                return xvfb, f":{number}"
            time.sleep(0.05)
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait()  # taken by another server meanwhile, or it failed: try the next number
    raise RuntimeError("no Xvfb display could be started")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--page", required=True, help="the app's index.html, loaded by the bare window")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=1.0, help="seconds after loading before memory is read")
    parser.add_argument("--limit", type=float, default=60.0)
    args = parser.parse_args()

    xvfb = None
    env = dict(os.environ)
    if not env.get("DISPLAY"):
        xvfb, env["DISPLAY"] = start_xvfb()
    env.pop("WAYLAND_DISPLAY", None)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    try:
        results = {"app": [], "bare": []}

        def fresh_home():
            home = tempfile.mkdtemp(prefix="lm-bench-")
            return home, dict(env, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                              XDG_CACHE_HOME=f"{home}/.cache", NO_COLOR="1")

        def app():
            home, app_env = fresh_home()
            try:
                app_env["LARKMOOR_LOG"] = "lm_desktop=debug"  # for the page-load line
                results["app"].append(measure(
                    [args.app], app_env, "stderr",
                    lambda line: "page load" in line and "event=Finished" in line, args.settle, args.limit))
            finally:
                shutil.rmtree(home, ignore_errors=True)

        def bare():
            home, bare_env = fresh_home()
            try:
                results["bare"].append(measure(
                    [args.bare, Path(args.page).resolve().as_uri()], bare_env, "stdout",
                    lambda line: line.strip() == "finished", args.settle, args.limit))
            finally:
                shutil.rmtree(home, ignore_errors=True)

        for run in range(args.runs):
            for one in ((app, bare) if run % 2 == 0 else (bare, app)):
                one()
    finally:
        bus.terminate()
        bus.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()

    def med(name, i):
        return statistics.median(r[i] for r in results[name])

    print(f"{'program':<8} {'first page loaded (s)':>22} {'peak memory (MiB)':>18}   ({args.runs} runs, medians)")
    for name in ("app", "bare"):
        print(f"{name:<8} {med(name, 0):>22.3f} {med(name, 1) / 1024:>18.1f}")
    time_ratio = med("app", 0) / med("bare", 0)
    memory_ratio = med("app", 1) / med("bare", 1)
    print(f"ratio    {time_ratio:>22.2f}x {memory_ratio:>17.2f}x")
    for what, ratio, aim in (("time", time_ratio, 1.10), ("memory", memory_ratio, 1.05)):
        met = "met" if ratio <= aim else "MISSED"
        print(f"result: {'start-up ' + what + ', app / bare window':<44} {ratio:.2f}x{'':<5} aim <= {aim:.2f}x   {met}")


if __name__ == "__main__":
    sys.exit(main())
