#!/usr/bin/env python3
"""Checks that the servers of with-mail-servers.sh keep their contract, with the standard
library's ordinary TLS verification (the namespace's CA bundle and /etc/hosts do the rest).

Run: tests/mailserver/with-mail-servers.sh python3 tests/mailserver/smoke.py
"""
import glob
import imaplib
import os
import smtplib
import ssl
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ENV = os.environ.get("VM_TEST_DIR")
DOMAIN = os.environ.get("VM_TEST_DOMAIN", "example.test")
DOMAIN2 = os.environ.get("VM_TEST_DOMAIN2", "sample.test")
HOST = "mail." + DOMAIN
HOST2 = "mail." + DOMAIN2
TIMEOUT = 20


def tls():
    return ssl.create_default_context()


def imap_login(user, password, host=HOST, port=993):
    conn = imaplib.IMAP4_SSL(host, port, ssl_context=tls(), timeout=TIMEOUT)
    conn.login(user, password)
    return conn


def post_login_capabilities(port):
    conn = imap_login("alice@" + DOMAIN, "alicepw", port=port)
    try:
        typ, data = conn.capability()
        assert typ == "OK", data
        return set(data[0].decode().upper().split())
    finally:
        conn.logout()


def message(sender, to, subject):
    return (f"From: {sender}\r\nTo: {to}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{uuid.uuid4()}@{DOMAIN}>\r\n\r\nHello from the smoke test.\r\n").encode()


def submit(sender, password, to, subject, port=587):
    with smtplib.SMTP(HOST, port, timeout=TIMEOUT) as smtp:
        smtp.starttls(context=tls())
        smtp.login(sender, password)
        smtp.sendmail(sender, [to], message(sender, to, subject))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def inbox_files(address, want, seconds=15):
    """Files in the user's INBOX maildir once there are `want` of them (delivery is async)."""
    deadline = time.monotonic() + seconds
    while True:
        files = [f for sub in ("new", "cur")
                 for f in glob.glob(os.path.join(ENV, "mail", address, "Maildir", sub, "*"))]
        if len(files) >= want or time.monotonic() > deadline:
            return files
        time.sleep(0.1)


class MailServers(unittest.TestCase):
    def test_imaps_login_and_folder_list(self):
        for user, password, host in (("alice@" + DOMAIN, "alicepw", HOST),
                                     ("dave@" + DOMAIN2, "davepw", HOST2)):
            with self.subTest(user=user):
                conn = imap_login(user, password, host)
                typ, _ = conn.list()
                self.assertEqual(typ, "OK")
                conn.logout()

    def test_wrong_password_refused_then_right_one_accepted(self):
        conn = imaplib.IMAP4_SSL(HOST, 993, ssl_context=tls(), timeout=TIMEOUT)
        with self.assertRaises(imaplib.IMAP4.error):
            conn.login("carol@" + DOMAIN, "not-the-password")
        conn.logout()
        imap_login("carol@" + DOMAIN, "carolpw").logout()

    def test_submission_587_delivers_to_another_users_inbox(self):
        subject = "smoke " + uuid.uuid4().hex
        before = len(inbox_files("bob@" + DOMAIN, 0, 0))
        with smtplib.SMTP(HOST, 587, timeout=TIMEOUT) as smtp:
            smtp.ehlo()
            self.assertTrue(smtp.has_extn("starttls"))
            self.assertFalse(smtp.has_extn("auth"), "AUTH must only be offered after STARTTLS")
        submit("alice@" + DOMAIN, "alicepw", "bob@" + DOMAIN, subject)
        files = inbox_files("bob@" + DOMAIN, before + 1)
        self.assertEqual(len(files), before + 1)
        self.assertTrue(any(subject.encode() in read(f) for f in files))
        conn = imap_login("bob@" + DOMAIN, "bobpw")
        conn.select("INBOX", readonly=True)
        typ, data = conn.search(None, "SUBJECT", f'"{subject}"')
        self.assertEqual((typ, len(data[0].split())), ("OK", 1))
        conn.logout()

    def test_submission_587_refuses_unauthenticated_mail(self):
        with smtplib.SMTP(HOST, 587, timeout=TIMEOUT) as smtp:
            smtp.starttls(context=tls())
            with self.assertRaises(smtplib.SMTPException):
                smtp.sendmail("alice@" + DOMAIN, ["bob@" + DOMAIN], message("a", "b", "c"))

    def test_added_user_receives_mail_and_logs_in(self):
        address = f"smoke-{uuid.uuid4().hex[:10]}@{DOMAIN2}"
        result = subprocess.run([os.path.join(HERE, "add-user.sh"), address, "pw-1"],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        submit("carol@" + DOMAIN, "carolpw", address, "welcome")
        self.assertEqual(len(inbox_files(address, 1)), 1)
        imap_login(address, "pw-1", HOST2).logout()

    def test_wrong_host_fails_certificate_verification(self):
        host = os.environ.get("VM_TEST_WRONG_HOST", "wrong.example.test")
        with self.assertRaises(ssl.SSLCertVerificationError) as caught:
            imaplib.IMAP4_SSL(host, 993, ssl_context=tls(), timeout=TIMEOUT)
        self.assertIn("match", str(caught.exception).lower())

    def test_2587_offers_no_starttls(self):
        with smtplib.SMTP(HOST, 2587, timeout=TIMEOUT) as smtp:
            smtp.ehlo()
            self.assertFalse(smtp.has_extn("starttls"))

    def test_465_speaks_tls_at_once(self):
        with smtplib.SMTP_SSL(HOST, 465, context=tls(), timeout=TIMEOUT) as smtp:
            smtp.ehlo()
            self.assertFalse(smtp.has_extn("starttls"))
            smtp.login("alice@" + DOMAIN, "alicepw")

    def test_move_advertised_on_993_only(self):
        with_move = post_login_capabilities(993)
        without = post_login_capabilities(1993)
        self.assertIn("MOVE", with_move)
        self.assertNotIn("MOVE", without)
        # Otherwise the same server: catches a Dovecot upgrade that changes the default list.
        self.assertEqual(with_move - {"MOVE"}, without)

    def test_rawlog_records_commands_after_login(self):
        conn = imap_login("alice@" + DOMAIN, "alicepw")
        conn.select("INBOX")
        conn.logout()
        deadline = time.monotonic() + 5
        text = ""
        while "SELECT" not in text and time.monotonic() < deadline:
            text = "".join(read(f).decode(errors="replace") for f in
                           glob.glob(os.path.join(ENV, "rawlog", "alice@" + DOMAIN, "*.in")))
            time.sleep(0.05)
        self.assertIn("SELECT INBOX", text)


if __name__ == "__main__":
    if not ENV:
        print("run under tests/mailserver/with-mail-servers.sh", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
