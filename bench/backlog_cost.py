#!/usr/bin/env python3
"""What a backlog waiting at the start costs a whole program (Linux only).

For each program given (old and new builds side by side, one after the
other per size), fills a fresh data directory with COUNT contacts of about
1.2 KB in queue.jsonl, as the agent writes them, and a config.json naming a
server that refuses connections (the server down); starts the program with
TESSALY_AGENT_DIR pointing there, and prints a Markdown table of: the time
from launch until its UDP port is open (from /proc/net/udp, polled, so the
probe never takes the port), until the count line of the backlog is logged,
and its resident memory once it has settled.

  backlog_cost.py [--count N ...] [--settle S] -- NAME=COMMAND ...
  e.g. QT_QPA_PLATFORM=offscreen backlog_cost.py -- old=/tmp/old/tessaly-agentd new=build/default/daemon/tessaly-agentd
"""
import argparse
import json
import os
import shlex
import signal
import subprocess
import tempfile
import time

from idle_cost import resident_mib
from program_latency import free_udp_port, write_config


def contact(i):
    pad = "x" * 1000
    return (f"<contactinfo><app>N1MM</app><contestname>CQWWCW</contestname><call>PY{i}AA</call>"
            f"<band>14</band><mode>CW</mode><timestamp>2024-11-23 12:00:00</timestamp>"
            f"<ID>{i:032x}</ID><comment>{pad}</comment></contactinfo>")


def fill(data, count):
    with open(os.path.join(data, "queue.jsonl"), "w") as f:
        for i in range(count):
            f.write(json.dumps({"xml": contact(i), "received_at": "2024-11-23T12:00:00.000000000Z"}) + "\n")


def udp_open(port):
    want = f":{port:04X} "
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                if any(want in line.split("\n")[0][:40] for line in f):
                    return True
        except FileNotFoundError:
            pass
    return False


def run(command, count, settle):
    with tempfile.TemporaryDirectory() as data:
        port = free_udp_port()
        write_config(data, "PY2BENCH", free_udp_port(), port)  # nothing listens there: refused
        fill(data, count)
        env = dict(os.environ, TESSALY_AGENT_DIR=data)
        log = open(os.path.join(data, "out.log"), "w+")
        start = time.monotonic()
        proc = subprocess.Popen(shlex.split(command), env=env, stdout=log, stderr=subprocess.STDOUT)
        opened = counted = None
        try:
            while time.monotonic() - start < 60 and (opened is None or counted is None):
                now = time.monotonic() - start
                if opened is None and udp_open(port):
                    opened = now
                if counted is None:
                    for name in ("out.log", "agent.log"):
                        path = os.path.join(data, name)
                        if os.path.exists(path) and "pendentes da última execução" in open(path, errors="replace").read():
                            counted = time.monotonic() - start
                time.sleep(0.002)
            time.sleep(settle)
            rss = resident_mib(proc.pid)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
        return opened, counted, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, action="append")
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    counts = args.count or [0, 100000]
    programs = [p.split("=", 1) for p in args.programs]
    print("| program | waiting | port open (s) | count said (s) | resident (MiB) |")
    print("|---|---|---|---|---|")
    for count in counts:
        for name, command in programs:
            opened, counted, rss = run(command, count, args.settle)
            show = lambda v: "—" if v is None else f"{v:.2f}"
            print(f"| {name} | {count} | {show(opened)} | {show(counted)} | {rss:.1f} |", flush=True)


if __name__ == "__main__":
    main()
