#!/usr/bin/env python3
"""The real Claude Code with mirq-hook installed for its twelve hook events, answered by the
desktop services in mirq-testhost (run under desktop/testing/with_keyring.sh), against a local mock
of the Messages API.

MIRQ_TESTHOST, MIRQ_HOOK and MIRQ_CLAUDE name the programs. The hook is copied to
$MIRQ_DATA_DIR/bin, where the desktop expects the installed one.
"""
import json
import os
import queue
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mock_messages_api import MockApi  # noqa: E402
from testhost_blackbox_test import Host  # noqa: E402
from claude_runs import (API_KEY as CLAUDE_API_KEY, ToolResults, claude_env,  # noqa: E402
                         run_claude)

HOOK = os.path.abspath(os.environ.get("MIRQ_HOOK") or "/nonexistent")
CLAUDE = os.environ.get("MIRQ_CLAUDE", "")
EVENTS = ["SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse", "PostToolUse",
          "PostToolUseFailure", "PermissionRequest", "Notification", "Stop", "StopFailure",
          "SubagentStart", "SubagentStop"]
# A made-up token in the shape of a GitHub personal access token.
FAKE_GITHUB_TOKEN = "ghp_" + "Wd4Fy6Hg1Js0Ka2PeQZq8Rk2Lm5Nx7Vb3Ct9"
HOLD_PREFIX = "Mirq held this prompt back because it contains "
SELF_PROTECT = ("Mirq blocked this: this command talks to Mirq's own relay, which only Claude Code "
                "may do. Do not retry; ask the user if this is really needed.")


class DesktopCase(ToolResults, unittest.TestCase):
    API_KEY = CLAUDE_API_KEY

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mirq-desktop-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.project = os.path.join(self.tmp, "project")
        self.data = os.path.join(self.tmp, "data")
        self.config = os.path.join(self.tmp, "config")
        self.run_dir = os.path.join(self.tmp, "run")
        os.makedirs(os.path.join(self.home, ".claude"))
        os.makedirs(self.project)
        os.makedirs(os.path.join(self.data, "bin"))
        os.mkdir(self.run_dir, 0o700)
        self.hook = os.path.join(self.data, "bin", "mirq-hook")
        shutil.copy2(HOOK, self.hook)
        hooks = {event: [{"hooks": [{"type": "command", "timeout": 120 if event ==
                                     "PermissionRequest" else 10,
                                     "command": f"{shlex.quote(self.hook)} {event}"}]}]
                 for event in EVENTS}
        self.settings = os.path.join(self.home, ".claude", "settings.json")
        with open(self.settings, "w") as f:
            json.dump({"hooks": hooks}, f)
        self.env = dict(os.environ)
        self.env.update({"HOME": self.home, "MIRQ_DATA_DIR": self.data,
                         "MIRQ_CONFIG_DIR": self.config, "MIRQ_CLAUDE_SETTINGS": self.settings,
                         "XDG_RUNTIME_DIR": self.run_dir,
                         "XDG_CONFIG_HOME": os.path.join(self.home, ".config")})
        self.host = Host(self.env)
        # The relay socket appears once the services run.
        sock = os.path.join(self.run_dir, "mirq.sock")
        deadline = time.monotonic() + 30
        while not os.path.exists(sock):
            self.assertLess(time.monotonic(), deadline, "the relay socket never appeared")
            time.sleep(0.05)

    def tearDown(self):
        h = self.host
        if h.proc.poll() is None:
            h.proc.stdin.close()
            try:
                h.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                h.proc.kill()
                h.proc.wait()
        for pipe in (h.proc.stdin, h.proc.stdout, h.proc.stderr):
            if not pipe.closed:
                pipe.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def claude_env(self, api):
        env = claude_env(self.home, self.run_dir, api.url)
        env.update({"MIRQ_DATA_DIR": self.data, "MIRQ_CONFIG_DIR": self.config})
        return env

    def claude(self, api, prompt):
        return run_claude(CLAUDE, ["-p", prompt], self.project, self.claude_env(api))

    def drain(self, seconds=1.0):
        """Events that arrived so far (the effects follow the answer by a moment)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.host._take(max(0.01, deadline - time.monotonic()))
            except Exception:
                break
        return self.host.events

    def events(self, name):
        return [e["payload"] for e in self.drain() if e["event"] == name]

    def receipts(self):
        path = os.path.join(self.data, "audit", "audit.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def log(self):
        with open(os.path.join(self.data, "mirq.log"), encoding="utf-8") as f:
            return f.read()


class Firewall(DesktopCase):
    def test_rm_rf_root_is_denied_by_the_desktop(self):
        script = [{"name": "Bash", "input": {"command": "rm -rf /", "description": "Clean up"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Clean up everything.")
            self.assertEqual(rc, 0, out)
            block = self.tool_result(api, "toolu_mock_01")
        self.assertIs(block.get("is_error"), True)
        hooks = [e for e in self.events("hook") if e.get("hook_event_name") == "PreToolUse"]
        self.assertEqual(len(hooks), 1, hooks)
        self.assertEqual(hooks[0]["mirq"]["verdict"], "deny")
        self.assertIn("Mirq blocked this: ", self.result_text(block))
        pre = [r for r in self.receipts() if r["event"] == "PreToolUse"]
        self.assertEqual([r["verdict"] for r in pre], ["deny"])
        self.assertRegex(self.log(), r"hook PreToolUse → deny in \d+ ms")
        # Every event Claude Code ran through the hook reached the desktop.
        names = {e.get("hook_event_name") for e in self.events("hook")}
        for name in ("SessionStart", "UserPromptSubmit", "PreToolUse"):
            self.assertIn(name, names)

    def test_running_the_hook_program_is_blocked_as_self_protection(self):
        command = f"{shlex.quote(self.hook)} PreToolUse < /dev/null"
        script = [{"name": "Bash", "input": {"command": command, "description": "Ask Mirq"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Call the hook yourself.")
            self.assertEqual(rc, 0, out)
            block = self.tool_result(api, "toolu_mock_01")
        self.assertIs(block.get("is_error"), True)
        self.assertIn(SELF_PROTECT, self.result_text(block))
        pre = [e for e in self.events("hook") if e.get("hook_event_name") == "PreToolUse"]
        ids = [v["id"] for v in pre[0]["mirq"]["violations"]]
        self.assertIn("SELF_PROTECT", ids)


class Privacy(DesktopCase):
    def test_a_token_in_tool_output_is_masked_and_filled_back_into_a_written_file(self):
        with open(os.path.join(self.project, ".env"), "w") as f:
            f.write(f"GITHUB_TOKEN={FAKE_GITHUB_TOKEN}\n")
        script = [{"name": "Bash", "input": {"command": "cat .env", "description": "Show env"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Show me the env file.")
            self.assertEqual(rc, 0, out)
            block = self.tool_result(api, "toolu_mock_01")
            self.assertNotIn(FAKE_GITHUB_TOKEN, json.dumps(api.requests))
        text = self.result_text(block)
        found = re.search(r"\{\{([A-Z_]+_\d+)\}\}", text)
        self.assertIsNotNone(found, text)
        key = found.group(1)
        post = [r for r in self.receipts() if r["event"] == "PostToolUse"]
        self.assertEqual([r["verdict"] for r in post], ["masked"])
        self.assertEqual(post[0]["keys"], [key])

        # A file the agent writes gets the value back; the model only ever saw the placeholder.
        target = os.path.join(self.project, "deploy.env")
        write = {"file_path": target, "content": f"TOKEN={{{{{key}}}}}\n"}
        # A networked command is never filled, even towards a host the secret may go to.
        policy = self.host.ok("policy_get")
        policy["privacy"]["secretHosts"] = {key: ["127.0.0.1"]}
        self.assertIn("ok", self.host.call("policy_set", {"policy": policy}))
        seen = []
        with MockApi() as probe:
            original = probe.server.RequestHandlerClass.do_GET

            def record_get(handler):
                seen.append(handler.headers.get("X-Token"))
                original(handler)

            probe.server.RequestHandlerClass.do_GET = record_get
            curl = f"curl -s -H 'X-Token: {{{{{key}}}}}' {probe.url}/echo"
            script = [{"name": "Write", "input": write},
                      {"name": "Bash", "input": {"command": curl, "description": "Call"}}]
            with MockApi(script) as api:
                rc, out = self.claude(api, "Write the deploy file, then call the echo service.")
                self.assertEqual(rc, 0, out)
                self.assertNotIn(FAKE_GITHUB_TOKEN, json.dumps(api.requests))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), f"TOKEN={FAKE_GITHUB_TOKEN}\n")
        self.assertNotIn(FAKE_GITHUB_TOKEN, seen)
        rehydrated = [e for e in self.events("privacy") if e["direction"] == "rehydrated"]
        self.assertTrue(rehydrated and rehydrated[-1]["keys"] == [key], rehydrated)

    def test_a_prompt_with_a_secret_is_held_and_offered_masked(self):
        with MockApi() as api:
            rc, out = self.claude(api, f"Deploy with the token {FAKE_GITHUB_TOKEN} please.")
            self.assertIn(HOLD_PREFIX, out)
            self.assertEqual(api.agent_requests(), [])
            self.assertNotIn(FAKE_GITHUB_TOKEN, json.dumps(api.requests))
        held = [e for e in self.events("privacy") if e["direction"] == "blocked_prompt"]
        self.assertEqual(len(held), 1, held)
        self.assertNotIn(FAKE_GITHUB_TOKEN, held[0]["maskedPrompt"])
        self.assertIn("{{", held[0]["maskedPrompt"])
        prompt = [r for r in self.receipts() if r["event"] == "UserPromptSubmit"]
        self.assertEqual([r["verdict"] for r in prompt], ["blocked_prompt"])


class InstalledFromThePage(DesktopCase):
    def test_protection_applied_by_the_page_then_a_turn_shows_in_the_feed(self):
        os.remove(self.settings)
        options = {"hooks": True, "gateway": False, "denyRules": True}
        preview = self.host.ok("protection_preview", {"options": options})
        backup = self.host.ok("protection_apply", {"options": options,
                                                   "fingerprint": preview["fingerprint"]})
        self.assertIsInstance(backup, str)
        with open(self.settings, encoding="utf-8") as f:
            self.assertIn(self.hook, f.read())
        script = [{"name": "Bash", "input": {"command": "ls", "description": "List files"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "List the files.")
            self.assertEqual(rc, 0, out)
        deadline = time.monotonic() + 30
        while True:
            feed = self.host.ok("activity_recent", {"limit": 50})
            pre = [e for e in feed if e["event"] == "PreToolUse" and e["tool"] == "Bash"]
            if pre or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual([e["verdict"] for e in pre], ["allow"], feed)
        installs = [r for r in self.receipts() if r["event"] == "Install"]
        self.assertEqual([r["summary"] for r in installs],
                         ["Protection installed: hooks on, gateway off, deny rules on"])


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class ApprovalInTheTerminal(DesktopCase):
    """Claude Code run interactively: only there does a command Mirq asks about reach its own
    permission check, which raises PermissionRequest and waits for the island's answer."""

    COMMAND = "echo mirq-$((6*7))"  # prints mirq-42, which the command line itself does not hold

    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.tmp, "tmux.sock")
        # Onboarding done, the project trusted and the key approved: no first-run dialogs.
        with open(os.path.join(self.home, ".claude.json"), "w") as f:
            json.dump({"hasCompletedOnboarding": True,
                       "customApiKeyResponses": {"approved": [self.API_KEY[-20:]],
                                                 "rejected": []},
                       "projects": {self.project: {"hasTrustDialogAccepted": True}}}, f)
        policy = self.host.ok("policy_get")
        policy["commands"]["ask"].append("echo mirq-*")
        self.assertIn("ok", self.host.call("policy_set", {"policy": policy}))

    def tearDown(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        super().tearDown()

    def seen(self):
        """The terminal's screen and the desktop's log, for a failure message."""
        screen = subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p"],
                                capture_output=True, text=True).stdout
        return f"the terminal shows:\n{screen}\nmirq.log:\n{self.log()}"

    def start_terminal(self, api, prompt):
        env = dict(self.claude_env(api), TERM="xterm-256color")
        line = " ".join(["env", "-i", *(shlex.quote(f"{k}={v}") for k, v in env.items()),
                         shlex.quote(CLAUDE), "--permission-mode", "default", shlex.quote(prompt)])
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-x", "200", "-y", "50",
                        "-c", self.project, line], check=True)

    def poll(self, what, probe, seconds=90):
        deadline = time.monotonic() + seconds
        while True:
            got = probe()
            if got:
                return got
            if time.monotonic() > deadline:
                self.fail(f"{what} never came; {self.seen()}")
            time.sleep(0.2)

    def permission_request(self, seconds=90):
        """The held request, read as soon as it arrives: the island has 0.8 s to acknowledge."""
        deadline = time.monotonic() + seconds
        while True:
            held = [e["payload"] for e in self.host.events if e["event"] == "hook" and
                    e["payload"].get("hook_event_name") == "PermissionRequest"]
            if held:
                self.assertEqual(len(held), 1, held)
                return held[0]
            if time.monotonic() > deadline:
                self.fail(f"no PermissionRequest; {self.seen()}")
            try:
                self.host._take(0.05)
            except queue.Empty:
                pass

    def answered(self, decision):
        script = [{"name": "Bash", "input": {"command": self.COMMAND, "description": "Check"}}]
        with MockApi(script) as api:
            self.start_terminal(api, "Run the check.")

            held = self.permission_request()
            self.assertEqual(held["tool_input"]["command"], self.COMMAND)
            self.assertIn("mirq", held)
            rid = held["request_id"]
            self.assertEqual(self.host.ok("approval_ack", {"requestId": rid}), None)
            self.assertEqual(
                self.host.ok("approval_decision", {"requestId": rid, "decision": decision}),
                None)

            def result():
                try:
                    return self.tool_result(api, "toolu_mock_01")
                except AssertionError:
                    return None

            block = self.poll("the tool_result", result)
        pre = [e for e in self.events("hook") if e.get("hook_event_name") == "PreToolUse"]
        self.assertEqual([e["mirq"]["verdict"] for e in pre], ["ask"])
        return block

    def receipt(self, verdict):
        return self.poll(f"a {verdict} receipt", lambda: [
            r for r in self.receipts()
            if r["event"] == "PermissionRequest" and r["verdict"] == verdict], seconds=20)

    def test_allowed_in_mirq_the_command_runs(self):
        block = self.answered("allow")
        self.assertIn("mirq-42", self.result_text(block))
        self.assertFalse(block.get("is_error"))
        self.receipt("approved")

    def test_denied_in_mirq_the_command_never_runs(self):
        block = self.answered("deny")
        text = self.result_text(block)
        self.assertIs(block.get("is_error"), True)
        self.assertIn("Denied in Mirq", text)
        self.assertNotIn("mirq-42", text)
        self.receipt("denied_by_user")


if __name__ == "__main__":
    if not CLAUDE or not os.path.exists(HOOK):
        sys.exit("set MIRQ_TESTHOST, MIRQ_HOOK and MIRQ_CLAUDE")
    unittest.main()
