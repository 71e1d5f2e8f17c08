"""Mail for the end-to-end test, the demo account and the page benchmark.

Everything here talks to the servers of tests/mailserver/with-mail-servers.sh: accounts are
added with add-user.sh, messages are put in place with IMAP APPEND over TLS (the run's CA is in
the namespace's system bundle, so Python's default TLS checks pass), and a large folder is
written straight into the Maildir, which Dovecot picks up at the next SELECT.
"""
import imaplib
import re
import os
import subprocess
import time
import uuid
from email.header import Header
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import format_datetime, make_msgid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
ADD_USER = os.path.join(SOURCE_DIR, "tests", "mailserver", "add-user.sh")


class NoServers(RuntimeError):
    pass


def need_servers():
    if not os.environ.get("VM_TEST_DIR"):
        raise NoServers("run under tests/mailserver/with-mail-servers.sh")
    return os.environ["VM_TEST_DIR"]


def add_user(address, password):
    """A fresh account; an account that exists already is fine (its mail stays)."""
    need_servers()
    r = subprocess.run([ADD_USER, address, password], capture_output=True, text=True)
    if r.returncode not in (0, 3):
        raise RuntimeError(f"add-user.sh {address}: {r.stderr.strip()}")
    return r.returncode == 0


def unique_local(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def imap_host(address):
    return "mail." + address.split("@", 1)[1]


class Imap:
    """A plain IMAP session of the test, to seed and to look at the server's side."""

    def __init__(self, address, password):
        self.conn = imaplib.IMAP4_SSL(imap_host(address), 993)
        self.conn.login(address, password)

    def close(self):
        try:
            self.conn.logout()
        except (imaplib.IMAP4.error, OSError):
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _ok(self, what, result):
        typ, data = result
        if typ != "OK":
            raise RuntimeError(f"IMAP {what}: {typ} {data}")
        return data

    def create(self, folder):
        typ, data = self.conn.create(folder)
        if typ != "OK" and b"ALREADYEXISTS" not in b" ".join(d for d in data if d):
            raise RuntimeError(f"IMAP CREATE {folder}: {data}")

    def append(self, folder, raw, seen=False, when=None):
        flags = "(\\Seen)" if seen else "()"
        date = imaplib.Time2Internaldate(when if when is not None else time.time())
        self._ok("APPEND", self.conn.append(folder, flags, date, raw))

    def folders(self):
        names = []
        for line in self._ok("LIST", self.conn.list()):
            m = re.match(rb'\((.*?)\) (NIL|"(?:[^"\\]|\\.)*") (.*)$', line or b"")
            if m:
                name = m.group(3).decode()
                names.append(name[1:-1] if name.startswith('"') else name)
        return names

    def uids(self, folder, criteria="ALL"):
        self._ok("EXAMINE", self.conn.select(folder, readonly=True))
        data = self._ok("UID SEARCH", self.conn.uid("SEARCH", None, criteria))
        return [int(u) for u in data[0].split()] if data and data[0] else []

    def flags(self, folder, uid):
        """The flags of one message, or None when the folder has no such UID."""
        self._ok("EXAMINE", self.conn.select(folder, readonly=True))
        data = self._ok("UID FETCH", self.conn.uid("FETCH", str(uid), "(FLAGS)"))
        for item in data:
            if item and b"FLAGS" in item:
                return imaplib.ParseFlags(item)
        return None

    def headers(self, folder):
        """[(uid, raw header bytes)] of every message of the folder, read-only."""
        self._ok("EXAMINE", self.conn.select(folder, readonly=True))
        data = self._ok("UID FETCH", self.conn.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER])"))
        out = []
        for item in data:
            if isinstance(item, tuple):
                uid = int(item[0].split(b"UID ")[1].split()[0])
                out.append((uid, item[1]))
        return out

    def subjects(self, folder):
        import email
        from email.header import decode_header, make_header
        result = []
        for uid, raw in self.headers(folder):
            msg = email.message_from_bytes(raw)
            result.append((uid, str(make_header(decode_header(msg.get("Subject", ""))))))
        return result


# The seeded messages. Each builder returns raw bytes; dates go from old to new so that the
# list's newest-first order is the reverse of this order.

def _base(msg, sender, to, when):
    msg["From"] = sender
    msg["To"] = to
    msg["Date"] = format_datetime(when_dt(when))
    msg["Message-ID"] = make_msgid(domain=sender.split("@")[-1].strip(">"))
    return msg


def when_dt(ts):
    from datetime import datetime, timezone
    return datetime.fromtimestamp(ts, timezone.utc)


def euc_kr_message(sender, to, when, subject, body):
    msg = MIMEText(body, "plain", "euc-kr")
    msg["Subject"] = Header(subject, "euc-kr").encode()
    return _base(msg, sender, to, when).as_bytes()


def utf8_message(sender, to, when, subject, body):
    msg = MIMEText(body, "plain", "utf-8")
    msg["Subject"] = Header(subject, "utf-8").encode()
    return _base(msg, sender, to, when).as_bytes()


def plain_message(sender, to, when, subject, body):
    msg = EmailMessage()
    msg["Subject"] = subject
    msg.set_content(body)
    return _base(msg, sender, to, when).as_bytes()


def html_message(sender, to, when, subject, canary_url):
    """HTML with a script, an inline handler, a form and remote loads that all must stay dead."""
    html = f"""<!DOCTYPE html>
<html><head><title>Newsletter</title>
<link rel="stylesheet" href="{canary_url}/style.css">
<script>
  try {{ parent.document.title = 'SCRIPT RAN'; }} catch (e) {{}}
  try {{ fetch('{canary_url}/script-fetch'); }} catch (e) {{}}
  try {{ parent.__BRIDGE__.core.invoke('logout'); }} catch (e) {{}}
</script></head>
<body style="font-family: sans-serif">
<h1 style="color:#1a56db">Velmorind Weekly</h1>
<p>This week: <b>new folders</b>, faster search and a cleaner reading pane.</p>
<p><img src="{canary_url}/pixel.png" width="120" height="40" alt="remote image"
        onerror="parent.document.title='HANDLER RAN'"></p>
<form action="{canary_url}/form" method="post"><input name="q" value="x"></form>
<p><a href="{canary_url}/link" target="_top">Read more</a></p>
</body></html>"""
    msg = MIMEMultipart("alternative")
    msg["Subject"] = subject
    msg.attach(MIMEText("Velmorind Weekly (plain text version)", "plain", "utf-8"))
    msg.attach(MIMEText(html, "html", "utf-8"))
    return _base(msg, sender, to, when).as_bytes()


ATTACHMENTS = [  # (file name, content type, bytes)
    ("report.pdf", "application/pdf", b"%PDF-1.4\n" + bytes(range(256)) * 8 + b"\n%%EOF\n"),
    ("보고서.txt", "text/plain", "분기 실적 요약\nQ3: 12% 증가\n".encode("utf-8")),
]


def attachment_message(sender, to, when, subject, body):
    msg = MIMEMultipart("mixed")
    msg["Subject"] = subject
    msg.attach(MIMEText(body, "plain", "utf-8"))
    for name, ctype, data in ATTACHMENTS:
        maintype, subtype = ctype.split("/")
        if maintype == "text":
            part = MIMEText(data.decode("utf-8"), subtype, "utf-8")
        else:
            part = MIMEApplication(data, subtype)
        part.add_header("Content-Disposition", "attachment", filename=("utf-8", "", name))
        msg.attach(part)
    return _base(msg, sender, to, when).as_bytes()


def seed_mailbox(address, password, peer, canary_url, now=None):
    """The INBOX of the end-to-end test and the demo: five unread messages from `peer`, plus one
    unread message in a folder of the user's own ("Archive"). Returns {key: subject}, oldest
    first, which is also the reverse of the list's order."""
    now = now or time.time()
    messages = [
        ("plain", "Lunch on Friday?", plain_message(
            peer, address, now - 5 * 3600, "Lunch on Friday?",
            "Hi,\n\nShall we try the new noodle place on Friday at noon?\n\nCheers")),
        ("euckr", "안녕하세요 회의 일정 안내", euc_kr_message(
            peer, address, now - 4 * 3600, "안녕하세요 회의 일정 안내",
            "안녕하세요,\n\n다음 주 회의는 화요일 오후 3시입니다.\n감사합니다.")),
        ("utf8", "월간 보고서 — 12월", utf8_message(
            peer, address, now - 3 * 3600, "월간 보고서 — 12월",
            "12월 보고서를 보내드립니다. ✓ 확인 부탁드립니다.")),
        ("attach", "Quarterly figures (attachments)", attachment_message(
            peer, address, now - 2 * 3600, "Quarterly figures (attachments)",
            "The figures are attached: a PDF and a Korean text file.")),
        ("html", "Velmorind Weekly newsletter", html_message(
            peer, address, now - 1 * 3600, "Velmorind Weekly newsletter", canary_url)),
    ]
    with Imap(address, password) as imap:
        for i, (_, _, raw) in enumerate(messages):
            imap.append("INBOX", raw, when=now - (5 - i) * 3600)
        imap.create("Archive")
        imap.append("Archive", plain_message(peer, address, now - 86400 * 3, "Archived minutes",
                                             "Minutes of the last meeting."), when=now - 86400 * 3)
    return {key: subject for key, subject, _ in messages}


def wait_for_subject(address, password, folder, predicate, timeout=30.0):
    """Polls the folder until a message whose subject satisfies predicate arrives; its subject."""
    deadline = time.monotonic() + timeout
    while True:
        with Imap(address, password) as imap:
            for _, subject in imap.subjects(folder):
                if predicate(subject):
                    return subject
        if time.monotonic() > deadline:
            return None
        time.sleep(0.3)


def write_maildir_bulk(address, count, folder=None):
    """`count` small messages written straight into the user's Maildir (a fresh account that
    has logged in once, or not at all). Far faster than APPEND for thousands of messages."""
    test_dir = need_servers()
    uid = 5000
    try:
        with open(os.path.join(test_dir, "mail-uid")) as f:
            uid = int(f.read().strip())
    except (OSError, ValueError):
        pass
    root = os.path.join(test_dir, "mail", address.lower(), "Maildir")
    box = root if not folder else os.path.join(root, "." + folder)
    for sub in ("", "cur", "new", "tmp"):
        d = os.path.join(box, sub) if sub else box
        os.makedirs(d, exist_ok=True)
        os.chown(d, uid, uid)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.chown(os.path.join(root, sub), uid, uid)
    if folder:
        # Maildir++ keeps subscriptions in a file; LIST finds the folder without it anyway.
        with open(os.path.join(box, "maildirfolder"), "w"):
            pass
        os.chown(os.path.join(box, "maildirfolder"), uid, uid)
    base = int(time.time()) - count * 60
    senders = ["kim@sample.test", "lee@sample.test", "park@example.test", "news@sample.test"]
    for i in range(count):
        ts = base + i * 60
        subject = f"Message {i + 1:05d} of {count}" if i % 3 else f"메시지 {i + 1:05d} 번째 안내"
        raw = utf8_message(senders[i % len(senders)], address, ts, subject,
                           f"Body of message {i + 1}.\nLine two.\n")
        # Names sort in send order; ",S" marks every third message read.
        name = f"{ts}.M{i:06d}P{os.getpid()}.e2e:2,{'S' if i % 3 == 0 else ''}"
        path = os.path.join(box, "cur", name)
        with open(path, "wb") as f:
            f.write(raw)
        os.chown(path, uid, uid)
        os.utime(path, (ts, ts))
