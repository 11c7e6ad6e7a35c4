#!/usr/bin/env python3
"""--help, --version and unknown options of the three programs a user starts by hand: an answer on
standard output with exit 0 that touches no file, or one line on standard error with exit 2. The
programs' paths are in MIRQ_HOOK, MIRQ_GATEWAY and MIRQ_TESTHOST."""
import os
import subprocess
import tempfile
import unittest

PROGRAMS = {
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

    def test_unknown_options_are_errors(self):
        for name, path in PROGRAMS.items():
            with self.subTest(program=name):
                done, created = self.run_in_empty_home(path, "--bogus")
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.stderr.decode(),
                                 f"{name}: unknown option '--bogus' (see {name} --help)\n")
                self.assertEqual(created, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
