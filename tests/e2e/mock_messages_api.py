#!/usr/bin/env python3
"""A local stand-in for the Messages API, for end-to-end runs of Claude Code.

It answers POST /v1/messages in streaming (SSE) or JSON form from a script, records every request
body, and listens on loopback only. The script is a list of tool calls: the agent's turn gets the
first call whose step has not been answered yet; once every call has its tool_result, the turn ends
with a short text. Requests without tools (titles, summaries) get a short text at once.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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
    def __init__(self, script=(), newline="\n"):
        self.script = list(script)  # [{"name": "Bash", "input": {...}}, ...]
        self.newline = newline
        self.requests = []  # (path, parsed body) of every request
        self.lock = threading.Lock()
        self.counter = 0
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                with api.lock:
                    api.requests.append((self.path, body))
                    api.counter += 1
                    n = api.counter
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
                if body.get("stream"):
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

            def reply(self, status, ctype, data):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def answer(self, body, n):
        if not body.get("tools"):
            return [{"type": "text", "text": "Mock title"}], "end_turn"
        answered = tool_results(body)
        for i, call in enumerate(self.script):
            tool_id = f"toolu_mock_{i + 1:02d}"
            if tool_id not in answered:
                return [{"type": "tool_use", "id": tool_id, "name": call["name"],
                         "input": call["input"]}], "tool_use"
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
