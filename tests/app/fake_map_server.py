#!/usr/bin/env python3
"""A stand-in for the map server where no native build makes the fake
server program (tests/fake_server): the Windows build's smoke and installer
tests, and the Debian packages' test (a release build without tests).

Answers the agent API (ping, config, packets) on 127.0.0.1 as that program
does and appends every request it receives, as one JSON line like that
program's, to the record file.
"""
import argparse
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/api/agent/v1"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record_lock = threading.Lock()
    record_path = ""
    visibility = "public"

    def log_message(self, fmt, *args):  # quiet: the record file is the log
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length else ""

    def _record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "callsign": self.headers.get("X-Callsign", ""),
            "api_key": self.headers.get("X-Api-Key", ""),
            "body": body,
        }
        with self.record_lock, open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + "\n")

    def _answer(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _station(self):
        callsign = self.headers.get("X-Callsign", "")
        host = self.headers.get("Host", "")
        return {
            "callsign": callsign,
            "name": "Estação de teste",
            "visibility": Handler.visibility,
            "delay_minutes": 15,
            "lat": None,
            "lon": None,
            "grid": "GG40ab",
            "map_url": f"http://{host}/m/{callsign}",
            "private_url": None,
        }

    def _handle(self):
        body = self._body()
        self._record(body)
        if not self.headers.get("X-Api-Key"):
            return self._answer(401, {"detail": "Chave de API ausente"})
        if self.command == "GET" and self.path == PREFIX + "/ping":
            return self._answer(200, self._station())
        if self.command == "PUT" and self.path == PREFIX + "/config":
            request = json.loads(body or "{}")
            Handler.visibility = request.get("visibility", Handler.visibility)
            return self._answer(200, self._station())
        if self.command == "POST" and self.path == PREFIX + "/packets":
            n = len(json.loads(body).get("packets", []))
            return self._answer(200, {"received": n, "saved": n, "deleted": 0, "ignored": 0, "invalid": 0})
        return self._answer(404, {"detail": "Not Found"})

    do_GET = do_PUT = do_POST = _handle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True, help="where to write the port once listening")
    parser.add_argument("--record", required=True, help="file to append the requests to")
    args = parser.parse_args()
    Handler.record_path = args.record
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # Written whole, then renamed: a reader never sees half a number.
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
