#!/usr/bin/env python3
"""Writes a large Dovecot Maildir account straight to disk, much faster than APPENDing it.

    make_account.py ADDRESS [--messages N] [--folders N] [--filled-every K] [--read 0.85] [--seed 1]
    make_account.py --home DIR [...]          (only the Maildir, no server account)

With ADDRESS it runs under tests/mailserver/with-mail-servers.sh: the account is made with
add-user.sh (password "benchpw"), then its Maildir is written below $VM_TEST_DIR/mail/ADDRESS,
owned by the mail user. Dovecot builds its index and uidlist at the first SELECT (a second
or so per 10,000 messages), so a run should open each folder once before it times anything.

INBOX gets N messages (default 20,000) in date order, so UID order is date order: about 85%
read (\\Seen), some answered and flagged; sizes like a real mailbox (a few KB of text, HTML
alternatives, a few attachments of tens of KB). --folders N adds N folders besides INBOX, in a
two-level hierarchy ("Projects 3.Folder 17"; the separator is Dovecot's "." for Maildir), each
with a handful of messages (--filled-every K: only every K-th folder, the rest empty, for
accounts of very many folders). The same seed writes the same account. Prints one summary line.
"""
import argparse
import base64
import os
import random
import subprocess
import sys
import time

PASSWORD = "benchpw"
WORDS = ("the of and to in is that for it as was with be by on not he this are or his from "
         "at which but have an they you were her she there been one all we their has would "
         "when if so no will more can about said what out up some time only new report "
         "meeting budget draft review schedule project update please thanks regards attached "
         "invoice order shipment question answer team week monday friday release plan notes "
         "server account change issue ticket customer contract office travel lunch").split()
NAMES = ("Anna Berg", "Ben Okafor", "Chen Wei", "Dana Levi", "Emil Novak", "Farah Aziz",
         "Greta Holm", "Hugo Martin", "Ines Costa", "Jonas Weber", "Kaito Sato", "Lena Fischer")
DOMAINS = ("example.org", "mail.example.net", "lists.example.com", "corp.example")


class Writer:
    """Makes message texts from a seeded generator; text is cut from one long pool of words."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        pool = " ".join(self.rng.choice(WORDS) for _ in range(300000))
        self.pool = pool
        self.blob = base64.encodebytes(self.rng.randbytes(600000)).decode()

    def text(self, size):
        start = self.rng.randrange(0, len(self.pool) - size - 1)
        chunk = self.pool[start:start + size]
        # Lines of 60-76 characters, as mail programs wrap them.
        lines, i = [], 0
        while i < len(chunk):
            n = self.rng.randint(60, 76)
            lines.append(chunk[i:i + n].strip())
            i += n
        return "\n".join(lines)

    def attachment(self, size):
        start = self.rng.randrange(0, len(self.blob) - size - 1)
        return self.blob[start:start + size]

    def message(self, n, when, to):
        rng = self.rng
        sender = rng.choice(NAMES)
        login = sender.split()[0].lower()
        domain = rng.choice(DOMAINS)
        subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9))).capitalize()
        if rng.random() < 0.3:
            subject = "Re: " + subject
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when))
        head = ("Return-Path: <%s@%s>\nReceived: from mx.%s by mail.example.test; %s\n"
                "From: %s <%s@%s>\nTo: %s\nSubject: %s\nDate: %s\n"
                "Message-ID: <%d.%d@%s>\nMIME-Version: 1.0\n"
                % (login, domain, domain, date, sender, login, domain, to, subject, date,
                   when, n, domain))
        # Text sizes: log-normal around 1.5 KB, a long tail of long mails.
        body = self.text(min(int(rng.lognormvariate(7.3, 0.9)), 60000) + 40)
        kind = rng.random()
        if kind < 0.55:
            return head + "Content-Type: text/plain; charset=utf-8\n\n" + body + "\n"
        b = "=_b%d" % n
        html = "<html><body><p>" + body.replace("\n", "</p>\n<p>") + "</p></body></html>"
        alt = ("Content-Type: multipart/alternative; boundary=\"%sa\"\n\n--%sa\n"
               "Content-Type: text/plain; charset=utf-8\n\n%s\n--%sa\n"
               "Content-Type: text/html; charset=utf-8\n\n%s\n--%sa--\n" % (b, b, body, b, html, b))
        if kind < 0.93:
            return head + alt
        size = min(int(rng.lognormvariate(10.4, 0.8)), 400000)   # ~33 KB, up to 400 KB
        return (head + "Content-Type: multipart/mixed; boundary=\"%sm\"\n\n--%sm\n%s\n--%sm\n"
                "Content-Type: application/pdf; name=\"report-%d.pdf\"\n"
                "Content-Disposition: attachment; filename=\"report-%d.pdf\"\n"
                "Content-Transfer-Encoding: base64\n\n%s--%sm--\n"
                % (b, b, alt, b, n, n, self.attachment(size), b))


def write_folder(path, writer, count, start, end, read_share, to, serial):
    """A Maildir folder with `count` messages dated evenly from `start` to `end` (seconds)."""
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    rng = writer.rng
    step = (end - start) / max(count, 1)
    total = 0
    for i in range(count):
        when = int(start + i * step + rng.random() * step)
        data = writer.message(serial + i, when, to).encode()
        flags = ""
        if rng.random() < read_share:
            flags = "S"
            if rng.random() < 0.12:
                flags = "RS"
        if rng.random() < 0.02:
            flags = "F" + flags
        # S= and W= (size with CRLF line ends) spare Dovecot reading the file for sizes.
        name = "%d.M%dP%dQ%d.bench,S=%d,W=%d:2,%s" % (
            when, i % 1000000, os.getpid(), serial + i, len(data), len(data) + data.count(b"\n"),
            flags)
        file = os.path.join(path, "cur", name)
        fd = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, data)
        os.close(fd)
        os.utime(file, (when, when))   # Maildir's received date (INTERNALDATE)
        total += len(data)
    return total


def chown_tree(path, uid):
    if uid is None:
        return
    for root, dirs, files in os.walk(path):
        os.chown(root, uid, uid)
        for f in files:
            os.chown(os.path.join(root, f), uid, uid)


def folder_names(count):
    """`count` names in two levels: up to 30 parents ("Projects 1") with their children."""
    parents = max(1, min(30, count // 20))
    names = []
    for p in range(parents):
        names.append("Projects %d" % (p + 1))
    i = 0
    while len(names) < count:
        names.append("Projects %d.Folder %d" % (i % parents + 1, i // parents + 1))
        i += 1
    return names[:count]


def make_maildir(home, messages, folders, filled_every, read_share, seed, uid, to):
    writer = Writer(seed)
    maildir = os.path.join(home, "Maildir")
    os.makedirs(maildir, exist_ok=True)
    end = int(time.time()) - 3600
    start = end - 3 * 365 * 86400
    size = write_folder(maildir, writer, messages, start, end, read_share, to, 0)
    serial = messages
    for i, name in enumerate(folder_names(folders)):
        count = writer.rng.randint(0, 6)
        if i % filled_every:
            count = 0
        path = os.path.join(maildir, "." + name)
        size += write_folder(path, writer, count, start, end, read_share, to, serial)
        serial += count
        with open(os.path.join(path, "maildirfolder"), "w"):
            pass
    chown_tree(home, uid)
    return serial, size


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("address", nargs="?", help="make this account on the test servers")
    ap.add_argument("--home", help="write the Maildir below this directory instead")
    ap.add_argument("--messages", type=int, default=20000, help="messages in INBOX")
    ap.add_argument("--folders", type=int, default=0, help="folders besides INBOX")
    ap.add_argument("--filled-every", type=int, default=1,
                    help="only every K-th folder gets messages")
    ap.add_argument("--read", type=float, default=0.85, help="share of read messages")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if bool(args.address) == bool(args.home):
        ap.error("give either ADDRESS or --home DIR")
    if args.messages < 0 or args.folders < 0 or args.filled_every < 1 or not 0 <= args.read <= 1:
        ap.error("counts must be >= 0, --filled-every >= 1 and --read between 0 and 1")
    uid = None
    if args.address:
        test_dir = os.environ.get("VM_TEST_DIR")
        if not test_dir:
            sys.exit("make_account: run under tests/mailserver/with-mail-servers.sh, or give --home")
        here = os.path.dirname(os.path.abspath(__file__))
        add_user = os.path.join(here, "..", "..", "tests", "mailserver", "add-user.sh")
        subprocess.run([add_user, args.address, PASSWORD], check=True)
        home = os.path.join(test_dir, "mail", args.address.lower())
        with open(os.path.join(test_dir, "mail-uid")) as f:
            uid = int(f.read())
        to = args.address
    else:
        home = args.home
        to = "user@example.test"
    t0 = time.monotonic()
    count, size = make_maildir(home, args.messages, args.folders, args.filled_every, args.read,
                               args.seed, uid, to)
    print("make_account: %d messages (%.0f MB) in %d folders at %s in %.1f s"
          % (count, size / 1e6, args.folders + 1, home, time.monotonic() - t0))


if __name__ == "__main__":
    main()
