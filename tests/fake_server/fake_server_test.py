#!/usr/bin/env python3
"""What the scripts rely on in the fake server program: its port, the map
server's answers, a line for each request and each answer sent, and the
commands that hold, fail and release uploads.

usage: fake_server_test.py FAKE_SERVER
"""
import http.client
import json
import queue
import socket
import struct
import subprocess
import sys
import threading
import unittest

PREFIX = "/api/agent/v1"
PATIENCE = 60  # seconds for what must happen; only a hang runs out of it
EXE = ""


class Expired(Exception):
    """The program did not answer within PATIENCE: it hangs."""


class Program:
    """The fake server program, its lines read as they come."""

    def __init__(self):
        self.proc = subprocess.Popen([EXE, "--seed", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        self.acks = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.hung = False
        self.port = self.next()["port"]

    def read(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            (self.acks if "done" in line or "error" in line else self.lines).put(line)
        self.lines.put(None)

    def _get(self, lines, what):
        try:
            return lines.get(timeout=PATIENCE)
        except queue.Empty:
            self.hung = True
            raise Expired(f"fake server: no {what} within {PATIENCE} s") from None

    def next(self):
        return self._get(self.lines, "line")

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        return self._get(self.acks, f"answer to {text!r}")

    def request(self, method, path, body=None, key="tsk_test"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        headers = {"X-Callsign": "PY2TST", "Content-Type": "application/json"}
        if key:
            headers["X-Api-Key"] = key
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            response = conn.getresponse()
            answer = (response.status, json.loads(response.read()))
        except TimeoutError:
            self.hung = True
            raise Expired(f"fake server: no answer to {method} {path} within {PATIENCE} s") from None
        conn.close()
        return answer

    def close(self):
        if self.proc.stdin.closed:
            return self.proc.returncode
        if self.hung:  # waiting for it to end would only wait as long again
            self.proc.kill()
        self.proc.stdin.close()
        try:
            code = self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Expired(f"fake server: did not end within {PATIENCE} s of its input's end") from None
        self.reader.join(PATIENCE)
        if self.reader.is_alive():
            raise Expired(f"fake server: its output still open {PATIENCE} s after it ended")
        self.proc.stdout.close()
        return code


def upload(*calls):
    return {"packets": [{"xml": f"<contactinfo><call>{c}</call></contactinfo>"} for c in calls]}


class FakeServerTest(unittest.TestCase):
    def setUp(self):
        self.server = Program()

    def tearDown(self):
        hung = self.server.hung
        code = self.server.close()
        if not hung:
            self.assertEqual(code, 0)

    def test_ping_answers_the_station_and_each_request_is_a_line(self):
        status, station = self.server.request("GET", PREFIX + "/ping")
        self.assertEqual(status, 200)
        self.assertEqual(station["callsign"], "PY2TST")
        self.assertEqual(station["map_url"], f"http://127.0.0.1:{self.server.port}/m/PY2TST")
        arrived = self.server.next()
        self.assertEqual((arrived["method"], arrived["path"], arrived["callsign"], arrived["api_key"],
                          arrived["status"], arrived["held"]),
                         ("GET", PREFIX + "/ping", "PY2TST", "tsk_test", 200, False))
        self.assertEqual(self.server.next(), {"answered": arrived["seq"]})

    def test_connection_is_kept_for_as_long_as_the_client_keeps_it(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=PATIENCE)
        for _ in range(10):
            conn.request("GET", PREFIX + "/ping", headers={"X-Api-Key": "k"})
            response = conn.getresponse()
            response.read()
            self.assertNotEqual(response.getheader("Connection"), "close")
        conn.close()

    def test_request_without_key_is_refused(self):
        status, answer = self.server.request("GET", PREFIX + "/ping", key=None)
        self.assertEqual((status, answer["detail"]), (401, "Chave de API ausente"))
        self.assertEqual(self.server.next()["status"], 401)

    def test_settings_change_the_visibility(self):
        status, station = self.server.request("PUT", PREFIX + "/config", {"visibility": "private"})
        self.assertEqual((status, station["visibility"]), (200, "private"))
        self.assertEqual(self.server.request("GET", PREFIX + "/ping")[1]["visibility"], "private")

    def test_upload_is_counted_and_its_body_logged(self):
        status, answer = self.server.request("POST", PREFIX + "/packets", upload("T1", "T2"))
        self.assertEqual((status, answer), (200, {"received": 2, "saved": 2, "deleted": 0, "ignored": 0,
                                                  "invalid": 0}))
        arrived = self.server.next()
        self.assertEqual(json.loads(arrived["body"]), upload("T1", "T2"))

    def test_unknown_path_is_not_found(self):
        self.assertEqual(self.server.request("GET", PREFIX + "/nothing")[0], 404)

    def test_held_upload_is_answered_only_after_release(self):
        self.assertEqual(self.server.command("hold"), {"done": "hold"})
        answers = queue.Queue()
        client = threading.Thread(target=lambda: answers.put(self.server.request("POST", PREFIX + "/packets",
                                                                                 upload("T3"))))
        client.start()
        arrived = self.server.next()
        self.assertTrue(arrived["held"])
        self.assertTrue(answers.empty())
        self.assertEqual(self.server.command("release"), {"done": "release"})
        client.join(PATIENCE)
        self.assertFalse(client.is_alive(), "no answer to the released upload")
        self.assertEqual(answers.get_nowait()[0], 200)
        self.assertEqual(self.server.next(), {"answered": arrived["seq"]})
        # The hold was used up.
        self.server.request("POST", PREFIX + "/packets", upload("T4"))
        self.assertFalse(self.server.next()["held"])

    def test_answer_to_a_client_gone_is_not_reported(self):
        self.server.command("hold")
        body = json.dumps(upload("T9")).encode()
        client = socket.create_connection(("127.0.0.1", self.server.port))
        client.sendall(f"POST {PREFIX}/packets HTTP/1.1\r\nHost: x\r\nX-Api-Key: k\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        arrived = self.server.next()
        self.assertTrue(arrived["held"])
        # Cut off at once (RST), as a killed program's connection.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        self.server.command("release")
        self.assertEqual(self.server.close(), 0)  # every answer has been tried
        rest = []
        while (line := self.server.next()) is not None:
            rest.append(line)
        self.assertNotIn({"answered": arrived["seq"]}, rest)

    def test_release_forgets_an_unused_hold(self):
        self.server.command("hold")
        self.server.command("release")
        self.assertEqual(self.server.request("POST", PREFIX + "/packets", upload("T5"))[0], 200)
        self.assertFalse(self.server.next()["held"])

    def test_failing_uploads_are_not_saved_until_told(self):
        self.assertEqual(self.server.command("fail 503"), {"done": "fail 503"})
        self.assertEqual(self.server.request("POST", PREFIX + "/packets", upload("T6"))[0], 503)
        self.assertEqual(self.server.next()["status"], 503)
        self.server.command("succeed")
        self.assertEqual(self.server.request("POST", PREFIX + "/packets", upload("T7"))[0], 200)

    def test_slow_uploads_are_still_answered(self):
        self.assertEqual(self.server.command("slow 100 1 2"), {"done": "slow 100 1 2"})
        self.assertEqual(self.server.request("POST", PREFIX + "/packets", upload("T8"))[0], 200)

    def test_command_not_understood_is_said(self):
        self.assertIn("error", self.server.command("fail now"))
        self.assertIn("error", self.server.command("slow 10 5 1"))


class StopAtExpired(unittest.TextTestResult):
    """Ends the run at the first wait that ran out: the program hangs, and
    each later test would only wait as long again."""

    def addError(self, test, err):
        super().addError(test, err)
        if issubclass(err[0], (Expired, TimeoutError)):
            self.stop()


class Runner(unittest.TextTestRunner):
    resultclass = StopAtExpired


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(testRunner=Runner)
