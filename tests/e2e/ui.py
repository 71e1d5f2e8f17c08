"""User-level WebDriver steps on top of tests/shell/harness.py's Driver: find, click, type,
alerts and screenshots, the way a user works the window."""
import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))

import harness  # noqa: E402
from harness import WebDriverError, wait_until  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"


class UI:
    def __init__(self, driver):
        self.d = driver

    # Elements

    def find(self, css, timeout=10.0):
        def attempt():
            try:
                return self.d.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]
            except WebDriverError:
                return None
        ref = wait_until(attempt, timeout)
        if not ref:
            raise AssertionError(f"no element {css!r}")
        return ref

    def find_all(self, css):
        return [e[ELEMENT] for e in self.d.s("POST", "/elements", {"using": "css selector", "value": css})]

    def click(self, css, timeout=10.0):
        self.click_ref(self.find(css, timeout), timeout, css)

    def click_ref(self, ref, timeout=10.0, what=None):
        last = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.d.s("POST", f"/element/{ref}/click", {})
                return
            except WebDriverError as e:  # not yet interactable (a screen still showing)
                last = e
                time.sleep(0.1)
        raise AssertionError(f"cannot click {what or ref!r}: {last}")

    def type(self, css, text, clear=True):
        ref = self.find(css)
        if clear:
            self.d.s("POST", f"/element/{ref}/clear", {})
        if text:  # the driver refuses an empty text
            self.d.s("POST", f"/element/{ref}/value", {"text": text})

    def text(self, css):
        """The element's text content (what the page put there), waiting for the element."""
        self.find(css)
        return self.js("return document.querySelector(arguments[0]).textContent;", css)

    def frame_text(self, frame_css):
        """The rendered text of the document in a frame, read inside the frame the way the
        driver reads any element (a sandboxed frame denies the page's own script)."""
        ref = self.find(frame_css)
        self.d.s("POST", "/frame", {"id": {ELEMENT: ref}})
        try:
            body = self.d.s("POST", "/element", {"using": "css selector", "value": "body"})[ELEMENT]
            return self.d.s("GET", f"/element/{body}/text")
        finally:
            self.d.s("POST", "/frame/parent", {})

    def js(self, script, *args):
        return self.d.execute(script, *args)

    def wait_js(self, script, *args, timeout=20.0, what=None):
        """Waits until the script returns a true value; returns it."""
        def attempt():
            try:
                return self.js(script, *args)
            except WebDriverError:
                return None
        value = wait_until(attempt, timeout, 0.05)
        if not value:
            raise AssertionError(f"timed out waiting for {what or script}")
        return value

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && !e.classList.contains('hidden');", element_id)

    # Alerts and confirmation boxes

    def alert_text(self, timeout=20.0):
        def attempt():
            try:
                return self.d.s("GET", "/alert/text") or ""
            except WebDriverError:
                return None
        box = {}

        def seen():
            text = attempt()
            if text is not None:
                box["text"] = text
                return True
            return False
        if not wait_until(seen, timeout, 0.05):
            raise AssertionError("no alert appeared")
        return box["text"]

    def accept_alert(self, timeout=20.0):
        text = self.alert_text(timeout)
        self.d.s("POST", "/alert/accept", {})
        return text

    def dismiss_alert(self, timeout=20.0):
        text = self.alert_text(timeout)
        self.d.s("POST", "/alert/dismiss", {})
        return text

    def no_alert(self):
        try:
            self.d.s("GET", "/alert/text")
            return False
        except WebDriverError:
            return True

    # Screenshots

    def screenshot(self, path):
        png = base64.b64decode(self.d.s("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return path

