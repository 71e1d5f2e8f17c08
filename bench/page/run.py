"""What the page adds on top of its commands, in the real window.

A folder of 5,000 messages on the local Dovecot; the real velmorind_mail under Xvfb, driven by
WebKitWebDriver. Inside the page, performance.now() marks
  - the click (a capturing listener, the first script to see it),
  - the invoke call and the arrival of its answer (a wrapper around the page's invoke),
  - the DOM update (a MutationObserver: 50 rows drawn / the message's pane written),
  - the next animation frame after it, and for an HTML body the frame's load event.
The page's share is (click -> drawn) minus (invoke -> answer), per sample; the target is under
10 ms for both actions. Then a message with a large attachment (25 MiB): click -> pane (target
2 s), the whole tree's peak over its rest (target 1 GiB) and what is still held 5 s later.
Prints figures; exits non-zero only when the run itself breaks.

    tests/mailserver/with-mail-servers.sh python3 bench/page/run.py [--samples N] [--messages N]
        [--big-mib N] [--big-runs N]
Environment: VELMORIND_BINARY (the built velmorind_mail).
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import seed  # noqa: E402
from ui import UI, harness, wait_until  # noqa: E402

TARGET_MS = 10.0

INSTRUMENT = r"""
if (!window.__bench) {
    const bench = window.__bench = {marks: {}, calls: []};
    const original = invoke;
    // The page's invoke is a global binding of its script; the wrapper sees every command.
    invoke = function (cmd, args) {
        const call = {cmd, start: performance.now(), end: null};
        bench.calls.push(call);
        return original(cmd, args).then(
            v => { call.end = performance.now(); return v; },
            e => { call.end = performance.now(); throw e; });
    };
    document.addEventListener('click', () => { bench.marks.click = performance.now(); }, true);
    bench.reset = () => { bench.marks = {}; bench.calls = []; };
    bench.frame = (name) => requestAnimationFrame(() => { bench.marks[name] = performance.now(); });
    new MutationObserver(() => {
        const list = document.getElementById('mailList');
        if (bench.marks.listDom === undefined && list.querySelectorAll('.mail-item').length === 50 &&
            !list.querySelector('.loading') && bench.marks.click !== undefined && bench.watch === 'list') {
            bench.marks.listDom = performance.now();
            bench.frame('listFrame');
        }
    }).observe(document.getElementById('mailList'), {childList: true, subtree: true});
    new MutationObserver(() => {
        const pane = document.getElementById('mailDetail');
        const content = pane.querySelector('.mail-body-content');
        if (bench.marks.mailDom === undefined && bench.watch === 'mail' && content &&
            content.firstChild && pane.querySelector('.mail-detail-subject').textContent === bench.subject) {
            bench.marks.mailDom = performance.now();
            bench.frame('mailFrame');
            const frame = content.querySelector('iframe');
            if (frame) frame.addEventListener('load', () => {
                bench.marks.mailLoad = performance.now();
                bench.frame('mailLoadFrame');
            });
        }
    }).observe(document.getElementById('mailDetail'), {childList: true, subtree: true});
}
return typeof window.__bench.reset === 'function';
"""


BIG_TARGET_S = 2.0
BIG_PEAK_TARGET_MIB = 1024


def big_message(address, subject, mib):
    from email.mime.application import MIMEApplication
    from email.mime.multipart import MIMEMultipart
    from email.mime.text import MIMEText
    msg = MIMEMultipart("mixed")
    msg["Subject"] = subject
    msg["From"] = "kim@sample.test"
    msg["To"] = address
    msg["Date"] = "Mon, 1 Jan 2024 10:00:00 +0000"
    msg.attach(MIMEText("One large attachment.", "plain", "utf-8"))
    part = MIMEApplication(os.urandom(mib << 20), "octet-stream")
    part.add_header("Content-Disposition", "attachment", filename="big.bin")
    msg.attach(part)
    return msg.as_bytes()


def process_memory(pid):
    """(name, RSS kB, PSS kB, peak RSS kB since the last reset) of one process."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        rss = pss = hwm = 0
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        return name, rss, pss, hwm
    except OSError:
        return None


def tree_rss_kb(pid):
    total = 0
    for p in harness.process_tree(pid):
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * 4
        except OSError:
            pass
    return total


def measure_big_mail(ui, app, subject, sample):
    """Click -> pane for the message with the big attachment: time, whole-tree RSS peak
    (sampled every 10 ms), each process's peak (VmHWM, reset before the click), and the memory
    5 s after the pane shows."""
    import threading
    ui.click('#folderList .folder-item[data-folder="Sent"]')
    ui.wait_js("return document.getElementById('mailList').textContent.includes('메일이 없습니다');")
    ui.click('#folderList .folder-item[data-folder="Big"]')
    ui.wait_js("return document.querySelectorAll('#mailList .mail-item').length === 1;", timeout=30)
    uid = ui.js("return Number(document.querySelector('#mailList .mail-item').dataset.uid);")
    time.sleep(2)
    procs = harness.process_tree(app.proc.pid)
    rest = {p: process_memory(p) for p in procs}
    for p in procs:
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")  # resets VmHWM
        except OSError:
            pass
    rest_tree = tree_rss_kb(app.proc.pid)
    peak = [rest_tree]
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            peak[0] = max(peak[0], tree_rss_kb(app.proc.pid))
            time.sleep(0.01)
    thread = threading.Thread(target=sampler)
    thread.start()
    t0 = time.monotonic()
    try:
        b = sample("mail", f'#mailList .mail-item[data-uid="{uid}"]', subject, "mailFrame", timeout=180)
    finally:
        wall = time.monotonic() - t0
        stop.set()
        thread.join()
    peaks = {p: process_memory(p) for p in procs}
    time.sleep(5)
    after = {p: process_memory(p) for p in procs}
    after_tree = tree_rss_kb(app.proc.pid)
    m = b["marks"]
    return {"click_to_pane_ms": m["mailDom"] - m["click"], "wall_s": wall, "rest_tree": rest_tree,
            "peak_tree": peak[0], "after_tree": after_tree, "rest": rest, "peaks": peaks, "after": after}


def first_read(ui):
    """The page's first read of the open message's attachment bytes: (length, ms)."""
    return ui.js("const t = performance.now(); const n = currentMail.attachments[0].data.length;"
                 "return [n, performance.now() - t];")


def report_big(runs, read, mib):
    big = sorted(runs, key=lambda r: r["click_to_pane_ms"])[len(runs) // 2]  # the median run
    print(f"\nMessage with a {mib} MiB attachment ({read[0]} bytes in the page's data array), "
          f"{len(runs)} runs, the median one shown:")
    ms = big["click_to_pane_ms"]
    print(f"  click -> pane written: {ms:.0f} ms (target <= {BIG_TARGET_S * 1000:.0f} ms: "
          f"{'met' if ms <= BIG_TARGET_S * 1000 else 'NOT met'}); all runs: "
          + ", ".join(f"{r['click_to_pane_ms']:.0f}" for r in runs))
    rise = (big["peak_tree"] - big["rest_tree"]) / 1024
    held = (big["after_tree"] - big["rest_tree"]) / 1024
    print(f"  whole tree RSS: rest {big['rest_tree'] / 1024:.0f} MiB, peak {big['peak_tree'] / 1024:.0f} MiB "
          f"(+{rise:.0f} MiB, target <= +{BIG_PEAK_TARGET_MIB}: {'met' if rise <= BIG_PEAK_TARGET_MIB else 'NOT met'}),"
          f" 5 s after the pane {big['after_tree'] / 1024:.0f} MiB (+{held:.0f} MiB held)")
    print(f"  {'process':18} {'rest RSS':>9} {'peak RSS':>9} {'after RSS':>9} {'after PSS':>9}  (MiB)")
    for p, r in big["rest"].items():
        k, a = big["peaks"].get(p), big["after"].get(p)
        if not r or not k or not a:
            continue
        print(f"  {r[0]:18} {r[1] / 1024:9.0f} {k[3] / 1024:9.0f} {a[1] / 1024:9.0f} {a[2] / 1024:9.0f}")
    print(f"  the page's first read of the bytes, after the last run (the array is made then): {read[1]:.0f} ms")


def stats(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return f"median {statistics.median(values):7.2f}  p90 {p90:7.2f}  max {values[-1]:7.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=20)
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--big-mib", type=int, default=25, help="attachment size of the big message (0: skip)")
    ap.add_argument("--big-runs", type=int, default=5, help="how often the big message is opened")
    opts = ap.parse_args()

    try:
        seed.need_servers()
    except seed.NoServers as e:
        print(e)
        return 1
    if not harness.BINARY:
        print("VELMORIND_BINARY is not set")
        return 2
    user = seed.unique_local("bench")
    address, password = f"{user}@example.test", "bench-pass"
    seed.add_user(address, password)
    t0 = time.monotonic()
    seed.write_maildir_bulk(address, opts.messages)
    with seed.Imap(address, password) as imap:  # Dovecot indexes the folder at its first SELECT
        count = len(imap.uids("INBOX"))
    if count != opts.messages:
        print(f"seeding failed: INBOX holds {count} messages, not {opts.messages}")
        return 1
    print(f"seeded {count} messages in {time.monotonic() - t0:.1f}s")

    if opts.big_mib:
        big_subject = f"Big attachment {opts.big_mib} MiB"
        with seed.Imap(address, password) as imap:
            imap.create("Big")
            imap.append("Big", big_message(address, big_subject, opts.big_mib))
        print(f"appended a message with a {opts.big_mib} MiB attachment to Big")

    x = harness.Xvfb().start()
    app = harness.App(x.display, home=harness.make_home())
    driver = None
    try:
        driver = harness.Driver(app, harness.base_env(x.display, harness.make_home()))
        ui = UI(driver)
        ui.type("#username", user)
        ui.type("#password", password)
        ui.click("#loginBtn")
        ui.wait_js("return document.querySelectorAll('#mailList .mail-item').length === 50;", timeout=60,
                   what="first 50 rows")
        ui.wait_js("return document.querySelectorAll('#folderList .folder-item').length >= 5;")
        if not ui.js(INSTRUMENT):
            print("cannot instrument the page")
            return 1

        def sample(watch, click_css, extra=None, done_mark=None, timeout=30):
            ui.js("window.__bench.reset(); window.__bench.watch = arguments[0];"
                  "window.__bench.subject = arguments[1];", watch, extra)
            ui.click(click_css)
            ok = wait_until(lambda: ui.js("return window.__bench.marks[arguments[0]] !== undefined &&"
                                          " window.__bench.calls.every(c => c.end !== null);", done_mark), timeout, 0.02)
            if not ok:
                raise RuntimeError(f"no {done_mark} after clicking {click_css}: "
                                   f"{ui.js('return window.__bench;')}")
            time.sleep(0.05)
            return ui.js("return window.__bench;")

        folder_rows, mail_rows = [], []
        for i in range(opts.samples + 1):
            # Away to the empty Sent folder, then the measured click on the 5,000-message INBOX.
            ui.click('#folderList .folder-item[data-folder="Sent"]')
            ui.wait_js("return document.getElementById('mailList').textContent.includes('메일이 없습니다');")
            b = sample("list", '#folderList .folder-item[data-folder="INBOX"]', None, "listFrame")
            calls = [c for c in b["calls"] if c["cmd"] == "get_mail_list"]
            m = b["marks"]
            if i and len(calls) == 1:  # the first round warms up
                c = calls[0]
                folder_rows.append({"cmd": c["end"] - c["start"], "dom": m["listDom"] - m["click"],
                                    "before": c["start"] - m["click"], "after": m["listDom"] - c["end"],
                                    "frame": m["listFrame"] - m["click"]})

        for i in range(opts.samples + 1):
            row = 1 + (i * 7) % 48
            uid = ui.js("return Number(document.querySelectorAll('#mailList .mail-item')[arguments[0]].dataset.uid);", row)
            subject = ui.js("return document.querySelectorAll('#mailList .mail-item .mail-subject')[arguments[0]]"
                            ".textContent;", row)
            b = sample("mail", f'#mailList .mail-item[data-uid="{uid}"]', subject, "mailLoadFrame")
            calls = [c for c in b["calls"] if c["cmd"] == "get_mail"]
            m = b["marks"]
            if i and len(calls) == 1:
                c = calls[0]
                mail_rows.append({"cmd": c["end"] - c["start"], "dom": m["mailDom"] - m["click"],
                                  "before": c["start"] - m["click"], "after": m["mailDom"] - c["end"],
                                  "frame": m["mailFrame"] - m["click"], "load": m["mailLoadFrame"] - m["click"]})

        big = None
        if opts.big_mib:
            big = [measure_big_mail(ui, app, big_subject, sample) for _ in range(opts.big_runs)]
            read = first_read(ui)

        # The page's drawing alone, repeated in place (the open message and list as they are).
        render = ui.js(r"""
            const r = {}, n = 20, dates = mails.map(m => m.date);
            let t = performance.now(); for (let i = 0; i < n; i++) renderMails();
            r.renderMails = (performance.now() - t) / n;
            t = performance.now(); for (let i = 0; i < n; i++) renderMailDetail();
            r.renderMailDetail = (performance.now() - t) / n;
            t = performance.now(); for (let i = 0; i < n; i++) dates.forEach(formatDate);
            r.formatDate = (performance.now() - t) / n;
            // As in a real render: the page looks at the time zone once per run of script.
            t = performance.now();
            for (let i = 0; i < n; i++) { zoneLookedAt = false; dates.forEach(formatDate); }
            r.formatDateZoneLook = (performance.now() - t) / n;
            const day = new Intl.DateTimeFormat('ko-KR', {month: 'short', day: 'numeric'});
            const time = new Intl.DateTimeFormat('ko-KR', {hour: '2-digit', minute: '2-digit'});
            t = performance.now();
            for (let i = 0; i < n; i++) dates.forEach((d, k) => (k % 2 ? day : time).format(new Date(d)));
            r.reusedFormatters = (performance.now() - t) / n;
            r.rows = dates.length;
            return r;""")
    except Exception:
        print(app.stderr()[-4000:])
        raise
    finally:
        if driver:
            driver.quit()
        app.stop()
        x.stop()

    print(f"\nPage cost over its commands, {opts.messages} messages on loopback, "
          f"{len(folder_rows)}/{len(mail_rows)} samples (ms):")
    ok = True

    def report(title, rows, parts):
        nonlocal ok
        print(f"\n{title}")
        print(f"  command (invoke -> answer)            {stats([r['cmd'] for r in rows])}")
        for key, label in parts:
            print(f"  click -> {label:29}{stats([r[key] for r in rows])}")
        print(f"  of which click -> invoke call         {stats([r['before'] for r in rows])}")
        print(f"  of which answer -> DOM updated        {stats([r['after'] for r in rows])}")
        for key, label in parts:
            extra = [r[key] - r["cmd"] for r in rows]
            med = statistics.median(extra)
            verdict = "within" if med < TARGET_MS else "OVER"
            if key == parts[0][0] and med >= TARGET_MS:
                ok = False
            print(f"  page adds, to {label:23}{stats(extra)}   ({verdict} {TARGET_MS:.0f} ms)")

    report("Folder click -> its 50 rows", folder_rows,
           [("dom", "50 rows in the DOM"), ("frame", "next frame")])
    report("Message click -> its body", mail_rows,
           [("dom", "pane written"), ("frame", "next frame"), ("load", "body document loaded")])
    print(f"\nDrawing alone, mean of 20 in place (ms): renderMails {render['renderMails']:.2f}, "
          f"renderMailDetail {render['renderMailDetail']:.2f}; of that, formatDate for the "
          f"{render['rows']} rows {render['formatDate']:.2f}, with the page's look at the time zone "
          f"{render['formatDateZoneLook']:.2f} (with two reused Intl.DateTimeFormat "
          f"objects: {render['reusedFormatters']:.2f})")
    print("(the web view's performance.now() counts whole milliseconds)")
    if big:
        report_big(big, read, opts.big_mib)
    print("\nverdict: the page adds " + ("under" if ok else "MORE than") +
          f" {TARGET_MS:.0f} ms (median, DOM update) to both actions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
