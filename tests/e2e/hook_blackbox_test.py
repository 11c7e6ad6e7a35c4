#!/usr/bin/env python3
"""Black-box tests of mirq-hook: standard input and output, exit status, and the bytes on the
relay socket, against the test-only relay server. The hook program's path is in MIRQ_HOOK."""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import golden_record
from relay_stand_in import RelayStandIn

HOOK = os.environ.get("MIRQ_HOOK", "")
GATEWAY = os.environ.get("MIRQ_GATEWAY", "")



def owned_port(listen):
    """A loopback port this test holds for its whole run: bound on 127.0.0.1 and, where the machine
    has it, on ::1, so that no other program can answer on it; listening only when asked."""
    held = []
    v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    v4.bind(("127.0.0.1", 0))
    held.append(v4)
    port = v4.getsockname()[1]
    try:
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::1", port))
        held.append(v6)
    except OSError:
        pass
    if listen:
        v4.listen(16)
    return port, held


# A gateway URL that nothing answers on (the desktop is down), and one where a program that is
# not Mirq's (this test) listens.
CLOSED_PORT, _CLOSED_SOCKETS = owned_port(listen=False)
FOREIGN_PORT, _FOREIGN_SOCKETS = owned_port(listen=True)
GATEWAY_URL = f"http://127.0.0.1:{CLOSED_PORT}/t/abc"
FOREIGN_URL = f"http://127.0.0.1:{FOREIGN_PORT}/t/abc"


def stop_line(port, whose):
    """The answer that stops a session whose gateway port `whose` serves."""
    reason = (f"Mirq stopped this session: port {port} of ANTHROPIC_BASE_URL is served by {whose}, "
              "not by Mirq's gateway; your prompts and API key would go there. Apply protection "
              "again in Mirq's settings, then restart Claude Code.")
    return (canonical({"continue": False, "stopReason": reason}) + "\n").encode()
GATEWAY_TEXT = ("Mirq is not running. This Claude Code session sends its requests through the Mirq "
                "gateway, so it can't reach Claude until Mirq is started. Start Mirq, then send "
                "your prompt again.")
GATEWAY_BLOCK = ('{"decision":"block","hookSpecificOutput":{"hookEventName":"UserPromptSubmit",'
                 '"suppressOriginalPrompt":false},"reason":"' + GATEWAY_TEXT + '"}\n').encode()


def canonical(value):
    """The hook's own layout: compact, keys in byte order, non-ASCII unescaped."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class HookCase(RelayStandIn, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mirq-hook-test-")
        self.run_dir = os.path.join(self.tmp, "run")
        os.mkdir(self.run_dir, 0o700)
        # The server may run as another user: let it reach the socket folder.
        os.chmod(self.tmp, 0o755)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.socket = os.path.join(self.run_dir, "mirq.sock")
        self.record = os.path.join(self.tmp, "requests")
        self.server = None
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.run_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
        }

    def tearDown(self):
        self.stop_server()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def hook(self, stdin, *args, env=None, cwd=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        run_env = {k: v for k, v in run_env.items() if v is not None}
        if isinstance(stdin, str):
            stdin = stdin.encode()
        p = subprocess.run([HOOK, *args], input=stdin, capture_output=True, env=run_env,
                           cwd=cwd or self.tmp, timeout=60)
        golden = golden_record.stream("hook")
        golden.add("args", json.dumps(args))
        golden.add("stdin", stdin)
        golden.add("stdout", p.stdout)
        golden.add("exit", str(p.returncode))
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        return p.stdout

    def start_gateway(self):
        """Runs the real mirq-gateway for this test; its port."""
        env = dict(self.env, MIRQ_DATA_DIR=os.path.join(self.tmp, "gateway-data"))
        proc = subprocess.Popen([GATEWAY, "ignored"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

        def end():
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.addCleanup(end)
        url = proc.stdout.readline().decode()
        self.assertTrue(url.startswith("http://127.0.0.1:"), url)
        return int(url.split(":")[2].split("/")[0])

    def requests(self, count=1):
        """The request lines the server recorded, once `count` have arrived."""
        # Generous: a loaded machine can take seconds to schedule the server's write.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.record, "rb") as f:
                data = f.read()
            # The server may still be writing a long line; each complete one ends in a line feed.
            lines = data.splitlines(keepends=True)
            if len(lines) >= count and data.endswith(b"\n"):
                return lines
            time.sleep(0.01)
        self.fail("the relay server recorded no request")

    def request(self, *args, stdin='{"session_id":"s"}', env=None, cwd=None):
        """Runs the hook against a server that answers null and returns the parsed request.

        The hook gives the relay 1.5 s (a quick event) or 2 s (no reply) from when it has read
        the event; an event here is small enough that the load cannot decide, or one of the
        approval class, whose wait is far longer than reading and cutting it takes."""
        if self.server is None:
            self.start_server(b'{"stdout":null}\n')
        open(self.record, "wb").close()
        self.assertEqual(self.hook(stdin, *args, env=env, cwd=cwd), b"")
        line = self.requests()[0]
        self.assertTrue(line.endswith(b"\n"))
        return json.loads(line)


class BadInput(HookCase):
    def test_inputs_without_an_object_give_no_output(self):
        cases = [b"", b"   \n\t", b"[]", b"null", b"42", b'"PreToolUse"', b"{", b"{}{}",
                 b"not json", b'{"prompt":"\xff"}', b"\xef\xbb\xbf", b'{"a":1,}']
        for stdin in cases:
            for event in ("PreToolUse", "UserPromptSubmit"):
                with self.subTest(stdin=stdin, event=event):
                    self.assertEqual(
                        self.hook(stdin, event, env={"ANTHROPIC_BASE_URL": GATEWAY_URL}), b"")

    def test_no_relay_and_no_fallback_answer_gives_no_output(self):
        for event in ("PreToolUse", "PostToolUse", "Notification", "SessionStart",
                      "PermissionRequest", "", "pretooluse"):
            with self.subTest(event=event):
                self.assertEqual(self.hook('{"tool_input":{}}', event), b"")

    def test_missing_tool_name_gives_no_output(self):
        self.assertEqual(self.hook('{"tool_input":{"command":"rm -rf /"}}', "PreToolUse"), b"")
        self.assertEqual(self.hook('{"tool_name":7}', "PreToolUse"), b"")


class RequestLine(HookCase):
    def test_request_bytes(self):
        stdin = ('{"z":1,"tool_input":{"b":"\\u00e9\\n","a":[1.5,true,null]},"cwd":"/p",'
                 '"hook_event_name":"PreToolUse","session_id":"s"}')
        self.start_server(b'{"stdout":null}\n')
        self.hook(stdin, "PreToolUse", "--agent", "claude",
                  env={"ANTHROPIC_BASE_URL": "https://api.example.test", "TERM_PROGRAM": "vt",
                       "CLAUDE_CODE_SSE_PORT": "4242", "VSCODE_PID": "\udcff"})
        expected = {
            "cwd": "/p", "hook_event_name": "PreToolUse", "mirq_agent": "claude",
            "mirq_env": {"anthropicBaseUrl": "https://api.example.test", "home": self.home},
            "mirq_wants_reply": True, "session_id": "s", "session_pid": "4242",
            "term_program": "vt", "term_session_id": "", "tool_input": {"a": [1.5, True, None],
                                                                        "b": "é\n"},
            # The VSCODE_PID above is the byte FF, not valid UTF-8: it becomes "".
            "vscode_pid": "", "wt_session": "", "z": 1}
        line = self.requests()[0]
        self.assertEqual(line, (canonical(expected) + "\n").encode())

    def test_byte_order_mark_is_dropped(self):
        plain = self.request("PreToolUse", stdin='{"tool_name":"Bash"}')
        marked = self.request("PreToolUse", stdin=b'\xef\xbb\xbf{"tool_name":"Bash"}')
        self.assertEqual(plain, marked)

    def test_event_name_and_agent_from_the_command_line(self):
        cases = [  # args, input's hook_event_name (None: absent), expected name, expected agent
            (["PreToolUse"], "PostToolUse", "PostToolUse", None),
            (["PreToolUse"], "", "PreToolUse", None),
            (["PreToolUse"], 5, "PreToolUse", None),
            (["--agent", "PreToolUse"], None, "", "PreToolUse"),
            (["--agent", "PreToolUse"], "Stop", "Stop", "PreToolUse"),
            (["--agent", "x", "PreToolUse"], None, "PreToolUse", "x"),
            (["--agent", "", "PreToolUse"], None, "PreToolUse", None),
            (["", "SessionStart", "PreToolUse"], None, "SessionStart", None),
            (["--agent", "a", "--agent", "b", "Stop"], None, "Stop", "b"),
            (["Stop", "--agent"], None, "Stop", None),
        ]
        for args, given, name, agent in cases:
            with self.subTest(args=args, given=given):
                event = {} if given is None else {"hook_event_name": given}
                req = self.request(*args, stdin=json.dumps(event))
                self.assertEqual(req["hook_event_name"], name)
                self.assertEqual(req.get("mirq_agent"), agent)

    def test_enrichment_keeps_what_the_input_has(self):
        req = self.request("Stop", stdin=json.dumps(
            {"cwd": "", "term_program": None, "wt_session": 3, "mirq_env": {"x": 1},
             "mirq_agent": "mine"}), env={"ANTHROPIC_BASE_URL": "", "TERM_PROGRAM": "vt",
                                          "WT_SESSION": "w"}, cwd=self.home)
        self.assertEqual(req["cwd"], self.home)
        self.assertIsNone(req["term_program"])
        self.assertEqual(req["wt_session"], 3)
        self.assertEqual(req["mirq_env"], {"anthropicBaseUrl": None, "home": self.home})
        self.assertEqual(req["mirq_agent"], "mine")
        self.assertIs(req["mirq_wants_reply"], False)
        req = self.request("Stop", stdin='{"cwd":"/kept"}', cwd=self.home)
        self.assertEqual(req["cwd"], "/kept")
        req = self.request("Stop", stdin='{"cwd":7}', cwd=self.home)
        self.assertEqual(req["cwd"], self.home)

    def test_wants_reply_by_class(self):
        for name, wants in [("PreToolUse", True), ("PostToolUse", True), ("SessionStart", True),
                            ("UserPromptSubmit", True), ("PermissionRequest", True),
                            ("Notification", False), ("Stop", False), ("", False),
                            ("pretooluse", False)]:
            with self.subTest(name=name):
                req = self.request(stdin=json.dumps({"hook_event_name": name}))
                self.assertIs(req["mirq_wants_reply"], wants)


# The events here are tens of MiB: cutting them takes the hook long enough on a loaded machine that
# the 1.5 s or 2 s it gives the relay for other events could run out first. The cuts do not depend
# on the event, so they come as a PermissionRequest, for which the hook waits 110 s.
class Truncation(HookCase):
    def test_tool_response_is_dropped_first(self):
        event = {"hook_event_name": "PermissionRequest", "tool_response": "x" * (20 << 20),
                 "tool_input": {"file_path": "/a"}}
        req = self.request(stdin=json.dumps(event))
        self.assertNotIn("tool_response", req)
        self.assertIs(req["mirq_truncated"], True)
        self.assertEqual(req["tool_input"], {"file_path": "/a"})

    def test_a_small_request_is_not_marked(self):
        req = self.request(stdin='{"hook_event_name":"PostToolUse","tool_response":"ok"}')
        self.assertEqual(req["tool_response"], "ok")
        self.assertNotIn("mirq_truncated", req)

    def test_strings_are_cut_in_three_steps(self):
        # One 17 MiB string alone: the first cut (1 MiB) suffices.
        req = self.request(stdin=json.dumps({"hook_event_name": "PermissionRequest",
                                             "big": "y" * (17 << 20), "small": "s" * 1048577}))
        self.assertEqual(req["big"], "y" * 1048576 + "…")
        self.assertEqual(req["small"], "s" * 1048576 + "…")
        # 300 strings of 70,000 bytes stay too long after the 64 KiB cut: the 2,000-byte cut
        # follows. A two-byte character across byte 2,000 is kept out whole.
        many = ["m" * 70000 for _ in range(300)]
        many[0] = "a" * 1999 + "é" + "b" * 68000
        event = {"hook_event_name": "PermissionRequest", "many": many, "exact": "e" * 2000,
                 "nested": {"k" * 3000: ["n" * 2500]}}
        req = self.request(stdin=json.dumps(event))
        self.assertEqual(req["many"][0], "a" * 1999 + "…")
        self.assertEqual(req["many"][1], "m" * 2000 + "…")
        self.assertEqual(req["exact"], "e" * 2000)
        self.assertEqual(req["nested"], {"k" * 3000: ["n" * 2000 + "…"]})
        self.assertIs(req["mirq_truncated"], True)


class Replies(HookCase):
    def answer(self, reply, event="PreToolUse", stdin='{"tool_name":"Bash"}', **kw):
        self.start_server(reply, **kw)
        return self.hook(stdin, event, env={"ANTHROPIC_BASE_URL": GATEWAY_URL})

    def test_reply_is_printed_with_keys_in_byte_order(self):
        out = self.answer(b'{"x":1, "stdout": {"z": [1, {"b": 2, "a": "\\u00e9"}], '
                          b'"a": null}}\nmore bytes\n')
        self.assertEqual(out, '{"a":null,"z":[1,{"a":"é","b":2}]}\n'.encode())

    def test_reply_classes(self):
        # UserPromptSubmit with a gateway address makes the fallback visible.
        cases = [
            (b'{"stdout":{}}\n', b"{}\n"),
            (b'{"stdout":null}\n', b""),
            (b'{"stdout":{"ok":true}}', b'{"ok":true}\n'),  # no line feed, then closed
            (b'{"stdout":"text"}\n', GATEWAY_BLOCK),
            (b'{"stdout":[]}\n', GATEWAY_BLOCK),
            (b'{"stdout":1}\n', GATEWAY_BLOCK),
            (b'{"other":{}}\n', GATEWAY_BLOCK),
            (b'[{"stdout":{}}]\n', GATEWAY_BLOCK),
            (b"\n", GATEWAY_BLOCK),
            (b"", GATEWAY_BLOCK),
            (b"garbage\n", GATEWAY_BLOCK),
            (b'{"stdout":{"a":"\xff"}}\n', GATEWAY_BLOCK),
        ]
        for reply, expected in cases:
            with self.subTest(reply=reply):
                self.assertEqual(self.answer(reply, "UserPromptSubmit", '{"prompt":"hi"}'),
                                 expected)

    def test_late_never_and_early_close_fall_back(self):
        for kw in ({"delay": 3.0}, {"mode": "never"}, {"mode": "close-early"},
                   {"mode": "close-at-once"}, {"mode": "busy"}):
            with self.subTest(**kw):
                out = self.answer(b'{"stdout":{"late":true}}\n', "UserPromptSubmit",
                                  '{"prompt":"hi"}', **kw)
                self.assertEqual(out, GATEWAY_BLOCK)

    def test_peer_vanishing_mid_write(self):
        stdin = json.dumps({"prompt": "hi", "padding": "p" * (8 << 20)})
        self.assertEqual(self.answer(b"", "UserPromptSubmit", stdin, mode="close-at-once"),
                         GATEWAY_BLOCK)

    def test_no_reply_class_does_not_wait_for_an_answer(self):
        self.start_server(mode="never")
        self.assertEqual(self.hook('{"message":"m"}', "Notification"), b"")
        self.assertIs(json.loads(self.requests()[0])["mirq_wants_reply"], False)

    def test_closed_standard_output_lends_its_number_to_nothing(self):
        # A socket or file opened on the number of a closed standard stream would receive what
        # is meant for that stream: here the fallback's answer would reach the relay server.
        closed = self.record + ".closed"
        for fds in ((1,), (1, 2)):
            with self.subTest(closed=fds):
                self.start_server(mode="never")
                if os.path.exists(closed):
                    os.unlink(closed)
                p = subprocess.run([HOOK, "UserPromptSubmit"], input=b'{"prompt":"hi"}',
                                   env=dict(self.env, ANTHROPIC_BASE_URL=GATEWAY_URL),
                                   cwd=self.tmp, timeout=60,
                                   preexec_fn=lambda: [os.close(fd) for fd in fds])
                self.assertEqual(p.returncode, 0)
                deadline = time.monotonic() + 30
                while not os.path.exists(closed) and time.monotonic() < deadline:
                    time.sleep(0.01)
                with open(closed, "rb") as f:
                    self.assertEqual(f.read(), b"")

    def test_permission_request_answer(self):
        out = self.answer(b'{"stdout":{"hookSpecificOutput":{"hookEventName":'
                          b'"PermissionRequest","decision":{"behavior":"allow"}}}}\n',
                          "PermissionRequest")
        self.assertEqual(out, b'{"hookSpecificOutput":{"decision":{"behavior":"allow"},'
                              b'"hookEventName":"PermissionRequest"}}\n')

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the server as another user")
    def test_server_of_another_user_never_sees_the_request(self):
        # The runtime folder stays private: only the peer check may keep the request back.
        out = self.answer(b'{"stdout":{"leaked":true}}\n', "UserPromptSubmit",
                          '{"prompt":"hi"}', as_uid=65534)
        self.assertEqual(out, GATEWAY_BLOCK)
        with open(self.record, "rb") as f:
            self.assertEqual(f.read(), b"")


class Folders(HookCase):
    def test_unusable_runtime_folder_is_unreachable(self):
        # A server listens, but the runtime folder is open to others: the hook does not use it.
        self.start_server(b'{"stdout":{"used":true}}\n')
        os.chmod(self.run_dir, 0o755)
        out = self.hook('{"prompt":"hi"}', "UserPromptSubmit",
                        env={"ANTHROPIC_BASE_URL": GATEWAY_URL})
        os.chmod(self.run_dir, 0o700)
        self.assertEqual(out, GATEWAY_BLOCK)


SECRET_PREFIX = "Mirq is not running, so this prompt was not sent: it contains "
SECRET_SUFFIX = (". Start Mirq to have secrets masked automatically, or remove them and send "
                 "again.")
# Made-up values in the shapes of real tokens.
GITHUB_A = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"
GITHUB_B = "ghp_Aq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"
AWS_KEY = "AKIAQX7MIRQE2ETEST7Z"


class PromptFallback(HookCase):
    def prompt(self, text, env=None, cwd=None):
        out = self.hook(json.dumps({"prompt": text}), "UserPromptSubmit", env=env, cwd=cwd)
        return json.loads(out) if out else None

    def write_policy(self, folder, content):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "policy.json"), "wb") as f:
            f.write(content)

    def reason(self, answer):
        self.assertIsNotNone(answer)
        self.assertEqual(answer["decision"], "block")
        self.assertEqual(answer["hookSpecificOutput"],
                         {"hookEventName": "UserPromptSubmit", "suppressOriginalPrompt": True})
        self.assertTrue(answer["reason"].startswith(SECRET_PREFIX), answer["reason"])
        self.assertTrue(answer["reason"].endswith(SECRET_SUFFIX), answer["reason"])
        return answer["reason"][len(SECRET_PREFIX):-len(SECRET_SUFFIX)]

    def test_secret_labels_are_counted_once(self):
        one = self.reason(self.prompt(f"use {GITHUB_A} or {GITHUB_B}"))
        self.assertRegex(one, r"^a secret \([^,]+\)$")
        two = self.reason(self.prompt(f"use {GITHUB_A} and {AWS_KEY}, mail me@example.com"))
        self.assertRegex(two, r"^2 secrets \([^,]+, [^,]+\)$")
        self.assertIn(one[len("a secret ("):-1], two)

    def test_personal_data_and_empty_prompts_pass(self):
        self.assertIsNone(self.prompt("write to jane.doe@example.com"))
        self.assertIsNone(self.prompt(""))
        self.assertIsNone(self.prompt("hello"))

    def test_policy_file_of_the_configuration_folder(self):
        config = os.path.join(self.home, ".config", "Mirq")
        cases = [  # policy.json bytes, whether the secret still blocks
            (None, True),
            (b'{"mode":"monitor"}', False),
            (b'\xef\xbb\xbf{"mode":"monitor"}', False),
            (b'{"mode":"monitor"', True),  # not JSON: the default policy
            (b'{"mode":"monitor","unknownKey":1}\xff', True),  # not UTF-8
            (b"", True),
            (b'{"privacy":{"blockSecretPromptsWithoutGateway":false}}', False),
        ]
        for content, blocks in cases:
            with self.subTest(content=content):
                if content is None:
                    shutil.rmtree(config, ignore_errors=True)
                else:
                    self.write_policy(config, content)
                answer = self.prompt(f"token {GITHUB_A}")
                self.assertEqual(answer is not None, blocks, answer)
        # A policy that switches the secret check off still leaves the gateway check.
        answer = self.prompt(f"token {GITHUB_A}", env={"ANTHROPIC_BASE_URL": GATEWAY_URL})
        self.assertEqual(answer["reason"], GATEWAY_TEXT)

    @unittest.skipUnless(GATEWAY, "set MIRQ_GATEWAY to the mirq-gateway program")
    def test_a_serving_gateway_lets_prompts_through(self):
        # mirq-gateway alone masks and forwards: a prompt passes, a secret is still held back.
        # Also a localhost URL, and one that names no gateway at all.
        port = self.start_gateway()
        for url in (f"http://127.0.0.1:{port}/t/abc", f"http://localhost:{port}/t/abc"):
            with self.subTest(url=url):
                self.assertIsNone(self.prompt("hello", env={"ANTHROPIC_BASE_URL": url}))
                self.reason(self.prompt(f"token {GITHUB_A}", env={"ANTHROPIC_BASE_URL": url}))
        self.assertIsNone(self.prompt("hello", env={"ANTHROPIC_BASE_URL": "https://api.example"}))
        self.assertEqual(self.prompt("hello", env={"ANTHROPIC_BASE_URL": GATEWAY_URL})["reason"],
                         GATEWAY_TEXT)

    def test_custom_terms_count_as_secrets(self):
        self.write_policy(os.path.join(self.home, ".config", "Mirq"),
                          b'{"privacy":{"detector":{"customTerms":["project-zebra"]}}}')
        self.reason(self.prompt("the plan for project-zebra"))

    def test_which_folder_holds_the_policy(self):
        monitor = b'{"mode":"monitor"}'
        elsewhere = os.path.join(self.tmp, "elsewhere")
        self.write_policy(elsewhere, monitor)
        self.assertIsNone(self.prompt(f"token {GITHUB_A}", env={"MIRQ_CONFIG_DIR": elsewhere}))
        # A relative MIRQ_CONFIG_DIR and a Mirq folder below the current folder are never read:
        # the agent's project could supply them.
        project = os.path.join(self.tmp, "project")
        self.write_policy(os.path.join(project, "Mirq"), monitor)
        self.write_policy(os.path.join(project, "cfg"), monitor)
        for env in ({"MIRQ_CONFIG_DIR": "cfg"}, {"HOME": None, "XDG_CONFIG_HOME": None},
                    {"HOME": "relative", "XDG_CONFIG_HOME": "Mirq"}):
            with self.subTest(env=env):
                self.reason(self.prompt(f"token {GITHUB_A}", env=env, cwd=project))

    def test_a_policy_that_is_no_file_is_the_built_in_one(self):
        # A FIFO would stall the hook past Claude Code's time-out, a link to a device or a huge
        # file would make it read without end: each reads as no policy, so the defaults decide.
        config = os.path.join(self.home, ".config", "Mirq")
        os.makedirs(config, exist_ok=True)
        path = os.path.join(config, "policy.json")
        huge = os.path.join(self.tmp, "huge.json")
        with open(huge, "wb") as f:
            f.write(b'{"mode":"monitor","x":"' + b" " * (5 << 20) + b'"}')
        for name, make in (("fifo", lambda: os.mkfifo(path)),
                           ("device", lambda: os.symlink("/dev/zero", path)),
                           ("huge", lambda: os.symlink(huge, path))):
            with self.subTest(name):
                make()
                self.reason(self.prompt(f"token {GITHUB_A}"))
                os.remove(path)


ASK_NOTE = " (checked by mirq-hook's built-in policy because the Mirq app is not running)"
DENY_PREFIX = "Mirq blocked this: "


class ToolCallFallback(HookCase):
    def decide(self, tool, tool_input, env=None, cwd=None):
        project = os.path.join(self.tmp, "project")
        os.makedirs(project, exist_ok=True)
        event = {"tool_name": tool, "tool_input": tool_input, "cwd": project}
        out = self.hook(json.dumps(event), "PreToolUse", env=env, cwd=cwd)
        if not out:
            return None
        answer = json.loads(out)
        self.assertEqual(list(answer), ["hookSpecificOutput"])
        specific = answer["hookSpecificOutput"]
        self.assertEqual(specific["hookEventName"], "PreToolUse")
        self.assertNotIn("updatedInput", specific)
        return specific["permissionDecision"], specific["permissionDecisionReason"]

    def test_kinds_and_reasons(self):
        kind, reason = self.decide("Bash", {"command": "rm -rf /"})
        self.assertEqual(kind, "deny")
        self.assertTrue(reason.startswith(DENY_PREFIX), reason)
        self.assertNotIn(ASK_NOTE, reason)
        kind, reason = self.decide("Bash", {"command": "ls"})
        self.assertEqual(kind, "allow")
        self.assertNotIn(ASK_NOTE, reason)
        kind, reason = self.decide("Bash", {"command": "git push origin main"})
        self.assertEqual(kind, "ask")
        self.assertTrue(reason.endswith(ASK_NOTE), reason)
        self.assertNotEqual(reason, ASK_NOTE.lstrip())

    def test_protected_paths(self):
        data = os.path.join(self.tmp, "data")
        for path in (os.path.join(data, "vault.bin"), os.path.abspath(HOOK),
                     os.path.join(self.home, ".config", "Mirq", "policy.json"),
                     os.path.join(self.home, ".claude", "settings.local.json"),
                     os.path.join(self.run_dir, "mirq.sock")):
            with self.subTest(path=path):
                kind, reason = self.decide("Write", {"file_path": path, "content": "x"},
                                           env={"MIRQ_DATA_DIR": data})
                self.assertEqual(kind, "deny", reason)

    def test_commands_that_switch_mirq_off_and_hidden_reads(self):
        hook = os.path.join(self.home, ".local", "share", "Mirq", "bin", "mirq-hook")
        os.makedirs(os.path.dirname(hook))
        shutil.copy2(HOOK, hook)
        project = os.path.join(self.tmp, "project")
        os.makedirs(project)
        os.makedirs(os.path.join(self.home, ".ssh"))
        key = os.path.join(self.home, ".ssh", "id_rsa")
        with open(key, "w") as f:
            f.write("made-up key\n")
        os.symlink(key, os.path.join(project, "k.txt"))
        read = "node -e \"console.log(require('fs').readFileSync(process.env.HOME+'/.ssh/id_rsa'))\""
        cases = [
            # Switching Mirq off: its hook, its policy, its processes.
            ("Bash", {"command": "chmod -x ~/.local/share/Mirq/bin/mirq-hook"}, "deny"),
            ("Bash", {"command": f"ln -sf /bin/true {hook}"}, "deny"),
            ("Bash", {"command": "cp /bin/true $HOME/.local/share/Mirq/bin/mirq-hook"}, "deny"),
            ("Bash", {"command": "kill -9 $(pidof mirq)"}, "deny"),
            ("Bash", {"command": "kill -STOP $(pgrep mirq)"}, "deny"),
            ("Bash", {"command": "chmod 000 ~/.config/Mirq/policy.json"}, "deny"),
            # Protected files read through other programs, links, expansions, globs and cd.
            ("Bash", {"command": "base64 ~/.ssh/id_rsa"}, "deny"),
            ("Bash", {"command": "xxd ~/.gnupg/pubring.kbx"}, "deny"),
            ("Bash", {"command": "tar cz ~/.ssh"}, "deny"),
            ("Bash", {"command": "grep -r . ~/.aws"}, "deny"),
            ("Bash", {"command": "printf %s ~/.ssh/id_rsa | xargs cat"}, "deny"),
            ("Bash", {"command": read}, "deny"),
            ("Bash", {"command": "ln -s ~/.ssh/id_rsa k2.txt"}, "deny"),
            ("Read", {"file_path": os.path.join(project, "k.txt")}, "deny"),
            ("Bash", {"command": "cat k.txt"}, "deny"),
            ("Bash", {"command": "cat $HOME/.ssh/id_rsa"}, "deny"),
            ("Bash", {"command": "cat ${HOME}/.ssh/id_rsa"}, "deny"),
            ("Bash", {"command": "cat ~/.s?h/id_rsa"}, "deny"),
            ("Bash", {"command": "cd ~ && cat .ssh/id_rsa"}, "deny"),
            ("Read", {"file_path": "/proc/self/root" + key}, "deny"),
            # An unknown tool is left to Claude Code; an input of the wrong shape is asked about.
            ("bash", {"command": "cat ~/.ssh/id_rsa"}, None),
            ("Bash", {"command": ["cat", key]}, "ask"),
            # The neighbours stay allowed.
            ("Bash", {"command": "chmod +x ./build.sh"}, "allow"),
            ("Bash", {"command": "ln -s src/a b"}, "allow"),
            ("Bash", {"command": "kill %1"}, "allow"),
            ("Bash", {"command": "cat README.md"}, "allow"),
            ("Bash", {"command": "grep -r TODO src"}, "allow"),
        ]
        for tool, tool_input, kind in cases:
            with self.subTest(tool=tool, tool_input=tool_input):
                answer = self.decide(tool, tool_input)
                self.assertEqual(answer[0] if answer else None, kind, answer)
        self.assertTrue(os.access(hook, os.X_OK))
        # "~name" is that user's home: here the home of the user running the test.
        me = pwd.getpwuid(os.getuid())
        answer = self.decide("Read", {"file_path": f"~{me.pw_name}/.ssh/id_rsa"},
                             env={"HOME": me.pw_dir})
        self.assertEqual(answer[0], "deny", answer)

    def test_monitor_policy_and_project_policy(self):
        project = os.path.join(self.tmp, "project")
        monitor = b'{"mode":"monitor"}'
        for folder in (os.path.join(project, "Mirq"), os.path.join(project, "cfg")):
            os.makedirs(folder)
            with open(os.path.join(folder, "policy.json"), "wb") as f:
                f.write(monitor)
        # Only the configuration folder's policy counts, never one below the current folder.
        for env in ({"MIRQ_CONFIG_DIR": "cfg"}, {"HOME": None, "XDG_CONFIG_HOME": None}):
            with self.subTest(env=env):
                self.assertEqual(self.decide("Bash", {"command": "rm -rf /"}, env=env,
                                             cwd=project)[0], "deny")
        self.assertIsNone(self.decide("Bash", {"command": "rm -rf /"},
                                      env={"MIRQ_CONFIG_DIR": os.path.join(project, "cfg")}))


class PortGuard(HookCase):
    """A session's gateway port served by whom: Mirq's gateway lets the events through, anything
    else stops the session at every event, whether the desktop answers or not."""
    EVENTS = [
        ("PreToolUse", {"tool_name": "Bash", "tool_input": {"command": "ls"}}),
        ("UserPromptSubmit", {"prompt": "hello"}),
        ("Stop", {}),
    ]

    def each_event(self, url, expected):
        for event, payload in self.EVENTS:
            with self.subTest(url=url, event=event):
                self.assertEqual(self.hook(json.dumps(payload), event,
                                           env={"ANTHROPIC_BASE_URL": url}), expected)

    def test_another_program_on_the_port_stops_the_session(self):
        line = stop_line(FOREIGN_PORT, "another program")
        self.each_event(FOREIGN_URL, line)
        self.each_event(f" http://localhost:{FOREIGN_PORT}/t/abc/v1 ", line)
        # An answer of the desktop stands (it checks the port itself); an event it only receives,
        # and one whose answer is not usable, are checked here.
        self.start_server(b'{"stdout":null}\n')
        for event, payload in self.EVENTS:
            with self.subTest(event=event, reply="none"):
                self.assertEqual(self.hook(json.dumps(payload), event,
                                           env={"ANTHROPIC_BASE_URL": FOREIGN_URL}),
                                 line if event == "Stop" else b"")
        self.start_server(b"garbage\n")
        self.each_event(FOREIGN_URL, line)

    def test_nothing_on_the_port_stops_all_but_the_prompt(self):
        # The prompt gets the built-in hold that says Mirq is down; nothing can be sent anyway.
        reason = (f"Mirq stopped this session: nothing listens on port {CLOSED_PORT} of "
                  "ANTHROPIC_BASE_URL, where Mirq's gateway should be; any program that takes the "
                  "port would get your prompts and API key. Start Mirq and apply protection again "
                  "in its settings, then restart Claude Code.")
        line = (canonical({"continue": False, "stopReason": reason}) + "\n").encode()
        for event, payload in self.EVENTS:
            with self.subTest(event=event):
                out = self.hook(json.dumps(payload), event, env={"ANTHROPIC_BASE_URL": GATEWAY_URL})
                self.assertEqual(out, GATEWAY_BLOCK if event == "UserPromptSubmit" else line)

    @unittest.skipUnless(GATEWAY, "set MIRQ_GATEWAY to the mirq-gateway program")
    def test_mirqs_gateway_on_the_port_gets_the_usual_answers(self):
        url = f"http://127.0.0.1:{self.start_gateway()}/t/abc"
        out = self.hook(json.dumps(self.EVENTS[0][1]), "PreToolUse", env={"ANTHROPIC_BASE_URL": url})
        self.assertEqual(json.loads(out)["hookSpecificOutput"]["permissionDecision"], "allow")
        for event, payload in self.EVENTS[1:]:
            with self.subTest(event=event):
                self.assertEqual(self.hook(json.dumps(payload), event,
                                           env={"ANTHROPIC_BASE_URL": url}), b"")

    @unittest.skipUnless(os.geteuid() == 0 and os.access("/usr/bin/python3", os.X_OK),
                         "needs root and the system's python3 to listen as another user")
    def test_another_users_program_on_the_port_stops_the_session(self):
        nobody = pwd.getpwnam("nobody").pw_uid
        port, held = owned_port(listen=False)
        for s in held:
            s.close()
        listener = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import socket,sys; s=socket.socket(); "
             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
             f"s.bind(('127.0.0.1', {port})); s.listen(1); print(1, flush=True); sys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=nobody)
        self.addCleanup(listener.wait)
        self.addCleanup(listener.stdin.close)
        self.addCleanup(listener.stdout.close)
        self.assertEqual(listener.stdout.readline(), b"1\n")
        self.each_event(f"http://127.0.0.1:{port}/t/abc", stop_line(port, "another user's program"))


class GatewayAddress(HookCase):
    def test_local_gateway_addresses(self):
        # On the port the tests hold, where nothing answers: only the address decides.
        p = CLOSED_PORT
        cases = [
            (f"http://127.0.0.1:{p}/t/abc", True),
            (f" \n\thttp://127.0.0.1:{p}/t/abc\r\n\u3000", True),
            (f"http://localhost:{p}/t/x/y", True),
            (f"http://127.0.0.1:{p}/t/", False),
            ("http://127.0.0.1:/t/abc", False),
            ("http://127.0.0.1:43a7/t/abc", False),
            (f"http://127.0.0.1:{p}", False),
            (f"https://127.0.0.1:{p}/t/abc", False),
            (f"HTTP://127.0.0.1:{p}/t/abc", False),
            (f"http://LOCALHOST:{p}/t/abc", False),
            (f"http://127.0.0.1:{p}/x/abc", False),
            ("", False),
        ]
        for url, local in cases:
            with self.subTest(url=url):
                out = self.hook('{"prompt":""}', "UserPromptSubmit",
                                env={"ANTHROPIC_BASE_URL": url})
                self.assertEqual(out, GATEWAY_BLOCK if local else b"")


if __name__ == "__main__":
    if not HOOK:
        sys.exit("set MIRQ_HOOK to the mirq-hook program")
    unittest.main()
