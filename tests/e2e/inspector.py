"""Looks into a running web view through WebKitGTK's own remote inspector.

WebKitGTK serves its inspector when the program runs with WEBKIT_INSPECTOR_HTTP_SERVER set to
host:port (a setting of the web engine, not of the app). This module speaks just enough of the
inspector protocol over a plain WebSocket to evaluate script in a page and read the answer, so a
test can ask a page what it shows and what happened when it called the app.
"""
import base64
import json
import os
import re
import socket
import struct
import time
import urllib.request


class InspectorError(Exception):
    pass


def targets(port, limit=20.0):
    """The inspectable pages as (socket path, url), once at least one is listed."""
    deadline = time.monotonic() + limit
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as answer:
                html = answer.read().decode("utf-8", "replace")
            found = re.findall(r'<div class="targeturl">([^<]*)</div>.*?ws=\' \+ window\.location\.host \+ \'(/socket/[^\']+)\'', html)
            if found:
                return [(path, url) for url, path in found]
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise InspectorError("no inspectable page")
        time.sleep(0.2)


class _WebSocket:
    def __init__(self, port, path, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise InspectorError("the inspector closed the connection")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise InspectorError("no WebSocket: " + head.decode("latin-1"))

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise InspectorError("the inspector closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._take(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(length)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise InspectorError("the inspector closed the connection")
            if opcode in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    return message.decode("utf-8", "replace")

    def close(self):
        self.sock.close()


class Page:
    """One page of a web view, for evaluating script in it."""

    def __init__(self, port, url_prefix="", limit=20.0):
        deadline = time.monotonic() + limit
        while True:
            matching = [t for t in targets(port, limit) if t[1].startswith(url_prefix)]
            if matching:
                break
            if time.monotonic() > deadline:
                raise InspectorError(f"no page at {url_prefix}")
            time.sleep(0.2)
        self.url = matching[0][1]
        self.ws = _WebSocket(port, matching[0][0], limit)
        self.next_id = 0
        self.target = None
        # The page announces its inspectable target; commands go to it wrapped in Target messages.
        while self.target is None:
            message = json.loads(self.ws.receive())
            if message.get("method") == "Target.targetCreated":
                self.target = message["params"]["targetInfo"]["targetId"]

    def _command(self, method, params):
        self.next_id += 1
        inner_id = self.next_id
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": "Target.sendMessageToTarget", "params": {
            "targetId": self.target, "message": json.dumps({"id": inner_id, "method": method, "params": params})}}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("method") == "Target.dispatchMessageFromTarget":
                inner = json.loads(message["params"]["message"])
                if inner.get("id") == inner_id:
                    if "error" in inner:
                        raise InspectorError(inner["error"].get("message", str(inner["error"])))
                    return inner["result"]

    def fire(self, expression):
        """Starts evaluating the expression without waiting for an answer (for script that sets
        off something that keeps the app busy)."""
        self.next_id += 2
        self.ws.send(json.dumps({"id": self.next_id, "method": "Target.sendMessageToTarget", "params": {
            "targetId": self.target, "message": json.dumps({"id": self.next_id - 1, "method": "Runtime.evaluate",
                                                            "params": {"expression": expression}})}}))

    def evaluate(self, expression, await_promise=False):
        """The JSON value of the expression (awaited when it is a promise); raises on a throw."""
        wrapped = f"Promise.resolve({expression}).then(v => JSON.stringify(v === undefined ? null : v))" \
            if await_promise else f"JSON.stringify(({expression}) ?? null)"
        params = {"expression": wrapped, "returnByValue": not await_promise}
        result = self._command("Runtime.evaluate", params)
        if await_promise:
            remote = result["result"]
            if result.get("wasThrown"):
                raise InspectorError(str(remote.get("description")))
            result = self._command("Runtime.awaitPromise", {"promiseObjectId": remote["objectId"], "returnByValue": True})
        if result.get("wasThrown"):
            raise InspectorError(str(result["result"].get("description", result["result"])))
        return json.loads(result["result"]["value"])

    def settle(self, expression, expected, limit=10.0):
        """Waits until the expression's value equals `expected`; answers the last value."""
        deadline = time.monotonic() + limit
        while True:
            value = self.evaluate(expression)
            if value == expected or time.monotonic() > deadline:
                return value
            time.sleep(0.1)

    def close(self):
        self.ws.close()
