#!/usr/bin/env python3
"""Start-up benchmark of the real velmorind_mail against a bare WebKitGTK window of ours that
loads the same page, alternating runs in one session on one Xvfb display.

  start:  process start until the page's load has finished (the app's debug record
          "페이지 로드 완료", the bare window's "loaded" line)
  memory: sum of PSS over the whole process tree (UI process and its WebKit children) with the
          login screen shown, 1.5 s after the load

usage: bench/startup/run.py APP BARE_WINDOW PAGE.html [RUNS]
Targets: start within 1.15x, memory within 1.1x of the bare window.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "shell"))
import harness  # noqa: E402

SETTLE = 1.5


def pss_kb(pid):
    total = 0
    for p in harness.process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(cmd, marker, display, extra_env):
    home = tempfile.mkdtemp(prefix="velmorind-bench-")
    env = harness.base_env(display, home)
    env.update(extra_env)
    err = tempfile.TemporaryFile()
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    loaded = None
    try:
        deadline = t0 + 30
        while time.monotonic() < deadline:
            err.seek(0)
            if marker in err.read():
                loaded = time.monotonic() - t0
                break
            time.sleep(0.002)
        if loaded is None:
            err.seek(0)
            raise RuntimeError(f"{cmd[0]} did not load: {err.read()[-2000:]!r}")
        time.sleep(SETTLE)
        memory = pss_kb(proc.pid)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        err.close()
        shutil.rmtree(home, ignore_errors=True)
    return loaded, memory


def main():
    app, bare, page = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    x = harness.Xvfb().start()
    try:
        results = {"app": [], "bare": []}
        one_run([app], "페이지 로드 완료".encode(), x.display, {"VELMORIND_LOG": "info,velmorind_mail_lib::shell=debug"})
        one_run([bare, page], b"loaded", x.display, {})  # warm the disk cache for both
        for _ in range(runs):
            results["app"].append(one_run([app], "페이지 로드 완료".encode(), x.display,
                                          {"VELMORIND_LOG": "info,velmorind_mail_lib::shell=debug"}))
            results["bare"].append(one_run([bare, page], b"loaded", x.display, {}))
    finally:
        x.stop()

    def med(kind, i):
        return statistics.median(r[i] for r in results[kind])

    start_app, start_bare = med("app", 0), med("bare", 0)
    mem_app, mem_bare = med("app", 1), med("bare", 1)
    print(f"runs: {runs} each, alternating; medians (ranges)")

    def rng(kind, i, scale):
        values = [r[i] * scale for r in results[kind]]
        return f"{min(values):.0f}..{max(values):.0f}"

    print(f"start to load event: app {start_app * 1000:.0f} ms, bare window {start_bare * 1000:.0f} ms, "
          f"ratio {start_app / start_bare:.3f} (target <= 1.15)"
          f"  [app {rng('app', 0, 1000)}, bare {rng('bare', 0, 1000)} ms]")
    print(f"process tree PSS:    app {mem_app / 1024:.1f} MiB, bare window {mem_bare / 1024:.1f} MiB, "
          f"ratio {mem_app / mem_bare:.3f} (target <= 1.10)"
          f"  [app {rng('app', 1, 1 / 1024)}, bare {rng('bare', 1, 1 / 1024)} MiB]")


if __name__ == "__main__":
    main()
