#!/usr/bin/env python3
"""The window as a user meets it: velmorind_mail itself (not the test copy) under Xvfb, keys and
clicks sent through the X server's XTest extension as a person's would be, and the screen read
from Xvfb's frame buffer file.

  login:        Return in the password field -> the folder list and the first 50 rows shown
                (the first frame from which on the screen stays as it settles), on an account of
                --messages messages and no extra folders; target <= 0.5 s.
  folder click: with --folders more folders (an account of its own): a click on a folder row
                (of a few messages) -> the screen settled with its list and the mark on that row;
                target <= 60 ms. BENCH_FRAMES=1 prints each action's frames (ms, pixels unlike
                the last frame), which tells the first paint from a fading background.
  memory:       the app process (and the web process) after --opens message opens (round all
                50 rows, the list scrolled by the wheel) over their size after login (RSS and
                PSS, after a quiet second); target app <= +30 MB. BENCH_SMAPS=DIR keeps the app
                process's /proc smaps before and after.

    tests/mailserver/with-mail-servers.sh python3 bench/window/run.py [--rounds N] [--opens N]
Environment: VELMORIND_PRODUCT_BINARY (default build/velmorind_mail).
Prints figures; exits non-zero only when the run itself breaks.
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
import harness  # noqa: E402


def _bench(name):
    """Another benchmark's run.py, as a module (they share its frame buffer and memory reading)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location(f"{name}_run", os.path.join(ROOT, "bench", name, "run.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_STARTUP = _bench("startup")
FrameBuffer, SESSION_ENV = _STARTUP.FrameBuffer, _STARTUP.SESSION_ENV
process_memory = _bench("page").process_memory

MAKE_ACCOUNT = os.path.join(ROOT, "bench", "imap", "make_account.py")
PASSWORD = "benchpw"  # make_account.py's
QUIET = 0.6        # no change for this long: the screen has settled after an action
POLL = 0.002
TARGETS = {"login_s": 0.5, "click_ms": 60.0, "held_mb": 30.0}
PRIMARY = (0x25, 0x63, 0xEB)   # the active folder row's left border
BORDER = (0xE2, 0xE8, 0xF0)    # the line under every message row
SIDEBAR_WIDTH, LIST_LEFT, LIST_WIDTH = 240, 240, 380


class XTest:
    """Pointer and keyboard events through XTest, as the X server gets them from a device."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.t = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_ulong]
        self.t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    def move(self, x, y):
        self.t.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x.XSync(self.dpy, 0)

    def click(self, x, y):
        """Moves there, lets the hover settle, then presses and releases; returns the time of
        the press."""
        self.move(x, y)
        time.sleep(0.3)
        self.t.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.x.XFlush(self.dpy)
        t0 = time.monotonic()
        self.t.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.x.XSync(self.dpy, 0)
        return t0

    def wheel(self, x, y, button, clicks):
        self.move(x, y)
        for _ in range(clicks):
            self.t.XTestFakeButtonEvent(self.dpy, button, 1, 0)
            self.t.XTestFakeButtonEvent(self.dpy, button, 0, 0)
        self.x.XSync(self.dpy, 0)

    def key(self, name):
        code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(name.encode()))
        self.t.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.x.XFlush(self.dpy)
        t0 = time.monotonic()
        self.t.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x.XSync(self.dpy, 0)
        time.sleep(0.01)
        return t0

    def key_with(self, modifier, name):
        code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(modifier.encode()))
        self.t.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.key(name)
        self.t.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x.XSync(self.dpy, 0)

    def type(self, text):
        for ch in text:
            self.key({"-": "minus", "@": "at", ".": "period"}.get(ch, ch))


class Screen(FrameBuffer):
    def __init__(self, path):
        super().__init__(path)
        import struct
        header = struct.unpack(">25I", self.map[:100])
        self.width, self.height, self.line = header[4], header[5], header[12]

    def pixel(self, x, y):
        at = self.offset + y * self.line + 4 * x
        b, g, r = self.map[at], self.map[at + 1], self.map[at + 2]
        return r, g, b

    def keep(self):
        """A copy of the screen as a PNG, for a run that went wrong."""
        path = os.path.join(tempfile.gettempdir(), f"velmorind-window-bench-{os.getpid()}.png")
        subprocess.run(["convert", f"xwd:{self.file.name}", path], check=False)
        return path


def settle_after(screen, t0, timeout=60.0, expect_change=True, until=None, quiet=QUIET):
    """Seconds from t0 to the first frame from which on the screen stays as it is once it has
    been still for `quiet` seconds (an animation, such as the loading spinner, keeps it moving)."""
    frames = [(time.monotonic(), screen.sample())]
    while True:
        now = time.monotonic()
        if now - t0 > timeout:
            raise RuntimeError("the screen did not settle")
        f = screen.sample()
        if f != frames[-1][1]:
            frames.append((now, f))
        elif now - frames[-1][0] > quiet and (len(frames) > 1 or not expect_change):
            if until is None or until():
                break
        time.sleep(POLL)
    if os.environ.get("BENCH_FRAMES"):
        final = frames[-1][1]
        print([(round((w - t0) * 1000), _STARTUP.differing(f, final)) for w, f in frames], file=sys.stderr)
    return frames[-1][0] - t0, len(frames) > 1


def window_geometry(display):
    """(x, y, width, height) of the largest top-level window titled "Velmorind Mail" (GTK also
    makes a small hidden one of that name)."""
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        if '"Velmorind Mail"' not in line:
            continue
        size, _, place = line.split()[-2].partition("+")
        w, h = map(int, size.split("x"))
        x, y = map(int, place.split("+"))
        found.append((w * h, (x, y, w, h)))
    return max(found)[1] if found else None


def near(a, b, tol=6):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


def active_folder_rows(screen, origin):
    """(top, bottom) of each run of the active mark's border on the sidebar's left edge."""
    ox, oy, h = origin
    runs, start = [], None
    for y in range(oy, oy + h):
        on = near(screen.pixel(ox + 1, y), PRIMARY)
        if on and start is None:
            start = y
        elif not on and start is not None:
            runs.append((start, y))
            start = None
    return runs


def message_row_centres(screen, origin):
    """Centres of the message rows on screen, from the lines between them."""
    ox, oy, h = origin
    x = ox + LIST_LEFT + 8
    lines = [y for y in range(oy, oy + h) if near(screen.pixel(x, y), BORDER, 2)]
    lines = [y for i, y in enumerate(lines) if i == 0 or lines[i - 1] != y - 1]
    return [(a + b) // 2 for a, b in zip(lines, lines[1:]) if b - a > 30]


def memory(pid):
    """(RSS, PSS) in kB of one process."""
    return process_memory(pid)[1:3]


def web_process(pid):
    for p in harness.process_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == "WebKitWebProces":
                    return p
        except OSError:
            pass
    return None


def make_account(local, messages, folders):
    address = f"{local}@example.test"
    subprocess.run([sys.executable, MAKE_ACCOUNT, address, "--messages", str(messages),
                    "--folders", str(folders)], check=True, stdout=subprocess.DEVNULL)
    return local


class Window:
    """One run of the program on the display, logged in."""

    def __init__(self, binary, x, screen, xtest):
        self.home = tempfile.mkdtemp(prefix="velmorind-bench-")
        env = harness.base_env(x.display, self.home)
        env.update(SESSION_ENV)
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.x, self.screen, self.xtest = x, screen, xtest
        if not harness.wait_until(lambda: (window_geometry(x.display) or (0, 0, 0))[2] > 100, 20):
            raise RuntimeError("no window")
        left, top, self.width, height = window_geometry(x.display)
        self.origin = (left, top, height)
        if not harness.wait_until(lambda: self.login_button(), 30):
            raise RuntimeError("the login screen did not show (screen: " + screen.keep() + ")")
        settle_after(screen, time.monotonic(), expect_change=False)

    def login_button(self):
        ox, oy, h = self.origin
        x = ox + self.width // 2
        return next((y for y in range(oy, oy + h) if near(self.screen.pixel(x, y), PRIMARY)), None)

    def login(self, user):
        ox, oy, h = self.origin
        x = ox + self.width // 2
        # Up from the login button: the password field is the first box above it.
        button = self.login_button()
        card = self.screen.pixel(x, button - 2)
        bottom = next(y for y in range(button - 2, oy, -1) if not near(self.screen.pixel(x, y), card, 2))
        top = next(y for y in range(bottom - 2, oy, -1) if not near(self.screen.pixel(x, y), card, 2)
                   and near(self.screen.pixel(x, y), self.screen.pixel(x, bottom), 2))
        self.xtest.click(x, (top + bottom) // 2)
        self.xtest.type(PASSWORD)
        self.xtest.key_with("Shift_L", "Tab")  # back to the user name
        self.xtest.type(user)
        time.sleep(0.3)
        t0 = self.xtest.key("Return")
        took, _ = settle_after(self.screen, t0, until=lambda: active_folder_rows(self.screen, self.origin))
        if not active_folder_rows(self.screen, self.origin):
            raise RuntimeError("after the login no folder is marked (screen: " + self.screen.keep() + ")")
        return took

    def stop(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()
        harness.remove_tree(self.home)


def folder_clicks(win, rounds):
    """Clicks alternately on the sixth and seventh folder rows (folders of a few messages)."""
    marks = active_folder_rows(win.screen, win.origin)
    top, bottom = marks[0]
    height = bottom - top
    ox = win.origin[0]
    times = []
    for i in range(rounds + 1):
        row = 5 + i % 2
        y = top + row * height + height // 2
        t0 = win.xtest.click(ox + SIDEBAR_WIDTH // 2, y)
        took, changed = settle_after(win.screen, t0)
        now = active_folder_rows(win.screen, win.origin)
        if not changed or len(now) != 1 or not now[0][0] <= y < now[0][1]:
            raise RuntimeError(f"the click on folder row {row} did not move the mark: {now}")
        if i:
            times.append(took * 1000)
    return times


def opens(win, count):
    """Opens `count` messages, round the rows on screen; (RSS, PSS) of app and web process after
    login and after the opens."""
    rows = message_row_centres(win.screen, win.origin)
    if len(rows) < 5:
        raise RuntimeError(f"only {len(rows)} message rows found on screen")
    app, web = win.proc.pid, web_process(win.proc.pid)
    time.sleep(1)
    before = memory(app), memory(web)
    keep_smaps(app, "login")
    x = win.origin[0] + LIST_LEFT + LIST_WIDTH // 2
    # Round the visible rows, then the wheel scrolls the list on (and back, at its end), so that
    # all 50 messages are opened, not only the first screenful.
    done, cycle = 0, 0
    while done < count:
        for y in rows:
            if done == count:
                break
            # Each open shown before the next click (a short quiet: the pane has no animation).
            settle_after(win.screen, win.xtest.click(x, y), quiet=0.15)
            done += 1
        cycle += 1
        win.xtest.wheel(x, rows[len(rows) // 2], 4 if cycle % 8 >= 4 else 5, 6)
        time.sleep(0.3)
        rows = message_row_centres(win.screen, win.origin) or rows
    settle_after(win.screen, time.monotonic(), expect_change=False)
    time.sleep(1)
    keep_smaps(app, "opens")
    return before, (memory(app), memory(web))


def keep_smaps(pid, when):
    """With BENCH_SMAPS=DIR, the app process's mappings are kept there, to see what grew."""
    where = os.environ.get("BENCH_SMAPS")
    if where:
        with open(f"/proc/{pid}/smaps") as f, open(os.path.join(where, f"smaps-{when}"), "w") as out:
            out.write(f.read())


def stats(values):
    values = sorted(values)
    return f"median {statistics.median(values):7.1f}  min {values[0]:7.1f}  max {values[-1]:7.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("VELMORIND_PRODUCT_BINARY")
                    or os.path.join(ROOT, "build", "velmorind_mail"))
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--folders", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--opens", type=int, default=500)
    opts = ap.parse_args()
    if not os.environ.get("VM_TEST_DIR"):
        print("run under tests/mailserver/with-mail-servers.sh")
        return 1

    t0 = time.monotonic()
    small = make_account(f"win-{uuid.uuid4().hex[:8]}", opts.messages, 0)
    big = make_account(f"folders-{uuid.uuid4().hex[:8]}", opts.messages, opts.folders) if opts.folders else None
    print(f"accounts written in {time.monotonic() - t0:.1f} s", flush=True)

    fbdir = tempfile.mkdtemp(prefix="velmorind-fb-")
    x = harness.Xvfb().start(["-fbdir", fbdir])
    fb = os.path.join(fbdir, "Xvfb_screen0")
    harness.wait_until(lambda: os.path.exists(fb), 10)
    screen = Screen(fb)
    xtest = XTest(x.display)
    logins, clicks, big_logins, memory_runs = [], [], [], None
    try:
        # Dovecot indexes each folder at its first look: one login each, not counted.
        for user in filter(None, (small, big)):
            win = Window(opts.binary, x, screen, xtest)
            try:
                win.login(user)
            finally:
                win.stop()
        for _ in range(opts.rounds):
            win = Window(opts.binary, x, screen, xtest)
            try:
                logins.append(win.login(small))
            finally:
                win.stop()
        if big:
            win = Window(opts.binary, x, screen, xtest)
            try:
                big_logins.append(win.login(big))
                clicks = folder_clicks(win, opts.rounds)
            finally:
                win.stop()
        if opts.opens:
            win = Window(opts.binary, x, screen, xtest)
            try:
                win.login(small)
                memory_runs = opens(win, opts.opens)
            finally:
                win.stop()
    finally:
        screen.close()
        x.stop()
        harness.remove_tree(fbdir)

    def verdict(ok):
        return "met" if ok else "NOT met"

    print(f"\nThe window, {opts.binary}, under Xvfb; keys and clicks through XTest")
    login_med = statistics.median(logins)
    print(f"login -> folders + 50 rows ({opts.messages} messages), {len(logins)} runs (ms): "
          f"{stats([v * 1000 for v in logins])}   (target <= {TARGETS['login_s']} s: "
          f"{verdict(login_med <= TARGETS['login_s'])})")
    if big:
        print(f"login with {opts.folders} more folders: {big_logins[0] * 1000:.0f} ms")
        med = statistics.median(clicks)
        print(f"folder click with {opts.folders} more folders, {len(clicks)} clicks (ms): {stats(clicks)}"
              f"   (target <= {TARGETS['click_ms']:.0f} ms: {verdict(med <= TARGETS['click_ms'])})")
    if memory_runs:
        (app0, web0), (app1, web1) = memory_runs
        held = (app1[0] - app0[0]) / 1024
        print(f"after {opts.opens} message opens (MiB; RSS / PSS):")
        print(f"  app process  after login {app0[0] / 1024:6.1f} / {app0[1] / 1024:6.1f}, after the opens "
              f"{app1[0] / 1024:6.1f} / {app1[1] / 1024:6.1f}: +{held:.1f} / +{(app1[1] - app0[1]) / 1024:.1f}"
              f"   (target <= +{TARGETS['held_mb']:.0f}: {verdict(held <= TARGETS['held_mb'])})")
        print(f"  web process  after login {web0[0] / 1024:6.1f} / {web0[1] / 1024:6.1f}, after the opens "
              f"{web1[0] / 1024:6.1f} / {web1[1] / 1024:6.1f}: +{(web1[0] - web0[0]) / 1024:.1f} / "
              f"+{(web1[1] - web0[1]) / 1024:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
