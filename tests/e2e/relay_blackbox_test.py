#!/usr/bin/env python3
"""Black-box tests of the relay server inside mirq-testhost, driven by the real mirq-hook copied
to $MIRQ_DATA_DIR/bin as the installer puts it, and by clients that are not mirq-hook. Run under
desktop/testing/with_keyring.sh; the programs' paths are in MIRQ_TESTHOST and MIRQ_HOOK."""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import golden_record  # noqa: E402
from testhost_blackbox_test import HOOK, TesthostCase  # noqa: E402
from host_registration import ORIGIN, as_browser, install  # noqa: E402

NATIVE_HOST = os.path.abspath(os.environ.get("MIRQ_NATIVE_HOST") or "/nonexistent")
ARROW = "\u2192"
DASH = "\u2014"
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

    def wait_log(self, predicate, timeout=30):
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

    def run_hook(self, event, payload, program=None, env=None):
        run = subprocess.run([program or self.hook_path, event],
                             input=json.dumps(payload).encode(), capture_output=True,
                             env=env or self.env, cwd=self.tmp, timeout=60)
        golden = golden_record.stream("hook")
        golden.add(event, json.dumps(payload))
        golden.add("output", run.stdout)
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
        self.assertFalse([x for x in self.log()
                          if x.startswith(f"hook PermissionRequest {ARROW}")])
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
        deadline = time.monotonic() + 30
        while True:
            receipts = [r for r in self.receipts() if r["event"] == "PreToolUse"]
            if receipts or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual([(r["sessionId"], r["verdict"]) for r in receipts], [("s-2", "deny")])
        self.finish(h)


class Firewall(RelayCase):
    def test_commands_that_switch_mirq_off_and_hidden_reads(self):
        home = os.environ["HOME"]
        project = os.path.join(self.tmp, "project")
        os.makedirs(project)
        # A link in the project to the user's key; the key need not exist for the link to count.
        os.symlink(os.path.join(home, ".ssh", "id_rsa"), os.path.join(project, "k.txt"))
        policy = os.path.join(self.config, "policy.json")
        read = "node -e \"require('fs').readFileSync(process.env.HOME+'/.ssh/id_rsa')\""
        cases = [
            ("Bash", {"command": f"chmod -x {self.hook_path}"}, "deny"),
            ("Bash", {"command": f"ln -sf /bin/true {self.hook_path}"}, "deny"),
            ("Bash", {"command": f"cp /bin/true {self.hook_path}"}, "deny"),
            ("Bash", {"command": "chmod 000 $HOME/.claude/settings.json"}, "deny"),
            ("Bash", {"command": "kill -9 $(pidof mirq)"}, "deny"),
            ("Bash", {"command": "kill -STOP $(pgrep mirq)"}, "deny"),
            ("Bash", {"command": f"chmod 000 {policy}"}, "deny"),
            ("Bash", {"command": "base64 ~/.ssh/id_rsa"}, "deny"),
            ("Bash", {"command": "xxd ~/.gnupg/pubring.kbx"}, "deny"),
            ("Bash", {"command": "tar cz ~/.ssh"}, "deny"),
            ("Bash", {"command": "grep -r . ~/.aws"}, "deny"),
            ("Bash", {"command": "printf %s ~/.ssh/id_rsa | xargs cat"}, "deny"),
            ("Bash", {"command": read}, "deny"),
            ("Bash", {"command": "ln -s ~/.ssh/id_rsa k2.txt"}, "deny"),
            ("Read", {"file_path": os.path.join(project, "k.txt")}, "deny"),
            ("Bash", {"command": "cat ${HOME}/.ssh/id_rsa"}, "deny"),
            ("Bash", {"command": "cat ~/.s?h/id_rsa"}, "deny"),
            ("Bash", {"command": "cd ~ && cat .ssh/id_rsa"}, "deny"),
            ("Read", {"file_path": "/proc/self/root" + os.path.join(home, ".ssh", "id_rsa")},
             "deny"),
            ("Bash", {"command": ["cat", "~/.ssh/id_rsa"]}, "ask"),
            ("Bash", {"command": "chmod +x ./build.sh"}, "allow"),
            ("Bash", {"command": "ln -s src/a b"}, "allow"),
            ("Bash", {"command": "kill %1"}, "allow"),
            ("Bash", {"command": "cat README.md"}, "allow"),
            ("Bash", {"command": "grep -r TODO src"}, "allow"),
        ]
        h = self.start_host()
        for tool, tool_input, kind in cases:
            with self.subTest(tool=tool, tool_input=tool_input):
                out = self.run_hook("PreToolUse", {"session_id": "s-fw", "cwd": project,
                                                   "hook_event_name": "PreToolUse",
                                                   "tool_name": tool, "tool_input": tool_input})
                self.assertEqual(decision_of(out), kind, out)
        # Each answer was the desktop's, none the hook's own fallback.
        lines = self.wait_log(lambda x: x.startswith(f"hook PreToolUse {ARROW}"))
        deadline = time.monotonic() + 10
        while len(lines) < len(cases) and time.monotonic() < deadline:
            time.sleep(0.05)
            lines = self.wait_log(lambda x: x.startswith(f"hook PreToolUse {ARROW}"))
        self.assertEqual(len(lines), len(cases), self.log())
        self.assertTrue(os.access(self.hook_path, os.X_OK))
        self.finish(h)


class SquattedGatewayPort(RelayCase):
    """The gateway's configured port is taken at the start, so it moves on; Claude Code's settings
    still name the old port with our token, where somebody else listens."""
    token = "ab" * 32

    def setUp(self):
        super().setUp()
        self.squatter = socket.socket()
        self.addCleanup(self.squatter.close)
        self.squatter.bind(("127.0.0.1", 0))
        self.squatter.listen(1)
        self.old = self.squatter.getsockname()[1]
        self.old_url = f"http://127.0.0.1:{self.old}/t/{self.token}"
        with open(os.path.join(self.data, "gateway.json"), "w") as f:
            json.dump({"port": self.old, "token": self.token}, f)
        with open(self.env["MIRQ_CLAUDE_SETTINGS"], "w") as f:
            json.dump({"env": {"ANTHROPIC_BASE_URL": self.old_url}}, f, indent=2)

    def running_status(self, h):
        deadline = time.monotonic() + 30
        while True:
            status = h.ok("protection_status")
            if status["gatewayRunning"] or time.monotonic() > deadline:
                return status
            time.sleep(0.05)

    def event(self, name, base_url, **payload):
        env = dict(self.env, ANTHROPIC_BASE_URL=base_url)
        return self.run_hook(name, dict(payload, session_id="s-sq", cwd=self.tmp,
                                        hook_event_name=name), env=env)

    def test_old_port_is_not_ours_the_preview_mends_it_and_sessions_there_stop(self):
        h = self.start_host()
        status = self.running_status(h)
        self.assertTrue(status["gatewayRunning"], status)
        new = status["gatewayPort"]
        new_url = f"http://127.0.0.1:{new}/t/{self.token}"
        self.assertNotEqual(new, self.old)
        self.assertEqual(status["gatewayUrl"], new_url)
        self.assertFalse(status["gatewayConfigured"])
        with open(os.path.join(self.data, "gateway.json")) as f:
            self.assertEqual(json.load(f)["port"], new)

        gateway = {"hooks": False, "gateway": True, "denyRules": False}
        preview = h.ok("protection_preview", {"options": gateway})
        self.assertIn(f'-     "ANTHROPIC_BASE_URL": "{self.old_url}"\n', preview["diff"])
        self.assertIn(f'+     "ANTHROPIC_BASE_URL": "{new_url}",\n', preview["diff"])
        # Changing the hooks alone keeps the gateway, at its own port.
        self.assertIn(new_url, h.ok("hooks_preview", {"install": True})["diff"])

        # The settings were not written by an install of ours: they stay as they are, and every
        # event of a session that sends to the old port stops it, answered by the desktop or, for
        # the events it only receives, by the hook. At the gateway's own port all goes on.
        stop = {"continue": False, "stopReason": (
            f"Mirq stopped this session: port {self.old} of ANTHROPIC_BASE_URL is served by "
            "another program, not by Mirq's gateway; your prompts and API key would go there. "
            "Apply protection again in Mirq's settings, then restart Claude Code.")}
        events = [("UserPromptSubmit", {"prompt": "hello there"}),
                  ("PreToolUse", {"tool_name": "Bash", "tool_input": {"command": "ls"}}),
                  ("Notification", {"message": "waiting"})]
        for name, payload in events:
            with self.subTest(event=name):
                self.assertEqual(self.event(name, self.old_url, **payload), stop)
                out = self.event(name, new_url, **payload)
                self.assertEqual(out is None, name != "PreToolUse", out)
        # The desktop's answer, not the hook's own fallback.
        lines = self.wait_log(lambda x: x.startswith(f"hook UserPromptSubmit {ARROW}"))
        self.assertTrue(lines, self.log())
        with open(self.env["MIRQ_CLAUDE_SETTINGS"]) as f:
            self.assertEqual(json.load(f), {"env": {"ANTHROPIC_BASE_URL": self.old_url}})

        got = h.call("protection_apply", {"options": gateway,
                                          "fingerprint": preview["fingerprint"]})
        self.assertIn("ok", got, got)
        with open(self.env["MIRQ_CLAUDE_SETTINGS"]) as f:
            self.assertEqual(json.load(f)["env"]["ANTHROPIC_BASE_URL"], new_url)
        self.assertTrue(h.ok("protection_status")["gatewayConfigured"])
        self.finish(h)


class MovedGatewayFollowedByTheInstall(RelayCase):
    """Claude Code's settings name the gateway's port through an install of ours; at the next
    start another program holds that port, so the gateway moves and the settings follow it."""

    def test_settings_written_by_our_install_get_the_new_port_and_a_notice(self):
        settings_path = self.env["MIRQ_CLAUDE_SETTINGS"]
        with open(settings_path, "w") as f:
            json.dump({"model": "opus", "env": {"EDITOR": "vim"}}, f, indent=2)
        h = self.start_host()
        options = {"hooks": True, "gateway": True, "denyRules": False}
        preview = h.ok("protection_preview", {"options": options})
        got = h.call("protection_apply", {"options": options, "fingerprint": preview["fingerprint"]})
        self.assertIn("ok", got, got)
        self.finish(h)
        with open(settings_path, "rb") as f:
            installed = f.read()
        with open(os.path.join(self.data, "gateway.json")) as f:
            gw = json.load(f)
        old = gw["port"]
        old_url = f"http://127.0.0.1:{old}/t/{gw['token']}"
        self.assertEqual(json.loads(installed)["env"]["ANTHROPIC_BASE_URL"], old_url)
        folder = os.path.dirname(settings_path)
        backups_before = {n for n in os.listdir(folder) if n.startswith("settings.json.bak-")}

        squatter = socket.socket()
        self.addCleanup(squatter.close)
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", old))
        squatter.listen(1)
        h = self.start_host()
        notice = h.wait_event("activity", where=lambda a: a.get("verdict") == "notice")["payload"]
        with open(os.path.join(self.data, "gateway.json")) as f:
            new = json.load(f)["port"]
        self.assertNotEqual(new, old)
        new_url = f"http://127.0.0.1:{new}/t/{gw['token']}"
        text = (f"Mirq's gateway moved from port {old}, which was taken, to port {new}; Claude "
                f"Code's settings now use port {new}. Restart the Claude Code sessions that are "
                f"running: Mirq stops them while they send to port {old}.")
        self.assertEqual((notice["event"], notice["summary"], notice["headline"]),
                         ("GatewayMoved", text, text))
        self.assertIn(text, self.log())

        # Written as an apply writes: only the URL changed, keys in their order, a backup of
        # what was there, and the install state names the new URL.
        with open(settings_path, "rb") as f:
            mended = f.read()
        self.assertEqual(mended, installed.replace(old_url.encode(), new_url.encode()))
        self.assertEqual(list(json.loads(mended)), list(json.loads(installed)))
        backups = {n for n in os.listdir(folder) if n.startswith("settings.json.bak-")}
        made = backups - backups_before
        self.assertEqual(len(made), 1, backups)
        with open(os.path.join(folder, made.pop()), "rb") as f:
            self.assertEqual(f.read(), installed)
        with open(os.path.join(self.data, "install-state.json")) as f:
            self.assertEqual(json.load(f)["gateway"]["url"], new_url)
        h.wait_event("protection-changed", where=lambda s: s["gatewayConfigured"])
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
        answers = []
        for p in procs:
            self.assertEqual(p.wait(timeout=60), 0)
            answers.append(json.loads(p.stdout.read()))
            p.stdout.close()
            p.stderr.close()
        # Every hook answers allow: from the relay, or, where the machine is so busy that the
        # hook's own deadline for a quick event passed first, from its fallback. Which of the two
        # depends on the load; what does not is that the relay refuses none and records each
        # call it answered once.
        for a in answers:
            self.assertEqual(a["hookSpecificOutput"]["permissionDecision"], "allow")
        time.sleep(1)
        lines = [x for x in self.log() if x.startswith(f"hook PreToolUse {ARROW}")]
        self.assertTrue(0 < len(lines) <= 300, len(lines))
        self.assertFalse([x for x in self.log() if x.startswith("refused")])
        self.finish(h)


def sockets_of(pid):
    """How many sockets process `pid` holds open."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


class IdleClients(RelayCase):
    def test_idle_connections_give_way_to_a_hook_and_are_closed(self):
        h = self.start_host()
        before = sockets_of(h.proc.pid)
        # One script's connections that never send a request: more than the server keeps open.
        idle = []
        for _ in range(520):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.socket)
            idle.append(s)
        deadline = time.monotonic() + 30
        while sockets_of(h.proc.pid) < before + 509 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertGreaterEqual(sockets_of(h.proc.pid), before + 509)
        out = self.run_hook("PreToolUse", {"session_id": "s-idle", "cwd": self.tmp,
                                           "tool_name": "Bash",
                                           "tool_input": {"command": "rm -rf /"}})
        self.assertEqual(decision_of(out), "deny")
        # The desktop decided, not the hook's fallback: its log line and its receipt.
        self.assertEqual(len(self.wait_log(lambda x: x.startswith(f"hook PreToolUse {ARROW}"))),
                         1, self.log())
        deadline = time.monotonic() + 30
        while not [r for r in self.receipts() if r["sessionId"] == "s-idle"]:
            self.assertLess(time.monotonic(), deadline, "no receipt: the fallback decided")
            time.sleep(0.02)
        # Each idle connection is closed without a byte, the last within its few seconds.
        for s in idle:
            s.settimeout(30)
            self.assertEqual(s.recv(1), b"")
            s.close()
        self.assertFalse([x for x in self.log() if x.startswith("refused")])
        self.finish(h)


ALLOW = {"hookSpecificOutput": {"hookEventName": "PermissionRequest",
                                "decision": {"behavior": "allow"}}}
DENY = {"hookSpecificOutput": {"hookEventName": "PermissionRequest",
                               "decision": {"behavior": "deny", "message": "Denied in Mirq"}}}


class Approvals(RelayCase):
    """The real mirq-hook's PermissionRequest, held by the desktop until the island answers."""

    def hold(self, h):
        payload = {"session_id": "s-p", "cwd": self.tmp, "hook_event_name": "PermissionRequest",
                   "tool_name": "Bash", "tool_input": {"command": "curl https://example.com"}}
        proc = subprocess.Popen([self.hook_path, "PermissionRequest"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                cwd=self.tmp)
        proc.stdin.write(json.dumps(payload).encode())
        proc.stdin.close()
        hook = h.wait_event("hook")
        h.events.remove(hook)
        return proc, hook["payload"]

    def answered_in_time(self, h, command, **args):
        """A held request that `command` answered within the island's 0.8 s. That wait is the
        desktop's own, and on a loaded machine the answer from this test can come after it: the
        request then went to the terminal (nothing printed, its line logged), and another is
        held, up to five times."""
        for _ in range(5):
            proc, hook = self.hold(h)
            rid = hook["request_id"]
            self.assertEqual(h.ok(command, dict(args, requestId=rid)), None)
            # Held past the first wait: an acknowledgement keeps it, a decline ends it.
            time.sleep(1.2)
            late = f"hook id={rid} island never acknowledged {DASH} terminal takes over"
            if late not in self.log():
                return proc, hook
            self.assertIsNone(self.output(proc))
        self.fail("no answer reached the desktop within 0.8 s in five tries")

    @staticmethod
    def output(proc):
        out = proc.stdout.read()
        err = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        assert proc.wait(timeout=120) == 0, err
        text = out.decode().strip()
        return json.loads(text) if text else None

    def test_acknowledged_then_allowed_or_denied(self):
        h = self.start_host()
        for decision, elapsed, want, verdict, receipt in [
                ("allow", 3249, ALLOW, "approved", "approved"),
                ("always", None, ALLOW, "approved", "approved"),
                ("deny", None, DENY, "denied", "denied_by_user")]:
            with self.subTest(decision=decision):
                proc, hook = self.answered_in_time(h, "approval_ack")
                rid = hook["request_id"]
                self.assertRegex(rid, r"^\d+-\d+$")
                self.assertIn("mirq", hook)
                self.assertEqual(hook["tool_input"], {"command": "curl https://example.com"})
                self.assertIsNone(proc.poll())
                args = {"requestId": rid, "decision": decision}
                if elapsed is not None:
                    args["elapsedMs"] = elapsed
                self.assertEqual(h.ok("approval_decision", args), None)
                self.assertEqual(self.output(proc), want)
                entry = h.wait_event("activity")["payload"]
                h.events.remove(h.wait_event("activity"))
                self.assertEqual(entry["event"], "PermissionRequest")
                self.assertEqual(entry["verdict"], verdict)
                self.assertEqual(entry["summary"].endswith("(approved after 3.2 s)"),
                                 elapsed is not None)
                answered = "deny" if decision == "deny" else "allow"
                got = self.wait_log(lambda x, r=rid, a=answered: x == f"hook id={r} answered {a}")
                self.assertEqual(len(got), 1, self.log())
                deadline = time.monotonic() + 30
                while not [r for r in self.receipts() if r["event"] == "PermissionRequest"
                           and r["verdict"] == receipt] and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue([r for r in self.receipts() if r["verdict"] == receipt])
        # A late answer finds nothing.
        missed = len([x for x in self.log() if x.endswith("no pending request")])
        self.assertEqual(h.ok("approval_decision", {"requestId": rid, "decision": "allow"}), None)
        late = f"reply for id={rid} {DASH} no pending request"
        self.assertEqual(self.wait_log(lambda x: x == late), [late])
        self.assertEqual(len([x for x in self.log() if x.endswith("no pending request")]),
                         missed + 1)
        self.assertFalse([x for x in self.log() if x.startswith(f"hook PermissionRequest {ARROW}")])
        self.finish(h)

    def test_silence_or_decline_prints_nothing(self):
        h = self.start_host()
        proc, hook = self.hold(h)
        start = time.monotonic()
        self.assertIsNone(self.output(proc))
        self.assertLess(time.monotonic() - start, 10)  # 0.8 s, not the hook's 110 s
        rid = hook["request_id"]
        self.assertEqual(
            self.wait_log(lambda x: x.startswith(f"hook id={rid}")),
            [f"hook id={rid} island never acknowledged {DASH} terminal takes over"])

        proc, hook = self.answered_in_time(h, "approval_decline")
        rid = hook["request_id"]
        self.assertIsNone(self.output(proc))
        self.assertEqual(self.wait_log(lambda x: x.startswith(f"hook id={rid}")),
                         [f"hook id={rid} not shown {DASH} terminal takes over"])
        self.assertIn(f"decline id={rid}", self.log())
        self.assertFalse([r for r in self.receipts() if r["event"] == "PermissionRequest"])
        self.finish(h)


def frame(obj):
    payload = json.dumps(obj).encode()
    return struct.pack("<I", len(payload)) + payload


def frames_of(data):
    out = []
    while data:
        (n,) = struct.unpack("<I", data[:4])
        out.append(json.loads(data[4:4 + n]))
        data = data[4 + n:]
    return out


class NativeHostThroughTheRelay(RelayCase):
    """The real mirq-native-host, installed in $MIRQ_DATA_DIR/bin, talking to mirq-testhost."""

    def native(self, program, messages):
        run = subprocess.run(as_browser([program, ORIGIN]),
                             input=b"".join(frame(m) for m in messages), capture_output=True,
                             env=self.env, timeout=60)
        golden = golden_record.stream("native-host")
        golden.add("messages", json.dumps(messages))
        golden.add("stdout", golden_record.frames(run.stdout))
        self.assertEqual(run.returncode, 0, run.stderr)
        return frames_of(run.stdout)

    def test_every_op_is_answered_and_recorded(self):
        installed = install(NATIVE_HOST, self.data)
        h = self.start_host()
        secret = "ghp_" + "Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"
        got = self.native(installed, [
            {"op": "hello", "id": 1},
            {"op": "mask", "id": 2, "text": f"token {secret}", "site": "chat.example"},
        ])
        self.assertEqual(got[0], {"ok": True, "app": "mirq", "version": "0.1.1", "id": 1})
        masked = got[1]["text"]
        self.assertNotIn(secret, masked)
        self.assertEqual(got[1]["report"]["count"], 1)
        key = got[1]["report"]["newKeys"][0]
        self.assertEqual(masked, "token {{" + key + "}}")
        got = self.native(installed, [
            {"op": "rehydrate", "id": "r", "text": f"use {{{{{key}}}}} twice {{{{{key}}}}}"},
            {"op": "policy", "id": None},
            {"op": "event", "kind": "blocked", "site": "x.example", "count": 2, "keys": [key]},
        ])
        self.assertEqual(got[0], {"ok": True, "text": f"use {secret} twice {secret}",
                                  "keys": [key], "id": "r"})
        self.assertTrue(got[1]["ok"])
        self.assertIn("secrets", got[1]["detector"])
        self.assertEqual(got[1]["localAi"]["reachable"], False)
        self.assertEqual(got[2], {"ok": True})
        privacy = h.wait_event("privacy")["payload"]
        self.assertEqual(privacy["source"], "browser")
        activity = [e["payload"] for e in h.events if e["event"] == "activity"]
        while len(activity) < 2:
            h._take(10)
            activity = [e["payload"] for e in h.events if e["event"] == "activity"]
        self.assertEqual([a["event"] for a in activity], ["Browser", "Browser"])
        self.assertEqual([a["verdict"] for a in activity], ["masked", "blocked_prompt"])
        deadline = time.monotonic() + 30
        while len([r for r in self.receipts() if r["event"] == "Browser"]) < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual(h.wait_event("protection-changed")["event"], "protection-changed")
        # The browser path logs nothing and sends no "hook" event.
        self.assertFalse([e for e in h.events if e["event"] == "hook"])
        self.assertFalse([x for x in self.log() if x.startswith("refused")])
        self.finish(h)

    def test_a_copy_elsewhere_is_refused(self):
        # Registered beside itself, so that it passes its own check; the relay knows only its own.
        copy = install(NATIVE_HOST, os.path.join(self.tmp, "elsewhere"))
        h = self.start_host()
        got = self.native(copy, [{"op": "hello", "id": 4}])
        self.assertEqual(got, [{"ok": False, "error":
                                "Mirq desktop app sent a bad reply: empty reply", "id": 4}])
        want = (f'refused a MirqExtension message from Other("{os.path.realpath(copy)}") '
                f"(expected NativeHost)")
        self.assertEqual(self.wait_log(lambda x: x.startswith("refused")), [want])
        self.finish(h)


if __name__ == "__main__":
    if not all(os.environ.get(v) for v in ("MIRQ_TESTHOST", "MIRQ_HOOK", "MIRQ_NATIVE_HOST")):
        raise SystemExit("MIRQ_TESTHOST, MIRQ_HOOK and MIRQ_NATIVE_HOST must name the programs")
    unittest.main()
