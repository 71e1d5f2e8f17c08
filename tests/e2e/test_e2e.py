"""The whole client, end to end: real Dovecot and Postfix, the real velmorind_mail under Xvfb,
driven through WebKitWebDriver the way a user works it.

Run under the test mail servers (CTest does this through cmake/e2e.cmake):
    tests/mailserver/with-mail-servers.sh python3 tests/e2e/test_e2e.py
Environment: VELMORIND_BINARY (the built velmorind_mail), VELMORIND_SCREENSHOT_DIR (default:
screenshots/ beside the binary). Prints one line per step and a summary; exit code 0 when every
step passed.
"""
import os
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import seed  # noqa: E402
from canary import Canary  # noqa: E402
from ui import UI, ENTER, harness, wait_until  # noqa: E402

PASSWORD = "e2e-pass-1"
PEER_PASSWORD = "e2e-peer-2"
# A folder named in Korean travels as modified UTF-7 (RFC 3501) and must read as named.
KOREAN_FOLDER = "프로젝트"
KOREAN_FOLDER_WIRE = "&1QS4XMgd0rg-"
KOREAN_SUBJECT = "프로젝트 일정"
FOLDER_ORDER = ["INBOX", "Sent", "Drafts", "Trash", "Spam", "Archive", KOREAN_FOLDER]
FOLDER_LABELS = ["📥 받은편지함", "📤 보낸편지함", "📝 임시보관함", "🗑️ 휴지통", "⚠️ 스팸", "📁 Archive",
                 "📁 " + KOREAN_FOLDER]
REPLY_NOTE = "Reply typed by the end-to-end test."


def screenshot_dir():
    d = os.environ.get("VELMORIND_SCREENSHOT_DIR")
    if not d:
        d = os.path.join(os.path.dirname(os.path.abspath(harness.BINARY or ".")), "screenshots")
    return d


class Skip(Exception):
    pass


class EndToEnd:
    def __init__(self):
        self.canary = None
        self.x = self.app = self.driver = self.ui = None
        self.home = None
        tag = seed.uuid.uuid4().hex[:6]
        self.user = f"e2e-{tag}"
        self.address = f"{self.user}@example.test"
        self.peer_user = f"e2e-peer-{tag}"
        self.peer = f"{self.peer_user}@sample.test"
        self.subjects = {}
        self.shots = []

    # Helpers

    def rows(self):
        """The message list as drawn: [{uid, from, subject, unread, active}]."""
        return self.ui.js("""
            return [...document.querySelectorAll('#mailList .mail-item')].map(r => ({
                uid: Number(r.dataset.uid),
                from: r.querySelector('.mail-from span').textContent,
                subject: r.querySelector('.mail-subject').textContent,
                unread: r.classList.contains('unread'),
                active: r.classList.contains('active')}));""")

    def wait_rows(self, count, what):
        self.ui.wait_js("return document.querySelectorAll('#mailList .mail-item').length === arguments[0]"
                        " && !document.querySelector('#mailList .loading');", count, what=what)
        return self.rows()

    def row_uid(self, subject):
        for r in self.rows():
            if r["subject"] == subject:
                return r["uid"]
        raise AssertionError(f"no row with subject {subject!r} in {[r['subject'] for r in self.rows()]}")

    def open_mail(self, subject):
        uid = self.row_uid(subject)
        self.ui.click(f'#mailList .mail-item[data-uid="{uid}"]')
        self.ui.wait_js("const h = document.querySelector('#mailDetail .mail-detail-subject');"
                        "return h && h.textContent === arguments[0];", subject, what=f"pane shows {subject!r}")
        return uid

    def folder_rows(self):
        return self.ui.js("""
            return [...document.querySelectorAll('#folderList .folder-item')].map(r => ({
                folder: r.dataset.folder,
                label: r.querySelector('.folder-name').textContent,
                badge: r.querySelector('.folder-count') ? r.querySelector('.folder-count').textContent : null,
                active: r.classList.contains('active')}));""")

    def body_text(self):
        """What the reading pane shows as the body: plain text, or the text of the frame that
        holds an HTML body (a plain-text mail comes as HTML too)."""
        if self.ui.js("return !!document.querySelector('#mailDetail .mail-body-content iframe');"):
            return self.ui.frame_text("#mailDetail .mail-body-content iframe")
        return self.ui.text("#mailDetail .mail-body-content")

    def shot(self, name):
        path = self.ui.screenshot(os.path.join(screenshot_dir(), name))
        self.shots.append(path)
        return path

    def send_compose(self):
        self.ui.click("#sendMail")
        text = self.ui.accept_alert(40)
        assert text == "메일을 발송했습니다", f"alert after send: {text!r}"
        self.ui.wait_js("return document.getElementById('composeModal').classList.contains('hidden');",
                        what="compose dialog closed")

    def login(self, domain, user, password):
        self.ui.click(f'#server option[value="{domain}"]')
        assert self.ui.js("return document.getElementById('server').value;") == domain
        self.ui.type("#username", user)
        self.ui.type("#password", password)
        self.ui.click("#loginBtn")

    # Steps, in order; each builds on the ones before.

    def step_seed(self):
        seed.need_servers()
        self.canary = Canary()
        seed.add_user(self.address, PASSWORD)
        seed.add_user(self.peer, PEER_PASSWORD)
        self.subjects = seed.seed_mailbox(self.address, PASSWORD, self.peer, self.canary.url)
        with seed.Imap(self.address, PASSWORD) as imap:
            imap.create(KOREAN_FOLDER_WIRE)
            imap.append(KOREAN_FOLDER_WIRE, seed.plain_message(
                self.peer, self.address, time.time() - 86400, KOREAN_SUBJECT, "일정표를 보내드립니다."),
                seen=True)

    def step_start_app(self):
        if not harness.BINARY or not os.access(harness.BINARY, os.X_OK):
            raise AssertionError(f"VELMORIND_BINARY is not an executable: {harness.BINARY!r}")
        self.x = harness.Xvfb().start()
        self.home = harness.make_home()
        self.app = harness.App(self.x.display, home=self.home)
        self.driver = harness.Driver(self.app, harness.base_env(self.x.display, harness.make_home()))
        self.ui = UI(self.driver)

    def step_login_screen(self):
        ui = self.ui
        assert ui.visible("loginScreen") and not ui.visible("app")
        options = ui.js("return [...document.querySelectorAll('#server option')].map(o => o.value);")
        assert options == ["example.test", "sample.test"], options
        ui.wait_js("return document.fonts.status === 'loaded';", what="fonts")
        self.shot("e2e-login.png")

    def step_wrong_password(self):
        ui = self.ui
        self.login("example.test", self.user, "not-the-password")
        ui.wait_js("return !document.getElementById('loginError').classList.contains('hidden');",
                   timeout=30, what="login error shown")
        text = ui.text("#loginError")
        # The page's prefix, then the command's text: its own "로그인 실패: " and the server's words.
        assert text.startswith("로그인 실패: 로그인 실패: ") and "Authentication failed" in text, text
        ui.wait_js("const b = document.getElementById('loginBtn'); return !b.disabled && b.textContent === '로그인';",
                   what="login button back")
        assert ui.visible("loginScreen") and not ui.visible("app")
        print(f"      login error: {text!r}")

    def step_login(self):
        ui = self.ui
        self.login("example.test", self.user, PASSWORD)
        ui.wait_js("return !document.getElementById('app').classList.contains('hidden');", timeout=30,
                   what="application shown")
        assert not ui.visible("loginScreen") and not ui.visible("loginError")
        ui.wait_js("return document.querySelectorAll('#folderList .folder-item').length >= 6;", what="folders")

    def step_folders_sorted_with_badges(self):
        rows = self.folder_rows()
        assert [r["folder"] for r in rows] == FOLDER_ORDER, rows
        assert [r["label"] for r in rows] == FOLDER_LABELS, rows
        badges = {r["folder"]: r["badge"] for r in rows}
        assert badges == {"INBOX": "5", "Sent": None, "Drafts": None, "Trash": None, "Spam": None,
                          "Archive": "1", KOREAN_FOLDER: None}, badges
        assert [r["folder"] for r in rows if r["active"]] == ["INBOX"], rows
        with seed.Imap(self.address, PASSWORD) as imap:
            on_server = set(imap.folders())
        assert set(FOLDER_ORDER) - {KOREAN_FOLDER} <= on_server, on_server
        assert KOREAN_FOLDER_WIRE in on_server, on_server

    def step_korean_folder(self):
        self.ui.click(f'#folderList .folder-item[data-folder="{KOREAN_FOLDER}"]')
        rows = self.wait_rows(1, "one message in the Korean-named folder")
        assert [r["subject"] for r in rows] == [KOREAN_SUBJECT], rows
        self.open_mail(KOREAN_SUBJECT)
        assert "일정표를 보내드립니다." in self.body_text()
        self.ui.click('#folderList .folder-item[data-folder="INBOX"]')
        self.wait_rows(5, "INBOX again")

    def step_message_list(self):
        rows = self.wait_rows(5, "five messages in INBOX")
        expected = list(reversed(list(self.subjects.values())))
        assert [r["subject"] for r in rows] == expected, [r["subject"] for r in rows]
        assert all(r["unread"] for r in rows), rows
        assert all(r["from"] == self.peer for r in rows), [r["from"] for r in rows]
        assert "메일을 선택하세요" in self.ui.text("#mailDetail")

    def step_open_marks_read(self):
        subject = self.subjects["euckr"]
        uid = self.open_mail(subject)
        body = self.body_text()
        assert "다음 주 회의는 화요일 오후 3시입니다." in body, body
        assert self.peer in self.ui.text("#mailDetail .mail-detail-from")
        row = next(r for r in self.rows() if r["uid"] == uid)
        assert row["active"] and not row["unread"], row
        with seed.Imap(self.address, PASSWORD) as imap:
            flags = imap.flags("INBOX", uid)
        assert flags is not None and b"\\Seen" in flags, flags
        # The sidebar's counts are those of the login.
        assert next(r for r in self.folder_rows() if r["folder"] == "INBOX")["badge"] == "5"

    def step_html_isolated_no_remote_load(self):
        ui = self.ui
        self.open_mail(self.subjects["html"])
        frame = ui.js("""const f = document.querySelector('#mailDetail .mail-body-content iframe');
            return f && {sandbox: f.getAttribute('sandbox'), srcdoc: f.srcdoc.length, src: f.getAttribute('src'),
                         doc: f.contentDocument === null};""")
        assert frame and frame["sandbox"] == "" and frame["srcdoc"] > 0 and frame["src"] is None, frame
        assert frame["doc"], "the page can reach into the message's document"
        assert "Velmorind Weekly" in self.body_text(), "the HTML body is not shown"
        time.sleep(2.0)  # time for any load the frame would start
        connections, requests = self.canary.hits()
        assert connections == 0 and not requests, f"remote content loaded: {connections} connections, {requests}"
        assert ui.js("return document.title;") == "Velmorind Mail", ui.js("return document.title;")
        assert ui.no_alert(), "an alert is open"
        assert ui.visible("app") and not ui.visible("loginScreen"), "the mail's script logged out"
        self.shot("e2e-list-html.png")

    def step_attachments(self):
        uid = self.open_mail(self.subjects["attach"])
        assert "The figures are attached" in self.body_text()
        answer = self.driver.invoke("get_mail", {"folder": "INBOX", "uid": uid})
        assert "ok" in answer, answer
        got = [(a["filename"], a["content_type"], bytes(a["data"])) for a in answer["ok"]["attachments"]]
        # content_type is the main type alone ("application" for application/pdf).
        want = [(n, t.split("/")[0], d) for n, t, d in seed.ATTACHMENTS]
        assert [(n, t) for n, t, _ in got] == [(n, t) for n, t, _ in want], [(n, t) for n, t, _ in got]
        assert [d for _, _, d in got] == [d for _, _, d in want], "attachment bytes differ"
        assert [a["size"] for a in answer["ok"]["attachments"]] == [len(d) for _, _, d in want]
        # The bytes cross apart from the text and become an array when first read; to the page
        # they are the same value: a plain array in the same place, stringified alike, settable.
        shape = self.driver.execute_async(
            "__BRIDGE__.core.invoke('get_mail', {folder: 'INBOX', uid: arguments[0]}).then(m => {"
            "  const a = m.attachments[0], keys = Object.keys(a).join();"
            "  const text = JSON.stringify(m), data = a.data, same = text === JSON.stringify(m);"
            "  const plain = 'value' in Object.getOwnPropertyDescriptor(a, 'data');"
            "  const b = m.attachments[1]; b.data = 'x';"
            "  done({keys, same, array: Array.isArray(data), plain,"
            "        again: a.data === data, head: data.slice(0, 9), set: b.data});"
            "}, e => done({err: String(e)}));", uid)
        assert shape == {"keys": "filename,content_type,size,data", "same": True, "array": True, "plain": True,
                         "again": True, "head": list(want[0][2][:9]), "set": "x"}, shape
        # The bytes are fetched by one-time names; a name nobody was given finds nothing.
        got = self.driver.execute_async(
            "fetch('app://velmorind/answer-bytes/' + 'ab'.repeat(32))"
            ".then(r => done('answered ' + r.status), e => done('failed'));")
        assert got == "failed", got

    def _search(self, text):
        ui = self.ui
        ui.type("#searchInput", text)
        ui.d.s("POST", f"/element/{ui.find('#searchInput')}/value", {"text": ENTER})

    def step_search(self):
        cases = [  # (query, subjects left in the list)
            ("Quarterly", [self.subjects["attach"]]),
            ("", None),  # empty: the full list again
            ("회의", [self.subjects["euckr"]]),
            ("   ", None),
            (self.peer_user, None),  # by sender: every message
            ("no such words", []),
            ("", None),
        ]
        everything = list(reversed(list(self.subjects.values())))
        for query, want in cases:
            want = everything if want is None else want
            self._search(query)
            if want:
                ok = wait_until(lambda: [r["subject"] for r in self.rows()] == want, 20)
                assert ok, f"search {query!r}: {[r['subject'] for r in self.rows()]}, expected {want}"
            else:
                self.ui.wait_js("return document.querySelector('#mailList .empty-state') &&"
                                " document.getElementById('mailList').textContent.includes('메일이 없습니다');",
                                what=f"search {query!r} -> nothing")

    def step_reply(self):
        ui = self.ui
        subject = self.subjects["euckr"]
        self.open_mail(subject)
        ui.click('#mailDetail [data-action="reply"]')
        ui.wait_js("return !document.getElementById('composeModal').classList.contains('hidden');",
                   what="compose dialog open")
        fields = ui.js("return ['composeTo','composeCc','composeSubject','composeBody']"
                       ".map(id => document.getElementById(id).value);")
        assert fields[0] == self.peer and fields[1] == "", fields
        assert fields[2] == "Re: " + subject, fields
        assert fields[3].startswith("\n\n---\n") and "회의는 화요일" in fields[3], fields
        self.ui.type("#composeBody", ENTER + REPLY_NOTE, clear=False)
        self.shot("e2e-compose.png")
        self.send_compose()
        got = seed.wait_for_subject(self.peer, PEER_PASSWORD, "INBOX", lambda s: s == "Re: " + subject)
        assert got, "the reply did not arrive in the other account"
        with seed.Imap(self.address, PASSWORD) as imap:
            sent = [s for _, s in imap.subjects("Sent")]
        assert "Re: " + subject in sent, sent

    def step_forward(self):
        ui = self.ui
        subject = self.subjects["attach"]
        self.open_mail(subject)
        ui.click('#mailDetail [data-action="forward"]')
        ui.wait_js("return !document.getElementById('composeModal').classList.contains('hidden');",
                   what="compose dialog open")
        fields = ui.js("return ['composeTo','composeSubject','composeBody']"
                       ".map(id => document.getElementById(id).value);")
        assert fields[0] == "" and fields[1] == "Fwd: " + subject, fields
        assert "--- Forwarded message ---\nFrom: " + self.peer in fields[2], fields
        ui.type("#composeTo", f" {self.peer} , ")
        self.send_compose()
        got = seed.wait_for_subject(self.peer, PEER_PASSWORD, "INBOX", lambda s: s == "Fwd: " + subject)
        assert got, "the forward did not arrive"
        with seed.Imap(self.address, PASSWORD) as imap:
            sent = [s for _, s in imap.subjects("Sent")]
        assert "Fwd: " + subject in sent, sent

    def step_sent_folder(self):
        self.ui.click('#folderList .folder-item[data-folder="Sent"]')
        rows = self.wait_rows(2, "two messages in Sent")
        want = ["Fwd: " + self.subjects["attach"], "Re: " + self.subjects["euckr"]]
        assert [r["subject"] for r in rows] == want, rows
        self.ui.click('#folderList .folder-item[data-folder="INBOX"]')
        self.wait_rows(5, "INBOX again")

    def step_delete(self):
        ui = self.ui
        subject = self.subjects["plain"]
        uid = self.open_mail(subject)
        ui.click('#mailDetail [data-action="delete"]')
        assert ui.dismiss_alert() == "이 메일을 삭제하시겠습니까?"
        time.sleep(0.3)
        assert len(self.rows()) == 5 and ui.js("return !!document.querySelector('#mailDetail .mail-detail-subject');")
        ui.click('#mailDetail [data-action="delete"]')
        assert ui.accept_alert() == "이 메일을 삭제하시겠습니까?"
        rows = self.wait_rows(4, "four messages after the delete")
        assert subject not in [r["subject"] for r in rows], rows
        ui.wait_js("return document.getElementById('mailDetail').textContent.includes('메일을 선택하세요');",
                   what="empty reading pane")
        with seed.Imap(self.address, PASSWORD) as imap:
            assert uid not in imap.uids("INBOX"), "still in INBOX on the server"
            assert subject not in [s for _, s in imap.subjects("Trash")], "moved to Trash instead of deleted"

    def step_logout(self):
        ui = self.ui
        ui.click("#logoutBtn")
        assert ui.dismiss_alert() == "로그아웃 하시겠습니까?"
        time.sleep(0.3)
        assert ui.visible("app") and not ui.visible("loginScreen")
        ui.click("#logoutBtn")
        assert ui.accept_alert() == "로그아웃 하시겠습니까?"
        ui.wait_js("return !document.getElementById('loginScreen').classList.contains('hidden');",
                   what="login screen after logout")
        state = ui.js("return {app: document.getElementById('app').classList.contains('hidden'),"
                      " user: document.getElementById('username').value,"
                      " pw: document.getElementById('password').value,"
                      " err: document.getElementById('loginError').classList.contains('hidden')};")
        assert state == {"app": True, "user": self.user, "pw": "", "err": True}, state
        # The hidden layer keeps nothing of this account: lists and pane as before any login.
        hidden = ui.js("return " + self.SHOWN_FN + "();")
        assert hidden == {"folders": [], "rows": [], "pane": None, "spinner": True,
                          "list": "폴더를 선택하세요", "detail": "메일을 선택하세요"}, hidden

    # What the application layer shows: folders, rows (sender|subject), the pane's subject, and the
    # texts of the start-up placeholders.
    SHOWN_FN = """(() => {
        const t = (s) => { const e = document.querySelector(s); return e ? e.textContent.trim() : null; };
        return {
            folders: [...document.querySelectorAll('#folderList .folder-item')].map(r => r.dataset.folder),
            rows: [...document.querySelectorAll('#mailList .mail-item')].map(r =>
                r.querySelector('.mail-from span').textContent + '|' + r.querySelector('.mail-subject').textContent),
            pane: t('#mailDetail .mail-detail-subject'),
            spinner: !!document.querySelector('#folderList > .loading > .spinner'),
            list: t('#mailList > .empty-state > .empty-state-text'),
            detail: t('#mailDetail > .empty-state > .empty-state-text')};
    })"""

    def step_login_again_as_other_account(self):
        ui = self.ui
        # Every state the visible window passes through, from the moment it shows until the
        # test looks: none may hold the first account's folders, rows or message.
        ui.js("const shown = " + self.SHOWN_FN + "; window.__shown = [];"
              "const look = () => { if (!document.getElementById('app').classList.contains('hidden'))"
              " window.__shown.push(shown()); };"
              "new MutationObserver(look).observe(document.body,"
              " {subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class']});")
        self.login("sample.test", self.peer_user, PEER_PASSWORD)
        ui.wait_js("return !document.getElementById('app').classList.contains('hidden');", timeout=30,
                   what="application shown")
        rows = self.wait_rows(2, "the reply and the forward in the other INBOX")
        shown = ui.js("return window.__shown;")
        assert shown and not shown[0]["folders"] and not shown[0]["rows"] and shown[0]["pane"] is None, shown[:2]
        first = {"folders": {"Archive"}, "subjects": set(self.subjects.values()) | {"Archived minutes"}}
        for s in shown:
            assert not first["folders"] & set(s["folders"]), s
            assert not any(r.startswith(self.peer + "|") for r in s["rows"]), s
            assert s["pane"] not in first["subjects"], s
        print(f"      {len(shown)} states of the window seen during the second login, none of the first account")
        subjects = [r["subject"] for r in rows]
        assert subjects == ["Fwd: " + self.subjects["attach"], "Re: " + self.subjects["euckr"]], subjects
        assert all(r["from"] == self.address for r in rows), rows
        self.open_mail("Re: " + self.subjects["euckr"])
        body = self.body_text()
        assert REPLY_NOTE in body and "회의는 화요일" in body, body
        badge = next(r for r in self.folder_rows() if r["folder"] == "INBOX")["badge"]
        assert badge == "2", badge

    def step_app_still_healthy(self):
        assert self.app.proc.poll() is None, f"the app ended with {self.app.proc.returncode}"
        connections, requests = self.canary.hits()
        assert connections == 0, requests
        err = self.app.stderr()
        for word in ("panic", "Segmentation", "AddressSanitizer", "terminate called"):
            assert word not in err, err[-3000:]

    STEPS = [
        ("seed accounts and mail", step_seed),
        ("start the window under Xvfb", step_start_app),
        ("login screen (screenshot)", step_login_screen),
        ("wrong password is refused", step_wrong_password),
        ("log in", step_login),
        ("folders sorted, with badges", step_folders_sorted_with_badges),
        ("message list, newest first", step_message_list),
        ("open a message: read on the server", step_open_marks_read),
        ("HTML mail isolated, nothing remote (screenshot)", step_html_isolated_no_remote_load),
        ("attachments fetched intact", step_attachments),
        ("search", step_search),
        ("reply arrives, copy in Sent (screenshot)", step_reply),
        ("forward arrives, copy in Sent", step_forward),
        ("Sent folder in the window", step_sent_folder),
        ("Korean-named folder opens and shows its mail", step_korean_folder),
        ("delete: gone from the server", step_delete),
        ("log out", step_logout),
        ("log in again (other domain, other account)", step_login_again_as_other_account),
        ("app still running, canary untouched", step_app_still_healthy),
    ]

    def run(self):
        results = []
        broken = False
        for name, fn in self.STEPS:
            if broken:
                results.append((name, "SKIP", "an earlier step failed"))
                continue
            t0 = time.monotonic()
            try:
                fn(self)
                results.append((name, "PASS", f"{time.monotonic() - t0:.1f}s"))
                print(f"  PASS  {name} ({time.monotonic() - t0:.1f}s)", flush=True)
            except seed.NoServers as e:
                results.append((name, "FAIL", str(e)))
                print(f"  FAIL  {name}: {e}", flush=True)
                broken = True
            except Exception as e:  # noqa: BLE001 - every failure goes into the summary
                results.append((name, "FAIL", f"{type(e).__name__}: {e}"))
                print(f"  FAIL  {name}: {type(e).__name__}: {e}", flush=True)
                traceback.print_exc()
                self._failure_evidence(name)
                broken = True
        return results

    def _failure_evidence(self, name):
        if self.ui:
            try:
                self.shot("e2e-failure.png")
                print("      page console state:", self.ui.js(
                    "return {login: document.getElementById('loginError').textContent,"
                    " list: document.getElementById('mailList').textContent.slice(0, 300)};"))
            except Exception as e:  # noqa: BLE001
                print(f"      (no failure screenshot: {e})")
        if self.app:
            print("      app stderr (last lines):")
            for line in self.app.stderr().splitlines()[-25:]:
                print("        " + line)

    def close(self):
        for fn in (lambda: self.driver and self.driver.quit(), lambda: self.app and self.app.stop(),
                   lambda: self.x and self.x.stop(), lambda: self.canary and self.canary.close(),
                   lambda: self.home and harness.remove_tree(self.home)):
            try:
                fn()
            except Exception as e:  # noqa: BLE001
                print(f"  (cleanup: {e})")


def main():
    print("End-to-end test of velmorind_mail")
    e2e = EndToEnd()
    try:
        results = e2e.run()
    finally:
        e2e.close()
    passed = sum(1 for _, s, _ in results if s == "PASS")
    failed = [r for r in results if r[1] == "FAIL"]
    print("\nSummary")
    for name, status, note in results:
        print(f"  {status:4}  {name}  [{note}]")
    for path in e2e.shots:
        print(f"  screenshot: {path}")
    print(f"\n{passed}/{len(results)} steps passed" + (f"; FAILED: {failed[0][0]}" if failed else ""))
    return 0 if not failed and passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
