#!/usr/bin/env python3
"""Crash safety of tessaly-agentd, measured.

Runs the headless agent against a fake map server while numbered contact
datagrams stream to its UDP port, kills it with SIGKILL many times (at random
moments, right after it queued a contact, while the server holds an upload,
right after the server answered one, when the agent names the accepted part
of its queue or rewrites it, in the middle of a burst that it appends in
groups, and while it drains a backlog that built up while the server was
down, which checkpoints and cuts queue.jsonl), restarting it each time. A
last clean run drains the queue. Then every contact the agent logged as
queued ("(na fila)") before any kill must have reached the server at least
once; repeats are allowed, counted, and at most one batch per kill.

usage: crash_safety.py AGENTD FAKE_SERVER [--kills N] [--budget SECONDS] [--rate PER_SECOND] [--seed N]
Exits 0 when nothing was lost, 1 otherwise. Python 3 standard library only.
"""
import argparse
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

PREFIX = "/api/agent/v1"
QUEUED = re.compile(r"  QSO T(\d+) 14 CW  \(na fila\)$")
CALL = re.compile(r"<call>T(\d+)</call>")
PHASES = ("random", "append", "upload", "rewrite", "burst", "backlog")
# The last two take seconds each: one round in ten.
ROUNDS = PHASES[:4] * 2 + PHASES[4:]
BATCH = 100
# Seconds for anything that must happen (a start, a queued contact, an
# upload, an answer, an exit): only a hang runs out of them, and the first
# wait that does ends the test. Longer where the agent runs under a
# sanitizer (TESSALY_TEST_PATIENCE, set by its ctest test).
PATIENCE = int(os.environ.get("TESSALY_TEST_PATIENCE", "60"))


class Stopped(Exception):
    """The agent or the server hangs or ended: the test cannot go on."""


def datagram(n):
    return (
        '<?xml version="1.0" encoding="utf-8"?>\r\n<contactinfo>\r\n'
        "\t<contestname>CQWWCW</contestname>\r\n\t<timestamp>2024-11-23 12:00:00</timestamp>\r\n"
        f"\t<mycall>PY2AA</mycall>\r\n\t<band>14</band>\r\n\t<mode>CW</mode>\r\n\t<call>T{n}</call>\r\n"
        "\t<snt>599</snt>\r\n\t<rcv>599</rcv>\r\n</contactinfo>\r\n"
    ).encode()


def wait(event, failure):
    if not event.wait(PATIENCE):
        raise Stopped(f"{failure} within {PATIENCE} s")


class FakeServer:
    """The fake map server (tests/fake_server) on 127.0.0.1. Records every
    contact it receives in an upload; can hold one upload until told to let
    it go, or report the moment it has answered one."""

    def __init__(self, exe, seed):
        self.proc = subprocess.Popen([exe, "--seed", str(seed)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lock = threading.Lock()
        self.delivered = Counter()
        self.uploads = 0
        self.saved = set()
        self.held = threading.Event()
        self.report_next = False
        self.answered = threading.Event()
        self.answers = 0
        self.acks = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.port = self.next_ack("the fake server did not say its port")["port"]
        # A slow server widens the window for kills mid-upload.
        self.command("slow 30 2 40")

    def read(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            if "done" in line or "error" in line or "port" in line:
                self.acks.put(line)
            elif "answered" in line:
                with self.lock:
                    if line["answered"] not in self.saved:
                        continue
                    self.answers += 1
                    report, self.report_next = self.report_next, False
                if report:
                    self.answered.set()
            elif line["path"] == PREFIX + "/packets" and line["status"] == 200:
                # Saved on arrival, as the real server does: an agent killed
                # before it reads the answer sends them again.
                packets = json.loads(line["body"])["packets"]
                with self.lock:
                    for p in packets:
                        m = CALL.search(p["xml"])
                        self.delivered[int(m.group(1)) if m else -1] += 1
                    self.uploads += 1
                    self.saved.add(line["seq"])
                if line["held"]:
                    self.held.set()

    def command(self, text):
        """Returns once the server has the command in force."""
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        reply = self.next_ack(f"the fake server did not take {text!r}")
        if "error" in reply:
            raise RuntimeError(f"fake server: {reply['error']}")

    def next_ack(self, failure):
        try:
            return self.acks.get(timeout=PATIENCE)
        except queue.Empty:
            raise Stopped(f"{failure} within {PATIENCE} s") from None

    def arm_hold(self):
        self.held.clear()
        self.command("hold")

    def arm_report(self):
        with self.lock:
            self.answered.clear()
            self.report_next = True

    def go_down(self):
        self.command("fail 503")  # nothing saved

    def come_back(self):
        self.command("succeed")

    def answered_count(self):
        with self.lock:
            return self.answers

    def disarm(self):
        with self.lock:
            self.report_next = False
        # Earlier lines, a held upload's among them, are read before the answer.
        self.command("release")

    def stop(self):
        """Stops the server once it has tried every answer; every line read."""
        self.proc.stdin.close()
        try:
            self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            raise Stopped(f"the fake server did not end within {PATIENCE} s of its input's end") from None
        self.reader.join(PATIENCE)
        if self.reader.is_alive():
            raise Stopped(f"the fake server's output was still open {PATIENCE} s after it ended")
        self.proc.stdout.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Stream:
    """Numbered contact datagrams to the agent's port, whether it runs or not."""

    def __init__(self, port, rate):
        self.port = port
        self.interval = 1.0 / rate
        self.sent = 0
        self.bursts = queue.Queue()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            next_at = time.monotonic()
            while not self.done.is_set():
                try:
                    extra, sent = self.bursts.get_nowait()
                except queue.Empty:
                    extra, sent = 0, None
                for _ in range(1 + extra):  # a burst: as fast as the socket takes them
                    self.sent += 1
                    s.sendto(datagram(self.sent), ("127.0.0.1", self.port))
                if sent:
                    sent.set()
                next_at += self.interval
                delay = next_at - time.monotonic()
                if delay > 0:
                    self.done.wait(delay)

    def burst(self, n):
        """Set once the burst is sent."""
        sent = threading.Event()
        self.bursts.put((n, sent))
        return sent

    def stop(self):
        self.done.set()
        self.thread.join()


class Agent:
    """One run of tessaly-agentd, its standard output read line by line."""

    def __init__(self, exe, data_dir, stderr_path):
        env = dict(os.environ, TESSALY_AGENT_DIR=data_dir)
        self.stderr = open(stderr_path, "ab")
        self.proc = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.stderr)
        self.lines = queue.Queue()
        self.all_lines = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout):
        """The next line, or None at the end of output or after timeout s."""
        try:
            line = self.lines.get(timeout=max(timeout, 0))
        except queue.Empty:
            return None
        if line is not None:
            self.all_lines.append(line)
        return line

    def wait_for(self, pattern, failure):
        """Reads up to a line holding pattern, for at most PATIENCE s."""
        deadline = time.monotonic() + PATIENCE
        while True:
            line = self.next_line(deadline - time.monotonic())
            if line is None:
                if time.monotonic() < deadline:
                    raise Stopped(f"{failure}: its output ended")
                raise Stopped(f"{failure} within {PATIENCE} s")
            if pattern in line:
                return

    def finish(self, sig):
        """Signals the agent, waits for it and for every line it wrote."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Stopped(f"the agent did not end within {PATIENCE} s of signal {sig}") from None
        self.reader.join(PATIENCE)
        if self.reader.is_alive():
            raise Stopped(f"the agent's output was still open {PATIENCE} s after it ended")
        while self.next_line(0) is not None:
            pass
        self.proc.stdout.close()
        self.stderr.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tmp_file_state(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns, st.st_size)
    except FileNotFoundError:
        return None


def show_stderr(stderr_path, work):
    try:
        with open(stderr_path, "rb") as f:
            tail = f.read()[-3000:].decode("utf-8", "replace")
    except FileNotFoundError:
        tail = ""
    print("agentd's standard error, last lines:\n" + tail)
    print(f"files kept in {work}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agentd")
    ap.add_argument("fake_server")
    ap.add_argument("--kills", type=int, default=100)
    # The kills' time, the round under way and the last run, with at most
    # one wait run out (the first ends the test), stay within the test's
    # limit of 300 s on a slow machine.
    ap.add_argument("--budget", type=float, default=150,
                    help="seconds after which no more kills start, once every kind of moment had one")
    ap.add_argument("--rate", type=float, default=400, help="datagrams per second")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    started = time.monotonic()

    work = tempfile.mkdtemp(prefix="tessaly-crash-")
    data_dir = os.path.join(work, "data")
    os.mkdir(data_dir, 0o700)
    stderr_path = os.path.join(work, "agentd.stderr")
    queue_tmp = os.path.join(data_dir, "queue.jsonl.tmp")
    checkpoint = os.path.join(data_dir, "queue.checkpoint")
    checkpoints_seen = 0

    problems = []
    queued = set()
    kills = Counter()
    rewrites_cut = 0
    server = agent = stream = None
    try:
        server = FakeServer(args.fake_server, rng.randrange(1 << 32))
        udp_port = free_udp_port()
        with open(os.path.join(data_dir, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"callsign": "PY2AA", "api_key": "tsk_crash", "server": f"http://127.0.0.1:{server.port}",
                       "udp_port": udp_port, "station_name": "crash", "grid": "", "lat": "", "lon": ""}, f)
        stream = Stream(udp_port, args.rate)
        for i in range(args.kills):
            if i >= len(ROUNDS) and time.monotonic() - started >= args.budget:
                break
            run = f"run {i + 1}"
            phase = ROUNDS[i % len(ROUNDS)]
            tmp_before = tmp_file_state(queue_tmp)
            agent = Agent(args.agentd, data_dir, stderr_path)
            agent.wait_for("Escutando o N1MM", f"{run}: the agent did not start listening")
            if phase == "append":
                # Right after a contact was queued: the next ones are being appended.
                agent.wait_for("(na fila)", f"{run}: the agent queued no contact")
                time.sleep(rng.uniform(0, 0.002))
            elif phase == "upload":
                server.arm_hold()
                wait(server.held, f"{run}: no upload reached the server")
            elif phase == "rewrite":
                # The answer is out: the agent drops the batch and rewrites the queue.
                server.arm_report()
                wait(server.answered, f"{run}: no upload was answered")
                time.sleep(rng.uniform(0, 0.002))
            elif phase == "burst":
                # In the middle of the grouped appends of a burst.
                stream.burst(rng.randrange(300, 1500))
                agent.wait_for("(na fila)", f"{run}: the agent queued no contact")
                time.sleep(rng.uniform(0, 0.05))
            elif phase == "backlog":
                # A backlog built while the server was down, then drained:
                # batches named by a checkpoint, then queue.jsonl cut.
                server.go_down()
                wait(stream.burst(rng.randrange(500, 1500)), f"{run}: the burst was not sent")
                # Down a while longer, timed from the burst's end: the agent
                # queues it while its uploads fail.
                time.sleep(0.5)
                server.come_back()
                answered = server.answered_count()
                wanted = answered + rng.randrange(1, 12)
                deadline = time.monotonic() + PATIENCE
                while server.answered_count() < wanted:
                    if time.monotonic() >= deadline:
                        raise Stopped(f"{run}: {server.answered_count() - answered} of {wanted - answered} uploads"
                                      f" of the backlog answered within {PATIENCE} s")
                    time.sleep(0.001)
                if os.path.exists(checkpoint):
                    checkpoints_seen += 1
                time.sleep(rng.uniform(0, 0.005))
            if phase == "random":
                time.sleep(rng.uniform(0, 0.4))
            code = agent.finish(signal.SIGKILL)
            server.disarm()
            kills[phase] += 1
            if code != -signal.SIGKILL:
                problems.append(f"{run}: the agent ended by itself (exit {code}) before the kill")
            state = tmp_file_state(queue_tmp)
            if state is not None and state != tmp_before:
                rewrites_cut += 1
            queued.update(int(m.group(1)) for line in agent.all_lines if (m := QUEUED.search(line)))
        stream.stop()

        # A last, clean run with no new contacts: it sends what is left.
        agent = Agent(args.agentd, data_dir, stderr_path)
        queue_path = os.path.join(data_dir, "queue.jsonl")
        # Started first: a SIGTERM before the agent set up its handling ends it the default way.
        agent.wait_for("Escutando o N1MM", "the last run did not start listening")
        deadline = time.monotonic() + PATIENCE
        while os.path.exists(queue_path) and os.path.getsize(queue_path) > 0:
            # Each upload's rewrite is logged right after it ("Enviados ...").
            if agent.next_line(deadline - time.monotonic()) is None:
                if time.monotonic() < deadline:
                    raise Stopped("the last run ended before it emptied the queue")
                raise Stopped(f"the last run did not empty the queue within {PATIENCE} s")
        code = agent.finish(signal.SIGTERM)
        server.stop()
    except Stopped as e:
        # The rest would only wait as long again.
        print(f"crash safety (seed {seed}): stopped after {sum(kills.values())} kills,"
              f" {time.monotonic() - started:.1f} s")
        print("FAIL:", e)
        show_stderr(stderr_path, work)
        return 1
    finally:
        if stream:
            stream.stop()
        for p in (agent, server):  # each already ended, unless the test stopped
            if p:
                p.kill()
    if code != 0:
        problems.append(f"the last run did not stop cleanly on SIGTERM (exit {code})")
    queued.update(int(m.group(1)) for line in agent.all_lines if (m := QUEUED.search(line)))

    delivered = server.delivered
    lost = sorted(queued - set(delivered))
    repeats = sum(n - 1 for n in delivered.values() if n > 1)
    unknown = delivered.get(-1, 0) + sum(1 for n in delivered if n > stream.sent)
    if lost:
        problems.append(f"{len(lost)} contact(s) logged as queued never reached the server, e.g. "
                        + ", ".join(f"T{n}" for n in lost[:10]))
    if unknown:
        problems.append(f"{unknown} upload(s) held contacts that were never sent")
    # A kill repeats at most the batch it interrupted.
    if repeats > BATCH * sum(kills.values()):
        problems.append(f"{repeats} repeats for {sum(kills.values())} kills: more than one batch per kill")

    print(f"crash safety (seed {seed}):")
    cut_short = "" if sum(kills.values()) == args.kills else f"; the budget of {args.budget:.0f} s ran out first"
    print(f"  kills               {sum(kills.values())} ("
          + ", ".join(f"{kills[p]} {p}" for p in PHASES) + ")" + cut_short)
    print(f"  rewrites cut short  {rewrites_cut} (queue.jsonl.tmp left by a kill)")
    print(f"  checkpoints in use  {checkpoints_seen} (of the backlog kills)")
    print(f"  datagrams sent      {stream.sent}")
    print(f"  logged as queued    {len(queued)}")
    print(f"  delivered           {len(delivered)} distinct, in {server.uploads} uploads")
    print(f"  repeats             {repeats}")
    print(f"  delivered, not yet logged as queued when killed  {len(set(delivered) - queued - {-1})}")
    print(f"  lost                {len(lost)}")
    print(f"  took                {time.monotonic() - started:.1f} s")
    for p in problems:
        print("FAIL:", p)
    if problems:
        show_stderr(stderr_path, work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
