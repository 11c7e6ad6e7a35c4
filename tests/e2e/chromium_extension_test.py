#!/usr/bin/env python3
"""The real browser: Debian's chromium (headless) loads the test extension in extension/, whose
service worker reaches app.mirq.host over native messaging. mirq-testhost registers the host (a
link in $XDG_CONFIG_HOME/chromium/NativeMessagingHosts to the manifest in the data folder, and the
browsers it accepts as its parent beside it), and the browser starts the real mirq-native-host
from $MIRQ_DATA_DIR/bin, answered by mirq-testhost. The test drives the worker over the DevTools protocol on a pipe. Run under
desktop/testing/with_keyring.sh; the programs' paths are in MIRQ_TESTHOST, MIRQ_HOOK and
MIRQ_NATIVE_HOST, the browser is `chromium` on PATH."""
import base64
import fcntl
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relay_blackbox_test as relay  # noqa: E402  (mirq-testhost with the hook in its bin)

EXTENSION = os.path.join(HERE, "extension")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def extension_id(manifest_path):
    """The browser's id for an extension with a fixed key: the first 128 bits of the SHA-256 of
    the key's DER bytes, each hex digit 0-f written as a letter a-p."""
    with open(manifest_path, encoding="utf-8") as f:
        key = base64.b64decode(json.load(f)["key"])
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(key).hexdigest()[:32])


def high_fd(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
    os.close(fd)
    return moved


class Browser:
    """chromium with the DevTools protocol on a pipe: commands on its fd 3, answers on its fd 4,
    each message ended by a NUL byte."""

    def __init__(self, args, env, log_path):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # Above 4, so that moving them to 3 and 4 in the child overwrites neither.
        to_browser_r, from_browser_w = (high_fd(fd) for fd in (to_browser_r, from_browser_w))
        script = (f"exec 3<&{to_browser_r} 4>&{from_browser_w} {to_browser_r}<&- "
                  f'{from_browser_w}>&-; exec "$@"')
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["bash", "-c", script, "bash", CHROMIUM, "--remote-debugging-pipe"] + args,
                pass_fds=(to_browser_r, from_browser_w), stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, env=env, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError(f"{method}: {answer['error']}")
                    return answer["result"]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise TimeoutError(f"{method}: no answer from the browser")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise EOFError("the browser closed its DevTools pipe")
            self.buffer += chunk

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
            self.proc.wait(timeout=20)
        except (OSError, RuntimeError, TimeoutError, EOFError, subprocess.TimeoutExpired):
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)


class ExtensionInChromium(relay.RelayCase):
    def setUp(self):
        super().setUp()
        self.ext_id = extension_id(os.path.join(EXTENSION, "manifest.json"))
        shutil.copy2(relay.NATIVE_HOST, os.path.join(self.data, "bin", "mirq-native-host"))
        config_home = os.path.join(self.tmp, "xdg-config")
        self.profile = os.path.join(config_home, "chromium")
        # A browser that has run: its profile in its folder (the bridge is registered for those).
        os.makedirs(os.path.join(self.profile, "Default"))
        self.env["XDG_CONFIG_HOME"] = config_home
        self.browser_env = self.env
        self.browser = None

    def tearDown(self):
        if self.browser is not None:
            self.browser.close()
        super().tearDown()

    def start_browser(self):
        self.browser_log = os.path.join(self.tmp, "chromium.log")
        self.browser = Browser([
            "--headless=new", "--no-sandbox",  # as root (so in CI) it starts only without it
            f"--user-data-dir={self.profile}", f"--load-extension={EXTENSION}",
            f"--disable-extensions-except={EXTENSION}", "--no-first-run",
            "--no-default-browser-check", "--password-store=basic", "--disable-gpu",
            "about:blank"], self.browser_env, self.browser_log)

    def worker_session(self, timeout=60):
        """Attaches to the extension's service worker once its functions are defined."""
        url = f"chrome-extension://{self.ext_id}/worker.js"
        deadline = time.monotonic() + timeout
        session = None
        try:
            while True:
                if session is None:
                    targets = self.browser.call("Target.getTargets")["targetInfos"]
                    worker = [t for t in targets
                              if t["type"] == "service_worker" and t["url"] == url]
                    if worker:
                        session = self.browser.call("Target.attachToTarget", {
                            "targetId": worker[0]["targetId"], "flatten": True})["sessionId"]
                if session is not None and self.evaluate(session, "typeof exchange") == "function":
                    return session
                if time.monotonic() > deadline:
                    raise TimeoutError(f"no service worker at {url}")
                time.sleep(0.2)
        except (OSError, RuntimeError, EOFError) as e:
            with open(self.browser_log, "rb") as f:
                tail = f.read()[-4000:].decode(errors="replace")
            raise AssertionError(f"{e}; the browser's log ends:\n{tail}") from e

    def evaluate(self, session, expression):
        result = self.browser.call("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def register(self, h):
        """The desktop's own registration, with the test extension's origin in place of the
        product's in the manifest: the test extension has a key of its own."""
        status = h.ok("native_host_set", {"enabled": True})
        self.assertIn({"name": "Chromium", "installed": True, "registered": True},
                      status["browsers"])
        manifest = os.path.join(self.data, "native-host", "app.mirq.host.json")
        with open(manifest, encoding="utf-8") as f:
            text = f.read()
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(text.replace(f"chrome-extension://{status['extensionId']}/",
                                 f"chrome-extension://{self.ext_id}/"))

    def test_mask_and_restore_through_the_real_host(self):
        h = self.start_host()
        self.register(h)
        self.start_browser()
        session = self.worker_session()
        token = "ghp_" + "Tq4Wm8Lz2Xc6Vb0Nk3Rj7Hd5Fs9Gp1Ya4EuK"
        replies = self.evaluate(session, "exchange(%s)" % json.dumps([
            {"op": "hello", "id": 1},
            {"op": "mask", "id": 2, "text": f"deploy with {token} please", "site": "chat.example"},
        ]))
        self.assertEqual(replies[0], {"ok": True, "app": "mirq", "version": "0.1.1", "id": 1})
        masked = replies[1]
        self.assertEqual(masked["report"]["count"], 1)
        key = masked["report"]["newKeys"][0]
        self.assertEqual(masked["text"], "deploy with {{" + key + "}} please")
        self.assertEqual(masked["id"], 2)

        restored = self.evaluate(session, "exchange(%s)" % json.dumps([
            {"op": "rehydrate", "id": "r", "text": masked["text"]}]))
        self.assertEqual(restored, [{"ok": True, "text": f"deploy with {token} please",
                                     "keys": [key], "id": "r"}])
        # One host process per message as well.
        self.assertEqual(self.evaluate(session, "sendOne(%s)" % json.dumps(
            {"op": "event", "kind": "blocked", "site": "x.example", "count": 1, "keys": [key]})),
            {"ok": True})
        policy = self.evaluate(session, 'sendOne({"op": "policy", "id": 3})')
        self.assertTrue(policy["ok"])
        self.assertEqual(policy["id"], 3)
        self.assertFalse(policy["localAi"]["reachable"])

        self.assertEqual(h.wait_event("privacy")["payload"]["source"], "browser")
        deadline = time.monotonic() + 30
        while len([e for e in h.events if e["event"] == "activity"]) < 2:
            h._take(max(0.01, deadline - time.monotonic()))
        activity = [e["payload"] for e in h.events if e["event"] == "activity"]
        self.assertEqual([(a["event"], a["verdict"]) for a in activity],
                         [("Browser", "masked"), ("Browser", "blocked_prompt")])
        while len([r for r in self.receipts() if r["event"] == "Browser"]) < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertFalse([x for x in self.log() if x.startswith("refused")])
        self.finish(h)


if __name__ == "__main__":
    if not all(os.environ.get(v) for v in ("MIRQ_TESTHOST", "MIRQ_HOOK", "MIRQ_NATIVE_HOST")):
        raise SystemExit("MIRQ_TESTHOST, MIRQ_HOOK and MIRQ_NATIVE_HOST must name the programs")
    if not os.access(CHROMIUM, os.X_OK):
        raise SystemExit("chromium is missing: run scripts/install-deps.sh --tests")
    unittest.main(verbosity=2)
