#!/usr/bin/env python3
"""Black-box tests of the browser bridge through mirq-testhost: native_host_set and
native_host_status against a temporary $XDG_CONFIG_HOME, the registration at start, and the real
mirq-native-host started from the manifest's path by a program that is not a browser. Run under
desktop/testing/with_keyring.sh; the programs' paths are in MIRQ_TESTHOST and MIRQ_NATIVE_HOST."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_blackbox_test import frame  # noqa: E402
from testhost_blackbox_test import TesthostCase  # noqa: E402

NATIVE_HOST = os.path.abspath(os.environ.get("MIRQ_NATIVE_HOST") or "/nonexistent")
FOLDERS = {"Chrome": "google-chrome", "Edge": "microsoft-edge", "Chromium": "chromium",
           "Brave": "BraveSoftware/Brave-Browser"}
DEV_LINE = "browser bridge: not registered by a development run (data folder redirected)"


class BridgeCase(TesthostCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        self.xdg = os.path.join(self.tmp, "xdg")
        os.makedirs(self.home)
        os.makedirs(self.xdg)
        self.env.update({"HOME": self.home, "XDG_CONFIG_HOME": self.xdg})
        os.makedirs(os.path.join(self.data, "bin"))
        self.host_path = os.path.join(self.data, "bin", "mirq-native-host")
        shutil.copy2(NATIVE_HOST, self.host_path)
        self.manifest = os.path.join(self.data, "native-host", "app.mirq.host.json")
        self.browsers_file = os.path.join(self.data, "native-host", "browsers.json")

    def folder(self, browser):
        return os.path.join(self.xdg, FOLDERS[browser])

    def link(self, browser):
        return os.path.join(self.folder(browser), "NativeMessagingHosts", "app.mirq.host.json")

    def target(self, browser):
        try:
            return os.readlink(self.link(browser))
        except OSError:
            return None

    def install_browser(self, browser):
        """The folder a browser makes when it first runs, its profile in it."""
        os.makedirs(os.path.join(self.folder(browser), "Default"))

    def place_link(self, browser, to):
        os.makedirs(os.path.dirname(self.link(browser)), exist_ok=True)
        os.symlink(to, self.link(browser))

    def log(self, data=None):
        try:
            with open(os.path.join(data or self.data, "mirq.log"), encoding="utf-8") as f:
                return [line.rstrip("\n")[20:] for line in f]
        except FileNotFoundError:
            return []

    def bridge_lines(self, data=None):
        return [x for x in self.log(data) if x.startswith("browser bridge")]

    def installs(self):
        # Receipts are appended as the command runs; the wait covers a slow disk only.
        deadline = time.monotonic() + 30
        while True:
            try:
                got = [r["summary"] for r in self.audit_lines() if r["event"] == "Install"
                       and r["tool"] == "app.mirq.host"]
            except FileNotFoundError:
                got = []
            if got or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def registered_rows(self, status):
        return [b["name"] for b in status["browsers"] if b["registered"]]

    def set_bridge(self, h, enabled):
        h.events.clear()
        status = h.ok("native_host_set", {"enabled": enabled})
        changed = h.wait_event("settings-changed")["payload"]
        self.assertEqual(changed["browserBridge"], enabled)
        return status

    def settings_file(self):
        with open(os.path.join(self.config, "settings.json"), encoding="utf-8") as f:
            return json.load(f)


class SetAndStatus(BridgeCase):
    def test_set_true_links_the_browsers_there_and_the_host_answers_then_false_removes_all(self):
        self.install_browser("Chrome")
        self.install_browser("Brave")
        h = self.start()
        status = h.ok("native_host_status")
        # A development run leaves the browsers alone at start, with one line saying so.
        self.assertEqual(self.bridge_lines(), [DEV_LINE])
        self.assertEqual((status["registered"], status["enabled"], status["error"]),
                         (False, True, None))
        self.assertEqual([(b["name"], b["installed"]) for b in status["browsers"]],
                         [("Chrome", True), ("Edge", False), ("Chromium", False),
                          ("Brave", True)])
        ext = status["extensionId"]
        self.assertRegex(ext, r"^[a-p]{32}$")
        self.assertEqual((status["manifestPath"], status["hostPath"], status["hostPresent"]),
                         (self.manifest, self.host_path, True))

        status = self.set_bridge(h, True)
        self.assertEqual((status["registered"], status["enabled"], status["error"]),
                         (True, True, None))
        # The window's list (the rows registered) and the receipt's are the browsers there.
        self.assertEqual(self.registered_rows(status), ["Chrome", "Brave"])
        for browser in ("Chrome", "Brave"):
            self.assertEqual(self.target(browser), self.manifest)
            self.assertEqual(os.stat(os.path.dirname(self.link(browser))).st_mode & 0o777, 0o700)
        self.assertFalse(os.path.exists(self.folder("Edge")))
        self.assertFalse(os.path.exists(self.folder("Chromium")))
        self.assertEqual(self.installs(), ["Browser bridge registered for Chrome, Brave"])
        self.assertTrue(self.settings_file()["browserBridge"])

        # What a browser does: read the manifest through the link, start its path. The host
        # serves only the browsers registered beside the manifest, and this test is none of them.
        with open(self.link("Chrome"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(list(manifest), ["name", "description", "path", "type",
                                          "allowed_origins"])
        self.assertEqual((manifest["name"], manifest["path"], manifest["type"]),
                         ("app.mirq.host", self.host_path, "stdio"))
        self.assertEqual(manifest["allowed_origins"], [f"chrome-extension://{ext}/"])
        with open(self.browsers_file, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"browsers": [
                {"name": "Chrome", "programs": ["/opt/google/chrome/chrome"]},
                {"name": "Brave", "programs": ["/opt/brave.com/brave/brave"]}]})
        run = subprocess.run([manifest["path"], manifest["allowed_origins"][0]],
                             input=frame({"op": "vault", "id": 1}), capture_output=True,
                             env=self.env, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        self.assertEqual(run.stderr.decode(), "mirq-native-host: refused: started by "
                         f"{os.path.realpath(sys.executable)}, not by a browser the Mirq bridge "
                         "is registered for\n")

        status = self.set_bridge(h, True)
        self.assertTrue(status["registered"])
        self.assertEqual(self.installs()[-1], "Browser bridge registered already in place")

        status = self.set_bridge(h, False)
        self.assertEqual((status["registered"], status["enabled"], status["error"]),
                         (False, False, None))
        self.assertEqual(self.registered_rows(status), [])
        for browser in FOLDERS:
            self.assertFalse(os.path.lexists(self.link(browser)), browser)
        self.assertFalse(os.path.exists(self.manifest))
        self.assertFalse(os.path.exists(self.browsers_file))
        self.assertEqual(self.installs()[-1], "Browser bridge unregistered")
        self.assertFalse(self.settings_file()["browserBridge"])
        self.assertEqual(h.ok("native_host_status")["enabled"], False)
        self.finish(h)

        # Off in settings.json at start: not a word about the bridge.
        h = self.start()
        h.ok("native_host_status")
        self.finish(h)
        self.assertEqual(self.bridge_lines(), [DEV_LINE])

    def test_a_folder_taken_by_a_file_a_folder_at_a_link_and_links_not_ours(self):
        with open(self.folder("Chrome"), "w") as f:
            f.write("not a folder")
        self.install_browser("Edge")
        os.makedirs(self.link("Edge"))
        self.install_browser("Brave")
        self.place_link("Brave", os.path.join(self.tmp, "gone.json"))
        # Chromium never ran: its folder holds only another program's registration.
        theirs = os.path.join(self.tmp, "theirs.json")
        with open(theirs, "w") as f:
            f.write("{}")
        self.place_link("Chromium", theirs)
        h = self.start()
        status = self.set_bridge(h, True)
        self.assertEqual(status["error"], "Edge: Is a directory")
        self.assertEqual((status["registered"], status["enabled"]), (False, True))
        self.assertEqual(self.registered_rows(status), ["Brave"])
        self.assertEqual((self.target("Brave"), self.target("Chromium")), (self.manifest, theirs))
        self.assertIn("browser bridge: Edge: Is a directory", self.log())
        self.assertEqual(self.installs(), [])
        self.assertTrue(self.settings_file()["browserBridge"])

        status = self.set_bridge(h, False)
        self.assertEqual((status["registered"], status["error"]), (False, None))
        self.assertFalse(os.path.lexists(self.link("Brave")))
        self.assertTrue(os.path.isdir(self.link("Edge")))
        with open(theirs) as f:
            self.assertEqual(f.read(), "{}")
        with open(self.folder("Chrome")) as f:
            self.assertEqual(f.read(), "not a folder")
        self.assertEqual(self.installs(), ["Browser bridge unregistered"])
        self.finish(h)

    def test_no_browser_there_registers_none_and_says_so(self):
        h = self.start()
        status = self.set_bridge(h, True)
        want = ("none of Chrome, Edge, Chromium and Brave has a folder in ~/.config yet (start the "
                "browser once, then register again)")
        self.assertEqual((status["registered"], status["error"]), (False, want))
        self.assertEqual(self.registered_rows(status), [])
        self.assertEqual(os.listdir(self.xdg), [])
        self.assertIn("browser bridge: " + want, self.log())
        self.finish(h)


class AtStart(BridgeCase):
    def test_a_run_on_the_users_own_folders_registers_at_start(self):
        env = dict(self.env)
        del env["MIRQ_DATA_DIR"]
        del env["MIRQ_CONFIG_DIR"]
        env["XDG_DATA_HOME"] = os.path.join(self.tmp, "xdg-data")
        data = os.path.join(env["XDG_DATA_HOME"], "Mirq")
        manifest = os.path.join(data, "native-host", "app.mirq.host.json")
        self.install_browser("Chrome")
        self.install_browser("Edge")
        for run in range(2):
            h = self.start(env)
            status = h.ok("native_host_status")
            self.assertEqual((status["registered"], status["manifestPath"]), (True, manifest))
            self.finish(h)
            # Already in place at the second start: nothing logged.
            self.assertEqual(self.bridge_lines(data),
                             ["browser bridge registered for Chrome, Edge"], run)
        self.assertEqual((self.target("Chrome"), self.target("Edge")), (manifest, manifest))
        with open(manifest, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["path"], os.path.join(data, "bin", "mirq-native-host"))

        os.makedirs(os.path.join(self.xdg, "Mirq"), exist_ok=True)
        settings = os.path.join(self.xdg, "Mirq", "settings.json")
        with open(settings, "w") as f:
            json.dump({"browserBridge": False}, f)
        os.unlink(self.link("Edge"))
        h = self.start(env)
        self.assertFalse(h.ok("native_host_status")["registered"])
        self.finish(h)
        self.assertFalse(os.path.lexists(self.link("Edge")))
        self.assertEqual(len(self.bridge_lines(data)), 1)


if __name__ == "__main__":
    if not all(os.environ.get(v) for v in ("MIRQ_TESTHOST", "MIRQ_NATIVE_HOST")):
        raise SystemExit("MIRQ_TESTHOST and MIRQ_NATIVE_HOST must name the programs")
    unittest.main()
