#!/usr/bin/env python3
"""--help and --version of the four programs a user starts by hand: an answer on standard output
with exit 0 that touches no file. An unknown option is an error (one line on standard error, exit
2) for mirq-testhost; mirq-hook takes it as a candidate event name and mirq-gateway ignores it, as
Claude Code and the gateway's callers expect. The programs' paths are in MIRQ_BIN, MIRQ_HOOK,
MIRQ_GATEWAY and MIRQ_TESTHOST."""
import os
import subprocess
import tempfile
import unittest

PROGRAMS = {
    "mirq": os.environ.get("MIRQ_BIN", ""),
    "mirq-hook": os.environ.get("MIRQ_HOOK", ""),
    "mirq-gateway": os.environ.get("MIRQ_GATEWAY", ""),
    "mirq-testhost": os.environ.get("MIRQ_TESTHOST", ""),
}


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder)
                  for d, _, names in os.walk(folder) for f in names)


class ProgramOptions(unittest.TestCase):
    def run_in_empty_home(self, path, *args):
        with tempfile.TemporaryDirectory(prefix="mirq-cli-") as tmp:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp,
                   "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
                   "XDG_DATA_HOME": os.path.join(tmp, "data"),
                   "XDG_RUNTIME_DIR": os.path.join(tmp, "run")}
            done = subprocess.run([path, *args], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=30)
            return done, files_under(tmp)

    def test_help_and_version_answer_and_touch_nothing(self):
        for name, path in PROGRAMS.items():
            for args, first in ((["--help"], name + ": "), (["-h"], name + ": "),
                                (["--version"], name + " 0."),
                                # An option's value is never read as an option.
                                (["--agent", "x", "--help"], name + ": ")):
                if args[0] == "--agent" and name != "mirq-hook":
                    continue
                with self.subTest(program=name, args=args):
                    done, created = self.run_in_empty_home(path, *args)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(done.stdout.decode().startswith(first), done.stdout)
                    self.assertEqual(done.stderr, b"")
                    self.assertEqual(created, [])
        done, _ = self.run_in_empty_home(PROGRAMS["mirq-gateway"], "--help")
        self.assertIn(b"ANTHROPIC_BASE_URL", done.stdout)

    def test_unknown_options(self):
        done, created = self.run_in_empty_home(PROGRAMS["mirq-testhost"], "--bogus")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr.decode(),
                         "mirq-testhost: unknown option '--bogus' (see mirq-testhost --help)\n")
        self.assertEqual(created, [])
        # The hook reads the event (none here) as it would for any event name.
        done, _ = self.run_in_empty_home(PROGRAMS["mirq-hook"], "--bogus")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))


class MemoryKeptPrivate(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as a second user")
    def test_programs_that_hold_vault_values_are_not_dumpable(self):
        # A process of user B that is not dumpable has its /proc files owned by root, so neither
        # a core file nor another process of B can read its memory.
        uid = 54321
        for name in ("mirq-gateway", "mirq-testhost"):
            with self.subTest(program=name), tempfile.TemporaryDirectory() as tmp:
                os.chmod(tmp, 0o755)
                home = os.path.join(tmp, "home")
                os.mkdir(home)
                os.chown(home, uid, uid)
                env = {"PATH": "/usr/bin:/bin", "HOME": home,
                       "XDG_RUNTIME_DIR": os.path.join(home, "run")}
                proc = subprocess.Popen([PROGRAMS[name]], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        user=uid, group=uid)
                try:
                    # The gateway prints its URL once it serves; the host answers a first command.
                    if name == "mirq-testhost":
                        proc.stdin.write(b'{"id":1,"cmd":"policy_get","args":{}}\n')
                        proc.stdin.flush()
                    proc.stdout.readline()
                    self.assertEqual(os.stat(f"/proc/{proc.pid}/mem").st_uid, 0)
                finally:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
