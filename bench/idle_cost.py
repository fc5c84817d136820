#!/usr/bin/env python3
"""What a whole program costs while nothing happens (Linux only).

Starts the fake map server (FAKE_SERVER, built by tests/fake_server), writes
config.json into a fresh data directory, starts the program given after "--"
with TESSALY_AGENT_DIR pointing there and lets it settle; then, for SECONDS,
counts the times its threads woke (voluntary context switches, from
/proc/PID/task/*/status) and the CPU time it used, and prints both with its
resident memory. Twice: with the server answering, and with the server gone
(connections refused: the sender backing off, the problem told after two
minutes).

  idle_cost.py [--seconds S] FAKE_SERVER -- COMMAND...
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from program_latency import free_udp_port, write_config


def wakeups(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def measure(pid, seconds):
    w0, c0 = wakeups(pid), cpu_seconds(pid)
    time.sleep(seconds)
    return (wakeups(pid) - w0) / seconds, (cpu_seconds(pid) - c0) / seconds * 1000, resident_mib(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("fake_server")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    # It ends when its input does, with this script.
    server = subprocess.Popen([args.fake_server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    server_port = json.loads(server.stdout.readline())["port"]
    port = free_udp_port()
    with tempfile.TemporaryDirectory() as data:
        write_config(data, "PY3IDL", server_port, port)
        env = dict(os.environ, TESSALY_AGENT_DIR=data)
        program = subprocess.Popen(args.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(args.settle)
            if program.poll() is not None:
                sys.exit(f"idle_cost: the program ended with {program.returncode}")
            rows = [("server answering",) + measure(program.pid, args.seconds)]
            server.stdin.close()
            server.wait(10)
            time.sleep(args.settle)
            rows.append(("server gone",) + measure(program.pid, args.seconds))
        finally:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
            if server.poll() is None:
                server.stdin.close()
                server.wait(10)
    for name, wakes, cpu, rss in rows:
        print(f"{name}: {wakes:.2f} wake-ups/s, {cpu:.3f} ms CPU/s, {rss:.1f} MiB resident")


if __name__ == "__main__":
    main()
