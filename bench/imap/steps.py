#!/usr/bin/env python3
"""Steps in a big INBOX (open a read and an unread message, the first page of 50, move one,
delete one) through the command layer (bench_imap_steps), beside Python's imaplib doing the
same IMAP work on its own session with INBOX already selected: the floor. Medians of
interleaved rounds, ratios against the floor. Run by bench/imap/steps.sh (under
tests/mailserver/with-mail-servers.sh); not on its own.

The floor per step:
  open    UID FETCH uid (FLAGS BODY[] ENVELOPE)      (BODY[] sets \\Seen on an unread one)
  list    FETCH n-49:n (UID FLAGS ENVELOPE)          (n from the floor's own SELECT)
  move    UID MOVE uid Trash
  delete  UID STORE uid +FLAGS (\\Deleted), EXPUNGE

Both sides open the same message in a round; an unread one is marked unread again (from a
third session) before each open. Moves and deletes take distinct old messages. Before each
step both sides take the news of the other sessions untimed (the floor NOOP, the client a
one-message list), as Dovecot reads a changed Maildir again at the next command.
"""
import argparse
import imaplib
import os
import ssl
import statistics
import subprocess
import sys
import time

HOST = "mail.example.test"
PASSWORD = "benchpw"
STEPS = ("open unread", "open read", "first page", "move", "delete")
TARGET = "Trash"


def login(user):
    m = imaplib.IMAP4_SSL(HOST, 993, ssl_context=ssl.create_default_context())
    m.login(user, PASSWORD)
    return m


def must(answer, what):
    if answer[0] != "OK":
        sys.exit("%s: %r" % (what, answer))
    return answer[1]


class Floor:
    """imaplib on its own session, INBOX open read-write."""

    def __init__(self, user):
        self.m = login(user)
        self.count = int(must(self.m.select("INBOX"), "select")[0])

    def follow(self):
        """The folder's size from the untagged EXISTS and EXPUNGE imaplib has kept aside."""
        exists = self.m.untagged_responses.pop("EXISTS", None)
        if exists:
            self.count = int(exists[-1])
        self.count -= len(self.m.untagged_responses.pop("EXPUNGE", []))

    def run(self, step, uid):
        m = self.m
        m.noop()        # news from the other sessions, before the clock starts
        self.follow()
        t0 = time.perf_counter()
        if step.startswith("open"):
            data = must(m.uid("FETCH", str(uid), "(FLAGS BODY[] ENVELOPE)"), "fetch")
            assert data and data[0] and len(data[0]) > 1, data
        elif step == "first page":
            first = max(1, self.count - 49)
            data = must(m.fetch("%d:%d" % (first, self.count), "(UID FLAGS ENVELOPE)"), "page")
            assert len(data) >= 50, len(data)
        elif step == "move":
            must(m.uid("MOVE", str(uid), TARGET), "move")
        elif step == "delete":
            must(m.uid("STORE", str(uid), "+FLAGS", "(\\Deleted)"), "store")
            self.count -= len([n for n in must(m.expunge(), "expunge") if n])
        ms = (time.perf_counter() - t0) * 1000
        self.follow()
        return ms

    def close(self):
        self.m.logout()


class Client:
    """bench_imap_steps: the command layer on one logged-in session."""

    def __init__(self, binary, user):
        local, domain = user.split("@")
        self.p = subprocess.Popen([binary, domain, local, PASSWORD, "INBOX"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "ready":
            sys.exit("bench_imap_steps did not log in")

    def command(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().split()
        if not answer or answer[0] != "ms":
            sys.exit("bench_imap_steps failed at %s" % line)
        return float(answer[1])

    def run(self, step, uid):
        # News from the other sessions first, untimed: a single user's session has none.
        self.command("sync")
        line = {"open unread": "open %d", "open read": "open %d", "first page": "list",
                "move": "move %d " + TARGET, "delete": "delete %d"}[step]
        return self.command(line % uid if "%d" in line else line)

    def close(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.close()
        self.p.wait()


def pick(control, rounds):
    """UIDs per round: read and unread messages of median size among the newest 2,000, and
    old messages to move and delete."""
    uids = [int(u) for u in must(control.uid("SEARCH", "ALL"), "search")[0].split()]
    recent = uids[-2000:]
    data = must(control.uid("FETCH", "%d:%d" % (recent[0], recent[-1]), "(FLAGS RFC822.SIZE)"),
                "sizes")
    sizes = []
    for item in data:
        text = item.decode() if isinstance(item, bytes) else item[0].decode()
        words = text.replace("(", " ").replace(")", " ").split()
        uid = int(words[words.index("UID") + 1])
        size = int(words[words.index("RFC822.SIZE") + 1])
        sizes.append((size, uid, "\\Seen" in text))
    median = statistics.median(s for s, _, _ in sizes)
    by_closeness = sorted(sizes, key=lambda t: abs(t[0] - median))
    read = [u for _, u, seen in by_closeness if seen][:rounds]
    unread = [u for _, u, seen in by_closeness if not seen][:rounds]
    # Two old messages per round: one per side, for each of move and delete.
    old = uids[:4 * rounds]
    return read, unread, old, median


def measure(binary, user, rounds):
    control = login(user)
    must(control.select("INBOX"), "control select")
    read, unread, old, median = pick(control, rounds)
    floor = Floor(user)
    client = Client(binary, user)
    # Warm-up: one of each on both sides (page cache, the index of both sessions).
    for side in (client, floor):
        side.run("first page", 0)
        side.run("open read", read[0])
    times = {(s, who): [] for s in STEPS for who in ("client", "floor")}
    for r in range(rounds):
        sides = [("client", client), ("floor", floor)]
        if r % 2:
            sides.reverse()   # neither side always goes first
        for step in STEPS:
            for n, (who, side) in enumerate(sides):
                if step == "open unread":
                    uid = unread[r]
                    must(control.uid("STORE", str(uid), "-FLAGS", "(\\Seen)"), "unmark")
                elif step == "open read":
                    uid = read[r]
                else:
                    uid = old[4 * r + 2 * (step == "delete") + n]
                times[(step, who)].append(side.run(step, uid))
    client.close()
    floor.close()
    control.logout()
    return times, median


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True, help="the bench_imap_steps binary")
    ap.add_argument("--messages", default="20000,100000", help="INBOX sizes, comma-separated")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    if not os.environ.get("VM_TEST_DIR"):
        sys.exit("run under tests/mailserver/with-mail-servers.sh (see bench/imap/steps.sh)")
    here = os.path.dirname(os.path.abspath(__file__))
    rows = []
    for count in [int(x) for x in args.messages.split(",")]:
        user = "steps%d-%d@%s" % (count, os.getpid(), os.environ["VM_TEST_DOMAIN"])
        subprocess.run([sys.executable, os.path.join(here, "make_account.py"), user,
                        "--messages", str(count)], check=True)
        # Dovecot reads a new passwd file at the first login; the Trash folder for the moves.
        time.sleep(1)
        m = login(user)
        must(m.create(TARGET), "create")
        m.logout()
        times, median = measure(args.client, user, args.rounds)
        for step in STEPS:
            c = statistics.median(times[(step, "client")])
            f = statistics.median(times[(step, "floor")])
            rows.append((count, step, c, f, median))
    print("\nmedians of %d interleaved rounds; open: messages of the median size (%s bytes)"
          % (args.rounds, ", ".join("%d" % r[4] for r in rows[::len(STEPS)])))
    print("target for open and first page: within 1.5x of the floor, or floor + 5 ms where the "
          "floor is under 10 ms\n")
    print("| messages | step | ours | imaplib floor | ratio | target |")
    print("|---|---|---|---|---|---|")
    for count, step, c, f, _ in rows:
        target = ""
        if step in ("open unread", "open read", "first page"):
            ok = c <= 1.5 * f or (f < 10 and c <= f + 5)
            target = "met" if ok else "NOT met"
        print("| %d | %s | %.1f ms | %.1f ms | %.2fx | %s |" % (count, step, c, f, c / f, target))


if __name__ == "__main__":
    main()
