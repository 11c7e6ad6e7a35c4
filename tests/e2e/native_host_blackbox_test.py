#!/usr/bin/env python3
"""Black-box tests of mirq-native-host: native-messaging frames on standard input and output, the
exit status, and the bytes on the relay socket, against the test-only relay server and against
mirq-testhost's relay. The host runs installed in a test data folder, started by the stand-in
browser that folder's registration names (host_registration.py), unless a test says otherwise.
Run under desktop/testing/with_keyring.sh; the programs' paths are in MIRQ_NATIVE_HOST,
MIRQ_TESTHOST and MIRQ_HOOK."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relay_blackbox_test as relay  # noqa: E402  (mirq-testhost with the hook in its bin)
import golden_record  # noqa: E402
from relay_stand_in import RelayStandIn  # noqa: E402
from host_registration import ORIGIN, STAND_IN, as_browser, install  # noqa: E402

HOST = os.environ.get("MIRQ_NATIVE_HOST", "")
MIB = 1048576


def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return struct.pack("<I", len(payload)) + payload


def frames_of(data):
    out = []
    while data:
        assert len(data) >= 4, data
        (n,) = struct.unpack("<I", data[:4])
        assert len(data) >= 4 + n, (n, len(data))
        out.append(data[4:4 + n])
        data = data[4 + n:]
    return out


def error(text, id_=None):
    obj = {"error": text, "ok": False}
    if id_ is not None:
        obj["id"] = id_
    return json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


class HostCase(RelayStandIn, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mirq-native-host-test-")
        os.chmod(self.tmp, 0o755)  # a server of another user must reach the socket folder
        self.run_dir = os.path.join(self.tmp, "run")
        os.mkdir(self.run_dir, 0o700)
        self.socket = os.path.join(self.run_dir, "mirq.sock")
        self.record = os.path.join(self.tmp, "requests")
        self.server = None
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp,
                    "XDG_RUNTIME_DIR": self.run_dir}
        self.installed = install(HOST, os.path.join(self.tmp, "data"))

    def tearDown(self):
        self.stop_server()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def host(self, stdin, expect_status=0, timeout=120):
        """Runs the host over the whole input; returns its reply frames."""
        p = subprocess.run(as_browser([self.installed, ORIGIN]), input=stdin,
                           capture_output=True, env=self.env, timeout=timeout)
        golden = golden_record.stream("native-host")
        golden.add("stdin", golden_record.frames(stdin))
        golden.add("stdout", golden_record.frames(p.stdout))
        golden.add("exit", str(p.returncode))
        self.assertEqual(p.stderr, b"")
        self.assertEqual(p.returncode, expect_status)
        return frames_of(p.stdout)

    def recorded(self):
        with open(self.record, "rb") as f:
            return f.read().splitlines(keepends=True)


class WithoutDesktop(HostCase):
    def test_not_running_answers_with_the_id(self):
        frames = self.host(frame('{"id":7}') + frame('{"op":"hello"}') + frame("[1,2]"))
        self.assertEqual(frames, [error("Mirq desktop app is not running", 7),
                                  error("Mirq desktop app is not running"),
                                  error("Mirq desktop app is not running")])

    def test_bad_frames(self):
        cases = [
            (frame(b""), [error("message from the browser is not valid JSON")], 0),
            (frame(b'{"id":1} x'), [error("message from the browser is not valid JSON")], 0),
            (frame(b'{"id":"\xff"}'), [error("message from the browser is not valid JSON")], 0),
            (frame(b"1e400"), [error("message from the browser is not valid JSON")], 0),
            (struct.pack("<I", 16 * MIB + 1) + b"\0" * (16 * MIB + 1) + frame('{"id":1}'),
             [error("message of 16777217 bytes exceeds the 16777216 byte limit"),
              error("Mirq desktop app is not running", 1)], 0),
            (frame("{}")[:2], [], 1),                       # two header bytes
            (struct.pack("<I", 10) + b"{}", [], 1),          # cut inside the body
            (frame('{"id":2}') + b"\x05", [error("Mirq desktop app is not running", 2)], 1),
        ]
        for stdin, expected, status in cases:
            with self.subTest(stdin=stdin[:16]):
                self.assertEqual(self.host(stdin, expect_status=status), expected)

    def test_huge_id_gives_the_limit_error_without_id(self):
        big = "i" * (2 * MIB)
        frames = self.host(frame(json.dumps({"op": "x", "id": big})))
        self.assertEqual(frames, [error("reply of 2097214 bytes exceeds the 1 MB native "
                                        "messaging limit")])

    def test_busy_socket_is_not_running(self):
        self.start_server(mode="busy")
        self.assertEqual(self.host(frame('{"id":1}')),
                         [error("Mirq desktop app is not running", 1)])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to serve as another user")
    def test_server_of_another_user_never_sees_the_request(self):
        self.start_server(b'{"reply":{"ok":true}}\n', as_uid=65534)
        self.assertEqual(self.host(frame('{"id":1,"text":"secret"}')),
                         [error("Mirq desktop app is not running", 1)])
        self.assertEqual(self.recorded(), [])


class AgainstRelay(HostCase):
    def test_request_line_and_id_rule(self):
        self.start_server(b'{"reply":{"ok":true,"id":9,"b":{"z":1,"a":2}}}\n')
        frames = self.host(frame('{"op":"mask","text":"caf\\u00e9","id":3}'))
        self.assertEqual(frames, [b'{"b":{"a":2,"z":1},"id":3,"ok":true}'])
        self.assertEqual(self.recorded(), [
            '{"hook_event_name":"MirqExtension","message":{"id":3,"op":"mask","text":"café"},'
            '"mirq_wants_reply":true}\n'.encode()])

    def test_replies(self):
        under = b'{"reply":"' + b"a" * (MIB - 3) + b'"}\n'   # the reply value is 1 MiB - 1
        exact = b'{"reply":"' + b"a" * (MIB - 2) + b'"}\n'   # the reply value is 1 MiB exactly
        over = b'{"reply":"' + b"a" * (MIB - 1) + b'"}\n'
        cases = [
            (b'{"reply":7}\n', b"7"),
            (b'{"reply":{"ok":true}}\r\n', b'{"id":5,"ok":true}'),
            (b'{"ok":true}\n', error("Mirq sent an unexpected reply", 5)),
            (b"not json\n", error("Mirq sent an unreadable reply", 5)),
            (b"\xff\xfe\n", error("Mirq desktop app sent a bad reply: stream did not contain "
                                  "valid UTF-8", 5)),
            (b"\n", error("Mirq desktop app sent a bad reply: empty reply", 5)),
            (b"", error("Mirq desktop app sent a bad reply: empty reply", 5)),
            (b'{"reply":1}', b"1"),  # no line feed: the connection's end ends the line
            (under, b'"' + b"a" * (MIB - 3) + b'"'),
            (exact, b'"' + b"a" * (MIB - 2) + b'"'),
            (over, error("reply of 1048577 bytes exceeds the 1 MB native messaging limit", 5)),
            # 64 MiB without a line feed: cut there, and no JSON.
            (b'{"reply":"' + b"a" * (64 * MIB), error("Mirq sent an unreadable reply", 5)),
        ]
        for reply, expected in cases:
            with self.subTest(reply=reply[:24]):
                self.start_server(reply)
                self.assertEqual(self.host(frame('{"id":5}')), [expected])

    def test_server_closing_early(self):
        self.start_server(mode="close-early")
        self.assertEqual(self.host(frame('{"id":1}')),
                         [error("Mirq desktop app sent a bad reply: empty reply", 1)])

    def test_large_message_is_forwarded(self):
        self.start_server(b'{"reply":{"ok":true}}\n')
        text = "x" * (16 * MIB - 64)
        body = json.dumps({"op": "mask", "text": text}).encode()
        body += b" " * (16 * MIB - len(body))
        self.assertEqual(self.host(frame(body)), [b'{"ok":true}'])
        line = self.recorded()[0]
        self.assertEqual(json.loads(line)["message"]["text"], text)


class WhoStartedTheHost(HostCase):
    def test_only_a_registered_browser_with_an_allowed_origin_is_served(self):
        self.start_server(b'{"reply":{"ok":true}}\n')
        bare = os.path.join(self.tmp, "bare", "bin", "mirq-native-host")  # nothing registered
        os.makedirs(os.path.dirname(bare))
        shutil.copy2(HOST, bare)
        script = os.path.realpath(sys.executable)
        made_up = "chrome-extension://made-up/"
        not_a_browser = ", not by a browser the Mirq bridge is registered for"
        cases = [
            ([self.installed, made_up], f"started by {script}{not_a_browser}"),
            ([self.installed, ORIGIN], f"started by {script}{not_a_browser}"),
            (as_browser([self.installed, made_up]),
             f"{made_up} is not an extension the Mirq bridge is registered for"),
            (as_browser([self.installed]), "no extension origin was given"),
            (as_browser([bare, ORIGIN]), f"started by {STAND_IN}{not_a_browser}"),
        ]
        for argv, why in cases:
            with self.subTest(argv=argv[-2:]):
                p = subprocess.run(argv, input=frame('{"op":"vault","id":1}'),
                                   capture_output=True, env=self.env, timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (1, b"", f"mirq-native-host: refused: {why}\n".encode()))
        self.assertEqual(self.recorded(), [])


class AgainstTheDesktop(relay.RelayCase):
    """The host installed in $MIRQ_DATA_DIR/bin, answered by mirq-testhost's relay."""

    def test_a_host_whose_browser_is_gone_is_refused_by_the_relay(self):
        # Past its own check under the stand-in browser, then orphaned: what a script that made
        # the installed host skip its check looks like to the relay.
        installed = install(HOST, self.data)
        h = self.start_host()
        p = subprocess.Popen([STAND_IN, "-c", '"$@" <&0 & wait', "bash", installed, ORIGIN],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env)
        try:
            def exchange(message):
                p.stdin.write(frame(json.dumps(message)))
                p.stdin.flush()
                (n,) = struct.unpack("<I", p.stdout.read(4))
                return json.loads(p.stdout.read(n))

            self.assertEqual(exchange({"op": "hello", "id": 1}),
                             {"ok": True, "app": "mirq", "version": "0.1.1", "id": 1})
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                (host_pid,) = f.read().split()
            os.kill(p.pid, 9)
            p.wait()
            deadline = time.monotonic() + 10
            while parent_of(host_pid) == p.pid:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            self.assertEqual(exchange({"op": "vault", "id": 2}),
                             {"ok": False, "id": 2,
                              "error": "Mirq desktop app sent a bad reply: empty reply"})
        finally:
            p.stdin.close()
            p.stdout.close()
            p.stderr.close()
        refused = self.wait_log(lambda x: x.startswith("refused"))
        self.assertEqual(len(refused), 1, refused)
        self.assertRegex(refused[0], r'^refused a MirqExtension message from Other\("'
                         + re.escape(os.path.realpath(installed)) + r' \(started by [^"]*\)"\) '
                         r"\(expected NativeHost\)$")
        self.finish(h)

    def test_replies_around_the_frame_limit(self):
        installed = install(HOST, self.data)
        h = self.start_host()
        # Rehydrating text without placeholders gives it back unchanged, so the text's length sets
        # the reply's size to the byte.
        head, tail = b'{"id":5,"keys":[],"ok":true,"text":"', b'"}'
        for size in (MIB - 1, MIB, MIB + 1):
            with self.subTest(size=size):
                text = "a" * (size - len(head) - len(tail))
                run = subprocess.run(
                    as_browser([installed, ORIGIN]),
                    input=frame(json.dumps({"op": "rehydrate", "id": 5, "text": text})),
                    capture_output=True, env=self.env, timeout=60)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                want = head + text.encode() + tail
                if size > MIB:
                    want = error(f"reply of {size} bytes exceeds the 1 MB native messaging limit",
                                 5)
                else:
                    self.assertEqual(len(want), size)
                self.assertEqual(frames_of(run.stdout), [want])
        self.assertFalse([x for x in self.log() if x.startswith("refused")])
        self.finish(h)


class SlowDesktop(HostCase):
    def test_late_answer_is_abandoned_after_45_seconds(self):
        self.start_server(b'{"reply":{"ok":true}}\n', delay=50)
        p = subprocess.Popen(as_browser([self.installed, ORIGIN]), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            p.stdin.write(frame('{"id":1}'))
            p.stdin.flush()
            first = p.stdout.read(4)
            (n,) = struct.unpack("<I", first)
            self.assertEqual(p.stdout.read(n),
                             error("Mirq desktop app did not answer in time", 1))
            # The next message is read at once; the server answers it after its delay too, so
            # stop it: then the host says not running.
            self.stop_server()
            p.stdin.write(frame('{"id":2}'))
            p.stdin.close()
            rest = frames_of(p.stdout.read())
            self.assertEqual(rest, [error("Mirq desktop app is not running", 2)])
            self.assertEqual(p.wait(timeout=10), 0)
            self.assertEqual(p.stderr.read(), b"")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
