#!/usr/bin/env python3
"""Start-up benchmark: velmorind_mail against a bare WebKitGTK window of ours and the mail
clients a user would pick instead (Geary, Claws Mail), all in one session on one Xvfb display,
runs interleaved.

  painted: process start until the screen shows what it finally shows (the login screen; for
           a peer without an account its first-run dialog). Xvfb keeps its frame buffer in a
           file (-fbdir), which is sampled every few milliseconds; the time is that of the first
           frame from which on every frame is within a small tolerance of the settled one (a
           blinking caret does not count).
  memory:  PSS and anonymous memory summed over the whole process tree (the program and every
           process it started, WebKit's included), 1.5 s after the screen has settled.

usage: bench/startup/run.py [--app BIN] [--bare BIN] [--before BIN] [--runs N] [--peers geary,claws-mail]
                            [--no-install] [--env NAME=VALUE ...]
The peers are installed with apt-get on demand (as root; --no-install skips a missing one).
Targets: velmorind's paint time <= 1.2x Geary's, PSS <= 1.5x, Anon <= 1.6x.
"""
import argparse
import mmap
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shell"))
import harness  # noqa: E402

SETTLE = 1.5        # quiet time after the last visible change, then memory is read
QUIET = 5.0         # no significant change for this long: the screen has settled (a composited
                    # window may stay blank for seconds before its content shows)
TIMEOUT = 30.0
POLL = 0.003
STEP = 7            # every 7th pixel is sampled
TOLERANCE = 0.002   # share of sampled pixels that may differ from the settled frame

TARGETS = {"painted": 1.2, "pss": 1.5, "anon": 1.6}
SESSION_ENV = {"NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}
PEER_PACKAGES = {"geary": "geary", "claws-mail": "claws-mail"}


class FrameBuffer:
    """The Xvfb screen as a memory-mapped XWD file."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.map = mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ)
        header = struct.unpack(">25I", self.map[:100])
        header_size, bits_per_pixel, ncolors = header[0], header[11], header[19]
        if bits_per_pixel != 32:
            raise RuntimeError(f"frame buffer has {bits_per_pixel} bits per pixel, want 32")
        self.offset = header_size + 12 * ncolors
        self.stride = 4 * STEP

    def sample(self):
        # Green channel of every STEP-th pixel; text and layout all show in it.
        return self.map[self.offset + 1::self.stride]

    def close(self):
        self.map.close()
        self.file.close()


def differing(a, b):
    return sum(1 for x, y in zip(a, b) if x != y)


def tree_memory_kb(pid):
    pss = anon = 0
    for p in harness.process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Anonymous:"):
                        anon += int(line.split()[1])
        except OSError:
            pass
    return pss, anon


def tree_size(pid):
    return len(harness.process_tree(pid))


def one_run(cmd, fb, display, extra_env):
    home = tempfile.mkdtemp(prefix="velmorind-bench-")
    env = harness.base_env(display, home)
    # The same session for every program: the private bus, no accessibility bus, settings in
    # memory (velmorind sets that itself).
    env.update(SESSION_ENV)
    env.update(extra_env)
    blank = fb.sample()
    frames = [(0.0, blank)]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        last_significant, reference = None, blank
        while True:
            now = time.monotonic() - t0
            if now > TIMEOUT:
                raise RuntimeError(f"{cmd[0]}: the screen did not settle within {TIMEOUT:.0f} s")
            if proc.poll() is not None:
                raise RuntimeError(f"{cmd[0]} ended with {proc.returncode}")
            frame = fb.sample()
            if frame != frames[-1][1]:
                frames.append((now, frame))
                if differing(frame, reference) > TOLERANCE * len(frame):
                    last_significant, reference = now, frame
            if last_significant is not None and now - last_significant > QUIET:
                break
            time.sleep(POLL)
        final = frames[-1][1]
        limit = TOLERANCE * len(final)
        if os.environ.get("BENCH_FRAMES"):
            print(cmd[0], [(round(w, 3), differing(f, final)) for w, f in frames], file=sys.stderr)
        painted = frames[-1][0]
        for when, frame in reversed(frames):
            if differing(frame, final) > limit:
                break
            painted = when
        time.sleep(SETTLE)
        pss, anon = tree_memory_kb(proc.pid)
        processes = tree_size(proc.pid)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    # The next run starts from an empty screen.
    deadline = time.monotonic() + 5
    while fb.sample() != blank and time.monotonic() < deadline:
        time.sleep(0.02)
    return {"painted": painted, "pss": pss, "anon": anon, "processes": processes}


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_session_bus(home):
    """A private session bus, as on a desktop: Geary does not start without one and its secret
    service (gnome-keyring, started by the bus on first use, outside the measured trees)."""
    config = os.path.join(home, "session.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG)
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS="disabled:")
    proc = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    return proc, proc.stdout.readline().strip()


def ensure_peer(program, install):
    if shutil.which(program):
        return True
    if not install:
        print(f"{program} is not installed; left out (--no-install)")
        return False
    print(f"installing {PEER_PACKAGES[program]} with apt-get ...", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    r = subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", PEER_PACKAGES[program]],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0 or not shutil.which(program):
        print(f"cannot install {program}: {r.stderr.strip()[-500:]}")
        return False
    return True


def main():
    build = os.path.join(HERE, "..", "..", "build")
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", default=os.path.join(build, "velmorind_mail"))
    ap.add_argument("--bare", default=os.path.join(build, "bench_startup_bare_window"))
    ap.add_argument("--page", default=os.path.join(build, "page", "index.html"))  # as the build assembles it
    ap.add_argument("--before", help="another velmorind_mail (an older build) measured alongside")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--peers", default="geary,claws-mail")
    ap.add_argument("--no-install", action="store_true")
    ap.add_argument("--env", action="append", default=[],
                    help="NAME=VALUE for velmorind_mail only (to try a setting)")
    opts = ap.parse_args()

    subjects = {"velmorind": ([opts.app], dict(e.split("=", 1) for e in opts.env)),
                "bare WebKitGTK": ([opts.bare, opts.page], {})}
    if opts.before:
        subjects["velmorind before"] = ([opts.before], {})
    for program in filter(None, opts.peers.split(",")):
        if ensure_peer(program, not opts.no_install):
            subjects[program] = ([shutil.which(program)], {})

    fbdir = tempfile.mkdtemp(prefix="velmorind-fb-")
    bus, SESSION_ENV["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus(fbdir)
    x = harness.Xvfb().start(["-fbdir", fbdir])  # the frame buffer kept in a file, sampled
    fb = FrameBuffer(os.path.join(fbdir, "Xvfb_screen0"))
    results = {name: [] for name in subjects}
    try:
        for name, (cmd, env) in subjects.items():  # warm the disk cache, not counted
            one_run(cmd, fb, x.display, env)
        for _ in range(opts.runs):
            for name, (cmd, env) in subjects.items():
                results[name].append(one_run(cmd, fb, x.display, env))
    finally:
        fb.close()
        x.stop()
        os.killpg(bus.pid, signal.SIGKILL)
        bus.wait()
        shutil.rmtree(fbdir, ignore_errors=True)

    def med(name, key):
        return statistics.median(r[key] for r in results[name])

    def rng(name, key, scale):
        values = [r[key] * scale for r in results[name]]
        return f"{min(values):.0f}..{max(values):.0f}"

    print(f"\n{opts.runs} runs each, interleaved, on one Xvfb display; medians [ranges]"
          + (f"; velmorind with {' '.join(opts.env)}" if opts.env else ""))
    peer = "geary" if "geary" in results else None
    print(f"{'':16} {'start -> painted':>22} {'tree PSS':>20} {'tree Anon':>18} {'processes':>9}")
    for name in results:
        print(f"{name:16} {med(name, 'painted') * 1000:7.0f} ms [{rng(name, 'painted', 1000):>10}]"
              f" {med(name, 'pss') / 1024:7.1f} MiB [{rng(name, 'pss', 1 / 1024):>8}]"
              f" {med(name, 'anon') / 1024:6.1f} MiB [{rng(name, 'anon', 1 / 1024):>7}]"
              f" {med(name, 'processes'):9.0f}")
    for reference in [n for n in results if n != "velmorind"]:
        if reference == "velmorind before" and peer:
            ratios = {k: med(reference, k) / med(peer, k) for k in TARGETS}
            print(f"velmorind before / {peer}: " + ", ".join(f"{k} {ratios[k]:.2f}x" for k in TARGETS))
        ratios = {k: med("velmorind", k) / med(reference, k) for k in TARGETS}
        line = ", ".join(f"{k} {ratios[k]:.2f}x" for k in TARGETS)
        if reference == peer:
            verdict = all(ratios[k] <= TARGETS[k] for k in TARGETS)
            line += (f"   (targets painted <= {TARGETS['painted']}x, PSS <= {TARGETS['pss']}x, "
                     f"Anon <= {TARGETS['anon']}x: {'met' if verdict else 'NOT met'})")
        print(f"velmorind / {reference}: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
