#!/usr/bin/env python3
"""Black-box tests of mirq-gateway (MIRQ_GATEWAY names the program) against the local mock of the
Messages API: what reaches the mock (placeholders, never the values), what comes back (the values,
in whole and streamed replies and in tool inputs), the admission and body errors, bad input from
either side, and the program's own start-up, port fallback and dump file.

Proxy variables are cleared for every run unless a case sets them."""
import http.client
import json
import os
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mock_messages_api import MockApi  # noqa: E402

GATEWAY = os.path.abspath(os.environ.get("MIRQ_GATEWAY") or "/nonexistent")
TOKEN = "0123456789abcdef" * 4
API_KEY = ("sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDf"
           "GhJkLzXcVb-Z9yX8wVu")
OTHER_KEY = ("sk-ant-api03-B3nM7kQ2wX9vL4pR8tY6uZ1sA5dF0gH3jK7lP2oI9uY4tR6eW1qS8aD5fG3hJ0kL7zX2cV"
             "9bN4mQ-W1eR2tY3u")
MAIL = "jane.doe@acme-mail.net"
LIMIT = 268_435_456


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra)
    return env


def error_json(kind, message):
    return json.dumps({"type": "error", "error": {"type": kind, "message": message}},
                      separators=(",", ":")).encode()


class Gateway:
    """One mirq-gateway process; its stderr lines are collected on a thread."""

    def __init__(self, data_dir, env=None):
        self.proc = subprocess.Popen([GATEWAY, "ignored", "--args"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     env=clean_env(MIRQ_DATA_DIR=data_dir, **(env or {})))
        self.err = []
        self.err_thread = threading.Thread(target=self._read_err, daemon=True)
        self.err_thread.start()
        self.url = self.proc.stdout.readline().decode()
        self.port = int(self.url.split(":")[2].split("/")[0]) if self.url else None

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line.decode(errors="replace").rstrip("\n"))

    def wait_err(self, text, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.err):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.proc.stdout.closed:
            return b""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        rest = self.proc.stdout.read()
        self.proc.stdout.close()
        self.err_thread.join(5)
        self.proc.stderr.close()
        return rest


def raw_exchange(port, data, timeout=10, shut=False):
    """Sends bytes on a fresh connection and reads until the gateway closes it."""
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
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_config(self, port=0, upstream=None):
        with open(os.path.join(self.data, "gateway.json"), "w") as f:
            json.dump({"port": port or None, "token": TOKEN, "upstream": upstream or self.api.url},
                      f)

    def start(self, port=0, upstream=None, env=None, write=True):
        if write:
            self.write_config(port, upstream)
        g = Gateway(self.data, env)
        self.gateways.append(g)
        return g

    def conn(self, g):
        return http.client.HTTPConnection("127.0.0.1", g.port, timeout=30)

    def post(self, g, body, path="/v1/messages", headers=None, conn=None):
        c = conn or self.conn(g)
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        c.request("POST", f"/t/{TOKEN}{path}", data,
                  dict({"content-type": "application/json"}, **(headers or {})))
        r = c.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()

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
        self.assertTrue(g.wait_err("POST /v1/messages masked 2 (+0 known) "
                                   "[API_KEY_1, EMAIL_1] -> 200"))
        self.assertTrue(g.wait_err("  rehydrated 2 [API_KEY_1, EMAIL_1]"))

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
        self.assertTrue(g.wait_err("mirq-gateway: request body is not JSON ("))
        self.assertFalse(any(API_KEY in line for line in g.err))
        # An empty inspected body has nothing to leak and goes on.
        status, _, _ = self.post(g, b"")
        self.assertEqual(len(self.api.raw), 1)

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
        self.assertEqual([r[0].split(" ")[1] for r in self.api.raw],
                         ["/v1/messages?beta=true", "/v1/messages", "/v1/messages"])
        c = self.conn(g)
        c.request("GET", f"/t/{TOKEN}/V1/Models/%zz%00%ff?limit=5")
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 404)
        self.assertEqual(self.api.requests[-1][0], "/V1/Models/%zz%00%ff?limit=5")
        self.assertTrue(g.wait_err("mirq-gateway: GET /V1/Models/%zz%00%ff?limit=5 -> 404"))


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
        self.assertTrue(g.wait_err("  upstream stream failed: "))

        self.api.fault = "huge_json"
        status, _, body = self.post(g, self.prompt("x"))
        self.assertEqual(status, 502)
        self.assertEqual(json.loads(body)["error"]["message"],
                         "Mirq gateway: upstream response failed: response body larger than "
                         "268435456 bytes")

    def test_upstream_down(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        down = f"http://127.0.0.1:{s.getsockname()[1]}/"
        s.close()
        g = self.start(upstream=down)
        status, _, body = self.post(g, self.prompt(f"k {API_KEY}"))
        self.assertEqual(status, 502)
        message = json.loads(body)["error"]["message"]
        self.assertTrue(message.startswith(f"Mirq gateway could not reach {down}: "), message)
        self.assertTrue(g.wait_err("[API_KEY_1] -> 502 ("))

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
            # curl leaves HTTP_PROXY in capitals alone; the gateway reads it itself.
            g2 = self.start(upstream="http://api.example.invalid", env={"HTTP_PROXY": proxy})
            status, _, _ = self.post(g2, self.prompt("hello"))
            self.assertEqual(status, 403)
        finally:
            listener.close()
        self.assertEqual(seen[0], b"CONNECT api.example.invalid:443 HTTP/1.1")
        self.assertEqual(seen[1], b"POST http://api.example.invalid/v1/messages HTTP/1.1")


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
            g = self.start(port=65535)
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

    def test_read_only_dump_keeps_serving(self):
        ro = os.path.join(self.tmp, "ro")
        os.mkdir(ro, 0o500)
        if os.access(ro, os.W_OK):
            self.skipTest("running as a user who writes anywhere")
        g = self.start(env={"MIRQ_GATEWAY_DUMP": os.path.join(ro, "dump")})
        status, _, _ = self.post(g, self.prompt("hi"))
        self.assertEqual(status, 200)
        self.assertTrue(g.wait_err("mirq-gateway: could not append to "))


if __name__ == "__main__":
    unittest.main()
