#!/usr/bin/env python3
"""Datagram → POST latency of a whole program, started as a user would.

Starts a local stand-in for the map server (HTTP/1.1, keep-alive, answers
written in one piece), writes config.json into a fresh data directory,
starts the program given after "--" with TESSALY_AGENT_DIR pointing there,
sends datagrams to its UDP port one at a time and measures, for each, the
time until its upload reaches the server. Prints the median, p90 and p99.

  program_latency.py [--count N] [--gap-ms MS] [--dir-prefix P] -- COMMAND...

--dir-prefix turns the data directory's path into the program's view of it
(for Wine: "Z:", the drive that maps the build machine's /).
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
DATAGRAM = open(os.path.join(HERE, "..", "tests", "data", "contactinfo-1.xml"), "rb").read()
STATION = {"callsign": "PY3LAT", "name": "", "visibility": "public", "delay_minutes": 0,
           "lat": None, "lon": None, "grid": None, "map_url": "", "private_url": None}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    arrivals = []
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def _answer(self, value):
        body = json.dumps(value).encode()
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + str(len(body)).encode() + b"\r\n\r\n" + body)

    def do_GET(self):
        self._answer(STATION)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        now = time.monotonic()
        if self.path.endswith("/packets"):
            with self.lock:
                self.arrivals.extend([now] * len(body.get("packets", [])))
            n = len(body.get("packets", []))
            self._answer({"received": n, "saved": n, "deleted": 0, "ignored": 0, "invalid": 0})
        else:
            self._answer(STATION)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.001)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--gap-ms", type=float, default=20)
    parser.add_argument("--dir-prefix", default="")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = free_udp_port()
    with tempfile.TemporaryDirectory() as data:
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"callsign": "PY3LAT", "api_key": "tsk_bench",
                       "server": f"http://127.0.0.1:{server.server_port}", "udp_port": port,
                       "station_name": "", "grid": "", "lat": "", "lon": ""}, f)
        env = dict(os.environ, TESSALY_AGENT_DIR=args.dir_prefix + data)
        program = subprocess.Popen(args.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

            # Sent until one arrives: the program needs a moment to open the port.
            def first_forwarded():
                sender.sendto(DATAGRAM, ("127.0.0.1", port))
                return wait_for(lambda: Handler.arrivals, 0.5)

            if not wait_for(first_forwarded, 60):
                sys.exit("program_latency: the program forwarded nothing")
            latencies = []
            for i in range(args.count):
                before = len(Handler.arrivals)
                sent = time.monotonic()
                sender.sendto(DATAGRAM, ("127.0.0.1", port))
                if not wait_for(lambda: len(Handler.arrivals) > before, 10):
                    sys.exit(f"program_latency: datagram {i} was not forwarded")
                latencies.append((Handler.arrivals[before] - sent) * 1000)
                time.sleep(args.gap_ms / 1000)
        finally:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    print(f"datagram → POST over {len(latencies)} datagrams {args.gap_ms:g} ms apart: "
          f"median {statistics.median(latencies):.2f} ms, p90 {pick(0.9):.2f} ms, p99 {pick(0.99):.2f} ms")


if __name__ == "__main__":
    main()
