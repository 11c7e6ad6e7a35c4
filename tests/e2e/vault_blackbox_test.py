#!/usr/bin/env python3
"""Black-box tests of the vault, secret and local-model test commands through mirq-testhost,
against a real keyring (run under desktop/testing/with_keyring.sh) and a local mock of Ollama
(mock_models.py). The program's path is in MIRQ_TESTHOST."""
import base64
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_blackbox_test import CREDENTIAL_TOOL, ChatCase  # noqa: E402
from ports import refused_port  # noqa: E402
from testhost_blackbox_test import (ADDRESS, API_KEY, TESTHOST, TesthostCase,  # noqa: E402
                                    keyring_locked, lock_keyring, unlock_keyring)

OPENAI_KEY = "sk-proj-Vq3TzL8mWc2Rx7NbK5pYd9HsJf4GaE6u"
SAMPLE_NAMES = ["Marta Kowalski", "Daniel Okafor"]


class VaultCase(TesthostCase):
    def log_text(self):
        path = os.path.join(self.data, "mirq.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def vault_bytes(self):
        with open(os.path.join(self.data, "vault.bin"), "rb") as f:
            return f.read()


class VaultCommands(VaultCase):
    def test_mask_list_reveal_edit_and_restart(self):
        h = self.start()
        text = f"mail {ADDRESS} and use {API_KEY} today"
        masked = h.ok("mask_text", {"text": text})["text"]
        items = h.ok("vault_list")
        self.assertEqual(sorted(i["key"] for i in items), ["API_KEY_1", "EMAIL_1"])
        listing = json.dumps(items)
        self.assertNotIn(ADDRESS, listing)
        self.assertNotIn(API_KEY, listing)
        email = [i for i in items if i["key"] == "EMAIL_1"][0]
        self.assertEqual(email["preview"], "jane….net")
        self.assertEqual(email["source"], "manual")

        self.assertIsNone(h.ok("vault_reveal", {"key": "EMAIL_7"}))
        self.assertEqual(h.ok("vault_reveal", {"key": "{{EMAIL_1}}"}), ADDRESS)
        reveals = [r for r in self.audit_lines() if r["event"] == "Vault"]
        self.assertEqual(len(reveals), 1)
        self.assertEqual((reveals[0]["tool"], reveals[0]["summary"], reveals[0]["keys"]),
                         ("reveal", "Revealed {{EMAIL_1}} in the settings window", ["EMAIL_1"]))
        self.assertNotIn(ADDRESS, json.dumps(self.audit_lines()))
        self.assertEqual(h.ok("unmask_text", {"text": masked})["text"], text)
        facts = h.ok("vault_insights", {"key": "API_KEY_1"})
        self.assertTrue(facts and all(set(f) == {"label", "text"} for f in facts))

        # Without windows the copy has nowhere to go.
        self.assertEqual(h.call("vault_copy", {"key": "API_KEY_1"})["err"],
                         "The command vault_copy needs the Mirq desktop window.")
        self.assertIs(h.ok("vault_copy", {"key": "API_KEY_9"}), False)

        h.events.clear()
        self.assertEqual(h.ok("vault_add", {"value": "  4711-door ", "kind": "pin ",
                                            "label": ""}), "PIN_1")
        # The status the add asks for; one the mask asked for may come after the clear above.
        h.wait_event("protection-changed", where=lambda status: status["vaultSize"] == 3)
        self.assertEqual(h.call("vault_add", {"value": " ", "kind": "pin", "label": ""})["err"],
                         "That value is too short to protect reliably.")
        self.assertEqual(h.ok("vault_add", {"value": "one-more-pin", "kind": "pin",
                                            "label": "Other door"}), "PIN_2")
        self.assertIs(h.ok("vault_forget", {"key": "{{PIN_1}}"}), False)
        self.assertIs(h.ok("vault_forget", {"key": "PIN_1"}), True)
        # quit_app right after: the commands saved before they answered.
        self.assertIsNone(h.ok("quit_app"))
        self.assertEqual(h.proc.wait(timeout=30), 0)

        h = self.start()
        self.assertEqual(sorted(i["key"] for i in h.ok("vault_list")),
                         ["API_KEY_1", "EMAIL_1", "PIN_2"])
        self.assertEqual(h.ok("vault_reveal", {"key": "PIN_2"}), "one-more-pin")
        verify = h.ok("audit_verify")
        self.assertEqual(verify, {"ok": True, "count": len(self.audit_lines()), "error": None})
        self.assertIsNone(h.ok("vault_clear"))
        self.assertEqual(h.ok("vault_list"), [])
        self.finish(h)

        # The counters outlive the clear, also across a restart.
        h = self.start()
        self.assertEqual(h.ok("vault_list"), [])
        self.assertEqual(h.ok("vault_add", {"value": "third-pin-value", "kind": "pin",
                                            "label": ""}), "PIN_3")
        self.finish(h)


class Secrets(VaultCase):
    def tearDown(self):
        if os.environ.get("MIRQ_TEST_KEYRING_PASSWORD") and keyring_locked():
            unlock_keyring()
        super().tearDown()

    def test_set_present_clear_and_refused_names(self):
        h = self.start()
        h.ok("mask_text", {"text": ADDRESS})  # the vault key goes into the keyring
        h.ok("vault_add", {"value": "saved-now", "kind": "note", "label": ""})
        vault_before = self.vault_bytes()

        # The keyring outlives a test: start from neither key.
        for name in ("openai-api-key", "anthropic-api-key"):
            self.assertIsNone(h.ok("secret_clear", {"key": name}))
        self.assertIs(h.ok("secret_present", {"key": "openai-api-key"}), False)
        self.assertIsNone(h.ok("secret_set", {"key": "openai-api-key", "value": OPENAI_KEY}))
        self.assertIs(h.ok("secret_present", {"key": "openai-api-key"}), True)
        self.assertIsNone(h.ok("secret_set", {"key": "openai-api-key", "value": ""}))
        self.assertIs(h.ok("secret_present", {"key": "openai-api-key"}), False)
        self.assertIsNone(h.ok("secret_set", {"key": "anthropic-api-key", "value": OPENAI_KEY}))
        for _ in range(2):
            self.assertIsNone(h.ok("secret_clear", {"key": "anthropic-api-key"}))
        self.assertIs(h.ok("secret_present", {"key": "anthropic-api-key"}), False)

        # The vault key is stored, yet these commands know no such name.
        self.assertIs(h.ok("secret_present", {"key": "vault-key"}), False)
        for cmd, args in [("secret_set", {"key": "vault-key", "value": ""}),
                          ("secret_set", {"key": "vault-key", "value": "AAAA"}),
                          ("secret_clear", {"key": "vault-key"})]:
            self.assertEqual(h.call(cmd, args)["err"], "unknown key vault-key")
        self.assertEqual(h.call("secret_set", {"key": "OpenAI-API-Key", "value": "x"})["err"],
                         "unknown key OpenAI-API-Key")
        self.finish(h)
        self.assertEqual(self.vault_bytes(), vault_before)
        h = self.start()  # the vault key still opens the vault
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_1}}"})["text"], ADDRESS)
        self.finish(h)
        self.assertNotIn(OPENAI_KEY, self.log_text())

    @unittest.skipUnless(os.environ.get("MIRQ_TEST_KEYRING_PASSWORD"), "needs with_keyring.sh")
    def test_locked_keyring_answers_with_the_store_text(self):
        h = self.start()
        self.assertIsNone(h.ok("secret_set", {"key": "openai-api-key", "value": OPENAI_KEY}))
        lock_keyring()
        self.assertIs(h.ok("secret_present", {"key": "openai-api-key"}), False)
        self.assertEqual(h.call("secret_set", {"key": "openai-api-key", "value": "sk-new"})["err"],
                         "the system keyring is locked")
        self.assertEqual(h.call("secret_clear", {"key": "openai-api-key"})["err"],
                         "the system keyring is locked")
        unlock_keyring()
        self.assertIs(h.ok("secret_present", {"key": "openai-api-key"}), True)
        self.assertIsNone(h.ok("secret_clear", {"key": "openai-api-key"}))
        self.finish(h)
        self.assertNotIn(OPENAI_KEY, self.log_text())
        self.assertNotIn("sk-new", self.log_text())


class UnsavedVault(VaultCase):
    def test_keyring_unreachable_at_start_rejects_changes_and_keeps_the_file(self):
        h = self.start()
        h.ok("mask_text", {"text": ADDRESS})
        self.finish(h)
        saved = self.vault_bytes()

        no_bus = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.tmp + "/no-bus")
        h = self.start(no_bus)
        got = h.call("vault_add", {"value": "added-while-away", "kind": "note", "label": ""})
        prefix = "The vault changed but could not be saved: keyring unreachable: the system "
        self.assertTrue(got["err"].startswith(prefix), got)
        self.assertTrue(got["err"].endswith("."), got)
        # The change lives on in memory until the next save succeeds.
        self.assertEqual(h.ok("vault_reveal", {"key": "NOTE_1"}), "added-while-away")
        self.assertTrue(h.call("vault_forget", {"key": "NOTE_1"})["err"].startswith(prefix))
        self.assertTrue(h.call("vault_clear")["err"].startswith(prefix))
        self.finish(h)
        self.assertEqual(self.vault_bytes(), saved)

        h = self.start()
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_1}}"})["text"], ADDRESS)
        self.finish(h)


class ForeignKey(VaultCase):
    """vault.bin on the user's own folders and under the installed copy's key, then starts that
    would open it with another key: the file stays as it is, byte for byte."""

    def setUp(self):
        super().setUp()
        del self.env["MIRQ_DATA_DIR"]
        del self.env["MIRQ_CONFIG_DIR"]
        self.env["XDG_DATA_HOME"] = os.path.join(self.tmp, "xdg-data")
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.tmp, "xdg-config")
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "Mirq")

    def set_vault_key(self, key):
        subprocess.run([CREDENTIAL_TOOL, "vault-key", base64.b64encode(key).decode()],
                       env=self.env, check=True)

    def assert_untouched(self, saved):
        self.assertEqual(self.vault_bytes(), saved)
        self.assertEqual(sorted(n for n in os.listdir(self.data) if n.startswith("vault")),
                         ["vault.bin"])

    def test_a_key_that_is_not_the_files_leaves_it_in_place(self):
        own = os.urandom(32)
        self.set_vault_key(own)
        h = self.start()
        h.ok("mask_text", {"text": ADDRESS})
        self.finish(h)
        saved = self.vault_bytes()

        # The configuration folder moved alone would be a development run on the user's vault.
        for moved in ("MIRQ_CONFIG_DIR", "MIRQ_DATA_DIR"):
            env = dict(self.env, **{moved: os.path.join(self.tmp, "dev")})
            r = subprocess.run([TESTHOST], env=env, input=b"", capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(moved.encode() + b" moves one of them", r.stderr)
            self.assert_untouched(saved)

        # Another key in the keyring: the run goes on with its vault in memory only.
        self.set_vault_key(os.urandom(32))
        h = self.start()
        masked = h.ok("mask_text", {"text": API_KEY})["text"]
        self.assertEqual(h.ok("unmask_text", {"text": masked})["text"], API_KEY)
        got = h.call("vault_add", {"value": "added-meanwhile", "kind": "note", "label": ""})
        self.finish(h)
        self.assert_untouched(saved)
        self.assertEqual(got.get("err"), "The vault changed but could not be saved: vault.bin "
                                         "could not be opened with the key in the system keyring "
                                         "and is kept as it is.")
        notices = [e["payload"] for e in h.events
                   if e["event"] == "activity" and e["payload"]["verdict"] == "notice"]
        self.assertEqual([(n["event"], n["summary"]) for n in notices], [(
            "Vault", "Mirq could not open its saved vault with the key in the system keyring "
                     "(another key may have replaced it). vault.bin is kept as it is; values "
                     "masked now are kept in memory only until Mirq quits.")])
        self.assertIn("vault: it could not be decrypted (authentication failed) with the key in "
                      "the keyring; vault.bin left untouched, and nothing is saved this run\n",
                      self.log_text())

        # Its own key back: the file opens as it was.
        self.set_vault_key(own)
        h = self.start()
        self.assertEqual(h.ok("unmask_text", {"text": "{{EMAIL_1}}"})["text"], ADDRESS)
        self.finish(h)


class MergedVault(VaultCase, ChatCase):
    """A start with the keyring locked masks without the saved vault; the first save after the
    unlock merges that vault in, and the values of this run move to the next free numbers."""

    def tearDown(self):
        if os.environ.get("MIRQ_TEST_KEYRING_PASSWORD") and keyring_locked():
            unlock_keyring()
        super().tearDown()

    def test_saved_keys_stand_and_this_runs_values_move_on(self):
        jane, bob = ADDRESS, "bob.stone@acme-mail.net"
        carol, dave, erin = ("carol.king@acme-mail.net", "dave.ross@acme-mail.net",
                             "erin.ward@acme-mail.net")
        h = self.start()
        self.assertEqual(h.ok("mask_text", {"text": f"{jane} {bob}"})["text"],
                         "{{EMAIL_1}} {{EMAIL_2}}")
        self.finish(h)

        lock_keyring()
        h = self.start_with("ollama")
        self.use_mock_ollama(h)
        h.ok("chat_send", {"query": f"Write to {carol}"})
        self.assertEqual(h.ok("mask_text", {"text": f"{dave} {erin}"})["text"],
                         "{{EMAIL_2}} {{EMAIL_3}}")
        unlock_keyring()
        # Added and saved at once: the save merges the file in.
        self.assertEqual(h.ok("vault_add", {"value": "door-code-4711", "kind": "pin",
                                            "label": ""}), "PIN_1")
        notice = h.wait_event("activity", where=lambda a: a["verdict"] == "notice")["payload"]
        self.assertEqual(
            notice["summary"],
            "The saved vault could be read only now and was merged in: 3 placeholders handed "
            "out since Mirq started got new numbers (EMAIL_1 is now EMAIL_3, EMAIL_2 is now "
            "EMAIL_4, EMAIL_3 is now EMAIL_5). Mirq updated its chat and sessions; the old "
            "placeholders anywhere else now restore to other values.")
        every = " ".join("{{EMAIL_%d}}" % n for n in range(1, 6))
        self.assertEqual(h.ok("unmask_text", {"text": every})["text"],
                         f"{jane} {bob} {carol} {dave} {erin}")
        # The chat's history now names carol by her new number.
        h.ok("chat_send", {"query": "And then?"})
        messages = self.chat_requests("ollama", "/api/chat")[-1]["body"]["messages"]
        self.assertEqual(messages[1]["content"], "Write to {{EMAIL_3}}")
        self.finish(h)
        self.assertIn("vault: merged vault.bin, left unread at start: 2 entries taken over, 3 "
                      "placeholders renumbered (EMAIL_1 \u2192 EMAIL_3, EMAIL_2 \u2192 EMAIL_4, "
                      "EMAIL_3 \u2192 EMAIL_5)\n", self.log_text())

        h = self.start()
        self.assertEqual(h.ok("unmask_text", {"text": every + " {{PIN_1}}"})["text"],
                         f"{jane} {bob} {carol} {dave} {erin} door-code-4711")
        self.finish(h)


class LocalAiTest(ChatCase):
    def test_sample_scanned_by_the_mock_model(self):
        h = self.start()
        ollama = self.mocks["ollama"]
        ollama.reset(names=SAMPLE_NAMES)
        url = ollama.url
        # The saved policy leaves the local model off: the test asks it all the same.
        got = h.ok("localai_test", {"config": {"endpoint": url}})
        self.assertEqual(list(got), ["sample", "findings", "ms", "error"])
        self.assertEqual(len(got["sample"]), 128)
        self.assertEqual([f["value"] for f in got["findings"]], SAMPLE_NAMES)
        self.assertEqual({f["kind"] for f in got["findings"]}, {"NAME"})
        self.assertIsInstance(got["ms"], int)
        self.assertIsNone(got["error"])
        again = h.ok("localai_test", {"config": {"endpoint": url}})
        self.assertEqual(again["findings"], got["findings"])
        chats = self.chat_requests("ollama", "/api/chat")
        self.assertEqual(len(chats), 2)  # asked every time, never from the cache
        self.assertIn(got["sample"], chats[0]["body"]["messages"][-1]["content"])
        self.assertEqual(chats[0]["body"]["model"], "gemma3:4b")
        self.assertEqual(h.ok("vault_list"), [])  # nothing learned

        ollama.mode = "not_found"
        failed = h.ok("localai_test", {"config": {"endpoint": url, "model": "llama3:8b"}})
        self.assertEqual(failed["findings"], [])
        self.assertIsInstance(failed["error"], str)
        port, held = refused_port()
        self.addCleanup(held.close)
        failed = h.ok("localai_test", {"config": {"endpoint": f"http://127.0.0.1:{port}"}})
        self.assertEqual((failed["findings"], bool(failed["error"])), ([], True))
        bad = h.call("localai_test", {"config": {"timeoutMs": "soon"}})
        self.assertTrue(bad["err"].startswith("command localai_test: argument config: "), bad)
        self.finish(h)


if __name__ == "__main__":
    unittest.main()
