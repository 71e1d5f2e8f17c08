#!/usr/bin/env python3
"""Login -> folder list with counts, 31 folders, at several round-trip times: ImapClient
(bench_imap_login_folders) beside Python's imaplib doing the same work in the same run.
Run by bench/imap/run.sh (under tests/mailserver/with-mail-servers.sh); not on its own.

Both clients reach Dovecot through a relay here that holds every chunk for half the round-trip
time in each direction, unless run.sh has put a netem delay on the namespace's loopback
(--netem), then the relay forwards at once and the delay is split over its two hops. The relay also counts round trips: a client chunk
that follows server bytes delivered to the client starts a new one. Only those before the
client's clock stopped count (both clients report CLOCK_MONOTONIC), so the LOGOUT after it does
not. The table shows the IMAP exchanges (the turnarounds less the two of the TLS 1.3 handshake)
and the total with TCP's connect.
"""
import argparse
import imaplib
import os
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time
from collections import deque

HOST = "mail.example.test"
SERVER_PORT = 993
PASSWORD = "benchpw"
TLS_ROUNDS = 2    # TLS 1.3: ClientHello, then Finished -> greeting


class Relay:
    """TCP relay 127.0.0.1:<port> -> server, delaying each direction by `one_way` seconds."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.one_way = 0.0
        self.rounds = []   # times of the client's turnarounds, per finished connection
        self.cv = threading.Condition()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def take_rounds(self, connections):
        """The turnaround times of the next `connections` connections to end (waits for them)."""
        deadline = time.monotonic() + 10
        with self.cv:
            while len(self.rounds) < connections and time.monotonic() < deadline:
                self.cv.wait(0.1)
            r, self.rounds = self.rounds[:connections], self.rounds[connections:]
        if len(r) < connections:
            sys.exit("relay: %d of %d connections did not end" % (connections - len(r), connections))
        return r

    def _accept(self):
        while True:
            client, _ = self.sock.accept()
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        server = socket.create_connection(("127.0.0.1", self.target_port))
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        one_way = self.one_way
        state = {"answered": True, "rounds": []}
        lock = threading.Lock()

        def on_client_chunk():
            with lock:
                if state["answered"]:
                    state["rounds"].append(time.monotonic())
                    state["answered"] = False

        def on_delivered_to_client():
            with lock:
                state["answered"] = True

        # TCP's own handshake is not delayed by a user-space relay: its round trip is charged
        # to the client's first bytes instead.
        up = Pipe(client, server, one_way, on_client_chunk, None, first_extra=2 * one_way)
        down = Pipe(server, client, one_way, None, on_delivered_to_client)
        up.join()
        down.join()
        with self.cv:
            self.rounds.append(state["rounds"])
            self.cv.notify_all()


class Pipe:
    """Reads from src, writes each chunk to dst `delay` seconds after it arrived."""

    def __init__(self, src, dst, delay, on_read, on_written, first_extra=0.0):
        self.src, self.dst, self.delay = src, dst, delay
        self.on_read, self.on_written = on_read, on_written
        self.first_extra = first_extra
        self.queue = deque()
        self.cv = threading.Condition()
        self.done = False
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._write, daemon=True)]
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join()

    def _read(self):
        extra = self.first_extra
        while True:
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            if data and self.on_read:
                self.on_read()
            with self.cv:
                self.queue.append((time.monotonic() + self.delay + extra, data))
                self.cv.notify()
            extra = 0.0
            if not data:
                return

    def _write(self):
        while True:
            with self.cv:
                while not self.queue:
                    self.cv.wait()
                due, data = self.queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            # Marked before the write: the peer may answer before sendall returns here.
            if self.on_written:
                self.on_written()
            try:
                self.dst.sendall(data)
            except OSError:
                return


def imaplib_run(port, user):
    """LOGIN, LIST, then EXAMINE + UID SEARCH UNSEEN per folder, one command at a time."""
    ctx = ssl.create_default_context()
    t0 = time.perf_counter()
    m = imaplib.IMAP4_SSL(HOST, port, ssl_context=ctx)
    m.login(user, PASSWORD)
    typ, lines = m.list('""', "*")
    assert typ == "OK"
    names = [parse_list_name(l) for l in lines]
    unseen = {}
    for name in names:
        typ, _ = m.select(quote(name), readonly=True)
        assert typ == "OK", name
        typ, data = m.uid("SEARCH", "UNSEEN")
        unseen[name] = len(data[0].split())
    ms = (time.perf_counter() - t0) * 1000
    end = time.monotonic()
    m.logout()
    return ms, len(names), end


def parse_list_name(line):
    text = line.decode()
    rest = text[text.index(")") + 2:]
    rest = rest[rest.index(" ") + 1:]   # after the delimiter
    return rest[1:-1] if rest.startswith('"') else rest


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def setup(user):
    """31 folders: INBOX, the four defaults and 26 more, two messages each, one of them seen."""
    m = imaplib.IMAP4_SSL(HOST, SERVER_PORT, ssl_context=ssl.create_default_context())
    m.login(user, PASSWORD)
    folders = ["INBOX", "Sent", "Drafts", "Trash", "Spam"] + ["Folder %d" % i for i in range(1, 27)]
    for i, f in enumerate(folders):
        if f != "INBOX":
            assert m.create(quote(f))[0] == "OK", f
        for n, flags in ((0, "(\\Seen)"), (1, "()")):
            msg = ("From: s@x.test\r\nTo: t@example.test\r\nSubject: %s %d\r\n"
                   "Message-ID: <%d.%d@x.test>\r\n\r\nbody\r\n" % (f, n, i, n)).encode()
            assert m.append(quote(f), flags, None, msg)[0] == "OK"
    m.logout()
    return len(folders)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", action="append", default=[], metavar="LABEL=BINARY",
                    help="a bench_imap_login_folders build (repeatable)")
    ap.add_argument("--rtt", default="0,20,50", help="round-trip times in ms")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds per RTT")
    ap.add_argument("--runs", type=int, default=2, help="runs per client per round")
    ap.add_argument("--netem", metavar="CMD",
                    help="shell command that sets the loopback delay per packet; {} is in ms. "
                         "Each direction crosses loopback twice (client-relay, relay-server), "
                         "so it is given a quarter of the round-trip time")
    args = ap.parse_args()
    if not os.environ.get("VM_TEST_DIR"):
        sys.exit("run under tests/mailserver/with-mail-servers.sh (see bench/imap/run.sh)")

    user = "imap-rt-%d@%s" % (os.getpid(), os.environ["VM_TEST_DOMAIN"])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([os.path.join(root, "tests/mailserver/add-user.sh"), user, PASSWORD], check=True)
    time.sleep(1)
    n = setup(user)
    relay = Relay(SERVER_PORT)
    clients = [tuple(c.split("=", 1)) for c in args.client]

    def run_binary(binary, runs):
        out = subprocess.run([binary, HOST, str(relay.port), user, PASSWORD, str(runs)],
                             check=True, capture_output=True, text=True).stdout
        runs = [l.split() for l in out.splitlines() if l.startswith("ms ")]
        return [(float(r[1]), int(r[3]), float(r[5])) for r in runs]

    def run_imaplib(runs):
        return [imaplib_run(relay.port, user) for _ in range(runs)]

    labels = [c[0] for c in clients] + ["imaplib"]
    rows = []
    for rtt in [int(x) for x in args.rtt.split(",")]:
        if args.netem:
            subprocess.run(args.netem.format(rtt / 4), shell=True, check=True)
            relay.one_way = 0.0
        else:
            relay.one_way = rtt / 2000.0
        times = {l: [] for l in labels}
        rounds = {l: set() for l in labels}
        # Warm-up (page cache, Dovecot's indexes), then interleaved rounds.
        for label, binary in clients:
            run_binary(binary, 1)
        run_imaplib(1)
        relay.take_rounds(len(labels))
        for _ in range(args.rounds):
            for label in labels:
                if label == "imaplib":
                    got = run_imaplib(args.runs)
                else:
                    got = run_binary(dict(clients)[label], args.runs)
                for (ms, count, end), turns in zip(got, relay.take_rounds(args.runs)):
                    if count != n:
                        sys.exit("%s saw %d folders, expected %d" % (label, count, n))
                    times[label].append(ms)
                    rounds[label].add(sum(1 for t in turns if t <= end))
        base = statistics.median(times["imaplib"])
        for label in labels:
            med = statistics.median(times[label])
            imap = sorted(r - TLS_ROUNDS for r in rounds[label])
            rows.append((label, rtt, imap, med, med / base))
        if args.netem:
            subprocess.run(args.netem.format(0), shell=True, check=True)

    how = "netem on the namespace's loopback" if args.netem else "delaying relay (user space)"
    print("\n%d folders, RTT by %s; medians of %d runs per cell, interleaved" %
          (n, how, args.rounds * args.runs))
    print("round trips: IMAP exchanges in the timed part (+3 for TCP and TLS = total)\n")
    print("| client | RTT | round trips (IMAP / total) | median | vs imaplib |")
    print("|---|---|---|---|---|")
    for label, rtt, imap, med, ratio in rows:
        rt = "/".join(str(r) for r in imap)
        total = "/".join(str(r + 1 + TLS_ROUNDS) for r in imap)
        print("| %s | %d ms | %s / %s | %.1f ms | %.2fx |" % (label, rtt, rt, total, med, ratio))


if __name__ == "__main__":
    main()
