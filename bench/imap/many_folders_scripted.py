#!/usr/bin/env python3
"""The many_folders run against the scripted TLS server (tests/fake_imap/fake_imap.py) instead
of Dovecot, whose own cost per folder keeps 150,000 folders from finishing. The script holds
the greeting, LOGIN, a LIST of the folders, the answers to every EXAMINE and UID SEARCH UNSEEN
the client pipelines, then INBOX's SELECT and FETCH. The server reads one client line per
answer and writes with blocking sends, so it stops reading while its answers wait unread, as
Dovecot does. It sends each line at once (--nodelay): written a line at a time without that,
the last small segment of an answer waits for the client's delayed ACK, 40 ms a window, which
times the fake rather than the client (a real server writes its answers in larger pieces).
Checks every folder's counts, that the client sent exactly the commands the script answers,
and that INBOX's page came on the same session; prints the times and the client's peak RSS. Run by bench/imap/many_folders.sh --scripted; not on its own.
"""
import os
import subprocess
import sys
import tempfile
import time

from many_folders import arguments, check, in_namespace

USER = "folders@example.test"
PASSWORD = "benchpw"


def folder_counts(folders, filled_every, messages):
    """Folder name -> (total, unread): INBOX, then F000001...; every filled_every-th folder
    holds a few messages, some of them unread."""
    counts = {"INBOX": (messages, messages // 2)}
    for i in range(1, folders + 1):
        total = 1 + i % 7 if i % filled_every == 0 else 0
        counts["F%06d" % i] = (total, total // 2)
    return counts


def envelope(n):
    return ('* %d FETCH (UID %d FLAGS () ENVELOPE ("Tue, 1 Aug 2023 10:00:00 +0900" "message %d" '
            '(("Sender" NIL "s" "example.test")) NIL NIL NIL NIL NIL NIL "<%d@example.test>"))'
            % (n, n, n, n))


def script(counts, page):
    """The server's part, and the exact lines the client must send."""
    out, sent = [], []
    tag = 1

    def command(text):
        nonlocal tag
        line = "A%d %s" % (tag, text)
        out.append("C: " + line)
        sent.append(line)
        tag += 1
        return "A%d" % (tag - 1)

    out.append("S: * OK [CAPABILITY IMAP4rev1 MOVE] scripted ready")
    t = command('LOGIN "%s" "%s"' % (USER, PASSWORD))
    out.append("S: %s OK [CAPABILITY IMAP4rev1 MOVE] Logged in" % t)
    t = command('LIST "" "*"')
    out.extend('S: * LIST (\\HasNoChildren) "/" %s' % name for name in counts)
    out.append("S: %s OK List completed" % t)
    for name, (total, unread) in counts.items():
        t = command('EXAMINE "%s"' % name)
        out.append("S: * %d EXISTS" % total)
        out.append("S: %s OK [READ-ONLY] Examine completed" % t)
        t = command("UID SEARCH UNSEEN")
        out.append("S: * SEARCH" + "".join(" %d" % (u + 1) for u in range(unread)))
        out.append("S: %s OK Search completed" % t)
    total = counts["INBOX"][0]
    t = command('SELECT "INBOX"')
    out.append("S: * %d EXISTS" % total)
    out.append("S: %s OK [READ-WRITE] Select completed" % t)
    first = max(1, total - page + 1)
    t = command("FETCH %d:%d (UID FLAGS ENVELOPE)" % (first, total))
    out.extend("S: " + envelope(n) for n in range(first, total + 1))
    out.append("S: %s OK Fetch completed" % t)
    t = command("LOGOUT")
    out.append("S: * BYE Logging out")
    out.append("S: %s OK Logout completed" % t)
    return out, sent


def start_server(directory, lines):
    path = os.path.join(directory, "script")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    here = os.path.dirname(os.path.abspath(__file__))
    port_file = os.path.join(directory, "port")
    server = subprocess.Popen([sys.executable, os.path.join(here, "../../tests/fake_imap/fake_imap.py"),
                               "--cert", os.environ["VM_TEST_SERVER_CERT"],
                               "--key", os.environ["VM_TEST_SERVER_KEY"],
                               "--script", path, "--record", os.path.join(directory, "record"),
                               "--port-file", port_file, "--nodelay"])
    for _ in range(400):
        if os.path.exists(port_file):
            with open(port_file) as f:
                return server, int(f.read())
        if server.poll() is not None:
            sys.exit("scripted server ended before listening")
        time.sleep(0.05)
    sys.exit("scripted server did not listen")


def run_client(cmd, out_path, timeout):
    """Runs the client with stdout into out_path; (exit code, stderr, peak RSS in KiB)."""
    with open(out_path, "w") as out, tempfile.TemporaryFile("w+") as err:
        client = subprocess.Popen(cmd, stdout=out, stderr=err)
        end = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(client.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > end:
                client.kill()
                sys.exit("NOT DONE: no end after %d s" % timeout)
            time.sleep(0.05)
        client.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return client.returncode, err.read(), usage.ru_maxrss


def main():
    args = arguments().parse_args()
    test_dir = in_namespace()
    want = folder_counts(args.folders, args.filled_every, args.messages)
    lines, sent = script(want, 50)
    with tempfile.TemporaryDirectory(dir=test_dir) as directory:
        server, port = start_server(directory, lines)
        print("script: %d lines, %d client commands" % (len(lines), len(sent)))
        host = "mail." + os.environ["VM_TEST_DOMAIN"]
        t0 = time.monotonic()
        try:
            code, err, rss = run_client([args.client, host, USER, PASSWORD, str(port)],
                                        os.path.join(directory, "out"), args.timeout)
            wall = time.monotonic() - t0
        finally:
            # It records what the client sends until the client closes (at most 10 s more).
            server.wait(timeout=30)
        with open(os.path.join(directory, "out")) as f:
            out = f.read()
        with open(os.path.join(directory, "record.0"), "rb") as f:
            recorded = f.read().decode("utf-8", "replace").split("\r\n")
        print("client peak RSS: %.1f MiB" % (rss / 1024))
        check(out, err, code, want, args.messages, wall)
        if recorded[:-1] != sent:
            diff = next((i for i, (a, b) in enumerate(zip(recorded, sent)) if a != b),
                        min(len(recorded), len(sent)))
            sys.exit("FAILED: the client sent %r at command %d, the script answers %r"
                     % (recorded[diff:diff + 1], diff, sent[diff:diff + 1]))
        print("OK: the client sent the %d commands the script answers, every folder's counts "
              "match, and INBOX opened on the same session" % len(sent))


if __name__ == "__main__":
    main()
