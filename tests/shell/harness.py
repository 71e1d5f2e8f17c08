"""Runs the real velmorind_mail under Xvfb and drives its page through WebKitWebDriver.

The app is started by the test itself with WEBKIT_INSPECTOR_SERVER set (WebKit's own switch,
the only way the app allows automation); the driver then attaches to it with --target. The
test owns the app process: its standard error, its exit code and its child processes.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

# The test copy of the program, which allows automation; the program itself does not.
BINARY = os.environ.get("VELMORIND_BINARY", "")
PRODUCT_BINARY = os.environ.get("VELMORIND_PRODUCT_BINARY", "")
SOURCE_DIR = os.environ.get("VELMORIND_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DOMAINS_JSON = os.environ.get("VELMORIND_DOMAINS_JSON", "")
PAGE = os.environ.get("VELMORIND_PAGE", os.path.join(SOURCE_DIR, "build", "page", "index.html"))
PAGE_ORIGIN = "app://velmorind"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Xvfb:
    """A private X display for the test run."""

    def __init__(self):
        self.proc = None
        self.display = None

    def start(self, extra_args=()):
        for number in range(140, 200):
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            proc = subprocess.Popen(
                ["Xvfb", f":{number}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", *extra_args],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}") or proc.poll() is not None, 10):
                if proc.poll() is None:
                    self.proc, self.display = proc, f":{number}"
                    return self
        raise RuntimeError("could not start Xvfb")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)


def base_env(display, home=None):
    env = dict(os.environ)
    env["DISPLAY"] = display
    env.pop("WAYLAND_DISPLAY", None)
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    if home:
        env["HOME"] = home
        for name, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_CACHE_HOME", ".cache"),
                          ("XDG_DATA_HOME", ".local/share"), ("XDG_STATE_HOME", ".local/state")):
            env[name] = os.path.join(home, sub)
            os.makedirs(env[name], exist_ok=True)
        env["XDG_RUNTIME_DIR"] = os.path.join(home, "runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def process_tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


class App:
    """One run of the real binary."""

    def __init__(self, display, env_extra=None, args=(), home=None, automation=True, binary=None, prefix=()):
        self.env = base_env(display, home)
        if env_extra:
            self.env.update(env_extra)
        self.port = free_port() if automation else None
        if automation:
            self.env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.port}"
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*prefix, binary or BINARY, *args], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr_file, start_new_session=True)

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def wait(self, timeout=20):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        else:
            # The web processes leave with the app; make sure of it.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


class WebDriverError(Exception):
    pass


class Driver:
    """WebKitWebDriver attached to an App, with one session."""

    def __init__(self, app, env):
        self.app = app
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{app.port}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.session = None
        if not wait_until(self._listening, 10):
            raise RuntimeError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {"browserName": "Velmorind Mail"}}}
        last = None
        for _ in range(100):  # the app's inspector server comes up shortly after the launch
            try:
                self.session = self._request("POST", "/session", caps, timeout=20)["sessionId"]
                break
            except (WebDriverError, TimeoutError, OSError) as e:
                last = e
                time.sleep(0.1)
        if not self.session:
            raise RuntimeError(f"no WebDriver session: {last}")
        self.wait_for_page()

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 0.2):
                return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode("utf-8", "replace")) from None
        except urllib.error.URLError as e:
            raise WebDriverError(str(e)) from None

    def s(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` ends by calling done(value)."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.s("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls __BRIDGE__.core.invoke from the page: {'ok': value} or {'err': value, 'type': typeof}."""
        return self.execute_async(
            "const [cmd, args] = arguments;"
            "__BRIDGE__.core.invoke(cmd, args === null ? undefined : args)"
            ".then(v => done({ok: v}), e => done({err: e, type: typeof e}));",
            cmd, args)

    def url(self):
        return self.s("GET", "/url")

    def wait_for_page(self):
        ok = wait_until(lambda: self._page_ready(), 20)
        if not ok:
            raise RuntimeError("the page did not load")

    def _page_ready(self):
        try:
            return self.execute("return document.readyState === 'complete' && location.href;")
        except WebDriverError:
            return False

    def quit(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=20)
            except WebDriverError:
                pass
            self.session = None
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)


def expected_page():
    """The page as the build embeds it: the page it assembled (VELMORIND_PAGE), domains filled in."""
    with open(PAGE, "rb") as f:
        page = f.read()
    if DOMAINS_JSON:
        page = page.replace(b"@VELMORIND_DOMAINS_JSON@", DOMAINS_JSON.encode())
    return page


def xprop(display, window_id, *props):
    return subprocess.run(["xprop", "-display", display, "-id", window_id, *props],
                          capture_output=True, text=True).stdout


def find_window(display, title="Velmorind Mail"):
    """The X window id of the top-level window with that title."""
    out = subprocess.run(["xprop", "-display", display, "-root", "_NET_CLIENT_LIST"],
                         capture_output=True, text=True).stdout
    ids = [w.strip().rstrip(",") for w in out.split("#")[-1].split(",")] if "#" in out else []
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if f'"{title}"' in line:
            return line.split()[0]
    return ids[0] if ids and ids[0] else None


def need_mail_servers(test):
    if not os.environ.get("VM_TEST_DIR"):
        test.fail("run under tests/mailserver/with-mail-servers.sh")


def make_home():
    return tempfile.mkdtemp(prefix="velmorind-home-")


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
