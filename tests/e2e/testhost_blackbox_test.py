#!/usr/bin/env python3
"""Black-box tests of mirq-testhost: page commands on standard input, answers and events on
standard output, against a real keyring (run under desktop/testing/with_keyring.sh) and the real
mirq-hook. The programs' paths are in MIRQ_TESTHOST and MIRQ_HOOK."""
import hashlib
import http.client
import json
import os
import queue
import sys
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import golden_record  # noqa: E402
from mock_messages_api import MockApi  # noqa: E402
from ports import gateway_port, kernel_port, log_size, own_gateway_port  # noqa: E402

TESTHOST = os.path.abspath(os.environ.get("MIRQ_TESTHOST") or "/nonexistent")
HOOK = os.path.abspath(os.environ.get("MIRQ_HOOK") or "/nonexistent")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                        "testdata", "anthropic")

ADDRESS = "jane.doe@acme-mail.net"
API_KEY = ("sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDf"
           "GhJkLzXcVb-Z9yX8wVu")


class Host:
    """One run of mirq-testhost; lines are read on a thread so a slow answer cannot block."""

    def __init__(self, env, stdin_bytes=None):
        own_gateway_port(env)
        self.proc = subprocess.Popen([TESTHOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.events = []
        self.answers = {}
        self.next_id = 1
        self.golden = golden_record.stream("testhost")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.golden.add("<", raw)
            self.lines.put(json.loads(raw))
        self.lines.put(None)

    def _take(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise EOFError("mirq-testhost ended")
        if "event" in line:
            self.events.append(line)
        else:
            self.answers[json.dumps(line["id"])] = line
        return line

    def send_raw(self, data):
        self.golden.add(">", data)
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def call(self, cmd, args=None, timeout=20):
        call_id = self.next_id
        self.next_id += 1
        line = {"id": call_id, "cmd": cmd}
        if args is not None:
            line["args"] = args
        self.send_raw((json.dumps(line) + "\n").encode())
        return self.answer(call_id, timeout)

    def answer(self, call_id, timeout=20):
        key = json.dumps(call_id)
        deadline = time.monotonic() + timeout
        while key not in self.answers:
            self._take(max(0.01, deadline - time.monotonic()))
        return self.answers.pop(key)

    def ok(self, cmd, args=None):
        got = self.call(cmd, args)
        assert "ok" in got, got
        return got["ok"]

    def wait_event(self, name, timeout=30, where=None):
        """The first event `name` (whose payload `where` accepts, when given) within timeout."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name and (where is None or where(e["payload"])):
                    return e
            self._take(max(0.01, deadline - time.monotonic()))

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        while True:
            try:
                if self._take(5) is None:
                    break
            except (EOFError, queue.Empty):
                break
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.golden.add("exit", str(code))
        return code, err


class TesthostCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mirq-testhost-")
        self.data = os.path.join(self.tmp, "data")
        self.config = os.path.join(self.tmp, "config")
        self.run_dir = os.path.join(self.tmp, "run")
        os.mkdir(self.run_dir, 0o700)
        self.env = dict(os.environ)
        self.env.update({"MIRQ_DATA_DIR": self.data, "MIRQ_CONFIG_DIR": self.config,
                         "MIRQ_CLAUDE_SETTINGS": os.path.join(self.tmp, "claude.json"),
                         "XDG_RUNTIME_DIR": self.run_dir})
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            if h.proc.poll() is None:
                h.proc.kill()
                h.proc.wait()
            for pipe in (h.proc.stdin, h.proc.stdout, h.proc.stderr):
                if not pipe.closed:
                    pipe.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, env=None):
        h = Host(env or self.env)
        self.hosts.append(h)
        return h

    def finish(self, h):
        code, err = h.close()
        self.assertEqual(code, 0, err)
        return err

    def audit_lines(self):
        with open(os.path.join(self.data, "audit", "audit.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]


class MaskAndUnmask(TesthostCase):
    def test_masked_in_one_run_restored_in_the_next(self):
        h = self.start()
        text = f"mail {ADDRESS} and use {API_KEY} today"
        got = h.ok("mask_text", {"text": text})
        masked = got["text"]
        keys = got["report"]["keys"]
        self.assertEqual(sorted(keys), ["API_KEY_1", "EMAIL_1"])
        self.assertEqual(got["report"]["count"], 2)
        self.assertEqual(sorted(got["report"]["newKeys"]), ["API_KEY_1", "EMAIL_1"])
        self.assertNotIn(ADDRESS, masked)
        self.assertNotIn(API_KEY, masked)
        self.assertIn("{{EMAIL_1}}", masked)
        privacy = h.wait_event("privacy")["payload"]
        self.assertEqual((privacy["direction"], privacy["count"]), ("masked", 2))
        activity = h.wait_event("activity")["payload"]
        self.assertEqual(activity["summary"], "Masked 2 values in pasted text")
        # The status the change asks for; one asked for earlier (at the start) may come first.
        h.wait_event("protection-changed", where=lambda status: status["vaultSize"] == 2)
        # The same text again finds both values stored: nothing new.
        again = h.ok("mask_text", {"text": text})
        self.assertEqual((again["text"], again["report"]["newKeys"]), (masked, []))
        self.finish(h)
        self.assertTrue(os.path.exists(os.path.join(self.data, "vault.bin")))

        h = self.start()
        back = h.ok("unmask_text", {"text": masked + " {{EMAIL_9}}"})
        self.assertEqual(back["text"], text + " {{EMAIL_9}}")
        self.assertEqual(sorted(back["keys"]), ["API_KEY_1", "EMAIL_1"])
        self.assertEqual(h.wait_event("privacy")["payload"]["direction"], "rehydrated")
        self.assertEqual(h.wait_event("activity")["payload"]["summary"],
                         "Restored 2 values on this machine")
        # Nothing to restore: answered unchanged, nothing recorded.
        before = len(self.audit_lines())
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_9}}"}),
                         {"text": "{{EMAIL_9}}", "keys": []})
        self.finish(h)
        self.assertEqual(len(self.audit_lines()), before)

    def test_no_session_bus_leaves_the_vault_file_alone(self):
        h = self.start()
        h.ok("mask_text", {"text": ADDRESS})
        self.finish(h)
        vault = os.path.join(self.data, "vault.bin")
        with open(vault, "rb") as f:
            saved = f.read()

        no_bus = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.tmp + "/no-bus")
        h = self.start(no_bus)
        got = h.ok("mask_text", {"text": "write to someone.else@acme-mail.net"})
        self.assertEqual(got["report"]["count"], 1)
        self.finish(h)
        with open(vault, "rb") as f:
            self.assertEqual(f.read(), saved)

        h = self.start()
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_1}}"})["text"], ADDRESS)
        self.finish(h)


def keyring_locked():
    run = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets/aliases/default", "--method",
         "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"],
        capture_output=True, timeout=30)
    return b"true" in run.stdout


def lock_keyring():
    subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
         "[objectpath '/org/freedesktop/secrets/aliases/default']"],
        check=True, capture_output=True, timeout=30)
    assert keyring_locked()


def keyring_owned():
    """Whether a daemon holds the Secret Service's name, asked of the bus itself (a call to the
    service would only fail while none does)."""
    run = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
         "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=30)
    return "boolean true" in run.stdout


def unlock_keyring():
    """Hands the password to a fresh daemon, as a log-in would."""
    # The test's bus starts no daemon by itself (with_keyring.sh): while the old daemon hands
    # over, a client's call finds no keyring. The look waits until the new daemon holds the name.
    for _ in range(5):
        subprocess.run(["gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"],
                       input=os.environ["MIRQ_TEST_KEYRING_PASSWORD"].encode(),
                       capture_output=True, timeout=30)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if keyring_owned() and not keyring_locked():
                return
            time.sleep(0.05)
    assert not keyring_locked()


@unittest.skipUnless(os.environ.get("MIRQ_TEST_KEYRING_PASSWORD"), "needs with_keyring.sh")
class LockedKeyring(TesthostCase):
    def tearDown(self):
        if keyring_locked():
            unlock_keyring()
        super().tearDown()

    def test_locked_at_start_unlocked_while_running(self):
        old, new = "old.address@acme-mail.net", "new.address@acme-mail.net"
        h = self.start()
        h.ok("mask_text", {"text": old})
        self.finish(h)

        lock_keyring()
        h = self.start()
        # The file could not be read: the new address takes the number the file's one holds.
        self.assertEqual(h.ok("mask_text", {"text": new})["text"], "{{EMAIL_1}}")
        unlock_keyring()
        # A use of the key wakes the writer; its save merges the file in: the file's entry keeps
        # its number and the new address moves to the next one.
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_1}}"})["text"], new)
        deadline = time.monotonic() + 30
        while h.ok("unmask_text", {"text": "{{EMAIL_1}}"})["text"] != old:
            self.assertLess(time.monotonic(), deadline, "the file's entry never came back")
            time.sleep(0.1)
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_2}}"})["text"], new)
        self.finish(h)
        with open(os.path.join(self.data, "mirq.log"), encoding="utf-8") as f:
            self.assertIn("vault: keyring unreachable (the system keyring is locked); vault.bin "
                          "left untouched", f.read())

        h = self.start()
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_1}} {{EMAIL_2}}"})["text"],
                         old + " " + new)
        self.finish(h)


class PolicyThroughTheHook(TesthostCase):
    def hook_pre_tool_use(self, command):
        event = {"hook_event_name": "PreToolUse", "session_id": "s-1", "cwd": self.tmp,
                 "tool_name": "Bash", "tool_input": {"command": command}}
        run = subprocess.run([HOOK, "PreToolUse"], input=json.dumps(event).encode(),
                             capture_output=True, env=self.env, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout.decode().strip()
        if not out:
            return None
        return json.loads(out).get("hookSpecificOutput", {}).get("permissionDecision")

    def test_policy_set_cleans_saves_records_and_the_hook_obeys(self):
        self.assertNotEqual(self.hook_pre_tool_use("terraform destroy -y"), "deny")
        h = self.start()
        got = h.call("policy_set", {"policy": {"commands": {
            "blocked": ["  terraform destroy*  ", "terraform destroy*", ""]}}})
        self.assertEqual(got, {"id": 1, "ok": None})
        h.wait_event("protection-changed")
        with open(os.path.join(self.config, "policy.json"), encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(saved["commands"]["blocked"], ["terraform destroy*"])
        last = self.audit_lines()[-1]
        self.assertEqual((last["event"], last["tool"], last["summary"], last["verdict"]),
                         ("Policy", "policy.json", "Policy updated", "info"))
        self.assertEqual(h.ok("policy_get")["commands"]["blocked"], ["terraform destroy*"])
        self.assertEqual(self.hook_pre_tool_use("terraform destroy -y"), "deny")

        # A refused policy changes nothing: file, receipts and the hook's answer stay.
        receipts = len(self.audit_lines())
        for bad in [{"mode": "Monitor"}, {"approvals": {"holdMs": 5000000000}},
                    {"commands": {"blocked": "terraform"}}]:
            got = h.call("policy_set", {"policy": bad})
            self.assertIn("err", got, bad)
        with open(os.path.join(self.config, "policy.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), saved)
        self.assertEqual(len(self.audit_lines()), receipts)

        reset = h.ok("policy_reset")
        self.assertEqual(reset["mode"], "enforce")
        self.assertEqual(self.audit_lines()[-1]["summary"], "Policy reset to the defaults")
        self.finish(h)
        self.assertNotEqual(self.hook_pre_tool_use("terraform destroy -y"), "deny")


class ActivityAndAudit(TesthostCase):
    def test_activity_after_a_restart_newest_first(self):
        h = self.start()
        h.ok("mask_text", {"text": ADDRESS})
        h.ok("unmask_text", {"text": "{{EMAIL_1}}"})
        h.ok("policy_reset")
        self.finish(h)

        h = self.start()
        entries = h.ok("activity_recent", {"limit": 10})
        # The policy receipt makes no feed entry while running, but the restart reads every
        # receipt back.
        self.assertEqual([e["id"] for e in entries], ["audit-3", "audit-2", "audit-1"])
        self.assertEqual(entries[0]["summary"], "Policy reset to the defaults")
        self.assertEqual(entries[2]["summary"], "Masked 1 value in pasted text")
        self.assertEqual(h.ok("activity_recent", {"limit": 1})[0]["id"], "audit-3")
        self.assertEqual(h.ok("audit_verify"), {"ok": True, "count": 3, "error": None})
        got = h.call("activity_recent", {"limit": -1})
        self.assertIn("limit", got["err"])
        self.finish(h)


class Protection(TesthostCase):
    """The installer through its page commands: preview, apply with the fingerprint, exact
    removal, and the refusal of a stale fingerprint."""

    USER = {
        "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
            {"type": "command", "command": "/usr/local/bin/audit-bash"}]}]},
        "env": {"EDITOR": "vim"},
        "permissions": {"deny": ["Bash(curl:*)"]},
    }

    def setUp(self):
        super().setUp()
        self.settings = self.env["MIRQ_CLAUDE_SETTINGS"]
        # Written in the installer's own form, so that a removal can give back the same bytes.
        self.original = json.dumps(self.USER, indent=2) + "\n"
        with open(self.settings, "w") as f:
            f.write(self.original)
        os.makedirs(os.path.join(self.data, "bin"))
        shutil.copy(HOOK, os.path.join(self.data, "bin", "mirq-hook"))

    def read_settings(self):
        with open(self.settings, encoding="utf-8") as f:
            return f.read()

    def backups(self):
        folder = os.path.dirname(self.settings)
        return sorted(n for n in os.listdir(folder) if n.startswith("settings.json.bak-"))

    def apply(self, h, options):
        preview = h.ok("protection_preview", {"options": options})
        return preview, h.call("protection_apply",
                               {"options": options, "fingerprint": preview["fingerprint"]})

    def test_apply_then_remove_gives_back_the_same_bytes(self):
        h = self.start()
        all_on = {"hooks": True, "gateway": True, "denyRules": True}
        preview = h.ok("protection_preview", {"options": all_on})
        self.assertEqual(list(preview), ["diff", "backup", "settingsPath", "fingerprint"])
        self.assertEqual(preview["settingsPath"], self.settings)
        self.assertIn("+ ", preview["diff"])
        self.assertEqual(self.read_settings(), self.original)  # a preview writes nothing

        got = h.call("protection_apply", {"options": all_on, "fingerprint": preview["fingerprint"]})
        self.assertIn("ok", got, got)
        backup = got["ok"]
        with open(backup) as f:
            self.assertEqual(f.read(), self.original)
        installed = json.loads(self.read_settings())
        hook = os.path.join(self.data, "bin", "mirq-hook")
        events = installed["hooks"]
        self.assertEqual(len(events), 12)
        self.assertEqual(events["PreToolUse"][0]["matcher"], "Bash", events["PreToolUse"])
        ours = events["PreToolUse"][-1]["hooks"][0]
        self.assertEqual(ours, {"type": "command", "command": f'"{hook}" PreToolUse', "timeout": 10})
        self.assertEqual(events["PermissionRequest"][0]["hooks"][0]["timeout"], 120)
        with open(os.path.join(self.data, "gateway.json")) as f:
            gw = json.load(f)
        url = f"http://127.0.0.1:{gw['port']}/t/{gw['token']}"
        self.assertEqual(installed["env"], {"EDITOR": "vim", "ANTHROPIC_BASE_URL": url,
                                            "DISABLE_BUG_COMMAND": "1",
                                            "DISABLE_ERROR_REPORTING": "1"})
        self.assertEqual(installed["permissions"]["deny"][0], "Bash(curl:*)")
        self.assertIn("Read(~/.ssh/**)", installed["permissions"]["deny"])
        with open(os.path.join(self.data, "install-state.json")) as f:
            state = json.load(f)
        self.assertEqual(state["gateway"]["url"], url)
        self.assertTrue(state["denyEnabled"])
        receipt = self.audit_lines()[-1]
        self.assertEqual((receipt["event"], receipt["tool"], receipt["summary"]),
                         ("Install", "settings.json",
                          "Protection installed: hooks on, gateway on, deny rules on"))
        # The status the apply asks for; one asked for earlier may come first.
        h.wait_event("protection-changed", where=lambda status: status["hooksInstalled"] and
                     status["gatewayConfigured"] and status["denyRulesInstalled"])

        # Again: nothing to write and no new backup.
        _, again = self.apply(h, all_on)
        self.assertEqual(again, {"id": again["id"], "ok": ""})
        self.assertEqual(len(self.backups()), 1)

        # The hooks alone go; the gateway and the rules stay as installed.
        preview = h.ok("hooks_preview", {"install": False})
        got = h.call("hooks_apply", {"install": False, "fingerprint": preview["fingerprint"]})
        self.assertIn("ok", got, got)
        after = json.loads(self.read_settings())
        self.assertEqual(after["hooks"], self.USER["hooks"])
        self.assertEqual(after["env"]["ANTHROPIC_BASE_URL"], url)
        self.assertEqual(h.wait_event("settings-changed")["payload"]["hooksInstalled"], False)

        _, removed = self.apply(h, {"hooks": False, "gateway": False, "denyRules": False})
        self.assertIn("ok", removed, removed)
        self.assertEqual(self.read_settings(), self.original)
        self.finish(h)

    def test_hooks_for_a_program_not_in_place_are_refused(self):
        hook = os.path.join(self.data, "bin", "mirq-hook")
        h = self.start()
        for state, problem in (("missing", "is missing"), ("not executable", "is not executable")):
            with self.subTest(state):
                if state == "missing":
                    os.remove(hook)
                else:
                    shutil.copy(HOOK, hook)
                    os.chmod(hook, 0o644)
                error = ("mirq-hook missing \u2014 reinstall Mirq, or start Mirq to put it in place "
                         f"({hook} {problem}).")
                _, got = self.apply(h, {"hooks": True, "gateway": False, "denyRules": False})
                self.assertEqual(got.get("err"), error, got)
                preview = h.ok("hooks_preview", {"install": True})
                got = h.call("hooks_apply", {"install": True, "fingerprint": preview["fingerprint"]})
                self.assertEqual(got.get("err"), error, got)
                self.assertEqual(self.read_settings(), self.original)
                self.assertEqual(self.backups(), [])
                self.assertFalse(h.ok("hooks_status")["hookReady"])
                self.assertFalse(h.ok("protection_status")["hookReady"])
        # What writes no hook entry goes on as before.
        _, got = self.apply(h, {"hooks": False, "gateway": False, "denyRules": True})
        self.assertIn("ok", got, got)
        os.chmod(hook, 0o755)
        self.assertTrue(h.ok("hooks_status")["hookReady"])
        self.finish(h)

    def test_an_edit_after_the_preview_is_refused(self):
        h = self.start()
        options = {"hooks": True, "gateway": False, "denyRules": True}
        preview = h.ok("protection_preview", {"options": options})
        edited = self.original.replace("vim", "nano")
        with open(self.settings, "w") as f:
            f.write(edited)
        receipts = len(self.audit_lines()) if os.path.exists(
            os.path.join(self.data, "audit", "audit.jsonl")) else 0
        got = h.call("protection_apply", {"options": options,
                                          "fingerprint": preview["fingerprint"]})
        self.assertEqual(got["err"], f"{self.settings} changed since the preview. Nothing was "
                                     "written \u2014 review the new diff.")
        self.assertEqual(self.read_settings(), edited)
        self.assertEqual(self.backups(), [])
        self.assertFalse(os.path.exists(os.path.join(self.data, "install-state.json")))
        if receipts:
            self.assertEqual(len(self.audit_lines()), receipts)
        got = h.call("protection_preview", {"options": {"hooks": True}})
        self.assertEqual(got["err"], "command protection_preview: argument options: "
                                     "missing field `gateway`")
        self.finish(h)


class BadInput(TesthostCase):
    def test_lines_that_are_not_calls(self):
        h = self.start()
        h.send_raw(b"hello\n"
                   b"\xff\xfe{}\n"
                   b"[1,2]\n"
                   b"\n"
                   b'{"cmd":"policy_get"}\n'
                   b'{"id":7,"args":{}}\n'
                   b'{"id":8,"cmd":"policy_get","args":[1]}\n'
                   b'{"id":9,"cmd":"Policy_get"}\n'
                   b'{"id":"ten","cmd":"policy_get "}\n'
                   b'{"id":11,"cmd":"hooks_status"}\n'
                   b'{"id":12,"cmd":"activity_')
        h.proc.stdin.close()
        self.assertEqual(h.proc.wait(timeout=30), 0)
        lines = []
        while True:
            line = h.lines.get(timeout=10)
            if line is None:
                break
            lines.append(line)
        answers = [x for x in lines if "event" not in x]
        self.assertEqual([a["id"] for a in answers],
                         [None, None, None, None, 7, 8, 9, "ten", 11, None])
        errors = [a.get("err") for a in answers]
        for i in (0, 1, 2, 3, 4, 5, 6, 9):
            self.assertTrue(errors[i], answers[i])
        self.assertEqual(errors[6], "command Policy_get not found")
        self.assertEqual(errors[7], "command policy_get  not found")
        self.assertEqual(list(answers[8]["ok"]), ["installed", "settingsPath", "hookPath",
                                                  "hookReady"])

    def test_complete_call_at_end_of_input_runs_and_quit_stops(self):
        h = self.start()
        h.send_raw(b'{"id":1,"cmd":"hooks_status"}')
        h.proc.stdin.close()
        self.assertEqual(h.proc.wait(timeout=30), 0)
        self.assertIn("ok", h.answer(1))

        h = self.start()
        self.assertEqual(h.call("quit_app"), {"id": 1, "ok": None})
        self.assertEqual(h.proc.wait(timeout=30), 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs a user id without a password entry")
    def test_no_home_folder_fails_the_start(self):
        env = {k: v for k, v in self.env.items()
               if not k.startswith(("MIRQ_", "XDG_"))}
        env["HOME"] = "relative/home"
        run = subprocess.run([TESTHOST], input=b'{"id":1,"cmd":"policy_get"}\n',
                             capture_output=True, env=env, timeout=30,
                             preexec_fn=lambda: os.setuid(54321), cwd="/")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        self.assertIn(b"no home folder", run.stderr)


class PageCommands(TesthostCase):
    """The commands of the shell's own layer, without windows."""

    def setUp(self):
        super().setUp()
        self.xdg = os.path.join(self.tmp, "xdg")
        self.env["XDG_CONFIG_HOME"] = self.xdg

    def test_boot_and_saving_settings(self):
        with open(os.path.join(self.tmp, "claude.json"), "w", encoding="utf-8") as f:
            json.dump({"hooks": {"Stop": [{"hooks": [
                {"type": "command", "command": "/x/bin/mirq-hook Stop"}]}]}}, f)
        h = self.start()
        boot = h.ok("boot")
        self.assertEqual(list(boot), ["settings", "screen", "version", "hookPath", "cursorPoll"])
        self.assertTrue(boot["settings"]["hooksInstalled"])
        self.assertEqual(boot["screen"], {"x": 0, "y": 0, "width": 1920, "height": 1080,
                                          "scale": 1})
        self.assertEqual(boot["hookPath"], os.path.join(self.data, "bin", "mirq-hook"))
        self.assertFalse(os.path.exists(os.path.join(self.config, "settings.json")))

        self.assertIsNone(h.ok("save_settings", {"settings": {"autostart": True,
                                                              "soundVolume": 0.2}}))
        changed = h.wait_event("settings-changed")["payload"]
        self.assertEqual(changed["soundVolume"], 0.2)
        self.assertFalse(changed["hooksInstalled"])
        entry = os.path.join(self.xdg, "autostart", "mirq.desktop")
        with open(entry, encoding="utf-8") as f:
            self.assertIn('\nExec="' + TESTHOST + '"\n', f.read())
        with open(os.path.join(self.config, "settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["soundVolume"], 0.2)

        # settings.json taken by a folder: the settings apply, the page hears why they won't last.
        os.remove(os.path.join(self.config, "settings.json"))
        os.mkdir(os.path.join(self.config, "settings.json"))
        got = h.call("save_settings", {"settings": {"autostart": False}})
        self.assertTrue(got["err"].startswith("Your settings could not be saved: "), got)
        self.assertTrue(got["err"].endswith(". They apply until Mirq quits."), got)
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(h.ok("boot")["settings"]["autostart"])
        self.finish(h)

    def test_log_lines_raw_payloads_and_window_rows(self):
        h = self.start()
        self.assertIsNone(h.ok("log_line", {"message": "a\n2026-01-01 00:00:00 x"}))
        self.assertIsNone(h.ok("set_paused", {"paused": True}))
        h.send_raw(b'{"id":"r1","cmd":"log_line","raw":"aGVsbG8="}\n'
                   b'{"id":"r2","cmd":"hooks_status","raw":"aGVsbG8="}\n'
                   b'{"id":"r3","cmd":"log_line","raw":"not base64!"}\n')
        self.assertEqual(h.answer("r1")["err"],
                         "command log_line expected a value for key message but the IPC call "
                         "used a bytes payload")
        self.assertIn("ok", h.answer("r2"))
        self.assertIn("err", h.answer("r3"))
        for cmd, args in (("open_url", {"url": "https://example.com"}),
                          ("set_collapsed", {"collapsed": True}), ("clipboard_mask", {})):
            self.assertEqual(h.call(cmd, args)["err"],
                             "The command %s needs the Mirq desktop window." % cmd)
        self.assertIn("required argument url is missing", h.call("open_url", {})["err"])
        self.finish(h)
        with open(os.path.join(self.data, "mirq.log"), encoding="utf-8") as f:
            lines = [line.rstrip("\n")[20:] for line in f]
        self.assertIn("ui  a\\n2026-01-01 00:00:00 x", lines)
        self.assertIn("paused: true", lines)
        self.assertFalse(any(line.startswith("00:00:00 x") for line in lines))

    def test_quit_right_after_masking_keeps_the_value_and_end_of_input_waits(self):
        h = self.start()
        masked = h.ok("mask_text", {"text": "mail " + ADDRESS})["text"]
        self.assertNotIn(ADDRESS, masked)
        self.assertEqual(h.call("quit_app"), {"id": 2, "ok": None})
        self.assertEqual(h.proc.wait(timeout=30), 0)

        h = self.start()
        self.assertEqual(h.ok("unmask_text", {"text": masked})["text"], "mail " + ADDRESS)
        # An asynchronous call still open at end of input is answered before the host stops.
        h.send_raw(b'{"id":"v","cmd":"audit_verify"}\n')
        h.proc.stdin.close()
        self.assertEqual(h.proc.wait(timeout=30), 0)
        verified = h.answer("v")
        self.assertTrue(verified["ok"]["ok"], verified)


class InAppGateway(TesthostCase):
    """The gateway the services start, with the real keyring, against the mock Messages API."""
    token = "cd" * 32

    def gateway(self, api):
        os.makedirs(self.data, 0o700, exist_ok=True)
        with open(os.path.join(self.data, "gateway.json"), "w") as f:
            json.dump({"port": kernel_port(), "token": self.token, "upstream": api.url}, f)

    def start_listening(self):
        """Starts the services; their gateway's port, as the listening line of this run names it."""
        log = os.path.join(self.data, "mirq.log")
        offset = log_size(log)
        h = self.start()
        port = gateway_port(log, offset)
        self.assertIsNotNone(port, "the in-app gateway did not listen")
        return h, port

    def post(self, port, body, session="sess-1"):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        data = json.dumps(body).encode()
        c.request("POST", f"/t/{self.token}/v1/messages", data,
                  {"content-type": "application/json", "x-claude-code-session-id": session})
        r = c.getresponse()
        out = r.status, r.read()
        c.close()
        return data, out

    @staticmethod
    def event(h, name, pred, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for e in h.events:
                if e["event"] == name and pred(e["payload"]):
                    return e["payload"]
            h._take(max(0.01, deadline - time.monotonic()))

    def test_masked_recorded_restored_and_kept_across_restarts(self):
        with MockApi(echo=True) as api:
            self.gateway(api)
            h, port = self.start_listening()
            sent, (status, reply) = self.post(port, {"model": "m", "messages": [
                {"role": "user", "content": f"use {API_KEY} and mail {ADDRESS}"}]})
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(reply)["content"][0]["text"], f"Seen: {API_KEY} {ADDRESS}.")
            upstream = api.raw[-1][2]
            self.assertNotIn(API_KEY.encode(), upstream)
            self.assertNotIn(ADDRESS.encode(), upstream)

            masked = self.event(h, "privacy", lambda p: p["direction"] == "masked")
            self.assertEqual((masked["source"], masked["count"], masked["keys"],
                              masked["newKeys"], masked["sessionId"], masked["maskedPrompt"]),
                             ("gateway", 2, ["API_KEY_1", "EMAIL_1"], ["API_KEY_1", "EMAIL_1"],
                              "sess-1", "use {{API_KEY_1}} and mail {{EMAIL_1}}"))
            back = self.event(h, "privacy", lambda p: p["direction"] == "rehydrated")
            self.assertEqual((back["count"], back["keys"]), (2, ["API_KEY_1", "EMAIL_1"]))
            self.assertTrue(all(back["labels"]))
            self.assertIsNone(back["maskedPrompt"])
            message = "Masked 2 values before sending (API_KEY_1, EMAIL_1)"
            activity = self.event(h, "activity", lambda p: p["event"] == "Gateway")
            self.assertEqual((activity["tool"], activity["summary"], activity["verdict"],
                              activity["sessionId"]), ("/v1/messages", message, "masked", "sess-1"))
            self.finish(h)
            receipt = [r for r in self.audit_lines() if r["event"] == "Gateway"]
            self.assertEqual(len(receipt), 1)
            self.assertEqual((receipt[0]["summary"], receipt[0]["inputSha256"]),
                             (message, hashlib.sha256(sent).hexdigest()))
            with open(os.path.join(self.data, "mirq.log"), encoding="utf-8") as f:
                self.assertIn(f"gateway: listening on 127.0.0.1:{port} \u2192 {api.url}", f.read())

            # A later run knows the values: the earlier turns go out as the same placeholders.
            h, port = self.start_listening()
            self.post(port, {"model": "m", "messages": [
                {"role": "user", "content": f"use {API_KEY} and mail {ADDRESS}"},
                {"role": "assistant", "content": f"Done with {API_KEY}."},
                {"role": "user", "content": "and now?"}]})
            again = json.loads(api.raw[-1][2])
            self.assertEqual(again["messages"][0]["content"],
                             "use {{API_KEY_1}} and mail {{EMAIL_1}}")
            self.assertEqual(again["messages"][1]["content"], "Done with {{API_KEY_1}}.")
            self.finish(h)

    def test_every_masking_run_of_claude_codes_requests_is_on_record(self):
        """Claude Code's own request bodies: the prompt in a content array after a reminder, its
        context as a trailing system-role message, and a tool result as the latest turn."""
        def fixture(name):
            with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
                return json.load(f)
        prompt, tool_result = (fixture("claude_code_request_prompt.json"),
                               fixture("claude_code_request_tool_result.json"))
        with MockApi(echo=True) as api:
            self.gateway(api)
            h, port = self.start_listening()
            masked = []

            def run(body, session):
                sent, (status, _) = self.post(port, body, session)
                self.assertEqual(status, 200)
                masked.append((self.event(h, "privacy", lambda p: p["direction"] == "masked"
                                          and p["sessionId"] == session
                                          and all(p is not e for e, _ in masked)),
                               hashlib.sha256(sent).hexdigest()))
                return masked[-1][0]

            first = run(prompt, "s-new")
            keys = first["keys"]
            self.assertEqual((first["count"], first["newKeys"]), (1, keys))
            words = json.loads(api.raw[-1][2])["messages"][0]["content"][1]["text"]
            self.assertIn("{{%s}}" % keys[0], words)
            self.assertEqual(first["maskedPrompt"], words)  # the user's words, not the context
            # A new session repeats both values the vault holds: nothing new, still masked.
            again = run(prompt, "s-known")
            self.assertEqual((again["count"], again["keys"], again["newKeys"],
                              again["maskedPrompt"]), (1, keys, [], words))
            tool = run(tool_result, "s-known")
            self.assertEqual(tool["count"], len(tool["newKeys"]))
            self.assertTrue(tool["maskedPrompt"].startswith("[tool result]\n1\tAWS_ACCESS_KEY_ID={{"))
            self.assertEqual(tool["keys"], tool["newKeys"])

            activity = [e for e in h.ok("activity_recent", {"limit": 10}) if e["event"] == "Gateway"]
            self.assertEqual([e["sessionId"] for e in activity], ["s-known", "s-known", "s-new"])
            total = sum(e["count"] for e, _ in masked)
            self.assertEqual(h.ok("protection_status")["maskedTotal"], total)
            self.finish(h)
            receipts = [r for r in self.audit_lines() if r["event"] == "Gateway"]
            self.assertEqual([(r["sessionId"], r["keys"], r["inputSha256"]) for r in receipts],
                             [(e["sessionId"], e["keys"], sha) for e, sha in masked])


if __name__ == "__main__":
    if not (os.environ.get("MIRQ_TESTHOST") and os.environ.get("MIRQ_HOOK")):
        raise SystemExit("MIRQ_TESTHOST and MIRQ_HOOK must name the programs")
    unittest.main()
