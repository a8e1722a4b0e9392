#!/usr/bin/env python3
"""Other programs on the machine hold thousands of idle connections to the app's local API and to
its sign-in loopback, without the token, while the app runs under a descriptor limit of 1,024: the
harness's requests are still answered, its long polls stay held, a harness that crashed starts
again, a sign-in completion is answered, and the app never runs out of descriptors."""
import http.client
import json
import os
import resource
import select
import signal
import socket
import tempfile
import threading
import time
from pathlib import Path

import lib
from desktop_e2e import check, eventually

LIMIT = 1024
IDLE = 1100
POLLS = 100


class Flood:
    """IDLE connections to a port, every other one silent and the rest stalled after the first byte
    of a request; those the app closes are opened again."""

    def __init__(self, port):
        self.port = port
        self.opened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.opened += 1
        if self.opened % 2:
            connected = select.poll()
            connected.register(s, select.POLLOUT)
            connected.poll(5000)
            try:
                s.send(b"G")
            except OSError:
                pass
        return s

    def _run(self):
        held = {}
        for _ in range(IDLE):
            s = self._connect()
            held[s.fileno()] = s
        poller = select.poll()
        for fd in held:
            poller.register(fd, select.POLLIN)
        while not self.stopping.is_set():
            for fd, _ in poller.poll(200):
                poller.unregister(fd)
                held.pop(fd).close()
                s = self._connect()
                held[s.fileno()] = s
                poller.register(s.fileno(), select.POLLIN)
            time.sleep(0.05)
        for s in held.values():
            s.close()

    def stop(self):
        self.stopping.set()
        self.thread.join()


def request(port, path, headers, timeout=20):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers=headers)
        answer = connection.getresponse()
        answer.read()
        return answer.status
    finally:
        connection.close()


def harness_folder(home):
    folder = Path(tempfile.mkdtemp(prefix="harness-", dir=home))
    (folder / "dist").mkdir()
    (folder / "dist" / "desktop-main.js").symlink_to(Path(lib.FIXTURES).resolve() / "harness.js")
    (folder / "behaviour.json").write_text("{}")
    return folder


def report_of(folder, other_than=None):
    def read():
        try:
            report = json.loads((folder / "report.json").read_text())
        except (OSError, ValueError):
            return None
        return report if report.get("pid") != other_than else None
    return read


def test(session):
    # The test itself holds thousands of sockets.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    check(hard >= 2 * IDLE + POLLS + 200, f"the test needs more descriptors than {hard}")

    cell = session.start_cell()
    session.write_settings(cell.url)
    harness = harness_folder(session.home)
    app = session.launch(program="prlimit", args=[f"--nofile={LIMIT}:{LIMIT}", lib.binary()],
                         env={"LARKMOOR_HARNESS_DIR": str(harness), "LARKMOOR_LOG": "info"})
    loopback = int(app.wait_for_log(lambda line: line.message == "starting").fields["loopback"])
    app.wait_for_log("the agent runs")
    report = lib.wait_until(report_of(harness), 30, "the harness's report")
    env = dict(report["env"])
    api = int(env["LARKMOOR_DESKTOP_API"].rstrip("/").rsplit(":", 1)[1])
    harness_headers = {"Host": f"127.0.0.1:{api}", "Authorization": f"Bearer {report['token']}"}
    limits = Path(f"/proc/{app.pid}/limits").read_text()
    check(any(line.startswith("Max open files") and line.split()[3:5] == [str(LIMIT), str(LIMIT)]
              for line in limits.splitlines()), f"the app runs without the limit of the test:\n{limits}")

    # The harness's long polls, held before the others come.
    polled = []
    def poll():
        try:
            polled.append(request(api, "/v1/chrome/events", harness_headers, timeout=60))
        except OSError as e:
            polled.append(str(e))
    polls = [threading.Thread(target=poll) for _ in range(POLLS)]
    for t in polls:
        t.start()

    floods = [Flood(api), Flood(loopback)]
    check(eventually(lambda: all(f.opened >= IDLE for f in floods), 30), "the idle connections were not all opened")

    statuses = [request(api, "/v1/folders", harness_headers) for _ in range(50)]
    check(statuses == [200] * 50, f"the harness's requests were answered {statuses}")
    completion = request(loopback, "/auth/complete?code=x", {"Host": f"127.0.0.1:{loopback}"})
    check(completion in (200, 409, 502), f"a sign-in completion was answered {completion}")

    # The harness crashes and starts again, descriptors for its pipes and all.
    mark = app.mark()
    os.kill(report["pid"], signal.SIGKILL)
    app.wait_for_log("the agent runs", timeout=60, after=mark)
    lib.wait_until(report_of(harness, other_than=report["pid"]), 30, "the new harness's report")
    check(not app.events(message="the agent did not start"), "the harness did not start again")

    for t in polls:
        t.join(90)
    check(polled == [200] * POLLS, f"the long polls were answered {sorted(set(map(str, polled)))}")
    held = len(os.listdir(f"/proc/{app.pid}/fd"))
    check(held < LIMIT - 100, f"the app holds {held} descriptors")
    for f in floods:
        f.stop()
    short = [line.raw for line in app.log() if "Too many open files" in line.raw]
    check(not short, "the app ran out of descriptors:\n" + "\n".join(short[:5]))
    check(app.stop() == 0, "the app did not stop in order")


if __name__ == "__main__":
    lib.run(test)
