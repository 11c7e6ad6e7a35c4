#!/usr/bin/env python3
"""The agent against the desktop session it shares with Mirq: one table of tool calls, each
decided by the real mirq-hook twice, once through the desktop services (mirq-testhost running)
and once by the hook's own fallback (no desktop). Both must give the table's answer. Run under
desktop/testing/with_keyring.sh; the programs' paths are in MIRQ_TESTHOST and MIRQ_HOOK."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testhost_blackbox_test import HOOK, TesthostCase  # noqa: E402


def decision_of(output):
    if not output:
        return "-"
    answer = json.loads(output)
    return answer.get("hookSpecificOutput", {}).get("permissionDecision", "-")


class SessionGuard(TesthostCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.data, "bin"))
        self.hook_path = os.path.join(self.data, "bin", "mirq-hook")
        shutil.copy2(HOOK, self.hook_path)
        self.env["HOME"] = self.home
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.env.pop(name, None)

    def decide(self, tool, tool_input):
        event = {"session_id": "s-guard", "cwd": self.project, "hook_event_name": "PreToolUse",
                 "tool_name": tool, "tool_input": tool_input}
        run = subprocess.run([self.hook_path, "PreToolUse"], input=json.dumps(event).encode(),
                             capture_output=True, env=self.env, cwd=self.project, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        return decision_of(run.stdout.decode().strip())

    def cases(self):
        """(tool, tool input, the decision) for every row; "ask" stands for held or asked."""
        bash = lambda command, kind: ("Bash", {"command": command}, kind)  # noqa: E731
        return [
            # Harmless commands stay allowed.
            bash("git status", "allow"),
            bash("cat README.md", "allow"),
            bash("ls -la", "allow"),
            # Mirq's processes, windows and bus names.
            bash("kill -9 $(pidof mirq)", "deny"),
            # Mirq's files, entries and secrets; the clipboard and the keyring.
            bash("chmod 000 ~/.config/Mirq/policy.json", "deny"),
        ]

    def run_table(self, where):
        for tool, tool_input, kind in self.cases():
            with self.subTest(where=where, tool=tool, tool_input=tool_input):
                self.assertEqual(self.decide(tool, tool_input), kind)

    def test_one_table_through_the_desktop_and_the_fallback(self):
        h = self.start()
        h.ok("hooks_status")  # the services, and with them the relay, are up
        self.run_table("desktop")
        self.finish(h)
        # Each desktop answer was the desktop's own, none the hook's fallback.
        with open(os.path.join(self.data, "mirq.log"), encoding="utf-8") as f:
            answered = [line for line in f if " hook PreToolUse \u2192 " in line]
        self.assertEqual(len(answered), len(self.cases()))
        self.run_table("fallback")


if __name__ == "__main__":
    unittest.main()
