#!/usr/bin/env python3
"""Black-box tests of the chat and the local model through mirq-testhost, against local mocks of
Anthropic, OpenAI and Ollama (mock_models.py) and a real keyring (run under
desktop/testing/with_keyring.sh); the hook events come from the real mirq-hook through the relay.
The programs' paths are in MIRQ_TESTHOST, MIRQ_HOOK and MIRQ_CREDENTIAL_TOOL."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mock_models  # noqa: E402
from ports import refused_port  # noqa: E402
from relay_blackbox_test import RelayCase, decision_of  # noqa: E402
from testhost_blackbox_test import TesthostCase  # noqa: E402

CREDENTIAL_TOOL = os.path.abspath(os.environ.get("MIRQ_CREDENTIAL_TOOL") or "/nonexistent")
API_KEY = ("sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDf"
           "GhJkLzXcVb-Z9yX8wVu")


class ChatCase(TesthostCase):
    def setUp(self):
        super().setUp()
        self.mocks = mock_models.start()
        self.env.update({"MIRQ_TEST_ANTHROPIC_URL": self.mocks["anthropic"].url,
                         "MIRQ_TEST_OPENAI_URL": self.mocks["openai"].url + "/v1"})

    def tearDown(self):
        super().tearDown()
        for m in self.mocks.values():
            m.server.shutdown()
            m.server.server_close()

    def start_with(self, provider):
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"chatProvider": provider}, f)
        return self.start()

    def use_mock_ollama(self, h, **local):
        policy = h.ok("policy_get")
        policy["localAi"].update({"endpoint": self.mocks["ollama"].url}, **local)
        h.ok("policy_set", {"policy": policy})

    def set_key(self, name, value):
        subprocess.run([CREDENTIAL_TOOL, name, value], env=self.env, check=True)

    def chat_requests(self, svc, path):
        return [r for r in self.mocks[svc].requests if r["path"] == path]


class OllamaChat(ChatCase):
    def test_masked_question_restored_answer_and_history(self):
        h = self.start_with("ollama")
        self.use_mock_ollama(h)
        got = h.ok("chat_send", {"query": f"Is this key still good? {API_KEY}"})
        sent = self.chat_requests("ollama", "/api/chat")
        self.assertEqual(len(sent), 1)
        body = sent[0]["body"]
        self.assertNotIn(API_KEY, json.dumps(body))
        self.assertEqual(body["stream"], False)
        self.assertEqual(body["messages"][1]["content"], "Is this key still good? {{API_KEY_1}}")
        self.assertIn("Privacy note from Mirq", body["messages"][0]["content"])
        self.assertEqual(got["text"], f"You sent {API_KEY}")  # the think section is dropped
        self.assertEqual(got["masked"], [{"key": "API_KEY_1", "label": got["masked"][0]["label"]}])
        self.assertEqual(got["sent"], "Is this key still good? {{API_KEY_1}}")
        self.assertIsNone(got["sentFile"])
        activity = h.ok("activity_recent", {"limit": 5})
        self.assertEqual(activity[0]["summary"],
                         "Masked 1 value before sending to Ollama on this PC")

        h.ok("chat_send", {"query": "And the other one?"})
        self.assertEqual(len(self.chat_requests("ollama", "/api/chat")[1]["body"]["messages"]), 4)
        self.assertIsNone(h.ok("chat_reset"))
        h.ok("chat_send", {"query": "Fresh start"})
        self.assertEqual(len(self.chat_requests("ollama", "/api/chat")[2]["body"]["messages"]), 2)
        self.finish(h)

    def test_failures_leave_no_half_turn(self):
        h = self.start_with("ollama")
        self.use_mock_ollama(h)
        self.mocks["ollama"].mode = "not_found"
        got = h.call("chat_send", {"query": "hello"})
        self.assertEqual(got["err"], "The model gemma3:4b is not installed in Ollama. Run: ollama "
                                     "pull gemma3:4b")
        self.mocks["ollama"].mode = "ok"
        h.ok("chat_send", {"query": "hello"})
        self.assertEqual(len(self.chat_requests("ollama", "/api/chat")[-1]["body"]["messages"]), 2)
        self.finish(h)


class CloudChat(ChatCase):
    def test_anthropic_headers_body_and_failures(self):
        self.set_key("anthropic-api-key", "sk-ant-test-key")
        h = self.start_with("anthropic")
        got = h.ok("chat_send", {"query": f"check {API_KEY}"})
        self.assertEqual(got["text"], "Let me look.\nYou wrote " + API_KEY)
        req = self.chat_requests("anthropic", "/v1/messages")[0]
        headers = dict(req["headers"])
        self.assertEqual(headers["x-api-key"], "sk-ant-test-key")
        self.assertEqual(headers["anthropic-version"], "2023-06-01")
        self.assertEqual(headers["anthropic-beta"], "server-side-fallback-2026-07-01")
        self.assertEqual(list(req["body"]), ["model", "max_tokens", "system", "tools",
                                             "fallbacks", "messages"])
        self.assertNotIn(API_KEY, json.dumps(req["body"]))
        for mode, want in [
                ("html500", "Claude API 500 Internal Server Error: <html><body><h1>Internal "
                            "Server Error</h1></body></html>"),
                ("overloaded", "Claude API 529: Overloaded"),
                ("refusal", "I can't help with that.")]:
            self.mocks["anthropic"].mode = mode
            self.assertEqual(h.call("chat_send", {"query": "again"})["err"], want)
        status = h.ok("chat_status")
        self.assertEqual((status["provider"], status["ready"], status["keyPresent"]),
                         ("anthropic", True, True))
        models = h.ok("chat_models", {"provider": "anthropic"})
        self.assertEqual(models["models"], ["claude-opus-5", "claude-sonnet-5", "claude-haiku-4-5"])
        self.finish(h)

    def test_stop_ends_a_question_in_flight(self):
        self.set_key("anthropic-api-key", "sk-ant-test-key")
        h = self.start_with("anthropic")
        self.mocks["anthropic"].mode = "hang"
        h.send_raw((json.dumps({"id": "q", "cmd": "chat_send", "args": {"query": "hi"}}) +
                    "\n").encode())
        deadline = time.monotonic() + 30
        while not self.mocks["anthropic"].requests:
            self.assertLess(time.monotonic(), deadline, "the question never reached the mock")
            time.sleep(0.05)
        started = time.monotonic()
        # quit_app stops at once (end of input would first let the open question answer); the
        # stop would wait out the 90 s limit if the transfer went on.
        self.assertEqual(h.call("quit_app"), {"id": 1, "ok": None})
        self.finish(h)
        self.assertLess(time.monotonic() - started, 10)

    def test_openai_models_status_and_failures(self):
        h = self.start_with("openai")
        status = h.ok("chat_status", {"provider": "openai"})
        self.assertEqual(status["error"], "No OpenAI API key stored yet.")
        self.assertEqual(h.call("chat_send", {"query": "hi"})["err"],
                         "OpenAI API key missing. Add it in Settings → Chat.")
        self.finish(h)

        self.set_key("openai-api-key", "sk-openai-test")
        h = self.start_with("openai")
        models = h.ok("chat_models", {"provider": "openai"})
        self.assertEqual(models, {"provider": "openai", "models": ["gpt-4o", "gpt-5-mini", "o3"],
                                  "selected": "gpt-5-mini", "error": None})
        got = h.ok("chat_send", {"query": f"use {API_KEY}"})
        self.assertEqual(got["text"], "Echo " + API_KEY)
        req = self.chat_requests("openai", "/v1/chat/completions")[0]
        self.assertEqual(dict(req["headers"])["authorization"], "Bearer sk-openai-test")
        self.assertEqual(req["body"]["max_completion_tokens"], 8192)
        for mode, want in [
                ("quota", "OpenAI says this key has no credit left (429): You exceeded your "
                          "current quota."),
                ("unauthorized", "OpenAI rejected the API key (401). Check or replace it in "
                                 "Settings → Chat."),
                ("not_json", "OpenAI sent an answer Mirq could not read."),
                ("no_choices", "Unexpected answer from OpenAI.")]:
            self.mocks["openai"].mode = mode
            self.assertEqual(h.call("chat_send", {"query": "again"})["err"], want)
        self.assertEqual(h.call("chat_models", {"provider": "claude"})["err"],
                         "unknown chat provider claude")
        self.finish(h)


class LocalAiStatus(ChatCase):
    def test_status_probe(self):
        h = self.start_with("ollama")
        lan = h.ok("localai_status", {"config": {"endpoint": "http://192.168.1.5:11434"}})
        self.assertEqual((lan["endpointOk"], lan["reachable"], lan["hint"]), (False, False, None))
        self.assertEqual(self.mocks["ollama"].requests, [])

        self.mocks["ollama"].models = ["gemma3:latest"]
        st = h.ok("localai_status", {"config": {"endpoint": self.mocks["ollama"].url,
                                                "model": "gemma3"}})
        self.assertEqual((st["reachable"], st["modelPresent"], st["error"]), (True, True, None))
        st = h.ok("localai_status", {"config": {"endpoint": self.mocks["ollama"].url,
                                                "model": "gemma3:4b"}})
        self.assertEqual(st["error"], "The model gemma3:4b is not installed.")

        status = h.ok("chat_status")
        self.assertEqual((status["ready"], status["reachable"]), (False, False))

        port, held = refused_port()
        self.addCleanup(held.close)
        st = h.ok("localai_status", {"config": {"endpoint": f"http://127.0.0.1:{port}"}})
        self.assertTrue(st["error"].startswith(f"Ollama is not reachable at http://127.0.0.1:{port} ("))

        # The probe's own 3 s end it, long before the mock would answer, on any load.
        self.mocks["ollama"].tags_delay = 60
        started = time.monotonic()
        st = h.ok("localai_status", {"config": {"endpoint": self.mocks["ollama"].url}})
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(st["error"], f"Ollama at {self.mocks['ollama'].url} did not answer.")
        self.finish(h)

    def test_warm_up_when_enabled(self):
        h = self.start_with("ollama")
        self.use_mock_ollama(h)  # not enabled: no warm-up
        time.sleep(0.5)
        self.assertEqual(self.chat_requests("ollama", "/api/generate"), [])
        self.use_mock_ollama(h, enabled=True)
        deadline = time.monotonic() + 30
        while not self.chat_requests("ollama", "/api/generate") and time.monotonic() < deadline:
            time.sleep(0.05)
        warm = self.chat_requests("ollama", "/api/generate")
        self.assertEqual(warm[0]["body"], {"model": "gemma3:4b", "keep_alive": "15m"})
        self.finish(h)

        self.mocks["ollama"].reset()
        h = self.start()  # the saved policy has the local model enabled: warmed up at start
        deadline = time.monotonic() + 30
        while not self.chat_requests("ollama", "/api/generate") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.chat_requests("ollama", "/api/generate")), 1)
        self.finish(h)


class HookJobs(ChatCase, RelayCase):
    """The local model's background jobs as the relay starts them for mirq-hook's events."""

    def enabled_host(self, **local):
        h = self.start_with("ollama")
        h.ok("hooks_status")  # the relay is up
        self.use_mock_ollama(h, enabled=True, **local)
        deadline = time.monotonic() + 30  # the warm-up the policy change starts
        while not self.chat_requests("ollama", "/api/generate") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.mocks["ollama"].reset()
        return h

    def pre_tool_use(self, command):
        return self.run_hook("PreToolUse", {"session_id": "s-1", "cwd": self.tmp,
                                            "hook_event_name": "PreToolUse", "tool_name": "Bash",
                                            "tool_input": {"command": command}})

    def explain_requests(self):
        return [r for r in self.chat_requests("ollama", "/api/chat")
                if r["body"].get("format") == "json"]

    def test_flagged_tool_call_is_explained_once_per_facts(self):
        h = self.enabled_host(explainRisk=True)
        self.assertIn(decision_of(self.pre_tool_use("rm -rf ~/project")), ("ask", "deny"))
        event = h.wait_event("ai-explain")["payload"]
        self.assertEqual(event["text"], self.mocks["ollama"].explanation)
        self.assertEqual(event["model"], "gemma3:4b")
        self.assertIsNotNone(event["activityId"])
        asked = self.explain_requests()
        self.assertEqual(len(asked), 1)
        self.assertIn("rm -rf ~/project", asked[0]["body"]["messages"][1]["content"])
        entry = [e for e in h.ok("activity_recent", {"limit": 5})
                 if e["id"] == event["activityId"]][0]
        self.assertEqual(entry["aiExplanation"], self.mocks["ollama"].explanation)

        # The same facts again: answered from the cache, the model is not asked.
        h.events.clear()
        self.pre_tool_use("rm -rf ~/project")
        again = h.wait_event("ai-explain")["payload"]
        self.assertNotEqual(again["activityId"], event["activityId"])
        self.assertEqual(again["text"], event["text"])
        self.assertEqual(len(self.explain_requests()), 1)

        # A reassuring answer is not shown.
        self.mocks["ollama"].explanation = "It Is Safe to run."
        h.events.clear()
        self.pre_tool_use("rm -rf ~/other-project")
        self.assertEqual(self.wait_log(lambda x: x == "local AI: no explanation (unusable answer)"),
                         ["local AI: no explanation (unusable answer)"])
        self.assertEqual(len(self.explain_requests()), 2)
        self.assertFalse([e for e in h.events if e["event"] == "ai-explain"])
        self.finish(h)

    def test_prompt_scans_share_two_permits(self):
        h = self.enabled_host(deepScanPrompts=True)
        ollama = self.mocks["ollama"]
        ollama.reset(delay=1.0, names=["Jane Roe", "John Poe", "Ann Doe"])
        prompts = [f"Write to {n} about the invoice" for n in ollama.names]
        runs = [threading.Thread(target=self.run_hook, args=("UserPromptSubmit", {
            "session_id": "s-1", "cwd": self.tmp, "hook_event_name": "UserPromptSubmit",
            "prompt": p})) for p in prompts]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
        deadline = time.monotonic() + 30
        while True:
            found = [e for e in h.ok("activity_recent", {"limit": 20}) if e["event"] == "LocalAI"]
            if len(found) == 3 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(self.chat_requests("ollama", "/api/chat")), 3)
        self.assertEqual(ollama.max_in_flight, 2)
        self.assertEqual(sorted(e["summary"] for e in found),
                         [f"Local AI found 1 new value to mask: {{{{NAME_{i}}}}}" for i in (1, 2, 3)])
        self.finish(h)


if __name__ == "__main__":
    unittest.main()
