"""The test-only relay server (relay_server.py) started and stopped for a test case. A case that
mixes this in sets `tmp`, `socket`, `record` and `server` (None) in its setUp."""
import os
import subprocess
import sys

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay_server.py")


class RelayStandIn:
    def stop_server(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait()
            self.server.stdout.close()
            self.server = None
        if os.path.lexists(self.socket):
            os.unlink(self.socket)

    def start_server(self, reply=b"", mode="reply", delay=0.0, as_uid=None):
        self.stop_server()
        reply_file = os.path.join(self.tmp, "reply")
        with open(reply_file, "wb") as f:
            f.write(reply)
        cmd = [sys.executable, RELAY, "--socket", self.socket, "--record", self.record,
               "--reply-file", reply_file, "--mode", mode, "--delay", str(delay)]
        if as_uid is not None:
            cmd += ["--as-uid", str(as_uid)]
        self.server = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        self.assertEqual(self.server.stdout.readline(), b"ready\n")
