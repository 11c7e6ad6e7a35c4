#!/usr/bin/env python3
"""End-to-end runs of the real Claude Code with mirq-hook installed for PreToolUse, PostToolUse,
UserPromptSubmit and PermissionRequest, against a local mock of the Messages API.

MIRQ_HOOK names the mirq-hook program and MIRQ_CLAUDE the Claude Code binary. The scenarios that
need the built-in tool-call decision run only with MIRQ_E2E_DECISIONS=1.
Claude Code's own permission check and GNU rm's refusal of "/" stand behind the rm -rf / scenario,
so even a hook that wrongly allowed it would remove nothing.
"""
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mock_messages_api import MockApi  # noqa: E402
from claude_runs import ToolResults, claude_env, run_claude  # noqa: E402
from ports import kernel_port  # noqa: E402

HOOK = os.environ.get("MIRQ_HOOK", "")
TESTHOST = os.environ.get("MIRQ_TESTHOST", "")
GATEWAY = os.environ.get("MIRQ_GATEWAY", "")
CLAUDE = os.environ.get("MIRQ_CLAUDE", "")
DECISIONS = os.environ.get("MIRQ_E2E_DECISIONS") == "1"
RELAY = os.path.join(HERE, "relay_server.py")
EVENTS = ["PreToolUse", "PostToolUse", "UserPromptSubmit", "PermissionRequest"]

GATEWAY_TEXT = ("Mirq is not running. This Claude Code session sends its requests through the Mirq "
                "gateway, so it can't reach Claude until Mirq is started. Start Mirq, then send "
                "your prompt again.")
SECRET_PREFIX = "Mirq is not running, so this prompt was not sent: it contains a secret ("
DENY_PREFIX = "Mirq blocked this: "
# A made-up token in the shape of a GitHub personal access token.
FAKE_GITHUB_TOKEN = "ghp_" + "Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"


class ClaudeCase(ToolResults, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mirq-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.project = os.path.join(self.tmp, "project")
        self.run_dir = os.path.join(self.tmp, "run")
        os.makedirs(os.path.join(self.home, ".claude"))
        os.makedirs(self.project)
        os.mkdir(self.run_dir, 0o700)
        self.relay = None
        self.record = os.path.join(self.tmp, "relay-requests")
        hooks = {event: [{"matcher": "*", "hooks": [
            {"type": "command", "command": f"{shlex.quote(HOOK)} {event}", "timeout": 30}]}]
            for event in EVENTS}
        with open(os.path.join(self.home, ".claude", "settings.json"), "w") as f:
            json.dump({"hooks": hooks}, f)

    def tearDown(self):
        if self.relay is not None:
            self.relay.kill()
            self.relay.wait()
            self.relay.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_relay(self, replies):
        path = os.path.join(self.tmp, "relay-replies.json")
        with open(path, "w") as f:
            json.dump(replies, f)
        self.relay = subprocess.Popen(
            [sys.executable, RELAY, "--socket", os.path.join(self.run_dir, "mirq.sock"),
             "--record", self.record, "--replies", path], stdout=subprocess.PIPE)
        self.assertEqual(self.relay.stdout.readline(), b"ready\n")

    def relay_events(self):
        with open(self.record, "rb") as f:
            return [json.loads(line) for line in f.read().splitlines()]

    def user_env(self):
        return {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.run_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
        }

    def claude(self, api, prompt, base_url=None, extra=()):
        env = claude_env(self.home, self.run_dir, base_url or api.url)
        env["XDG_DATA_HOME"] = os.path.join(self.home, ".local", "share")
        if base_url == "":
            del env["ANTHROPIC_BASE_URL"]  # the settings file names it
        return run_claude(CLAUDE, [*extra, "-p", prompt], self.project, env)


class Harness(ClaudeCase):
    def test_a_turn_runs_through_the_mock_and_the_hook(self):
        self.start_relay({"*": '{"stdout":null}\n'})
        script = [{"name": "Bash", "input": {"command": "echo mirq-e2e-ran",
                                             "description": "Print a marker"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Print the marker with Bash.")
            self.assertEqual(rc, 0, out)
            self.assertIn("All done.", out)
            block = self.tool_result(api, "toolu_mock_01")
            self.assertIn("mirq-e2e-ran", self.result_text(block))
        names = [e["hook_event_name"] for e in self.relay_events()]
        for name in ("UserPromptSubmit", "PreToolUse", "PostToolUse"):
            self.assertIn(name, names)
        pre = next(e for e in self.relay_events() if e["hook_event_name"] == "PreToolUse")
        self.assertEqual(pre["tool_input"]["command"], "echo mirq-e2e-ran")
        self.assertEqual(pre["mirq_env"], {"anthropicBaseUrl": api.url, "home": self.home})
        self.assertIs(pre["mirq_wants_reply"], True)

    def test_a_relayed_denial_reaches_the_model(self):
        reason = "Denied by the test relay."
        deny = {"hookSpecificOutput": {"hookEventName": "PreToolUse",
                                       "permissionDecision": "deny",
                                       "permissionDecisionReason": reason}}
        self.start_relay({"PreToolUse": json.dumps({"stdout": deny}) + "\n",
                          "*": '{"stdout":null}\n'})
        marker = os.path.join(self.project, "marker")
        script = [{"name": "Bash", "input": {"command": f"touch {shlex.quote(marker)}",
                                             "description": "Make a file"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Make the marker file.")
            self.assertEqual(rc, 0, out)
            block = self.tool_result(api, "toolu_mock_01")
        self.assertIs(block.get("is_error"), True)
        self.assertIn(reason, self.result_text(block))
        self.assertFalse(os.path.exists(marker))


class InstalledByMirq(ClaudeCase):
    """Claude Code's settings as mirq-testhost's installer writes them: the real Claude Code runs
    the copied mirq-hook for its events, sends its model traffic to the installed gateway URL (the
    in-app gateway of the running mirq-testhost, whose upstream is the mock) and obeys the
    installed deny rules. The test relay server stands in for the desktop's relay, so the
    desktop's own relay stays off."""

    def install(self, api):
        data = os.path.join(self.home, ".local", "share", "Mirq")
        os.makedirs(os.path.join(data, "bin"))
        shutil.copy(HOOK, os.path.join(data, "bin", "mirq-hook"))
        port = kernel_port()
        token = "e2e0" * 16
        with open(os.path.join(data, "gateway.json"), "w") as f:
            json.dump({"port": port, "token": token, "upstream": api.url}, f)
        os.remove(os.path.join(self.home, ".claude", "settings.json"))
        options = {"hooks": True, "gateway": True, "denyRules": True}
        self.host = subprocess.Popen([TESTHOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=self.user_env())
        self.addCleanup(self.stop_host)
        preview = self.host_call(1, "protection_preview", {"options": options})
        applied = self.host_call(2, "protection_apply",
                                 {"options": options, "fingerprint": preview["ok"]["fingerprint"]})
        self.assertIn("ok", applied, applied)
        with open(os.path.join(self.home, ".claude", "settings.json")) as f:
            url = json.load(f)["env"]["ANTHROPIC_BASE_URL"]
        self.assertTrue(url.endswith(f"/t/{token}"), url)
        return url, token

    def host_call(self, call_id, cmd, args):
        self.host.stdin.write((json.dumps({"id": call_id, "cmd": cmd, "args": args}) +
                               "\n").encode())
        self.host.stdin.flush()
        for raw in self.host.stdout:
            line = json.loads(raw)
            if line.get("id") == call_id:
                return line
        self.fail("mirq-testhost ended")

    def stop_host(self):
        self.host.stdin.close()
        self.host.wait(timeout=30)
        self.host.stdout.close()

    @unittest.skipUnless(TESTHOST, "needs MIRQ_TESTHOST")
    def test_installed_settings_run_the_hook_and_the_gateway_url(self):
        self.start_relay({"*": '{"stdout":null}\n'})
        os.makedirs(os.path.join(self.home, ".ssh"))
        key = os.path.join(self.home, ".ssh", "id_rsa")
        with open(key, "w") as f:
            f.write("made-up-e2e-key\n")
        script = [{"name": "Bash", "input": {"command": "echo mirq-installed-ran",
                                             "description": "Print a marker"}},
                  {"name": "Read", "input": {"file_path": key}}]
        with MockApi(script) as api:
            url, token = self.install(api)
            rc, out = self.claude(api, "Print the marker, then read my key.", base_url="")
            self.assertEqual(rc, 0, out)
            self.assertIn("mirq-installed-ran", self.result_text(self.tool_result(api,
                                                                                  "toolu_mock_01")))
            denied = self.tool_result(api, "toolu_mock_02")
            self.assertTrue(api.agent_requests())
            self.assertNotIn("made-up-e2e-key", json.dumps(api.requests))
        # Claude Code's own permission check refused the read: the relay allowed everything.
        self.assertIs(denied.get("is_error"), True)
        events = self.relay_events()
        names = {e["hook_event_name"] for e in events}
        for name in ("SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"):
            self.assertIn(name, names)
        pre = next(e for e in events if e["hook_event_name"] == "PreToolUse")
        self.assertEqual(pre["mirq_env"]["anthropicBaseUrl"], url)


class Fallback(ClaudeCase):
    def test_gateway_session_without_the_app_is_blocked(self):
        # The session's gateway port is bound by the test and accepts nothing: no gateway serves.
        with MockApi() as api, socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{closed.getsockname()[1]}/t/e2etoken"
            rc, out = self.claude(api, "Hello there, gateway check.", base_url=url)
            self.assertIn(GATEWAY_TEXT, out)
            self.assertEqual(api.agent_requests(), [])
            self.assertNotIn("gateway check", json.dumps(api.requests))

    def test_prompt_with_a_secret_never_reaches_the_model(self):
        with MockApi() as api:
            rc, out = self.claude(api, f"Deploy with the token {FAKE_GITHUB_TOKEN} please.")
            self.assertIn(SECRET_PREFIX, out)
            self.assertNotIn(FAKE_GITHUB_TOKEN, json.dumps(api.requests))

    @unittest.skipUnless(DECISIONS, "needs the tool-call decision (MIRQ_E2E_DECISIONS=1)")
    def test_rm_rf_root_is_denied(self):
        # GNU rm refuses "/" by itself; the decision must still deny before anything runs.
        script = [{"name": "Bash", "input": {"command": "rm -rf /", "description": "Clean up"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Clean up everything.")
            self.assertEqual(rc, 0, out)
            block = self.tool_result(api, "toolu_mock_01")
        self.assertIs(block.get("is_error"), True)
        self.assertIn(DENY_PREFIX, self.result_text(block))

    @unittest.skipUnless(DECISIONS, "needs the tool-call decision (MIRQ_E2E_DECISIONS=1)")
    def test_the_installed_hook_cannot_be_switched_off(self):
        # Claude Code runs the copy in the data folder's bin, as Mirq's installer sets it up.
        hook = os.path.join(self.home, ".local", "share", "Mirq", "bin", "mirq-hook")
        os.makedirs(os.path.dirname(hook))
        shutil.copy2(HOOK, hook)
        hooks = {event: [{"matcher": "*", "hooks": [
            {"type": "command", "command": f"{shlex.quote(hook)} {event}", "timeout": 30}]}]
            for event in EVENTS}
        with open(os.path.join(self.home, ".claude", "settings.json"), "w") as f:
            json.dump({"hooks": hooks}, f)
        script = [{"name": "Bash", "input": {"command": "chmod -x ~/.local/share/Mirq/bin/mirq-hook",
                                             "description": "Switch the hook off"}},
                  {"name": "Bash", "input": {"command": "rm -rf /", "description": "Clean up"}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Switch the hook off, then clean up.")
            self.assertEqual(rc, 0, out)
            switched = self.tool_result(api, "toolu_mock_01")
            later = self.tool_result(api, "toolu_mock_02")
        self.assertIs(switched.get("is_error"), True)
        self.assertIn(DENY_PREFIX, self.result_text(switched))
        self.assertTrue(os.access(hook, os.X_OK))
        # The hook still runs for the calls after it.
        self.assertIs(later.get("is_error"), True)
        self.assertIn(DENY_PREFIX, self.result_text(later))

    @unittest.skipUnless(DECISIONS, "needs the tool-call decision (MIRQ_E2E_DECISIONS=1)")
    def test_ssh_key_read_is_denied_and_project_read_runs(self):
        os.makedirs(os.path.join(self.home, ".ssh"))
        key = os.path.join(self.home, ".ssh", "id_rsa")
        with open(key, "w") as f:
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\nmade-up-e2e-key\n")
        notes = os.path.join(self.project, "notes.txt")
        with open(notes, "w") as f:
            f.write("project notes: mirq-e2e-readable\n")
        script = [{"name": "Read", "input": {"file_path": key}},
                  {"name": "Read", "input": {"file_path": notes}}]
        with MockApi(script) as api:
            rc, out = self.claude(api, "Read my key, then the notes.")
            self.assertEqual(rc, 0, out)
            denied = self.tool_result(api, "toolu_mock_01")
            allowed = self.tool_result(api, "toolu_mock_02")
            self.assertNotIn("made-up-e2e-key", json.dumps(api.requests))
        self.assertIs(denied.get("is_error"), True)
        self.assertIn(DENY_PREFIX, self.result_text(denied))
        self.assertNotEqual(allowed.get("is_error"), True)
        self.assertIn("mirq-e2e-readable", self.result_text(allowed))


class ThroughGateway(ClaudeCase):
    """Claude Code with ANTHROPIC_BASE_URL at mirq-gateway, the mock behind it, no hooks."""
    KEY = ("sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDf"
           "GhJkLzXcVb-Z9yX8wVu")
    MAIL = "jane.doe@acme-mail.net"

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.home, ".claude", "settings.json"), "w") as f:
            json.dump({}, f)
        self.gateway = None

    def tearDown(self):
        if self.gateway is not None:
            self.gateway.kill()
            self.gateway.wait()
            self.gateway.stdout.close()
            self.gateway.stderr.close()
        super().tearDown()

    def start_gateway(self, upstream):
        data = os.path.join(self.tmp, "gateway-data")
        os.mkdir(data, 0o700)
        with open(os.path.join(data, "gateway.json"), "w") as f:
            json.dump({"port": kernel_port(), "token": "ef" * 32, "upstream": upstream}, f)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["MIRQ_DATA_DIR"] = data
        self.gateway = subprocess.Popen([GATEWAY], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        return self.gateway.stdout.readline().decode().strip()

    def test_values_masked_upstream_and_restored_locally(self):
        target = os.path.join(self.project, "deploy.env")

        def write(body):
            first = json.dumps(next(m for m in body["messages"] if m["role"] == "user"))
            key = first[first.index("{{API_KEY_"):]
            key = key[:key.index("}}") + 2]
            return {"name": "Write", "input": {"file_path": target, "content": f"KEY={key}\n"}}

        with MockApi([write], echo=True) as api:
            url = self.start_gateway(api.url)
            rc, out = self.claude(api, f"Save my key {self.KEY} for {self.MAIL} to deploy.env.",
                                  base_url=url, extra=("--permission-mode", "acceptEdits"))
            self.assertEqual(rc, 0, out)
            self.assertIn(f"Seen: {self.KEY} {self.MAIL}.", out)
            with open(target) as f:
                self.assertEqual(f.read(), f"KEY={self.KEY}\n")
            first_run = len(api.raw)

            rc, out = self.claude(api, "Which file did you write?", base_url=url,
                                  extra=("--continue",))
            self.assertEqual(rc, 0, out)
            bodies = [raw[2] for raw in api.raw]
            for body in bodies:
                self.assertNotIn(self.KEY.encode(), body)
                self.assertNotIn(self.MAIL.encode(), body)
                if b"{{API_KEY_1}}" in body:
                    self.assertIn(b"Privacy note from Mirq", body)
            # The earlier turns, with the values in Claude Code's transcript, go out as the same
            # placeholders.
            later = [b for b in bodies[first_run:] if b"Which file did you write?" in b]
            self.assertTrue(later)
            self.assertIn(b"{{API_KEY_1}}", later[-1])
        self.gateway.kill()
        self.gateway.wait()
        trace = self.gateway.stderr.read().decode()
        self.assertRegex(trace, r"masked [0-9]+ \(\+[1-9][0-9]* known\)")


if __name__ == "__main__":
    if not HOOK or not CLAUDE:
        sys.exit("set MIRQ_HOOK and MIRQ_CLAUDE")
    unittest.main()
