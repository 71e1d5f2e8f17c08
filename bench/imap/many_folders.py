#!/usr/bin/env python3
"""One ImapClient session through an account of very many folders (bench_imap_many_folders):
connect, list_folders with counts, then get_mail_list of INBOX on the same session. Checks
every folder's counts against the Maildir make_account.py wrote, and that INBOX's page came.
Run by bench/imap/many_folders.sh (under tests/mailserver/with-mail-servers.sh); not on its own.

Dovecot's first LIST of a new Maildir account builds its list index before it writes a line:
94 s of silence for 150,000 folders on a loaded machine, past the client's 30 s idle limit.
So an untimed LIST by imaplib goes first (--cold leaves it out); the folders' own indexes are
left cold, so every EXAMINE in the timed list builds one.

Dovecot's own cost per folder grows with the account: at 3,000 folders the whole list takes
2 ms a folder, at 150,000 each UID SEARCH UNSEEN after its EXAMINE takes the server 0.13 to
0.56 s (its "Search completed" times in the rawlog), so a full 150,000 run on this server takes
hours; --timeout ends it.
"""
import argparse
import imaplib
import os
import shutil
import subprocess
import sys
import time

PASSWORD = "benchpw"


def warm_list(host, user):
    """LIST once, as any earlier session of the account would have; seconds taken."""
    t0 = time.monotonic()
    m = imaplib.IMAP4_SSL(host, 993)
    m.login(user, PASSWORD)
    status, lines = m.list()
    m.logout()
    if status != "OK":
        sys.exit("warm-up LIST: %s" % status)
    return time.monotonic() - t0, len(lines)


def in_namespace():
    """The rig's directory, after printing the socket buffers the run has."""
    test_dir = os.environ.get("VM_TEST_DIR")
    if not test_dir:
        sys.exit("run under tests/mailserver/with-mail-servers.sh (see bench/imap/many_folders.sh)")
    with open("/proc/sys/net/ipv4/tcp_rmem") as f:
        rmem = " ".join(f.read().split())
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        wmem = " ".join(f.read().split())
    print("namespace: %s (tcp_rmem), %s (tcp_wmem)" % (rmem, wmem))
    return test_dir


def expected_counts(maildir):
    """Folder name -> (total, unread) from the Maildir itself: a file per message, and the
    flags after ":2," hold S for a read one."""
    counts = {}
    for entry in os.scandir(maildir):
        if entry.name.startswith(".") and entry.is_dir():
            name, path = entry.name[1:], entry.path
        elif entry.name == "cur":
            name, path = "INBOX", maildir
        else:
            continue
        total = unread = 0
        for sub in ("cur", "new"):
            for f in os.listdir(os.path.join(path, sub)):
                total += 1
                unread += "S" not in f.partition(":2,")[2]
        counts[name] = (total, unread)
    return counts


def arguments():
    """The options both runs take, the real server's and the scripted one's."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True, help="the bench_imap_many_folders binary")
    ap.add_argument("--folders", type=int, default=150000, help="folders besides INBOX")
    ap.add_argument("--messages", type=int, default=200, help="messages in INBOX")
    ap.add_argument("--filled-every", type=int, default=1000,
                    help="every K-th folder holds a few messages, the rest are empty")
    ap.add_argument("--timeout", type=int, default=900, help="seconds before the run counts as stalled")
    return ap


def main():
    ap = arguments()
    ap.add_argument("--cold", action="store_true", help="no untimed LIST before the client's")
    args = ap.parse_args()
    test_dir = in_namespace()

    here = os.path.dirname(os.path.abspath(__file__))
    user = "folders%d@%s" % (os.getpid(), os.environ["VM_TEST_DOMAIN"])
    home = os.path.join(test_dir, "mail", user)
    try:
        t0 = time.monotonic()
        subprocess.run([sys.executable, os.path.join(here, "make_account.py"), user,
                        "--messages", str(args.messages), "--folders", str(args.folders),
                        "--filled-every", str(args.filled_every), "--read", "0.5"], check=True)
        print("generation: %.1f s" % (time.monotonic() - t0))
        want = expected_counts(os.path.join(home, "Maildir"))
        time.sleep(1)   # Dovecot reads a new passwd file at the first login

        local, domain = user.split("@")
        if not args.cold:
            print("untimed first LIST (imaplib): %.1f s, %d folders" % warm_list("mail." + domain, user))
        t0 = time.monotonic()
        try:
            run = subprocess.run([args.client, "mail." + domain, user, PASSWORD],
                                 capture_output=True, text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            sys.exit("NOT DONE: no end after %d s (VM_TEST_KEEP=1 keeps %s, whose rawlog shows how far)"
                     % (args.timeout, test_dir))
        wall = time.monotonic() - t0
        check(run.stdout, run.stderr, run.returncode, want, args.messages, wall)
        print("OK: every folder's counts match the Maildir, and INBOX opened on the same session")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def check(stdout, stderr, returncode, want, messages, wall):
    """Reads the client's output, prints its steps and exits unless every folder in want
    (name -> (total, unread)) was listed with its counts and INBOX's first page came."""
    got, steps, failures = {}, [], []
    for line in stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word == "folder":
            total, unread, path = rest.split(" ", 2)
            got[path] = (int(total), int(unread))
        elif word == "ms":
            steps.append(rest.split())
        else:
            failures.append(line)
    if returncode != 0 or failures:
        print("\n".join(failures) + stderr)
        sys.exit("FAILED (exit %d) after %.1f s" % (returncode, wall))

    wrong = [(n, want[n], got.get(n)) for n in want if got.get(n) != want[n]]
    extra = sorted(set(got) - set(want))
    filled = [n for n, (total, _) in want.items() if total and n != "INBOX"]
    print("\n| step | ms | items |\n|---|---|---|")
    for step, ms, items in steps:
        print("| %s | %s | %s |" % (step, ms, items))
    print("\nfolders listed: %d (expected %d); with messages besides INBOX: %d, holding %d "
          "messages (%d unread)" % (len(got), len(want), len(filled),
                                    sum(want[n][0] for n in filled),
                                    sum(want[n][1] for n in filled)))
    for n in filled[:3]:
        print("  e.g. %s: total %d unread %d, listed %s" % (n, *want[n], got.get(n)))
    print("INBOX: %s listed, %d messages expected; whole run %.1f s" % (got.get("INBOX"),
          want["INBOX"][0], wall))
    if wrong or extra or len(steps) != 3 or int(steps[2][2]) != min(50, messages):
        print("wrong counts: %d, e.g. %s; unexpected folders: %s" % (len(wrong), wrong[:5], extra[:5]))
        sys.exit("FAILED: the list or the page is not what the server holds")


if __name__ == "__main__":
    main()
