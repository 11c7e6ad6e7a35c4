#!/usr/bin/env python3
"""Black-box tests of the local model where the gateway and the browser use it: the in-app
gateway's prompt scans (waiting before the masking, or in the background after it) and the
browser's deepScan through the real mirq-native-host, all in mirq-testhost with a real keyring
(run under desktop/testing/with_keyring.sh), against the mocks of mock_models.py: Ollama, and the
Messages API as the gateway's upstream; the real Claude Code too when MIRQ_CLAUDE names it, whose
masked prompts through the gateway are each on record.
MIRQ_TESTHOST, MIRQ_HOOK and MIRQ_NATIVE_HOST name the programs."""
import http.client
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mock_models  # noqa: E402
from mock_messages_api import MockApi  # noqa: E402
from ports import gateway_port, kernel_port, log_size  # noqa: E402
from relay_blackbox_test import NATIVE_HOST, RelayCase, frame, frames_of  # noqa: E402
from host_registration import ORIGIN, as_browser, install  # noqa: E402

CLAUDE = os.environ.get("MIRQ_CLAUDE", "")

TOKEN = "ab" * 32
# Made-up full names the detectors do not know; only the mock model reports them.
FIRST = "Marta Kowalczyk"
SECOND = "Greta Lindqvist"


class LocalModelCase(RelayCase):
    def setUp(self):
        super().setUp()
        self.mocks = mock_models.start()

    def tearDown(self):
        super().tearDown()
        for m in self.mocks.values():
            m.server.shutdown()
            m.server.server_close()

    def ollama_requests(self, path="/api/chat"):
        return [r for r in self.mocks["ollama"].requests if r["path"] == path]

    def enable(self, h, **local):
        """Points the local model at the mock, waits out the warm-up, and forgets it."""
        policy = h.ok("policy_get")
        policy["localAi"].update({"endpoint": self.mocks["ollama"].url, "enabled": True}, **local)
        h.ok("policy_set", {"policy": policy})
        deadline = time.monotonic() + 30
        while not self.ollama_requests("/api/generate") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.mocks["ollama"].reset()

    def local_ai_entries(self, h, count, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in h.ok("activity_recent", {"limit": 20}) if e["event"] == "LocalAI"]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)


class GatewayCase(LocalModelCase):
    def start_gateway(self, upstream=None):
        os.makedirs(self.data, 0o700, exist_ok=True)
        with open(os.path.join(self.data, "gateway.json"), "w") as f:
            json.dump({"port": kernel_port(), "token": TOKEN,
                       "upstream": upstream or self.mocks["anthropic"].url}, f)
        log = os.path.join(self.data, "mirq.log")
        offset = log_size(log)
        h = self.start_host()
        self.port = gateway_port(log, offset)
        self.assertIsNotNone(self.port, "the in-app gateway did not listen")
        return h

    def ask(self, text):
        """One Messages request through the gateway; the reply's text and the body upstream got."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request("POST", f"/t/{TOKEN}/v1/messages",
                  json.dumps({"model": "claude-sonnet-4-5", "max_tokens": 100,
                              "messages": [{"role": "user", "content": text}]}).encode(),
                  {"content-type": "application/json", "x-claude-code-session-id": "sess-7"})
        r = c.getresponse()
        reply = json.loads(r.read())
        c.close()
        self.assertEqual(r.status, 200, reply)
        upstream = self.mocks["anthropic"].requests[-1]["body"]
        return reply["content"][-1]["text"], upstream["messages"][-1]["content"]


class GatewayPromptScans(GatewayCase):
    def test_waiting_scan_masks_the_name_in_that_request(self):
        h = self.start_gateway()
        self.enable(h, deepScanPrompts=True, waitForPromptScan=True)
        self.mocks["ollama"].names = [FIRST]
        text, sent = self.ask(f"Write to {FIRST} about the invoice")
        self.assertEqual(sent, "Write to {{NAME_1}} about the invoice")
        self.assertEqual(text, f"You wrote {FIRST}")
        scans = self.ollama_requests()
        self.assertEqual(len(scans), 1)
        self.assertIn(FIRST, scans[0]["body"]["messages"][1]["content"])
        found = self.local_ai_entries(h, 1)
        self.assertEqual([(e["tool"], e["summary"], e["sessionId"], e["keys"]) for e in found],
                         [("gateway", "Local AI found 1 new value to mask: {{NAME_1}}", "sess-7",
                           ["NAME_1"])])
        masked = [e for e in h.events if e["event"] == "privacy"
                  and e["payload"]["direction"] == "masked"]
        self.assertEqual(masked[-1]["payload"]["keys"], ["NAME_1"])

        # A model that fails holds nothing back: the request goes on with what the detectors do.
        self.mocks["ollama"].mode = "html"
        text, sent = self.ask(f"Write to {SECOND} as well")
        self.assertEqual(sent, f"Write to {SECOND} as well")
        self.assertEqual(len(self.local_ai_entries(h, 1)), 1)
        self.finish(h)

    def test_background_scan_masks_the_name_from_the_next_request(self):
        h = self.start_gateway()
        self.enable(h, deepScanPrompts=True, waitForPromptScan=False)
        self.mocks["ollama"].names = [SECOND]
        text, sent = self.ask(f"Call {SECOND} tomorrow")
        self.assertEqual(sent, f"Call {SECOND} tomorrow")  # the scan runs after the masking
        found = self.local_ai_entries(h, 1)
        self.assertEqual([(e["tool"], e["summary"], e["sessionId"]) for e in found],
                         [("gateway", "Local AI found 1 new value to mask: {{NAME_1}}", "sess-7")])
        text, sent = self.ask(f"Did {SECOND} answer?")
        self.assertEqual(sent, "Did {{NAME_1}} answer?")
        self.assertEqual(text, f"You wrote {SECOND}")
        self.finish(h)

    def test_no_scan_unless_enabled_with_prompt_scans(self):
        h = self.start_gateway()
        self.enable(h, deepScanPrompts=False, waitForPromptScan=True)
        self.mocks["ollama"].names = [FIRST]
        _, sent = self.ask(f"Write to {FIRST}")
        self.assertEqual(sent, f"Write to {FIRST}")
        time.sleep(0.5)
        self.assertEqual(self.ollama_requests(), [])
        self.finish(h)


@unittest.skipUnless(CLAUDE, "needs MIRQ_CLAUDE")
class ClaudeCodeThroughTheGateway(GatewayCase):
    """The real Claude Code with ANTHROPIC_BASE_URL at the in-app gateway, the streaming mock of
    the Messages API behind it."""

    def claude(self, prompt):
        home = os.path.join(self.tmp, "home")
        project = os.path.join(self.tmp, "project")
        os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
        os.makedirs(project, exist_ok=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{self.port}/t/{TOKEN}",
               "ANTHROPIC_API_KEY": "sk-ant-api03-mirq-e2e-placeholder",
               "DISABLE_TELEMETRY": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
               "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
        run = subprocess.run([CLAUDE, "-p", prompt], cwd=project, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
        out = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
        self.assertEqual(run.returncode, 0, out)
        return out

    def test_waiting_then_background_scans(self):
        with MockApi(echo=True) as api:
            h = self.start_gateway(api.url)
            self.enable(h, deepScanPrompts=True, waitForPromptScan=True)
            self.mocks["ollama"].names = [FIRST]
            out = self.claude(f"Draft a reply to {FIRST} about the invoice.")
            self.assertIn(f"Seen: {FIRST}.", out)
            turns = json.dumps(api.agent_requests())
            self.assertIn("{{NAME_1}}", turns)
            self.assertNotIn(FIRST, json.dumps(api.requests))
            found = self.local_ai_entries(h, 1)
            self.assertEqual([(e["tool"], e["keys"]) for e in found], [("gateway", ["NAME_1"])])
            self.assertTrue(found[0]["sessionId"])

            self.enable(h, deepScanPrompts=True, waitForPromptScan=False)
            self.mocks["ollama"].names = [SECOND]
            before = len(api.requests)
            prompt = f"Draft a reply to {SECOND} about the invoice."
            self.claude(prompt)
            first = next(json.dumps(b) for _, b in api.requests[before:]
                         if SECOND in json.dumps(b) or "{{NAME_2}}" in json.dumps(b))
            self.assertIn(SECOND, first)  # no scan had run yet
            self.assertEqual(len(self.local_ai_entries(h, 2)), 2)
            before = len(api.agent_requests())
            self.claude(prompt)
            turns = json.dumps(api.agent_requests()[before:])
            self.assertIn("{{NAME_2}}", turns)
            self.assertNotIn(SECOND, turns)
            self.finish(h)

    def test_each_masked_prompt_is_on_record(self):
        """Two prompts with a new address each, then one with the first again in a new session:
        each is masked upstream and has its receipt, feed entry and share of the day's count."""
        with MockApi(echo=True) as api:
            h = self.start_gateway(api.url)
            receipts = []
            for address, key in (("ola.berg@fjord-post.no", "EMAIL_1"),
                                 ("tim.vos@kanaal-mail.nl", "EMAIL_2"),
                                 ("ola.berg@fjord-post.no", "EMAIL_1")):
                self.claude(f"Send the report to {address} today.")
                self.assertNotIn(address, json.dumps(api.requests))
                deadline = time.monotonic() + 30
                while True:
                    feed = [e for e in h.ok("activity_recent", {"limit": 50})
                            if e["event"] == "Gateway"]
                    if len(feed) > len(receipts) or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual([e["keys"] for e in feed[:len(feed) - len(receipts)]],
                                 [[key]] * (len(feed) - len(receipts)), address)
                self.assertGreater(len(feed), len(receipts), address)
                receipts = feed
            self.assertEqual(h.ok("protection_status")["maskedTotal"], len(receipts))
            self.finish(h)
        with open(os.path.join(self.data, "audit", "audit.jsonl"), encoding="utf-8") as f:
            gateway = [r for r in map(json.loads, f) if r["event"] == "Gateway"]
        self.assertEqual(len(gateway), len(receipts))


class BrowserDeepScan(LocalModelCase):
    def native(self, messages, timeout=60):
        started = time.monotonic()
        run = subprocess.run(
            as_browser([self.installed, ORIGIN]),
            input=b"".join(frame(m) for m in messages), capture_output=True, env=self.env,
            timeout=timeout)
        self.assertEqual(run.returncode, 0, run.stderr)
        return frames_of(run.stdout), time.monotonic() - started

    def setUp(self):
        super().setUp()
        self.installed = install(NATIVE_HOST, self.data)

    def test_policy_and_a_waited_scan_reach_the_model(self):
        h = self.start_host()
        self.enable(h, deepScanPrompts=True)
        self.mocks["ollama"].names = [FIRST]
        (policy, scan), _ = self.native([
            {"op": "policy", "id": 1},
            {"op": "deepScan", "id": 2, "wait": True, "text": f"Dear {FIRST}, see the draft."}])
        self.assertEqual(policy["localAi"]["reachable"], True)
        self.assertEqual(scan["added"], [{"key": "NAME_1", "label": scan["added"][0]["label"]}])
        self.assertTrue(scan["added"][0]["label"])
        found = self.local_ai_entries(h, 1)
        self.assertEqual([(e["tool"], e["summary"]) for e in found],
                         [("browser", "Local AI found 1 new value to mask: {{NAME_1}}")])
        self.finish(h)

    def test_a_slow_document_scan_is_answered_in_time(self):
        # 20 s a request, 15 s a chunk, four chunks: two are scanned, the third is cut off at
        # 40 s, so the answer beats the native host's 45 s.
        h = self.start_host()
        self.enable(h, deepScanDocuments=True, timeoutMs=20000)
        ollama = self.mocks["ollama"]
        ollama.reset(delay=15.0, names=[FIRST, SECOND])
        parts = [f"Dear {FIRST},", f"Regards, {SECOND}", "third part", "fourth part"]
        doc = "".join(p.ljust(3499, ".") + "\n" for p in parts)
        (scan,), took = self.native([{"op": "deepScan", "id": 3, "wait": True, "text": doc}],
                                    timeout=90)
        self.assertLess(took, 44)
        self.assertEqual(scan["ok"], True)
        self.assertEqual([a["key"] for a in scan["added"]], ["NAME_1", "NAME_2"])
        self.assertEqual(len(self.ollama_requests()), 3)
        self.finish(h)


if __name__ == "__main__":
    if not all(os.environ.get(v) for v in ("MIRQ_TESTHOST", "MIRQ_HOOK", "MIRQ_NATIVE_HOST")):
        raise SystemExit("MIRQ_TESTHOST, MIRQ_HOOK and MIRQ_NATIVE_HOST must name the programs")
    unittest.main()
