#!/usr/bin/env python3
"""Datagram → POST latency of a whole program, started as a user would.

Starts the fake map server (FAKE_SERVER, built by tests/fake_server:
HTTP/1.1, connections kept, TCP_NODELAY), writes config.json into a fresh
data directory, starts the program given after "--" with TESSALY_AGENT_DIR
pointing there, sends datagrams to its UDP port one at a time and measures,
for each, the time until its upload reaches the server. Prints the median,
p90 and p99.

  program_latency.py [--count N] [--gap-ms MS] [--dir-prefix P] FAKE_SERVER -- COMMAND...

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

HERE = os.path.dirname(os.path.abspath(__file__))
DATAGRAM = open(os.path.join(HERE, "..", "tests", "data", "contactinfo-1.xml"), "rb").read()


class Arrivals:
    """The moment each contact reached the server, from the server's lines."""

    def __init__(self, server):
        self.server = server
        self.times = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.server.stdout:
            line = json.loads(raw)
            if line.get("path", "").endswith("/packets") and line["status"] == 200:
                with self.lock:
                    self.times.extend([line["at"] / 1e9] * len(json.loads(line["body"]).get("packets", [])))

    def count(self):
        with self.lock:
            return len(self.times)

    def at(self, i):
        with self.lock:
            return self.times[i]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(data, callsign, server_port, port):
    """config.json in the data directory, for the fake server at server_port."""
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"callsign": callsign, "api_key": "tsk_bench",
                   "server": f"http://127.0.0.1:{server_port}", "udp_port": port,
                   "station_name": "", "grid": "", "lat": "", "lon": ""}, f)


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
    parser.add_argument("fake_server")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    # It ends when its input does, with this script.
    server = subprocess.Popen([args.fake_server], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    server_port = json.loads(server.stdout.readline())["port"]
    arrivals = Arrivals(server)
    port = free_udp_port()
    with tempfile.TemporaryDirectory() as data:
        write_config(data, "PY3LAT", server_port, port)
        env = dict(os.environ, TESSALY_AGENT_DIR=args.dir_prefix + data)
        program = subprocess.Popen(args.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

            # Sent until one arrives: the program needs a moment to open the port.
            def first_forwarded():
                sender.sendto(DATAGRAM, ("127.0.0.1", port))
                return wait_for(lambda: arrivals.count() > 0, 0.5)

            if not wait_for(first_forwarded, 60):
                sys.exit("program_latency: the program forwarded nothing")
            latencies = []
            for i in range(args.count):
                before = arrivals.count()
                sent = time.monotonic()
                sender.sendto(DATAGRAM, ("127.0.0.1", port))
                if not wait_for(lambda: arrivals.count() > before, 10):
                    sys.exit(f"program_latency: datagram {i} was not forwarded")
                latencies.append((arrivals.at(before) - sent) * 1000)
                time.sleep(args.gap_ms / 1000)
        finally:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
            server.stdin.close()
            server.wait(10)
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    print(f"datagram → POST over {len(latencies)} datagrams {args.gap_ms:g} ms apart: "
          f"median {statistics.median(latencies):.2f} ms, p90 {pick(0.9):.2f} ms, p99 {pick(0.99):.2f} ms")


if __name__ == "__main__":
    main()
