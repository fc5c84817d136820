#!/usr/bin/env python3
"""The map server's agent API on 127.0.0.1 as a simple server makes it:
Python's http.server, keep-alive, headers and body written separately,
Nagle's algorithm on unless --nodelay. Prints its port and process id, then one line
"<call> <CLOCK_MONOTONIC ns>" for each contact as its upload arrives."""
import json
import os
import re
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NODELAY = "--nodelay" in sys.argv
CALL = re.compile(rb"\\u003ccall\\u003e([^\\]*)\\u003c/call\\u003e")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        if NODELAY:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        pass

    def answer(self, value):
        data = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer({"callsign": "PY3XXX", "name": "bench", "visibility": "public", "delay_minutes": 0,
                     "lat": None, "lon": None, "grid": None, "map_url": "http://x/m/PY3XXX", "private_url": None})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        now = time.monotonic_ns()
        calls = CALL.findall(body)
        sys.stdout.write("".join(f"{c.decode()} {now}\n" for c in calls))
        sys.stdout.flush()
        n = len(calls)
        self.answer({"received": n, "saved": n, "deleted": 0, "ignored": 0, "invalid": 0})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
