"""The README's run command, inside tests/mailserver/with-mail-servers.sh: seeds a demo account,
prints its login and opens the window. Without a display it runs the window under Xvfb, writes
a screenshot of the login screen and prints its path. Closing the window (or Ctrl-C) ends it,
and with it the mail servers.

    tests/mailserver/with-mail-servers.sh python3 tests/e2e/demo.py BINARY SCREENSHOT_DIR
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import seed  # noqa: E402
from ui import harness  # noqa: E402

DEMO = ("demo", "example.test", "demo1234")
FRIEND = ("friend", "sample.test", "friend1234")
# The demo's HTML mail shows that remote content stays blocked; nothing listens there.
BLOCKED_URL = "http://127.0.0.1:9"


def seed_demo():
    demo, friend = f"{DEMO[0]}@{DEMO[1]}", f"{FRIEND[0]}@{FRIEND[1]}"
    seed.add_user(demo, DEMO[2])
    seed.add_user(friend, FRIEND[2])
    seed.seed_mailbox(demo, DEMO[2], friend, BLOCKED_URL)


def viewable_window(display, title="Velmorind Mail"):
    """(x, y, width, height) of the shown top-level window with that title, or None."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"],
                          capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if f'"{title}"' not in line:
            continue
        info = subprocess.run(["xwininfo", "-display", display, "-id", line.split()[0]],
                              capture_output=True, text=True).stdout
        fields = dict(l.strip().split(": ", 1) for l in info.splitlines() if ": " in l)
        if fields.get("Map State") == "IsViewable":
            return tuple(int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                                   "Width", "Height"))
    return None


def capture(display, geometry, path):
    """The window's part of the screen as PNG; False when the capture failed."""
    x, y, w, h = geometry
    r = subprocess.run(["import", "-display", display, "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                        "+repage", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0 and os.path.exists(path)


def colours(path):
    r = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True)
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else 0


def settled_screenshot(display, path, timeout=60.0):
    """Waits for the window, then until the page has drawn (more than a plain background) and
    two captures in a row agree."""
    geometry = harness.wait_until(lambda: viewable_window(display), timeout)
    if not geometry:
        return None
    tmp = path + ".tmp.png"
    last = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.5)
        if not capture(display, geometry, tmp) or colours(tmp) < 16:
            continue
        with open(tmp, "rb") as f:
            data = f.read()
        if data == last:
            os.replace(tmp, path)
            return path
        last = data
    if last is not None:
        os.replace(tmp, path)
        return path
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, shots = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seed_demo()
    print()
    print("  Velmorind Mail demo (local Dovecot + Postfix; nothing leaves this machine)")
    print(f"    서버: {DEMO[1]}    아이디: {DEMO[0]}    비밀번호: {DEMO[2]}")
    print(f"    a second account to write to: {FRIEND[0]}@{FRIEND[1]} / {FRIEND[2]} (서버 {FRIEND[1]})")
    print()

    env = dict(os.environ)
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    xvfb = None
    if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
        xvfb = harness.Xvfb().start()
        env["DISPLAY"] = xvfb.display
        print(f"  No display: the window runs on a virtual one ({xvfb.display}).")
    app = subprocess.Popen([binary], env=env, start_new_session=True)
    stopping = []

    def stop(*_):
        stopping.append(True)
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGTERM)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        if xvfb:
            os.makedirs(shots, exist_ok=True)
            path = settled_screenshot(xvfb.display, os.path.join(shots, "run-login.png"))
            if path:
                print(f"  Screenshot of the window: {path}")
            else:
                print("  (no screenshot: the window did not appear)")
            print("  The window keeps running; press Ctrl-C to stop it and the mail servers.")
        else:
            print("  Close the window (or press Ctrl-C) to stop it and the mail servers.")
        while app.poll() is None:
            try:
                app.wait(1)
            except subprocess.TimeoutExpired:
                pass
        code = app.returncode
    finally:
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGTERM)
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(app.pid, signal.SIGKILL)
        try:  # the web processes go with the window
            os.killpg(app.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if xvfb:
            xvfb.stop()
    return 0 if stopping or code == 0 else code


if __name__ == "__main__":
    sys.exit(main())
