#!/usr/bin/env python3
"""A local stand-in for the Messages API, for end-to-end runs of Claude Code.

It answers POST /v1/messages in streaming (SSE) or JSON form from a script, records every request
body (parsed, and the raw bytes with the head), and listens on loopback only. The script is a list
of tool calls: the agent's turn gets the first call whose step has not been answered yet; once every
call has its tool_result, the turn ends with a short text. Requests without tools (titles,
summaries) get a short text at once.

With echo=True the answer names the placeholders of the last user message ("Seen: {{A}} {{B}}."),
and a streamed answer splits the first placeholder across two deltas sent in two flushed writes.
A script entry may be a function of the request body returning the call, so that a Write can hold
a placeholder the request carried. `fault` scripts one misbehaviour for every later answer.
"""
import gzip
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import golden_record

PLACEHOLDER = re.compile(r"\{\{[A-Z][A-Z0-9_]*_[0-9]+\}\}")


def last_user_text(body):
    """The text of the last user message of a Messages API body."""
    for m in reversed(body.get("messages", [])):
        if m.get("role") != "user":
            continue
        content = m.get("content")
        if isinstance(content, str):
            return content
        parts = []
        for c in content if isinstance(content, list) else []:
            if isinstance(c, dict) and c.get("type") == "text" and \
                    not c.get("text", "").lstrip().startswith("<system-reminder>"):
                parts.append(c.get("text", ""))
        return "\n".join(parts)
    return ""


def placeholders(text):
    seen = []
    for p in PLACEHOLDER.findall(text):
        if p not in seen:
            seen.append(p)
    return seen

MODEL = "claude-sonnet-4-5"


def sse_events(message, blocks, stop_reason):
    """The event sequence of one streamed reply, as (event name, data) pairs."""
    start = dict(message, content=[], stop_reason=None, stop_sequence=None)
    yield "message_start", {"type": "message_start", "message": start}
    for i, block in enumerate(blocks):
        if block["type"] == "tool_use":
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": dict(block, input={})}
            yield "content_block_delta", {
                "type": "content_block_delta", "index": i,
                "delta": {"type": "input_json_delta",
                          "partial_json": json.dumps(block["input"])}}
        else:
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": {"type": "text", "text": ""}}
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "text_delta", "text": block["text"]}}
        yield "content_block_stop", {"type": "content_block_stop", "index": i}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                            "usage": {"output_tokens": 12}}
    yield "message_stop", {"type": "message_stop"}


def sse_text(message, blocks, stop_reason, newline="\n"):
    out = []
    for name, data in sse_events(message, blocks, stop_reason):
        out.append(f"event: {name}{newline}data: {json.dumps(data)}{newline}{newline}")
    return "".join(out).encode()


def tool_results(body):
    """tool_use ids answered in the request's messages."""
    ids = set()
    for m in body.get("messages", []):
        content = m.get("content")
        if isinstance(content, list):
            for c in content:
                if isinstance(c, dict) and c.get("type") == "tool_result":
                    ids.add(c.get("tool_use_id"))
    return ids


class MockApi:
    def __init__(self, script=(), newline="\n", echo=False):
        self.script = list(script)  # [{"name": "Bash", "input": {...}}, ...] or functions of the body
        self.newline = newline
        self.echo = echo
        # None, or one of: "close_mid_head", "close_mid_body", "redirect", "bad_json", "gzip",
        # "huge_json", "no_final_newline", "long_line", "status_400".
        self.fault = None
        self.requests = []  # (path, parsed body) of every request
        self.raw = []  # (request line, headers as a list of pairs, body bytes) of every request
        self.lock = threading.Lock()
        self.counter = 0
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def do_POST(self):
                raw = self.read_body()
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                with api.lock:
                    api.requests.append((self.path, body))
                    api.raw.append((self.requestline, list(self.headers.items()), raw))
                    golden = golden_record.shared(api, "upstream")
                    headers = json.dumps(list(self.headers.items()))
                    golden.add("request", f"{self.requestline} {headers}")
                    golden.add("request body", raw)
                    api.counter += 1
                    n = api.counter
                if api.fault and self.fault(api.fault, body):
                    return
                path = self.path
                # The gateway's path token, as Claude Code sends it when pointed at Mirq.
                if path.startswith("/t/") and "/" in path[3:]:
                    path = path[3:][path[3:].index("/"):]
                if not path.startswith("/v1/messages") or not isinstance(body, dict):
                    self.reply(404, "application/json", b'{"type":"error","error":'
                               b'{"type":"not_found_error","message":"not here"}}')
                    return
                if "count_tokens" in path:
                    self.reply(200, "application/json", b'{"input_tokens":10}')
                    return
                blocks, stop = api.answer(body, n)
                message = {"id": f"msg_mock_{n}", "type": "message", "role": "assistant",
                           "model": body.get("model", MODEL),
                           "usage": {"input_tokens": 20, "output_tokens": 1}}
                if body.get("stream") and api.echo and blocks[0]["type"] == "text" and \
                        "{{" in blocks[0]["text"]:
                    # The first placeholder cut in two, in two deltas and two flushed writes.
                    text = blocks[0]["text"]
                    cut = text.index("{{") + 4
                    data = sse_text(message, [{"type": "text", "text": text[:cut]}], stop,
                                    api.newline).decode()
                    first, rest = data.split("event: content_block_stop", 1)
                    second = (f"event: content_block_delta{api.newline}data: " + json.dumps(
                        {"type": "content_block_delta", "index": 0,
                         "delta": {"type": "text_delta", "text": text[cut:]}}) +
                        api.newline + api.newline)
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for piece in (first, second + "event: content_block_stop" + rest):
                        self.chunk(piece.encode())
                        time.sleep(0.05)
                    self.chunk(b"")
                elif body.get("stream"):
                    self.reply(200, "text/event-stream",
                               sse_text(message, blocks, stop, api.newline))
                else:
                    done = dict(message, content=blocks, stop_reason=stop, stop_sequence=None)
                    self.reply(200, "application/json", json.dumps(done).encode())

            def do_GET(self):
                with api.lock:
                    api.requests.append((self.path, None))
                self.reply(404, "application/json", b"{}")

            do_HEAD = do_GET
            # An upstream that takes any spelling of the method with a body as POST, the way a
            # lenient server may: what reaches it unmasked is recorded like a POST.
            do_post = do_PUT = do_PATCH = do_POST

            def reply(self, status, ctype, data, extra=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                for name, value in extra:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def chunk(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def fault(self, kind, body):
                """Answers with the scripted fault; False when this request is served normally."""
                stream = isinstance(body, dict) and body.get("stream")
                text = "Seen: {{API_KEY_1}}."
                if kind == "close_mid_head":
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-")
                    self.wfile.flush()
                    self.close_connection = True
                elif kind == "close_mid_body":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Content-Length", "100000")
                    self.end_headers()
                    self.wfile.write(b"event: ping\ndata: {\"type\": \"ping\"}\n\n")
                    self.wfile.flush()
                    time.sleep(0.2)
                    self.close_connection = True
                elif kind == "redirect":
                    self.reply(307, "text/plain", b"moved", [("Location", "http://127.0.0.1:9/x")])
                elif kind == "bad_json":
                    self.reply(200, "application/json", b'{"content": [{{API_KEY_1}} oops')
                elif kind == "gzip":
                    data = gzip.compress(json.dumps({"content": [
                        {"type": "text", "text": text}]}).encode())
                    self.reply(200, "application/json", data, [("Content-Encoding", "gzip")])
                elif kind == "huge_json":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    block = b" " * (1 << 20)
                    try:
                        self.chunk(b'{"content": [{"type": "text", "text": "{{API_KEY_1}}"}]')
                        for _ in range(257):
                            self.chunk(block)
                        self.chunk(b"}")
                        self.chunk(b"")
                    except OSError:
                        pass
                elif kind == "status_400":
                    self.reply(400, "application/json", json.dumps({"type": "error", "error": {
                        "type": "invalid_request_error", "message": text}}).encode())
                elif kind in ("no_final_newline", "long_line") and stream:
                    events = [("message_start", {"type": "message_start"}),
                              ("content_block_start", {"type": "content_block_start", "index": 0,
                                                       "content_block": {"type": "text",
                                                                         "text": ""}}),
                              ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                       "delta": {"type": "text_delta",
                                                                 "text": text}})]
                    if kind == "long_line":
                        events.append(("ping", {"type": "ping", "pad": "x" * 10_000_000}))
                    data = "".join(f"event: {n}\r\ndata: {json.dumps(d)}\r\n\r\n"
                                   for n, d in events)
                    data += 'event: content_block_stop\r\ndata: {"type": "content_block_stop"}'
                    self.reply(200, "text/event-stream", data.encode())
                else:
                    return False
                return True

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def answer(self, body, n):
        if self.echo and not body.get("tools"):
            seen = placeholders(last_user_text(body))
            return [{"type": "text", "text": "Seen: " + " ".join(seen) + "."}], "end_turn"
        if not body.get("tools"):
            return [{"type": "text", "text": "Mock title"}], "end_turn"
        answered = tool_results(body)
        for i, call in enumerate(self.script):
            tool_id = f"toolu_mock_{i + 1:02d}"
            if tool_id not in answered:
                if callable(call):
                    call = call(body)
                return [{"type": "tool_use", "id": tool_id, "name": call["name"],
                         "input": call["input"]}], "tool_use"
        if self.echo:
            first = next((m for m in body.get("messages", []) if m.get("role") == "user"), {})
            seen = placeholders(json.dumps(first))
            return [{"type": "text", "text": "All done. Seen: " + " ".join(seen) + "."}], \
                "end_turn"
        return [{"type": "text", "text": "All done."}], "end_turn"

    def agent_requests(self):
        """Bodies of the agent's own turn (requests that offer tools)."""
        with self.lock:
            return [b for p, b in self.requests
                    if isinstance(b, dict) and b.get("tools") and "count_tokens" not in p]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
