#!/usr/bin/env python3
"""Black-box tests of the relay server inside mirq-testhost, driven by the real mirq-hook copied
to $MIRQ_DATA_DIR/bin as the installer puts it, and by clients that are not mirq-hook. Run under
desktop/tests/with_keyring.sh; the programs' paths are in MIRQ_TESTHOST and MIRQ_HOOK."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testhost_blackbox_test import HOOK, TesthostCase  # noqa: E402

ARROW = "\u2192"
LIMIT = 16777216


class RelayCase(TesthostCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.data, "bin"))
        self.hook_path = os.path.join(self.data, "bin", "mirq-hook")
        shutil.copy2(HOOK, self.hook_path)
        self.socket = os.path.join(self.run_dir, "mirq.sock")

    def start_host(self):
        h = self.start()
        h.ok("hooks_status")  # the services, and with them the relay, are up
        return h

    def log(self):
        try:
            with open(os.path.join(self.data, "mirq.log"), encoding="utf-8") as f:
                return [line.rstrip("\n")[20:] for line in f]
        except FileNotFoundError:
            return []

    def wait_log(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            lines = [x for x in self.log() if predicate(x)]
            if lines or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def receipts(self):
        try:
            return self.audit_lines()
        except FileNotFoundError:
            return []

    def run_hook(self, event, payload, program=None):
        run = subprocess.run([program or self.hook_path, event],
                             input=json.dumps(payload).encode(), capture_output=True,
                             env=self.env, cwd=self.tmp, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout.decode().strip()
        return json.loads(out) if out else None

    def raw_client(self, data, shut=True):
        """Sends bytes as a client that is not mirq-hook; returns what came back."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.socket)
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
            s.settimeout(30)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got
                got += chunk


def decision_of(output):
    if output is None:
        return "-"
    specific = output.get("hookSpecificOutput", {})
    if "permissionDecision" in specific:
        return specific["permissionDecision"]
    return output.get("decision", "-")


# The events mirq-hook waits an answer for, and those it only sends.
ANSWERED = [
    ("SessionStart", {"source": "startup"}),
    ("UserPromptSubmit", {"prompt": "hello there"}),
    ("PreToolUse", {"tool_name": "Bash", "tool_input": {"command": "ls"}}),
    ("PostToolUse", {"tool_name": "Bash", "tool_input": {"command": "ls"},
                     "tool_response": {"stdout": "a\nb\n"}}),
]
SENT = [
    ("PostToolUseFailure", {"tool_name": "Bash", "tool_input": {"command": "false"}}),
    ("Notification", {"message": "Claude needs your permission"}),
    ("Stop", {}),
    ("StopFailure", {}),
    ("SubagentStart", {}),
    ("SubagentStop", {}),
    ("SessionEnd", {"reason": "exit"}),
]


class EveryEvent(RelayCase):
    def relay_each(self, h, events):
        for event, extra in events:
            with self.subTest(event=event):
                payload = dict(extra, session_id="s-1", cwd=self.tmp, hook_event_name=event)
                out = self.run_hook(event, payload)
                pattern = re.compile(rf"hook {event} {ARROW} (\S+) in \d+ ms")
                lines = self.wait_log(lambda x: pattern.fullmatch(x) is not None)
                self.assertEqual(len(lines), 1, self.log())
                # Whatever the hook printed is what the desktop decided, not its own fallback.
                self.assertEqual(pattern.fullmatch(lines[0]).group(1), decision_of(out))
                hook = h.wait_event("hook")
                h.events.remove(hook)
                self.assertEqual(hook["payload"]["hook_event_name"], event)
                self.assertNotIn("tool_response", hook["payload"])
        self.assertFalse([x for x in self.log() if x.startswith("refused")])

    def test_each_answered_event_is_logged_emitted_and_answered(self):
        h = self.start_host()
        self.relay_each(h, ANSWERED)
        # A permission request reaches the pages too; it gets no "→" line.
        self.run_hook("PermissionRequest", {"session_id": "s-1", "cwd": self.tmp,
                                            "tool_name": "Bash",
                                            "tool_input": {"command": "ls"}})
        hook = h.wait_event("hook")
        self.assertEqual(hook["payload"]["hook_event_name"], "PermissionRequest")
        self.assertFalse([x for x in self.log() if x.startswith("hook PermissionRequest")])
        self.finish(h)

    def test_each_sent_event_is_logged_and_emitted(self):
        h = self.start_host()
        self.relay_each(h, SENT)
        self.finish(h)

    def test_rm_rf_root_is_denied_by_the_desktop(self):
        h = self.start_host()
        out = self.run_hook("PreToolUse", {"session_id": "s-2", "cwd": self.tmp,
                                           "tool_name": "Bash",
                                           "tool_input": {"command": "rm -rf /"}})
        lines = self.wait_log(lambda x: x.startswith(f"hook PreToolUse {ARROW}"))
        self.assertEqual(len(lines), 1)
        self.assertEqual(decision_of(out), "deny")
        self.assertRegex(lines[0], rf"hook PreToolUse {ARROW} deny in \d+ ms")
        hook = h.wait_event("hook")["payload"]
        self.assertEqual(hook["mirq"]["verdict"], "deny")
        # The receipt is the desktop's: the hook's fallback writes none. The deferred effects
        # write it after the hook event goes out.
        deadline = time.monotonic() + 10
        while True:
            receipts = [r for r in self.receipts() if r["event"] == "PreToolUse"]
            if receipts or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual([(r["sessionId"], r["verdict"]) for r in receipts], [("s-2", "deny")])
        self.finish(h)


class Refused(RelayCase):
    def test_a_python_client_is_refused(self):
        h = self.start_host()
        got = self.raw_client(b'{"hook_event_name":"PreToolUse","mirq_wants_reply":true}\n')
        self.assertEqual(got, b"")
        python = os.path.realpath(sys.executable)
        want = f'refused a PreToolUse message from Other("{python}") (expected Relay)'
        self.assertEqual(self.wait_log(lambda x: x.startswith("refused")), [want])
        self.assertFalse([e for e in h.events if e["event"] == "hook"])
        self.finish(h)

    def test_a_copy_of_the_hook_elsewhere_is_refused_and_falls_back(self):
        h = self.start_host()
        out = self.run_hook("PreToolUse", {"session_id": "s-3", "cwd": self.tmp,
                                           "tool_name": "Bash",
                                           "tool_input": {"command": "rm -rf /"}},
                            program=HOOK)
        want = (f'refused a PreToolUse message from Other("{os.path.realpath(HOOK)}") '
                f"(expected Relay)")
        self.assertEqual(self.wait_log(lambda x: x.startswith("refused")), [want])
        # The hook decided alone: its own answer, and no receipt.
        self.assertEqual(decision_of(out), "deny")
        self.assertFalse([r for r in self.receipts() if r["event"] == "PreToolUse"])
        self.finish(h)

    def test_sixteen_mebibytes_and_one_more(self):
        h = self.start_host()
        head = b'{"hook_event_name":"SessionEnd","pad":"'
        exact = head + b"x" * (LIMIT - len(head) - 2) + b'"}'
        self.assertEqual(len(exact), LIMIT)
        # Read to the end and parsed: only then is the client seen to be no mirq-hook.
        self.assertEqual(self.raw_client(exact), b"")
        self.assertEqual(len(self.wait_log(lambda x: x.startswith("refused a SessionEnd"))), 1)
        self.assertEqual(self.raw_client(b"x" * (LIMIT + 1)), b"")
        self.assertEqual(self.wait_log(lambda x: "16 MiB" in x),
                         ["relay request over 16 MiB \u2014 ignored"])
        self.finish(h)


class OneServer(RelayCase):
    def test_stale_socket_is_replaced_and_a_live_one_kept(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.socket)
        stale.close()
        first = self.start_host()
        self.assertIsNotNone(self.run_hook("PreToolUse", {"session_id": "s", "cwd": self.tmp,
                                                          "tool_name": "Bash",
                                                          "tool_input": {"command": "ls"}}))
        self.assertEqual(len(self.wait_log(lambda x: x.startswith("hook PreToolUse"))), 1)

        second = self.start_host()
        self.assertEqual(
            self.wait_log(lambda x: x.startswith("cannot open the relay pipe")),
            [f"cannot open the relay pipe: {self.socket}.lock is held by another Mirq"])
        self.finish(second)
        # The second one left the first one's socket alone.
        self.run_hook("SessionStart", {"session_id": "s", "cwd": self.tmp})
        self.assertEqual(len(self.wait_log(lambda x: x.startswith("hook SessionStart"))), 1)
        self.finish(first)
        self.assertFalse(os.path.exists(self.socket))

    def test_three_hundred_hooks_at_once(self):
        h = self.start_host()
        payload = json.dumps({"session_id": "burst", "cwd": self.tmp, "tool_name": "Bash",
                              "tool_input": {"command": "ls"}}).encode()
        procs = [subprocess.Popen([self.hook_path, "PreToolUse"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                  cwd=self.tmp) for _ in range(300)]
        for p in procs:
            p.stdin.write(payload)
            p.stdin.close()
        for p in procs:
            self.assertEqual(p.wait(timeout=60), 0)
            p.stdout.close()
            p.stderr.close()
        lines = []
        deadline = time.monotonic() + 30
        while len(lines) < 300 and time.monotonic() < deadline:
            lines = [x for x in self.log() if x.startswith(f"hook PreToolUse {ARROW}")]
            time.sleep(0.05)
        self.assertEqual(len(lines), 300)
        self.assertFalse([x for x in self.log() if x.startswith("refused")])
        self.finish(h)


if __name__ == "__main__":
    if not (os.environ.get("MIRQ_TESTHOST") and os.environ.get("MIRQ_HOOK")):
        raise SystemExit("MIRQ_TESTHOST and MIRQ_HOOK must name the programs")
    unittest.main()
