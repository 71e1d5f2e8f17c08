"""The real velmorind_mail under Xvfb: start-up, the window, the bridge, the safety rules and
the promise to keep no files. Run by CTest (cmake/shell.cmake) as one test per class."""
import hashlib
import os
import socket
import tempfile
import threading
import time
import unittest

import harness
from harness import PAGE_ORIGIN, App, Driver, wait_until

START_RECORD = "Velmorind Mail 클라이언트 시작"


class ConnectionCounter:
    """A TCP listener on 127.0.0.1 that counts every connection made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(50)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()

    def close(self):
        self.sock.close()


class _Display(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not harness.BINARY:
            raise unittest.SkipTest("VELMORIND_BINARY is not set")
        cls.x = harness.Xvfb().start()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()


class _Session(_Display):
    """One app and one WebDriver session for the whole class."""

    # A command prefix the app is started under.
    app_prefix = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app = App(cls.x.display, prefix=cls.app_prefix)
        cls.driver_home = harness.make_home()
        try:
            cls.driver = Driver(cls.app, harness.base_env(cls.x.display, cls.driver_home))
        except Exception:
            cls.app.stop()
            print(cls.app.stderr())
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.app.stop()
        harness.remove_tree(cls.driver_home)
        super().tearDownClass()

    def reload_page(self):
        self.driver.execute("location.reload();")
        time.sleep(0.3)
        self.driver.wait_for_page()


class startup(_Display):
    def run_until_window(self, env=None, args=()):
        app = App(self.x.display, env_extra=env, args=args, automation=False)
        try:
            window = wait_until(lambda: harness.find_window(self.x.display), 20)
            time.sleep(0.3)
            return app, window, app.stderr()
        finally:
            app.stop()

    def test_log_filter_and_start_record(self):
        cases = [  # (VELMORIND_LOG, start record written)
            (None, True),
            ("info", True),
            ("debug", True),
            ("warn", False),
            ("error,velmorind_mail_lib::commands=debug", False),
        ]
        for value, written in cases:
            with self.subTest(filter=value):
                env = {} if value is None else {"VELMORIND_LOG": value}
                app, window, err = self.run_until_window(env)
                self.assertTrue(window, err)
                self.assertEqual(START_RECORD in err, written, err)
                if written:
                    line = next(l for l in err.splitlines() if START_RECORD in l)
                    # One line: level, target, source file and line, message.
                    self.assertRegex(line, r"\binfo\b.*\bvelmorind_mail\b.*main\.cpp:\d+\] " + START_RECORD + "$")

    def test_log_style(self):
        for style, coloured in (("always", True), ("never", False), ("auto", False), (None, False)):
            with self.subTest(style=style):
                env = {} if style is None else {"VELMORIND_LOG_STYLE": style}
                _, _, err = self.run_until_window(env)
                self.assertIn(START_RECORD, err)
                self.assertEqual("\x1b[" in err, coloured, repr(err))

    def test_arguments_are_ignored(self):
        app, window, err = self.run_until_window(args=("--help", "--version", "http://example.com/"))
        self.assertTrue(window)
        self.assertIn(START_RECORD, err)
        self.assertNotIn("usage", err.lower())

    def test_only_the_test_copy_can_be_driven(self):
        # Started the way a driver starts it, the program itself shows its window but opens no
        # inspector port, so nothing can attach; the test copy does open it (the control).
        if not harness.PRODUCT_BINARY:
            self.skipTest("VELMORIND_PRODUCT_BINARY is not set")

        def listening(port):
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                return True
            except OSError:
                return False

        cases = [  # (binary, variable, port opened)
            (harness.PRODUCT_BINARY, "WEBKIT_INSPECTOR_SERVER", False),
            (harness.PRODUCT_BINARY, "WEBKIT_INSPECTOR_HTTP_SERVER", False),
            (harness.BINARY, "WEBKIT_INSPECTOR_SERVER", True),
        ]
        for binary, variable, opened in cases:
            with self.subTest(binary=os.path.basename(binary), variable=variable):
                port = harness.free_port()
                app = App(self.x.display, env_extra={variable: f"127.0.0.1:{port}"}, automation=False,
                          binary=binary)
                try:
                    self.assertTrue(wait_until(lambda: harness.find_window(self.x.display), 20), app.stderr())
                    if opened:
                        self.assertTrue(wait_until(lambda: listening(port), 10))
                    else:
                        time.sleep(1.5)
                        self.assertFalse(listening(port))
                finally:
                    app.stop()
                wait_until(lambda: not harness.find_window(self.x.display), 10)

    def test_failed_run_is_fatal_with_korean_message(self):
        env = harness.base_env(self.x.display)
        del env["DISPLAY"]
        import subprocess
        proc = subprocess.run([harness.BINARY], env=env, capture_output=True, timeout=30)
        err = proc.stderr.decode()
        self.assertEqual(proc.returncode, 101, err)
        self.assertIn("애플리케이션 실행 중 오류 발생: ", err)
        self.assertIn("thread 'main'", err)


class window(_Session):
    def test_window_record(self):
        self.assertEqual(self.driver.s("GET", "/window/rect")["width"], 1200)
        self.assertEqual(self.driver.s("GET", "/window/rect")["height"], 800)
        self.assertEqual(self.driver.s("GET", "/window/handles").__len__(), 1)
        wid = harness.find_window(self.x.display)
        props = harness.xprop(self.x.display, wid, "WM_NORMAL_HINTS", "_NET_WM_NAME", "_NET_WM_ICON")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Velmorind Mail"', props)
        self.assertIn("minimum size: 800 by 600", props)
        self.assertNotIn("maximum size", props)
        self.assertIn("Icon (32 x 32)", props)

    def test_resizing_respects_the_minimum(self):
        rect = self.driver.s("POST", "/window/rect", {"width": 500, "height": 400})
        self.assertGreaterEqual(rect["width"], 800)
        self.assertGreaterEqual(rect["height"], 600)
        rect = self.driver.s("POST", "/window/rect", {"width": 1400, "height": 900})
        self.assertEqual((rect["width"], rect["height"]), (1400, 900))
        self.driver.s("POST", "/window/rect", {"width": 1200, "height": 800})

    def test_every_path_answers_with_the_page(self):
        expected = harness.expected_page()
        for path in ("/index.html", "/", "", "/index", "/no/such/file.png", "/INDEX.HTML"):
            with self.subTest(path=path):
                got = self.driver.execute_async(
                    "fetch(arguments[0] || location.origin).then(r => r.arrayBuffer())"
                    ".then(b => crypto.subtle.digest('SHA-256', b).then(h => done({size: b.byteLength,"
                    " sha: [...new Uint8Array(h)].map(x => x.toString(16).padStart(2, '0')).join('')})))"
                    ".catch(e => done({error: String(e)}));",
                    PAGE_ORIGIN + path if path else "")
                self.assertEqual(got, {"size": len(expected), "sha": hashlib.sha256(expected).hexdigest()})

    def test_page_is_served_without_policy_and_in_a_secure_context(self):
        got = self.driver.execute_async(
            "fetch('/').then(r => done({csp: r.headers.get('Content-Security-Policy'),"
            " type: r.headers.get('Content-Type'), secure: isSecureContext}));")
        self.assertIsNone(got["csp"])
        self.assertTrue(got["type"].startswith("text/html"))
        self.assertTrue(got["secure"])


class bridge(_Session):
    def test_unknown_and_plugin_commands_are_rejected_with_plain_strings(self):
        cases = [
            ("no_such_command", None, "Command no_such_command not found"),
            ("Get_folders", None, "Command Get_folders not found"),
            ("get_folders ", None, "Command get_folders  not found"),
            ("plugin:shell|open", {"path": "https://example.com"}, "plugin:shell|open not allowed"),
            ("plugin:window|minimize", {}, "plugin:window|minimize not allowed"),
            ("plugin:event|listen", {"event": "x"}, "plugin:event|listen not allowed"),
        ]
        for cmd, args, text in cases:
            with self.subTest(cmd=cmd):
                got = self.driver.invoke(cmd, args)
                self.assertEqual(got.get("type"), "string", got)
                self.assertTrue(got["err"].startswith(text), got)

    def test_argument_errors_are_plain_strings(self):
        got = self.driver.invoke("get_mail", {"folder": "INBOX"})
        self.assertEqual(got.get("type"), "string", got)
        self.assertIn("uid", got["err"])
        got = self.driver.invoke("connect", [1, 2])
        self.assertEqual(got.get("type"), "string", got)

    def test_bridge_ignores_replaced_builtins_and_never_shows_its_secret(self):
        # The page replaces what the bridge could use after start-up and probes every way back
        # to the bridge's closure: the texts of its functions, the stack and caller seen from
        # code that the bridge calls, and what a replaced postMessage would receive.
        got = self.driver.execute_async(
            "const fnText = Function.prototype.toString;"
            "const show = f => { try { return Reflect.apply(fnText, f, []); } catch (e) { return ''; } };"
            "const saved = {then: Promise.prototype.then, reject: Promise.reject, String: window.String};"
            "const seen = [], texts = [];"
            "let captured = null;"
            "const fake = function (m) { captured = m; return Promise.resolve({ok: true, value: 'fake'}); };"
            "const h = window.webkit.messageHandlers.velmorind;"
            "try { Object.getPrototypeOf(h).postMessage = fake; } catch (e) {}"
            "try { h.postMessage = fake; } catch (e) {}"
            "Promise.prototype.then = function (a, b) { seen.push('then'); texts.push(show(a), show(b));"
            " return Reflect.apply(saved.then, this, [a, b]); };"
            "Promise.reject = function (e) { seen.push('reject'); return Reflect.apply(saved.reject, Promise, [e]); };"
            "window.String = function (v) { seen.push('String'); return '' + v; };"
            "let stack = '', caller = '';"
            "const cmd = { toString: function () { stack = new Error().stack;"
            " try { caller = show(cmd.toString.caller); } catch (e) { caller = 'blocked'; }"
            " return 'get_connection_status'; } };"
            "let answer;"
            "try { answer = __BRIDGE__.core.invoke(cmd); }"
            "finally { Promise.prototype.then = saved.then; Promise.reject = saved.reject; window.String = saved.String; }"
            "texts.push(stack, caller, show(__BRIDGE__.core.invoke), show(__BRIDGE__.shell.open),"
            " document.documentElement.outerHTML);"
            "answer.then(v => ({ok: v}), e => ({err: e})).then(a => { texts.push(JSON.stringify(a));"
            " done({answer: a, seen, captured: captured !== null,"
            " leaked: texts.filter(t => /[0-9a-f]{64}/.test(t)).length}); });")
        self.assertEqual(got["seen"], [], got)
        self.assertFalse(got["captured"], got)
        self.assertEqual(got["leaked"], 0, got)
        self.assertIn("ok", got["answer"], got)
        self.reload_page()

    def test_arguments_that_are_no_json_object_still_get_an_answer(self):
        # Values that a message cannot carry as they are: each call settles, and a rejection is
        # a plain string.
        got = self.driver.execute_async(
            "const cyclic = {folder: 'INBOX'}; cyclic.self = cyclic;"
            "const cases = {"
            " function_member: {folder: 'INBOX', uid: 1, f: function () {}},"
            " element_member: {folder: 'INBOX', uid: 1, node: document.body},"
            " big_integer: {folder: 'INBOX', uid: 1n},"
            " cyclic: cyclic,"
            " bare_function: function () {},"
            " symbol_member: {folder: 'INBOX', uid: Symbol('x')}};"
            "const out = {};"
            "const timer = setTimeout(() => done(out), 10000);"
            "Promise.all(Object.entries(cases).map(([name, args]) =>"
            " __BRIDGE__.core.invoke('get_mail', args).then(v => { out[name] = {ok: v}; },"
            " e => { out[name] = {err: e, type: typeof e}; })))"
            ".then(() => { clearTimeout(timer); done(out); });")
        names = ("function_member", "element_member", "big_integer", "cyclic", "bare_function", "symbol_member")
        for name in names:
            with self.subTest(args=name):
                self.assertIn(name, got, got)
                self.assertTrue("ok" in got[name] or got[name].get("type") == "string", got[name])
        self.assertIn("`folder`", got["bare_function"]["err"])  # no arguments: the first key is missing
        self.assertIn("`uid`", got["symbol_member"]["err"])

    def test_connection_status_answers_at_once(self):
        self.assertEqual(self.driver.invoke("get_connection_status"), {"ok": "Disconnected"})

    def test_connect_and_folders_against_the_mail_server(self):
        harness.need_mail_servers(self)
        domain = os.environ["VM_TEST_DOMAIN"]
        got = self.driver.invoke("connect", {"server": domain, "username": "alice", "password": "wrong"})
        self.assertEqual(got.get("type"), "string", got)
        got = self.driver.invoke("connect", {"server": domain, "username": "alice", "password": "alicepw"})
        self.assertEqual(got, {"ok": True})
        self.assertEqual(self.driver.invoke("get_connection_status"), {"ok": "Connected"})
        folders = self.driver.invoke("get_folders")
        self.assertIn("ok", folders, folders)
        names = [f["name"] for f in folders["ok"]]
        self.assertEqual(folders["ok"][0]["path"], "INBOX")
        for name in ("Sent", "Drafts", "Trash", "Spam"):
            self.assertIn(name, [f["path"] for f in folders["ok"]], names)
        for f in folders["ok"]:
            self.assertEqual(set(f), {"name", "path", "unread_count", "total_count"})
        self.assertEqual(self.driver.invoke("logout"), {"ok": True})
        self.assertEqual(self.driver.invoke("get_connection_status"), {"ok": "Disconnected"})


    def element(self, css):
        return next(iter(self.driver.s("POST", "/element", {"using": "css selector", "value": css}).values()))

    def hidden(self, element_id):
        return self.driver.execute("return document.getElementById(arguments[0]).classList.contains('hidden');",
                                   element_id)

    def test_login_and_logout_through_the_page(self):
        harness.need_mail_servers(self)
        self.reload_page()
        self.driver.execute("document.getElementById('server').value = arguments[0];", os.environ["VM_TEST_DOMAIN"])
        self.driver.s("POST", f"/element/{self.element('#username')}/value", {"text": "alice"})
        self.driver.s("POST", f"/element/{self.element('#password')}/value", {"text": "alicepw"})
        self.driver.s("POST", f"/element/{self.element('#loginBtn')}/click", {})
        self.assertTrue(wait_until(lambda: self.hidden("loginScreen") and not self.hidden("app"), 30),
                        self.driver.execute("return document.getElementById('loginError').textContent;"))
        self.assertTrue(wait_until(lambda: "INBOX" in self.driver.execute(
            "return document.getElementById('folderList').innerHTML;") or
            "받은" in self.driver.execute("return document.getElementById('folderList').textContent;"), 20))
        shot = self.driver.s("GET", "/screenshot")
        path = os.path.join(os.environ.get("VELMORIND_SCREENSHOT_DIR", "/tmp"), "velmorind-logged-in.png")
        with open(path, "wb") as f:
            f.write(__import__("base64").b64decode(shot))
        self.driver.s("POST", f"/element/{self.element('#logoutBtn')}/click", {})
        self.assertEqual(self.driver.s("GET", "/alert/text"), "로그아웃 하시겠습니까?")
        self.driver.s("POST", "/alert/accept", {})
        self.assertTrue(wait_until(lambda: not self.hidden("loginScreen") and self.hidden("app"), 20))
        self.assertEqual(self.driver.invoke("get_connection_status"), {"ok": "Disconnected"})


class safety(_Session):
    def setUp(self):
        self.counter = ConnectionCounter()
        self.base = f"http://127.0.0.1:{self.counter.port}"

    def tearDown(self):
        self.counter.close()
        if not self.driver.url().startswith(PAGE_ORIGIN + "/"):
            self.fail("left the page")

    def settle(self, seconds=1.5):
        time.sleep(seconds)

    def test_counter_sees_connections(self):
        # The listener really counts, so a zero below means something.
        socket.create_connection(("127.0.0.1", self.counter.port)).close()
        self.assertTrue(wait_until(lambda: self.counter.count == 1, 5))

    def test_no_remote_load(self):
        self.driver.execute(
            "const base = arguments[0];"
            "const img = document.createElement('img'); img.src = base + '/img.png'; document.body.append(img);"
            "const css = document.createElement('link'); css.rel = 'stylesheet'; css.href = base + '/s.css';"
            "document.head.append(css);"
            "const st = document.createElement('style');"
            "st.textContent = '@font-face{font-family:remote;src:url(' + base + '/f.woff)}'"
            " + ' .remote-probe{font-family:remote;background:url(' + base + '/bg.png)}';"
            "document.head.append(st);"
            "const p = document.createElement('p'); p.className = 'remote-probe'; p.textContent = 'x';"
            "document.body.append(p);"
            "fetch(base + '/fetch').catch(() => {});"
            "const x = new XMLHttpRequest(); x.open('GET', base + '/xhr'); x.send();"
            "try { new WebSocket(base.replace('http', 'ws') + '/ws'); } catch (e) {}"
            "try { navigator.sendBeacon(base + '/beacon', 'x'); } catch (e) {}"
            "const f = document.createElement('iframe'); f.setAttribute('sandbox', '');"
            "f.srcdoc = '<img src=\"' + base + '/mail.png\"><link rel=stylesheet href=\"' + base + '/m.css\">'"
            " + '<div style=\"background:url(' + base + '/m-bg.png)\">mail</div>';"
            "document.body.append(f);",
            self.base)
        self.settle(2.5)
        self.assertEqual(self.counter.count, 0)
        self.reload_page()

    def test_no_navigation_away(self):
        for script in (
            "location.href = arguments[0] + '/top';",
            "location.replace(arguments[0] + '/replace');",
            "const f = document.createElement('form'); f.action = arguments[0] + '/form'; f.method = 'post';"
            " document.body.append(f); f.submit();",
            "location.href = 'about:blank';",
            "location.href = 'data:text/html,<p>x</p>';",
        ):
            with self.subTest(script=script):
                self.driver.execute(script, self.base)
                self.settle(1.0)
                self.driver.wait_for_page()
                self.assertTrue(self.driver.url().startswith(PAGE_ORIGIN + "/"), self.driver.url())
                self.assertEqual(self.driver.execute("return typeof __BRIDGE__.core.invoke;"), "function")
        self.assertEqual(self.counter.count, 0)
        # The refused address is logged in quotes, as every text from outside is.
        self.assertIn(f'탐색 거부: "{self.base}/top"', self.app.stderr())

    def test_no_new_window_or_download(self):
        opened = self.driver.execute("return window.open(arguments[0] + '/popup') === null;", self.base)
        self.assertTrue(opened)
        self.driver.execute(
            "const a = document.createElement('a'); a.href = 'data:application/octet-stream,abc';"
            " a.download = 'x.bin'; a.id = 'dl'; a.textContent = 'dl'; document.body.append(a); a.click();")
        self.settle()
        self.assertEqual(len(self.driver.s("GET", "/window/handles")), 1)
        self.assertEqual(self.counter.count, 0)
        self.reload_page()

    def test_blank_target_links_open_nothing(self):
        links = [self.base + "/web", "mailto:bob@example.test", "tel:+82101234", "https://example.com/x"]
        self.driver.execute(
            "window.__probe = [];"
            "for (const t of ['click', 'auxclick']) window.addEventListener(t,"
            " e => window.__probe.push([t, e.defaultPrevented]));"
            "arguments[0].forEach((href, i) => { const a = document.createElement('a'); a.href = href;"
            " a.target = '_blank'; a.id = 'blank' + i; a.textContent = 'link ' + i;"
            " a.style = 'display:block;position:fixed;left:10px;top:' + (10 + 30 * i) + 'px;z-index:99999';"
            " document.body.append(a); });",
            links)
        for i in range(len(links)):
            element = self.driver.s("POST", "/element", {"using": "css selector", "value": f"#blank{i}"})
            eid = next(iter(element.values()))
            self.driver.s("POST", f"/element/{eid}/click", {})
            # Middle click: auxclick, not click.
            origin = element
            self.driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                "parameters": {"pointerType": "mouse"}, "actions": [
                    {"type": "pointerMove", "origin": origin, "x": 0, "y": 0},
                    {"type": "pointerDown", "button": 1}, {"type": "pointerUp", "button": 1}]}]})
        # The driver's middle button may come as click or auxclick; both must be taken.
        self.driver.execute(
            "document.querySelectorAll('a[id^=blank]').forEach(a => a.dispatchEvent(new MouseEvent('auxclick',"
            " {button: 1, bubbles: true, cancelable: true})));")
        self.settle()
        probe = self.driver.execute("return window.__probe;")
        self.assertEqual([p for p in probe if not p[1]], [], probe)
        self.assertGreaterEqual(len(probe), 3 * len(links), probe)
        self.assertGreaterEqual(probe.count(["auxclick", True]), len(links), probe)
        self.assertEqual(len(self.driver.s("GET", "/window/handles")), 1)
        self.assertEqual(self.counter.count, 0)
        refused = self.driver.execute_async(
            "__BRIDGE__.shell.open('https://example.com').then(v => done({ok: v}), e => done({err: e}));")
        self.assertTrue(refused.get("err", "").startswith("plugin:shell|open not allowed"), refused)
        self.reload_page()

    def test_frames_cannot_invoke(self):
        got = self.driver.execute_async(
            "const results = [];"
            "window.addEventListener('message', e => { results.push(e.data); if (results.length === 1) finish(); });"
            "let finished = false; function finish() { if (!finished) { finished = true; setTimeout(() => done(results), 300); } }"
            "setTimeout(finish, 4000);"
            "const frame = document.createElement('iframe'); frame.setAttribute('sandbox', 'allow-scripts');"
            "frame.srcdoc = '<script>' +"
            " 'const report = {bridge: typeof window.__BRIDGE__, parent: (() => { try { return typeof parent.__BRIDGE__; } catch (e) { return \"blocked\"; } })()};' +"
            " 'const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmorind;' +"
            " 'if (!h) { parent.postMessage(Object.assign(report, {handler: false}), \"*\"); } else {' +"
            " 'h.postMessage({secret: \"guess\", cmd: \"get_connection_status\", args: {}}).then(' +"
            " 'v => parent.postMessage(Object.assign(report, {answer: v}), \"*\"),' +"
            " 'e => parent.postMessage(Object.assign(report, {refused: String(e)}), \"*\")); }' +"
            " '<\\/script>';"
            "document.body.append(frame);"
            "const silent = document.createElement('iframe'); silent.setAttribute('sandbox', '');"
            "silent.srcdoc = '<script>parent.postMessage({silent: \"ran\"}, \"*\")<\\/script>';"
            "document.body.append(silent);")
        self.assertEqual(len(got), 1, got)  # the script of the sandbox="" frame never ran
        report = got[0]
        self.assertEqual(report["bridge"], "undefined")
        self.assertEqual(report["parent"], "blocked")
        self.assertNotIn("answer", report)
        self.reload_page()


class DnsRecorder:
    """A DNS server on a loopback address that records every name asked for and answers each A
    query with 127.0.0.1, so that a lookup is seen here and a connection after it reaches the
    ConnectionCounter. The app runs in a private mount namespace whose /etc/resolv.conf names
    this server (needs root, as the mail server tests do)."""

    ADDRESS = "127.53.0.1"

    def __init__(self):
        self.names = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.ADDRESS, 53))
        self.resolv = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        self.resolv.write(f"nameserver {self.ADDRESS}\noptions timeout:1 attempts:1\n")
        self.resolv.close()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def wrapper(self):
        """The command prefix that runs a program with this server as its resolver."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.resolv.name]

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            labels, at = [], 12
            while at < len(query) and query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
                at += 1 + query[at]
            question = query[12:at + 5]
            qtype = int.from_bytes(query[at + 1:at + 3], "big")
            self.names.append(".".join(labels).lower())
            answer = b""
            if qtype == 1:  # A: 127.0.0.1
                answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7f\x00\x00\x01"
            header = query[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if answer else b"\x00\x00") + b"\x00\x00\x00\x00"
            self.sock.sendto(header + question + answer, peer)

    def close(self):
        self.sock.close()
        os.unlink(self.resolv.name)


class mail_links(_Session):
    """No user action on a link in an HTML mail reaches the network: no lookup, no connection.
    The mail is rendered by the page's own code; the recorder sees DNS and TCP on loopback."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for the private resolver")
        cls.dns = DnsRecorder()
        cls.app_prefix = cls.dns.wrapper()
        try:
            super().setUpClass()
        except Exception:
            cls.dns.close()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.dns.close()

    def setUp(self):
        self.counter = ConnectionCounter()
        self.dns.names.clear()

    def tearDown(self):
        self.counter.close()
        self.reload_page()

    # Each link at its own place in the frame, 40 px apart; the frame covers the window's top
    # left, above everything else of the page, which is made inert so keys stay in the frame.
    def links(self, port):
        url = lambda name, scheme="http": f"{scheme}://{name}.probe.example:{port}/x"
        gif = "data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA="
        place = lambda i: f"position:absolute;left:10px;top:{10 + 40 * i}px;width:300px;height:30px;display:block"
        return [
            f'<a href="{url("blank")}" target="_blank" style="{place(0)}">blank</a>',
            f'<a href="{url("noopener")}" target="_blank" rel="noopener noreferrer" style="{place(1)}">noopener</a>',
            f'<a href="{url("tls", "https")}" target="_blank" style="{place(2)}">tls</a>',
            f'<img src="{gif}" usemap="#m" style="{place(3)}"><map name="m">'
            f'<area href="{url("area")}" target="_blank" shape="rect" coords="0,0,300,30"></map>',
            f'<a href="{url("ping")}" ping="{url("pinged")}" style="{place(4)}">ping</a>',
            f'<a href="{url("plain")}" style="{place(5)}">plain</a>',
            f'<a href="{url("top")}" target="_top" style="{place(6)}">top</a>',
        ]

    def show(self, html, through_page=True):
        """The mail in a frame, rendered by the page (or, for the control, as it came)."""
        return self.driver.execute_async(
            "const [html, throughPage] = arguments;"
            "let frame;"
            "if (throughPage) {"
            "  currentMail = {uid: 1, subject: 'links', from: 'a@example.test', date: null, body_text: null,"
            "                 body_html: html};"
            "  renderMailDetail();"
            "  frame = document.querySelector('.mail-body-content > iframe');"
            "} else {"
            "  frame = document.createElement('iframe'); frame.setAttribute('sandbox', ''); frame.srcdoc = html;"
            "}"
            "document.querySelectorAll('body > *').forEach(e => { e.inert = true; });"
            "frame.style = 'position:fixed;left:0;top:0;width:600px;height:400px;z-index:99999;border:0';"
            "document.body.append(frame);"
            "frame.addEventListener('load', () => done(null), {once: true});",
            html, through_page)

    def activate_every_link(self, count):
        """Click, middle click, then Tab + Enter through the frame, for each link."""
        pointer = []
        for i in range(count):
            for button in (0, 1):
                pointer += [{"type": "pointerMove", "origin": "viewport", "x": 60, "y": 25 + 40 * i},
                            {"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button},
                            {"type": "pause", "duration": 100}]
        # Focus lands in the frame's empty corner, then the keys walk its links.
        pointer += [{"type": "pointerMove", "origin": "viewport", "x": 550, "y": 390},
                    {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.driver.s("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]})
        keys = []
        for _ in range(count):
            keys += [{"type": "keyDown", "value": "\ue004"}, {"type": "keyUp", "value": "\ue004"},
                     {"type": "keyDown", "value": "\ue007"}, {"type": "keyUp", "value": "\ue007"},
                     {"type": "pause", "duration": 100}]
        self.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        self.driver.s("DELETE", "/actions")
        time.sleep(2.0)

    def probes(self):
        return sorted({n for n in self.dns.names if n.endswith("probe.example")})

    def test_recorder_sees_lookups_and_connections(self):
        # The same resolver set-up, for a lookup and connection made on purpose.
        import subprocess
        out = subprocess.run(self.dns.wrapper() + ["getent", "ahostsv4", "control.probe.example"],
                             capture_output=True, text=True, timeout=30)
        self.assertIn("127.0.0.1", out.stdout, out.stderr)
        self.assertEqual(self.probes(), ["control.probe.example"])
        socket.create_connection(("127.0.0.1", self.counter.port)).close()
        self.assertTrue(wait_until(lambda: self.counter.count == 1, 5))

    def test_raw_links_reach_the_network(self):
        # The control: the same links in a sandboxed frame that did not go through the page's
        # rendering are looked up and connected to when activated, so the zero below means
        # something.
        links = self.links(self.counter.port)
        self.show("".join(links), through_page=False)
        self.activate_every_link(len(links))
        self.assertNotEqual(self.probes(), [])
        self.assertGreater(self.counter.count, 0)

    def test_links_in_a_mail_reach_nothing(self):
        links = self.links(self.counter.port)
        cases = [("each link", "".join(links)),
                 ("base target", f'<base target="_blank" href="http://base.probe.example:{self.counter.port}/">'
                                 + "".join(links)),
                 ("declarative shadow root", '<div><template shadowrootmode="open">' + "".join(links)
                                             + "</template></div>"),
                 ("MathML links", "".join(links).replace("<a ", "<math ").replace("</a>", "</math>"))]
        for name, html in cases:
            with self.subTest(name):
                self.dns.names.clear()
                self.show(html)
                self.activate_every_link(len(links))
                self.assertEqual(self.probes(), [])
                self.assertEqual(self.counter.count, 0)
                self.assertEqual(len(self.driver.s("GET", "/window/handles")), 1)
                self.assertTrue(self.driver.url().startswith(PAGE_ORIGIN + "/"))


class files(_Display):
    """A whole run leaves HOME and the XDG directories as empty as it found them."""

    def test_a_run_writes_no_files(self):
        home = harness.make_home()
        harness.base_env(self.x.display, home)  # creates the XDG directories
        before = sorted(os.walk(home))
        app = App(self.x.display, home=home)
        driver = None
        driver_home = harness.make_home()
        try:
            driver = Driver(app, harness.base_env(self.x.display, driver_home))
            if os.environ.get("VM_TEST_DIR"):
                domain = os.environ["VM_TEST_DOMAIN"]
                self.assertEqual(driver.invoke("connect", {"server": domain, "username": "alice",
                                                           "password": "alicepw"}), {"ok": True})
                self.assertIn("ok", driver.invoke("get_folders"))
                mails = driver.invoke("get_mail_list", {"folder": "INBOX", "start": 0, "count": 50})
                self.assertIn("ok", mails, mails)
                if mails["ok"]:
                    self.assertIn("ok", driver.invoke("get_mail", {"folder": "INBOX", "uid": mails["ok"][0]["uid"]}))
                self.assertEqual(driver.invoke("logout"), {"ok": True})
            driver.s("DELETE", "/window")
            self.assertEqual(app.wait(30), 0, app.stderr())
        finally:
            if driver:
                driver.quit()
            app.stop()
            harness.remove_tree(driver_home)
        after = sorted(os.walk(home))
        written = [os.path.join(d, f) for d, _, fs in after for f in fs]
        self.assertEqual(written, [])
        self.assertEqual(after, before)
        harness.remove_tree(home)


class shutdown(_Display):
    """Closing the window while commands run: their answers come after the view is gone."""

    def test_answers_after_the_window_closed_are_dropped(self):
        harness.need_mail_servers(self)
        app = App(self.x.display)
        driver = None
        driver_home = harness.make_home()
        try:
            driver = Driver(app, harness.base_env(self.x.display, driver_home))
            # Not awaited: the logins (a TLS handshake each) are still running when the window
            # goes, and the rejections of the queued ones follow during the shut-down.
            driver.execute(
                "for (let i = 0; i < 4; i++) __BRIDGE__.core.invoke('connect',"
                " {server: arguments[0], username: 'alice', password: 'alicepw'}).catch(() => {});"
                "for (let i = 0; i < 4; i++) __BRIDGE__.core.invoke('get_folders').catch(() => {});",
                os.environ["VM_TEST_DOMAIN"])
            driver.s("DELETE", "/window")
            self.assertEqual(app.wait(30), 0, app.stderr())
        finally:
            if driver:
                driver.quit()
            app.stop()
            harness.remove_tree(driver_home)


if __name__ == "__main__":
    unittest.main()
