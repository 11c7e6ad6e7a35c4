#!/usr/bin/env python3
"""Black-box tests of the local gateway against the local mock of the Messages API: what reaches the
mock (placeholders, never the values), what comes back (the values, in whole and streamed replies
and in tool inputs), the admission and body errors, another user's connections (as root, with a
user made for the test), bad input from either side, and mirq-gateway's own start-up, port
fallback, dump file and accept pause.

MIRQ_GATEWAY_HOST chooses the host: "program" (default) runs mirq-gateway (MIRQ_GATEWAY names it),
"testhost" the in-app gateway of mirq-testhost (MIRQ_TESTHOST; run under with_keyring.sh). The
raw-HTTP cases run against either; the program's own cases only against mirq-gateway.

Proxy variables are cleared for every run unless a case sets them."""
import base64
import http.client
import json
import os
import queue
import resource
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import golden_record  # noqa: E402
from mock_messages_api import MockApi  # noqa: E402
from ports import kernel_port, refused_port  # noqa: E402

GATEWAY = os.path.abspath(os.environ.get("MIRQ_GATEWAY") or "/nonexistent")
TESTHOST = os.path.abspath(os.environ.get("MIRQ_TESTHOST") or "/nonexistent")
IN_APP = (os.environ.get("MIRQ_GATEWAY_HOST") or "program") == "testhost"
TOKEN = "0123456789abcdef" * 4
API_KEY = ("sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDf"
           "GhJkLzXcVb-Z9yX8wVu")
OTHER_KEY = ("sk-ant-api03-B3nM7kQ2wX9vL4pR8tY6uZ1sA5dF0gH3jK7lP2oI9uY4tR6eW1qS8aD5fG3hJ0kL7zX2cV"
             "9bN4mQ-W1eR2tY3u")
MAIL = "jane.doe@acme-mail.net"
LIMIT = 268_435_456
# How long a test waits for a line or a start: room for a loaded machine.
WAIT = 30


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra)
    return env


def error_json(kind, message):
    return json.dumps({"type": "error", "error": {"type": kind, "message": message}},
                      separators=(",", ":")).encode()


def wait_for(lines, text, timeout):
    """The first line of lines() holding text, waiting up to timeout seconds; None if none."""
    deadline = time.monotonic() + timeout
    while True:
        found = next((line for line in lines() if text in line), None)
        if found is not None or time.monotonic() >= deadline:
            return found
        time.sleep(0.02)


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Host:
    """One gateway process; its stderr lines are collected on a thread. `prefix` runs it through
    another command (see read_only)."""

    def __init__(self, command, data_dir, env, stdin, stdout):
        self.proc = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE, stdin=stdin,
                                     env=clean_env(MIRQ_DATA_DIR=data_dir, **env))
        self.stopped = False
        self.err = []
        self.err_thread = threading.Thread(target=self._read_err, daemon=True)
        self.err_thread.start()

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line.decode(errors="replace").rstrip("\n"))

    def wait_err(self, text, timeout=WAIT):
        return wait_for(lambda: list(self.err), text, timeout) is not None

    def err_lines(self, text, count):
        """The standard error lines holding text, once `count` of them were read (the reader may
        lag behind the program on a loaded machine) or after the usual wait."""
        deadline = time.monotonic() + WAIT
        while True:
            lines = [line for line in list(self.err) if text in line]
            if len(lines) >= count or time.monotonic() >= deadline:
                return lines
            time.sleep(0.02)

    def stop(self):
        """Ends the process; what was left on its standard output."""
        if self.stopped:
            return b""
        self.stopped = True
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            self.proc.stdin.close()  # mirq-testhost ends at the end of its input
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        rest = b""
        if self.proc.stdout is not None:
            rest = self.proc.stdout.read()
            self.proc.stdout.close()
        self.err_thread.join(5)
        self.proc.stderr.close()
        return rest


class Gateway(Host):
    """mirq-gateway; its URL line is read before anything else."""

    def __init__(self, tmp, data_dir, env=None, prefix=()):
        super().__init__([*prefix, GATEWAY, "ignored"], data_dir, env or {},
                         subprocess.DEVNULL, subprocess.PIPE)
        self.url = self.proc.stdout.readline().decode()
        self.port = int(self.url.split(":")[2].split("/")[0]) if self.url else None

    def wait_log(self, text, timeout=WAIT):
        """A line of the gateway's log sink: standard error, after "mirq-gateway: "."""
        return self.wait_err("mirq-gateway: " + text, timeout)

    def trace(self, text, timeout=WAIT):
        """A per-request trace line; mirq-gateway writes them to standard error."""
        return self.wait_err(text, timeout)

    def failure_logged(self, text, timeout=WAIT):
        """A request the upstream failed is one line on standard error."""
        return self.trace(text, timeout)

    def log_lines(self):
        return list(self.err)


class InAppGateway(Host):
    """mirq-testhost with its in-app gateway, on the keyring of with_keyring.sh. Its log lines go to
    mirq.log; its port is the one the listening line there names. Its page events are dropped."""

    def __init__(self, tmp, data_dir, env=None, prefix=()):
        run_dir = tempfile.mkdtemp(prefix="run-", dir=tmp)
        self.log = os.path.join(data_dir, "mirq.log")
        self.log_from = os.path.getsize(self.log) if os.path.exists(self.log) else 0  # this run's
        env = dict({"MIRQ_CONFIG_DIR": os.path.join(tmp, "config"),
                    "MIRQ_CLAUDE_SETTINGS": os.path.join(tmp, "claude.json"),
                    "XDG_RUNTIME_DIR": run_dir}, **(env or {}))
        super().__init__([*prefix, TESTHOST], data_dir, env, subprocess.PIPE, subprocess.DEVNULL)
        with open(os.path.join(data_dir, "gateway.json")) as f:
            configured = json.load(f).get("port")
        self.port = None
        deadline = time.monotonic() + WAIT
        while self.port is None and time.monotonic() < deadline and self.proc.poll() is None:
            line = next((line for line in self.log_lines()
                         if "gateway: listening on 127.0.0.1:" in line), None)
            if line:
                self.port = int(line.split("127.0.0.1:")[1].split(" ")[0])
            elif configured and not os.path.exists(self.log) and accepts(configured):
                self.port = configured  # a data folder that cannot hold mirq.log
            else:
                time.sleep(0.05)

    def log_lines(self):
        try:
            with open(self.log, "rb") as f:
                f.seek(self.log_from)
                return f.read().decode(errors="replace").splitlines()
        except OSError:
            return []

    def wait_log(self, text, timeout=WAIT):
        return wait_for(self.log_lines, "gateway: " + text, timeout) is not None

    def trace(self, text, timeout=WAIT):
        """The desktop writes no per-request lines: mirq.log must not hold this one."""
        return not any(text in line for line in self.log_lines())

    def failure_logged(self, text, timeout=WAIT):
        """A request the upstream failed is one line of mirq.log."""
        return self.wait_log(text, timeout)


def raw_exchange(port, data, timeout=10, shut=False):
    """Sends bytes on a fresh connection and reads until the gateway closes it."""
    golden = golden_record.stream("client")
    golden.add("raw request", data)
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    if shut:
        s.shutdown(socket.SHUT_WR)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except socket.timeout:
        pass
    s.close()
    golden.add("raw reply", out)
    return out


def stream_text(body):
    """The text of every text delta of a streamed reply, joined."""
    out = ""
    for line in body.decode(errors="replace").splitlines():
        if line.startswith("data: ") and "text_delta" in line:
            out += json.loads(line[6:])["delta"]["text"]
    return out


def unchunk(data):
    head, _, body = data.partition(b"\r\n\r\n")
    out = b""
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            break
        out += body[:size]
        body = body[size + 2:]
    return head, out


def read_only(path):
    """Makes the folder read-only for a program started with the returned prefix: by its mode
    when not root, else by a read-only bind mount in a mount namespace of the program's own
    (root writes anywhere else). None when neither can be had."""
    if os.geteuid() != 0:
        os.chmod(path, 0o500)
        return ()
    prefix = ("unshare", "-rm", "sh", "-c",
              'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', path)
    try:
        probe = subprocess.run([*prefix, "sh", "-c", 'test ! -w "$0"', path], capture_output=True)
    except OSError:
        return None
    return prefix if probe.returncode == 0 else None


class SlowUpstream:
    """An upstream that answers every request with a ping event every 20 ms for 10 s, and notes
    how many it had written when its client went away, and when."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.gone = queue.Queue()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            got = conn.recv(65536)
            if not got:
                return
            data += got
        head, _, body = data.partition(b"\r\n\r\n")
        length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), 0)
        while len(body) < length:
            body += conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        event = b'event: ping\ndata: {"type": "ping"}\n\n'
        sent = 0
        try:
            for _ in range(500):
                conn.sendall(b"%x\r\n%s\r\n" % (len(event), event))
                sent += 1
                time.sleep(0.02)
            conn.sendall(b"0\r\n\r\n")
        except OSError:
            self.gone.put((sent, time.monotonic()))
        conn.close()

    def close(self):
        self.listener.close()


class SecondUser:
    """A user of this machine other than us, for the duration of a test: made with useradd under
    a name of its own and removed with userdel -r afterwards; without useradd, an unused uid."""

    def __init__(self):
        self.name = None
        self.uid = self.gid = 54321
        if shutil.which("useradd") is None:
            return
        name = f"mirqt{os.getpid()}{int(time.monotonic() * 1000) % 100000}"
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", name], check=True, capture_output=True)
        self.name = name
        import pwd
        entry = pwd.getpwnam(name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        if self.name is not None:
            subprocess.run(["userdel", "-r", self.name], capture_output=True)

    def run(self, work):
        """Runs work() in a child process as this user (the Python here may sit where the user
        cannot read, so no new interpreter); what it returned, through JSON."""
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(read_end)
                os.setgroups([])
                os.setgid(self.gid)
                os.setuid(self.uid)
                with os.fdopen(write_end, "w") as out:
                    out.write(json.dumps(work()))
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        os.close(write_end)
        with os.fdopen(read_end) as got:
            text = got.read()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise AssertionError(f"the other user's work failed ({status})")
        return json.loads(text)

class GatewayCase(unittest.TestCase):
    echo = True
    script = ()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mirq-gateway-")
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        self.api = MockApi(self.script, echo=self.echo).__enter__()
        self.gateways = []

    def tearDown(self):
        for g in self.gateways:
            g.stop()
        self.api.__exit__(None, None, None)
        for folder, _, _ in os.walk(self.tmp):
            os.chmod(folder, 0o700)  # what read_only took away
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_config(self, port=0, upstream=None):
        """gateway.json with `port`; 0 is a port from the kernel, None none at all (the gateway
        then picks its own)."""
        with open(os.path.join(self.data, "gateway.json"), "w") as f:
            json.dump({"port": kernel_port() if port == 0 else port, "token": TOKEN,
                       "upstream": upstream or self.api.url}, f)

    def start(self, port=0, upstream=None, env=None, write=True, prefix=(), listens=True):
        if write:
            self.write_config(port, upstream)
        g = (InAppGateway if IN_APP else Gateway)(self.tmp, self.data, env, prefix)
        self.gateways.append(g)
        if listens:
            self.assertIsNotNone(g.port, "the gateway did not start")
        return g

    def conn(self, g):
        return golden_record.http_connection("127.0.0.1", g.port, timeout=30)

    def post(self, g, body, path="/v1/messages", headers=None, conn=None):
        c = conn or self.conn(g)
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        c.request("POST", f"/t/{TOKEN}{path}", data,
                  dict({"content-type": "application/json"}, **(headers or {})))
        r = c.getresponse()
        out = r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        if conn is None:
            c.close()
        return out

    @staticmethod
    def prompt(text, stream=False, **extra):
        return dict({"model": "claude-test", "max_tokens": 64, "stream": stream,
                     "messages": [{"role": "user", "content": text}]}, **extra)

    def mock_bodies(self):
        return [raw[2] for raw in self.api.raw]


class Masking(GatewayCase):
    def test_values_go_as_placeholders_and_come_back(self):
        g = self.start()
        c = self.conn(g)
        text = f"deploy with {API_KEY} and tell {MAIL}"
        status, headers, body = self.post(g, self.prompt(text), conn=c)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["content"][0]["text"], f"Seen: {API_KEY} {MAIL}.")
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        # Streamed on the same connection; the first placeholder arrives cut in two writes.
        status, headers, body = self.post(g, self.prompt(text, stream=True), conn=c)
        self.assertEqual(status, 200)
        self.assertIn("text/event-stream", headers["content-type"])
        self.assertEqual(stream_text(body), f"Seen: {API_KEY} {MAIL}.")
        self.assertNotIn(b"{{API_KEY_1}}", body)

        for raw in self.mock_bodies():
            self.assertNotIn(API_KEY.encode(), raw)
            self.assertNotIn(MAIL.encode(), raw)
        sent = self.api.requests[-1][1]
        self.assertEqual(sent["messages"][0]["content"],
                         "deploy with {{API_KEY_1}} and tell {{EMAIL_1}}")
        self.assertIn("{{API_KEY_1}}", sent["system"][-1]["text"])
        self.assertTrue(g.trace("POST /v1/messages masked 2 (+0 known) "
                                "[API_KEY_1, EMAIL_1] -> 200"))
        self.assertTrue(g.trace("  rehydrated 2 [API_KEY_1, EMAIL_1]"))

    def test_tool_inputs_get_the_values_back(self):
        def write(body):
            seen = json.dumps(body["messages"][0])
            key = seen[seen.index("{{"):seen.index("}}") + 2]
            return {"name": "Write", "input": {"file_path": "/tmp/x", "content": f"KEY={key}"}}
        self.api.script = [write]
        g = self.start()
        tools = [{"name": "Write", "input_schema": {"type": "object"}}]
        for stream in (False, True):
            status, _, body = self.post(g, self.prompt(f"save {API_KEY}", stream, tools=tools))
            self.assertEqual(status, 200)
            if stream:
                partial = "".join(json.loads(line[6:])["delta"]["partial_json"]
                                  for line in body.decode().splitlines()
                                  if "input_json_delta" in line)
                self.assertEqual(json.loads(partial)["content"], f"KEY={API_KEY}")
            else:
                self.assertEqual(json.loads(body)["content"][0]["input"]["content"],
                                 f"KEY={API_KEY}")
        self.assertNotIn(API_KEY.encode(), b"".join(self.mock_bodies()))

    def test_encoded_and_reversed_outputs_go_as_the_placeholder(self):
        """The output of filled commands that encode or reverse the key reaches the model as the
        key's placeholder, like the key itself; the reply gets the plain key back."""
        g = self.start()
        encoded = base64.encodebytes(API_KEY.encode()).decode()  # as `base64` prints it
        reversed_key = API_KEY[::-1]
        calls = [{"type": "tool_use", "id": f"t{i}", "name": "Bash",
                  "input": {"command": f"printf %s {{{{API_KEY_1}}}} | {tool}"}}
                 for i, tool in enumerate(("base64", "rev"))]
        results = [{"type": "tool_result", "tool_use_id": "t0", "content": encoded},
                   {"type": "tool_result", "tool_use_id": "t1",
                    "content": [{"type": "text", "text": reversed_key + "\n"}]},
                   {"type": "text", "text": f"rev printed {reversed_key}"}]
        body = dict(self.prompt(f"key {API_KEY}"))
        body["messages"] += [{"role": "assistant", "content": calls},
                             {"role": "user", "content": results}]
        status, _, reply = self.post(g, body)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(reply)["content"][0]["text"], f"Seen: {API_KEY}.")
        raw = self.mock_bodies()[-1]
        lines = encoded.split()
        self.assertEqual(len(lines), 2)
        for form in (API_KEY, lines[0], lines[1], reversed_key):
            self.assertNotIn(form.encode(), raw)
        sent = json.loads(raw)["messages"][-1]["content"]
        self.assertEqual(sent[0]["content"], "{{API_KEY_1}}\n")
        self.assertEqual(sent[1]["content"][0]["text"], "{{API_KEY_1}}\n")
        self.assertEqual(sent[2]["text"], "rev printed {{API_KEY_1}}")
        self.assertTrue(g.trace("POST /v1/messages masked 4 (+0 known) [API_KEY_1] -> 200"))

    def test_count_tokens_masked_reply_untouched(self):
        g = self.start()
        status, _, body = self.post(g, self.prompt(f"count {API_KEY}"),
                                    path="/v1/messages/count_tokens")
        self.assertEqual((status, body), (200, b'{"input_tokens":10}'))
        self.assertIn(b"{{API_KEY_1}}", self.mock_bodies()[-1])
        self.assertNotIn(API_KEY.encode(), self.mock_bodies()[-1])

    def test_lone_surrogate_beside_a_key_is_masked(self):
        g = self.start()
        body = ('{"model":"m","messages":[{"role":"user","content":"key ' + API_KEY +
                ' cut \\ud83d"}]}')
        status, _, reply = self.post(g, body)
        self.assertEqual(status, 200)
        sent = self.mock_bodies()[-1]
        self.assertNotIn(API_KEY.encode(), sent)
        self.assertIn("cut \ufffd", json.loads(sent)["messages"][0]["content"])

    def test_not_json_is_not_sent(self):
        g = self.start()
        want = error_json("invalid_request_error",
                          "Mirq gateway: the request body is not valid JSON, so it was not sent.")
        cases = [b"hello", b'{"messages":[{"role":"user","content":"' + API_KEY.encode(),
                 b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", b"[" * 600 + b"]" * 600]
        for body in cases:
            status, _, reply = self.post(g, body)
            self.assertEqual((status, reply), (400, want), body[:20])
        self.assertEqual(self.api.raw, [])
        self.assertTrue(g.wait_log("request body is not JSON ("))
        self.assertFalse(any(API_KEY in line for line in g.log_lines()))
        # An empty inspected body has nothing to leak and goes on, with the parser's reason.
        status, _, _ = self.post(g, b"")
        self.assertEqual(len(self.api.raw), 1)
        self.assertTrue(g.wait_log("request body is not JSON (incomplete JSON); forwarded unchanged"))

    def test_replies_left_alone(self):
        g = self.start()
        self.post(g, self.prompt(f"key {API_KEY}"))
        for fault in ("status_400", "gzip", "bad_json"):
            self.api.fault = fault
            status, headers, body = self.post(g, self.prompt("again {{API_KEY_1}}"))
            self.assertIn(b"{{API_KEY_1}}" if fault != "gzip" else b"\x1f\x8b", body, fault)
            self.assertNotIn(API_KEY.encode(), body, fault)
        self.assertEqual(headers.get("content-type"), "application/json")

    def test_stream_with_crlf_and_no_final_newline(self):
        g = self.start()
        self.post(g, self.prompt(f"key {API_KEY}"))
        for fault in ("no_final_newline", "long_line"):
            self.api.fault = fault
            status, _, body = self.post(g, self.prompt("again", stream=True))
            self.assertEqual(status, 200)
            self.assertEqual(stream_text(body), f"Seen: {API_KEY}.", fault)
            self.assertTrue(body.endswith(b'event: content_block_stop\r\n'
                                          b'data: {"type": "content_block_stop"}'), fault)
            if fault == "long_line":
                self.assertTrue(b"x" * 10_000_000 in body)


class Admission(GatewayCase):
    def test_error_bodies(self):
        g = self.start()
        token_error = error_json("permission_error", "Mirq gateway: missing or invalid path token")
        for path in ("/v1/messages", f"/T/{TOKEN}/v1/messages", f"/t/{TOKEN.upper()}/v1/messages",
                     f"/t/{TOKEN[:-1]}/v1/messages"):
            c = self.conn(g)
            c.request("POST", path, "{}")
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (403, token_error), path)
        c = self.conn(g)
        c.request("POST", f"/t/{TOKEN}/v1/messages", "{}", {"Origin": ""})
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (403, error_json(
            "permission_error", "Mirq gateway: browser requests are not allowed")))
        self.assertEqual(self.api.raw, [])

    def test_one_byte_over_the_limit(self):
        g = self.start()
        head = (f"POST /t/{TOKEN}/v1/messages HTTP/1.1\r\nHost: x\r\n"
                f"Content-Length: {LIMIT + 1}\r\n\r\n").encode()
        head_part, body = unchunk(raw_exchange(g.port, head + b"{"))
        self.assertIn(b" 413 ", head_part.split(b"\r\n")[0])
        self.assertEqual(body, error_json("request_too_large",
                                          "Mirq gateway: request body too large to inspect"))

    def test_expect_continue_answered_not_forwarded(self):
        g = self.start()
        body = json.dumps(self.prompt("hi")).encode()
        s = socket.create_connection(("127.0.0.1", g.port), timeout=10)
        s.sendall((f"POST /t/{TOKEN}/v1/messages HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode())
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 100 Continue"))
        s.sendall(body)
        self.assertIn(b"200 OK", s.recv(1000))
        s.close()
        self.assertNotIn("expect", [k.lower() for k, _ in self.api.raw[-1][1]])

    def test_paths_normalised_and_passed(self):
        g = self.start()
        for path in ("/V1//./Messages?beta=true", "/v1/x/../messages/", "/v1%2Fmessages"):
            self.post(g, self.prompt(f"k {API_KEY}"), path=path)
        # The absolute form a client speaking to a proxy sends: the same path, masked the same.
        body = json.dumps(self.prompt(f"k {API_KEY}")).encode()
        reply = raw_exchange(g.port, (f"POST http://127.0.0.1:{g.port}/t/{TOKEN}/V1/messages?beta=1 "
                                      f"HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                      f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])
        self.assertEqual([r[0].split(" ")[1] for r in self.api.raw],
                         ["/v1/messages?beta=true", "/v1/messages", "/v1/messages",
                          "/v1/messages?beta=1"])
        self.assertNotIn(API_KEY.encode(), self.api.raw[-1][2])
        c = self.conn(g)
        c.request("GET", f"/t/{TOKEN}/V1/Models/%zz%00%ff?limit=5")
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 404)
        self.assertEqual(self.api.requests[-1][0], "/V1/Models/%zz%00%ff?limit=5")
        self.assertTrue(g.trace("GET /V1/Models/%zz%00%ff?limit=5 -> 404"))

    def test_inspected_paths_take_a_body_only_with_post(self):
        g = self.start()
        body = json.dumps(self.prompt(f"key {API_KEY}")).encode()
        length = f"Content-Length: {len(body)}\r\n\r\n".encode() + body
        chunked = (b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                   % (len(body), body))
        # (method, path after the token, framing of the body): refused with 405 or forwarded.
        refused = [("post", "/v1/messages", length), ("Post", "/V1//Messages/", chunked),
                   ("PUT", "/v1/messages/count_tokens?beta=true", length),
                   ("GET", "/v1/messages", length)]
        forwarded = [("GET", "/v1/messages", b"\r\n"),
                     ("post", "/v1/messages", b"Content-Length: 0\r\n\r\n"),
                     ("post", "/v1/messages/batches", length),
                     ("POST", "/v1/messages/#x", length)]
        for method, path, framing in refused:
            head = f"{method} /t/{TOKEN}{path} HTTP/1.1\r\nHost: x\r\n".encode()
            reply_head, reply = unchunk(raw_exchange(g.port, head + framing))
            lines = reply_head.split(b"\r\n")
            self.assertTrue(lines[0].startswith(b"HTTP/1.1 405 "), (method, path))
            self.assertIn(b"allow: post", [line.lower() for line in lines])
            normalized = "/v1/messages" + ("/count_tokens" if "count" in path else "")
            self.assertEqual(reply, error_json(
                "invalid_request_error",
                f"Mirq gateway: {method} with a body is not allowed on {normalized}; use POST"))
        self.assertEqual(self.api.raw, [])
        for method, path, framing in forwarded:
            head = f"{method} /t/{TOKEN}{path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            reply = raw_exchange(g.port, head.encode() + framing)
            self.assertNotIn(b" 405 ", reply.split(b"\r\n")[0], (method, path))
            self.assertTrue(g.trace(f"{method} {path} -> "), (method, path))
        # Forwarded as received: a passthrough path is the upstream's business. A "#" goes
        # encoded, or the upstream would take the path as ending before it: /v1/messages/.
        self.assertEqual([r[0] for r in self.api.raw],
                         ["post /v1/messages HTTP/1.1", "post /v1/messages/batches HTTP/1.1",
                          "POST /v1/messages/%23x HTTP/1.1"])
        self.assertEqual(self.api.raw[0][2], b"")


class BadInput(GatewayCase):
    def test_malformed_requests_close_the_connection(self):
        g = self.start()
        pre = f"POST /t/{TOKEN}/v1/messages HTTP/1.1\r\nHost: x\r\n"
        cases = {
            "head over the limit": (f"GET /t/{TOKEN}/v1/models HTTP/1.1\r\nX-Big: " +
                                    "a" * 70000 + "\r\n\r\n", b" 431 "),
            "length and chunked": (pre + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "0\r\n\r\n", b" 400 "),
            "two lengths": (pre + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", b" 400 "),
            "NUL in the path": (f"GET /t/{TOKEN}/v1/\0x HTTP/1.1\r\nHost: x\r\n\r\n", b" 400 "),
            "bad chunk": (pre + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
                          b" 400 "),
        }
        for name, (data, want) in cases.items():
            reply = raw_exchange(g.port, data.encode(errors="surrogateescape"))
            self.assertIn(want, reply.split(b"\r\n")[0], name)
        self.assertEqual(self.api.raw, [])

    def test_client_gone_mid_body_and_serving_goes_on(self):
        g = self.start()
        s = socket.create_connection(("127.0.0.1", g.port))
        s.sendall(f"POST /t/{TOKEN}/v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                  f"\r\n{{\"model".encode())
        s.close()
        status, _, _ = self.post(g, self.prompt("still here"))
        self.assertEqual(status, 200)

    def test_client_gone_mid_stream_cancels_the_upstream(self):
        slow = SlowUpstream()
        self.addCleanup(slow.close)
        g = self.start(upstream=slow.url)
        # Passed through while the vault is empty, then rehydrated once it knows a value.
        for text in ("nothing to mask", f"key {API_KEY}"):
            body = json.dumps(self.prompt(text, stream=True)).encode()
            s = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            s.sendall(f"POST /t/{TOKEN}/v1/messages HTTP/1.1\r\nHost: x\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            got = b""
            while b"event: ping" not in got:
                got += s.recv(4096)
            s.close()
            left = time.monotonic()
            sent, when = slow.gone.get(timeout=5)
            self.assertLess(sent, 500, text)
            self.assertLess(when - left, 2, text)

    def test_upstream_faults(self):
        g = self.start()
        self.post(g, self.prompt(f"key {API_KEY}"))
        self.api.fault = "close_mid_head"
        status, _, body = self.post(g, self.prompt("x"))
        self.assertEqual(status, 502)
        self.assertTrue(json.loads(body)["error"]["message"].startswith(
            f"Mirq gateway could not reach {self.api.url}: "))

        self.api.fault = "redirect"
        status, headers, body = self.post(g, self.prompt("x"))
        self.assertEqual((status, headers.get("location"), body), (307, "http://127.0.0.1:9/x",
                                                                    b"moved"))

        self.api.fault = "close_mid_body"
        with self.assertRaises(http.client.IncompleteRead) as cut:
            self.post(g, self.prompt("x", stream=True))
        self.assertIn(b"event: ping", cut.exception.partial)
        self.assertTrue(g.failure_logged("upstream stream failed: "))

        self.api.fault = "huge_json"
        status, _, body = self.post(g, self.prompt("x"))
        self.assertEqual(status, 502)
        self.assertEqual(json.loads(body)["error"]["message"],
                         "Mirq gateway: upstream response failed: response body larger than "
                         "268435456 bytes")

    def test_upstream_down(self):
        port, held = refused_port()
        self.addCleanup(held.close)
        down = f"http://127.0.0.1:{port}/"
        g = self.start(upstream=down)
        status, _, body = self.post(g, self.prompt(f"k {API_KEY}"))
        self.assertEqual(status, 502)
        message = json.loads(body)["error"]["message"]
        self.assertTrue(message.startswith(f"Mirq gateway could not reach {down}: "), message)
        self.assertTrue(g.failure_logged("POST /v1/messages masked 1 (+0 known) [API_KEY_1] -> 502 ("))

    def test_https_upstream_with_self_signed_certificate(self):
        key, cert = os.path.join(self.tmp, "k.pem"), os.path.join(self.tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "1"], check=True,
                       capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.api.server.socket = ctx.wrap_socket(self.api.server.socket, server_side=True)
        upstream = self.api.url.replace("http://", "https://")
        g = self.start(upstream=upstream)
        status, _, body = self.post(g, self.prompt("hello"))
        self.assertEqual(status, 502)
        self.assertTrue(json.loads(body)["error"]["message"].startswith(
            f"Mirq gateway could not reach {upstream}: "))
        self.assertEqual(self.api.requests, [])

    def test_proxy_variables(self):
        seen = []
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                seen.append(conn.recv(65536).split(b"\r\n")[0])
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                conn.close()
        threading.Thread(target=serve, daemon=True).start()
        proxy = f"http://127.0.0.1:{listener.getsockname()[1]}"
        try:
            g = self.start(upstream="https://api.example.invalid", env={"HTTPS_PROXY": proxy})
            status, _, _ = self.post(g, self.prompt("hello"))
            self.assertEqual(status, 502)
            g.stop()
            # curl leaves HTTP_PROXY in capitals alone; the gateway reads it itself.
            g2 = self.start(upstream="http://api.example.invalid", env={"HTTP_PROXY": proxy})
            status, _, _ = self.post(g2, self.prompt("hello"))
            self.assertEqual(status, 403)
        finally:
            listener.close()
        self.assertEqual(seen[0], b"CONNECT api.example.invalid:443 HTTP/1.1")
        self.assertEqual(seen[1], b"POST http://api.example.invalid/v1/messages HTTP/1.1")


def closed_by_peer(s, timeout=0.0):
    """Whether the gateway closed the connection (end of stream or reset) within timeout."""
    if timeout:
        s.settimeout(timeout)
    else:
        s.setblocking(False)
    try:
        return s.recv(1) == b""
    except (BlockingIOError, socket.timeout):
        return False
    except ConnectionError:
        return True


class Connections(GatewayCase):
    """Local processes without the token cannot stall the listener or use up its descriptors."""

    @staticmethod
    def get_models(s, until=b"\r\n0\r\n\r\n"):
        """Sends a request for the models and reads its reply (the head alone with until set)."""
        s.sendall(f"GET /t/{TOKEN}/v1/models HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        reply = b""
        while until not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply

    def test_connections_reset_before_accept_cost_no_pause(self):
        g = self.start()
        # Stopped, the gateway leaves them in the backlog until each has been reset.
        os.kill(g.proc.pid, signal.SIGSTOP)
        try:
            for _ in range(200):
                s = socket.create_connection(("127.0.0.1", g.port))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            s = socket.create_connection(("127.0.0.1", g.port), timeout=30)
        finally:
            os.kill(g.proc.pid, signal.SIGCONT)
        started = time.monotonic()
        reply = self.get_models(s)
        waited = time.monotonic() - started
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 404 "), reply[:100])
        # A pause per reset connection would take 20 s.
        self.assertLess(waited, 5)
        self.assertFalse(any("accept failed" in line for line in g.log_lines()))

    def test_a_first_head_is_due_within_10_s_then_keep_alive_applies(self):
        g = self.start()
        silent = socket.create_connection(("127.0.0.1", g.port))
        partial = socket.create_connection(("127.0.0.1", g.port))
        partial.sendall(f"GET /t/{TOKEN}/v1/models HTTP/1.1\r\n".encode())
        served = socket.create_connection(("127.0.0.1", g.port), timeout=30)
        self.assertTrue(self.get_models(served).startswith(b"HTTP/1.1 404 "))
        opened = time.monotonic()
        for s in (silent, partial):
            self.assertTrue(closed_by_peer(s, 15))
            self.assertGreater(time.monotonic() - opened, 9)
        self.assertLess(time.monotonic() - opened, 14)
        self.assertFalse(closed_by_peer(served))
        served.settimeout(30)
        self.assertTrue(self.get_models(served).startswith(b"HTTP/1.1 404 "))
        for s in (silent, partial, served):
            s.close()

    def test_past_the_cap_the_longest_idle_close_and_busy_ones_stay(self):
        slow = SlowUpstream()
        self.addCleanup(slow.close)
        g = self.start(upstream=slow.url)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 2048), hard), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # The gateway's cap: 256, or a quarter of its descriptor limit when that is lower.
        limit = resource.prlimit(g.proc.pid, resource.RLIMIT_NOFILE)[0]
        cap = 256 if limit == resource.RLIM_INFINITY else min(256, max(limit // 4, 8))
        # A streamed reply in flight: busy for its whole length, and the oldest connection.
        body = json.dumps(self.prompt("hello", stream=True)).encode()
        busy = socket.create_connection(("127.0.0.1", g.port), timeout=10)
        busy.sendall(f"POST /t/{TOKEN}/v1/messages HTTP/1.1\r\nHost: x\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        got = b""
        while b"event: ping" not in got:
            got += busy.recv(4096)
        idle = []
        for _ in range(cap + 44):
            idle.append(socket.create_connection(("127.0.0.1", g.port)))
        self.addCleanup(lambda: [s.close() for s in idle])
        fresh = socket.create_connection(("127.0.0.1", g.port), timeout=10)
        self.assertTrue(self.get_models(fresh, b"\r\n\r\n").startswith(b"HTTP/1.1 200 "))
        # With the busy one and the fresh one, 46 past the cap: the 46 idle the longest went.
        over = len(idle) + 2 - cap
        closed = [closed_by_peer(s, 2) if i < over else closed_by_peer(s)
                  for i, s in enumerate(idle)]
        self.assertEqual(closed, [True] * over + [False] * (len(idle) - over))
        fresh.close()
        pings = got.count(b"event: ping")
        while got.count(b"event: ping") < pings + 5:
            got += busy.recv(4096)
        busy.close()


@unittest.skipIf(os.geteuid() != 0, "a second user can be made and used only as root")
class OtherUser(GatewayCase):
    def setUp(self):
        super().setUp()
        self.user = SecondUser()
        self.addCleanup(self.user.remove)

    def test_another_users_connection_is_refused_and_ours_served(self):
        g = self.start()
        body = json.dumps(self.prompt(f"repeat {API_KEY}"))

        def request():
            c = http.client.HTTPConnection("127.0.0.1", g.port, timeout=30)
            c.request("POST", f"/t/{TOKEN}/v1/messages", body, {"content-type": "application/json"})
            r = c.getresponse()
            return [r.status, r.read().decode()]

        self.assertEqual(self.user.run(request), [403, error_json(
            "permission_error", "Mirq gateway: connections from another user are not allowed"
        ).decode()])
        self.assertEqual(self.api.raw, [])
        status, _, reply = self.post(g, self.prompt(f"repeat {API_KEY}"))
        self.assertEqual((status, json.loads(reply)["content"][0]["text"]),
                         (200, f"Seen: {API_KEY}."))
        self.assertEqual(len(self.api.raw), 1)


@unittest.skipIf(IN_APP, "mirq-gateway's own start-up")
class Program(GatewayCase):
    def test_url_line_config_lines_and_nothing_else_on_stdout(self):
        g = self.start()
        self.assertEqual(g.url, f"http://127.0.0.1:{g.port}/t/{TOKEN}\n")
        self.assertTrue(g.wait_err(f"mirq-gateway: listening on 127.0.0.1:{g.port} -> "
                                   f"{self.api.url}"))
        self.assertIn(f"mirq-gateway: config {os.path.join(self.data, 'gateway.json')}", g.err)
        self.post(g, self.prompt("hi"))
        self.assertEqual(g.stop(), b"")
        self.assertTrue(all(line.startswith("mirq-gateway: ") for line in g.err))

    def test_port_fallback_rewrites_the_file(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        port = held.getsockname()[1]
        try:
            g = self.start(port=port)
            self.assertNotEqual(g.port, port)
            self.assertTrue(g.wait_err(f"mirq-gateway: port {port} unavailable ("))
            with open(os.path.join(self.data, "gateway.json")) as f:
                saved = json.load(f)
            self.assertEqual((saved["port"], saved["token"], saved["upstream"]),
                             (g.port, TOKEN, self.api.url))
        finally:
            held.close()

    def test_65535_held_exits_1(self):
        held = socket.socket()
        try:
            held.bind(("127.0.0.1", 65535))
        except OSError:
            self.skipTest("port 65535 is in use")
        held.listen(1)
        try:
            g = self.start(port=65535, listens=False)
            self.assertEqual(g.proc.wait(10), 1)
            self.assertEqual(g.url + g.stop().decode(), "")
            self.assertTrue(g.wait_err("mirq-gateway: port 65535 is unavailable ("))
            self.assertTrue(g.wait_err(") and no free port was found"))
        finally:
            held.close()

    def test_dump_policy_and_restart(self):
        config = os.path.join(self.tmp, "config")
        os.mkdir(config)
        policy = os.path.join(config, "policy.json")
        with open(policy, "w") as f:
            f.write('{"privacy": {"detector": {"customTerms": ["ProjectNightjar"]}}}')
        dump = os.path.join(self.tmp, "dump.jsonl")
        env = {"MIRQ_CONFIG_DIR": config, "MIRQ_GATEWAY_DUMP": dump}
        g = self.start(env=env)
        self.post(g, self.prompt(f"ProjectNightjar key {API_KEY}"))
        self.post(g, self.prompt("second"))
        self.assertEqual(stat.S_IMODE(os.stat(dump).st_mode), 0o600)
        with open(dump, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(len(lines), 3)  # two bodies, each followed by a line feed
        self.assertEqual(lines[0], self.mock_bodies()[0])
        self.assertNotIn(API_KEY.encode(), lines[0])
        self.assertIn(b"ProjectNightjar", lines[0])  # the policy file is not the gateway's
        with open(policy) as f:
            self.assertIn("ProjectNightjar", f.read())
        g.stop()
        g2 = self.start(env=env, write=False)
        self.post(g2, self.prompt(f"another key {OTHER_KEY}"))
        self.assertIn(b"another key {{API_KEY_1}}", self.mock_bodies()[-1])

    def test_dump_refuses_a_file_not_ours_alone(self):
        """Refused once at start with the reason; the gateway serves without dumping."""
        target = os.path.join(self.tmp, "target")
        with open(target, "wb") as f:
            f.write(b"kept\n")
        os.chmod(target, 0o600)
        user = SecondUser() if os.geteuid() == 0 else None
        if user is not None:
            self.addCleanup(user.remove)

        def own_file(mode, uid=None):
            def make(path):
                with open(path, "wb") as f:
                    f.write(b"kept\n")
                os.chmod(path, mode)
                if uid is not None:
                    os.chown(path, uid, -1)
            return make

        cases = [
            ("link", lambda path: os.symlink(target, path), "is a symbolic link"),
            ("dangling", lambda path: os.symlink(path + ".none", path), "is a symbolic link"),
            ("loose", own_file(0o644), "is open to group or others (mode 0644)"),
            ("group", own_file(0o620), "is open to group or others (mode 0620)"),
            ("fifo", lambda path: os.mkfifo(path, 0o600), "is not a regular file"),
            ("folder", lambda path: os.mkdir(path, 0o700), "is not a regular file"),
        ]
        if user is not None:  # only root can give a file away
            cases.append(("others", own_file(0o600, user.uid), "is owned by another user"))
        for name, make, reason in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, name)
                make(path)
                g = self.start(env={"MIRQ_GATEWAY_DUMP": path})
                line = f"mirq-gateway: MIRQ_GATEWAY_DUMP: {path} {reason}; nothing is written to it"
                self.assertTrue(g.wait_err(line), g.err)
                status, _, _ = self.post(g, self.prompt("hi"))
                self.assertEqual(status, 200)
                g.stop()
                self.assertEqual([e for e in g.err if "MIRQ_GATEWAY_DUMP" in e], [line])
                self.assertFalse(os.path.lexists(path + ".none"))
                for written in (path, target):
                    if os.path.isfile(written):
                        with open(written, "rb") as f:
                            self.assertEqual(f.read(), b"kept\n", written)

    def test_dump_replaced_by_a_link_later_is_refused(self):
        dump = os.path.join(self.tmp, "dump.jsonl")
        g = self.start(env={"MIRQ_GATEWAY_DUMP": dump})
        self.assertFalse(os.path.exists(dump))  # made at the first request, not before
        self.post(g, self.prompt("first"))
        self.assertEqual(stat.S_IMODE(os.stat(dump).st_mode), 0o600)
        moved = os.path.join(self.tmp, "moved.jsonl")
        os.rename(dump, moved)
        os.symlink(moved, dump)
        status, _, _ = self.post(g, self.prompt("second"))
        self.assertEqual(status, 200)
        line = (f"mirq-gateway: MIRQ_GATEWAY_DUMP: {dump} is a symbolic link; "
                "nothing is written to it")
        self.assertEqual(g.err_lines(line, 1), [line])
        with open(moved, "rb") as f:
            self.assertEqual(f.read().count(b"\n"), 1)

    def test_read_only_dump_keeps_serving(self):
        ro = os.path.join(self.tmp, "ro")
        os.mkdir(ro, 0o700)
        prefix = read_only(ro)
        if prefix is None:
            self.skipTest("no way to make a folder read-only here")
        g = self.start(env={"MIRQ_GATEWAY_DUMP": os.path.join(ro, "dump")}, prefix=prefix)
        for _ in range(2):
            status, _, _ = self.post(g, self.prompt("hi"))
            self.assertEqual(status, 200)
        self.assertEqual(len(g.err_lines("mirq-gateway: could not append to ", 2)), 2, g.err)

    def test_accept_failures_pause_100_ms(self):
        g = self.start()
        # Out of descriptors: every accept fails while the connection waits in the backlog.
        pid = g.proc.pid
        taken = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
        lowest_free = next(n for n in range(len(taken) + 1) if n not in taken)
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        limited = time.monotonic()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, old[1]))
        s = socket.create_connection(("127.0.0.1", g.port), timeout=10)
        try:
            self.assertTrue(g.wait_log("accept failed: Too many open files"))
            # The loop keeps trying; a load only spaces the tries further apart, so at most one
            # failure per 100 ms since the limit, and one more, whatever the machine does.
            deadline = time.monotonic() + WAIT
            while sum("accept failed" in line for line in g.err) < 5:
                self.assertLess(time.monotonic(), deadline, g.err)
                time.sleep(0.02)
            failures = sum("accept failed" in line for line in g.err)
            took = time.monotonic() - limited
            self.assertLessEqual(failures, took / 0.1 + 1, (failures, took))
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
        # The waiting connection is taken at the next try and served.
        s.sendall(f"GET /t/{TOKEN}/v1/models HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 404 "))
        s.close()


class ReadOnlyData(GatewayCase):
    def test_read_only_data_folder_keeps_serving(self):
        # mirq-gateway finds gateway.json without a port and cannot save the one it picks; the
        # in-app gateway, whose log is in that folder too, is given its port.
        self.write_config(port=kernel_port() if IN_APP else None)
        prefix = read_only(self.data)
        if prefix is None:
            self.skipTest("no way to make a folder read-only here")
        g = self.start(write=False, prefix=prefix)
        status, _, body = self.post(g, self.prompt(f"key {API_KEY}"))
        self.assertEqual((status, json.loads(body)["content"][0]["text"]),
                         (200, f"Seen: {API_KEY}."))
        self.assertNotIn(API_KEY.encode(), self.mock_bodies()[-1])
        self.assertEqual(os.listdir(self.data), ["gateway.json"])
        if not IN_APP:
            path = os.path.join(self.data, "gateway.json")
            saves = g.err_lines("could not save", 1)
            self.assertEqual(len(saves), 1, g.err)
            self.assertTrue(saves[0].startswith(f"mirq-gateway: could not save {path}: "))


if __name__ == "__main__":
    unittest.main()
