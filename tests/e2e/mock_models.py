#!/usr/bin/env python3
"""Local stand-ins for the model services the chat and the local model talk to, one HTTP server
per service, each answering in that service's wire format: the OpenAI chat completions and model
list, the Anthropic Messages API (with server_tool_use blocks, a refusal, an HTML 500), and
Ollama's tags, generate (one NDJSON line) and chat. A test sets what a server does next through
its `mode` and reads back every request it got, with the most requests it had in flight at once.
A request that asks for a stream is refused: the chat reads whole answers."""
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import golden_record

PLACEHOLDER = re.compile(r"\{\{[A-Z0-9_]+\}\}")


class Service:
    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.requests = []
        self.mode = "ok"
        self.delay = 0.0
        self.in_flight = 0       # chat requests (the ones Mirq's permits cover) being answered
        self.max_in_flight = 0
        self.names = []          # Ollama: values the scanner reports when the text holds them
        self.explanation = "It deletes the project folder in your home folder and all its files."
        self.models = ["gemma3:4b", "llama3:8b"]
        self.tags_delay = 0.0
        self.server = None

    def reset(self, **kw):
        with self.lock:
            self.requests = []
            self.max_in_flight = 0
            for k, v in kw.items():
                setattr(self, k, v)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]


CHAT_PATHS = ("/v1/messages", "/v1/chat/completions", "/api/chat")


def last_user_text(messages):
    for m in reversed(messages):
        if m.get("role") == "user":
            c = m.get("content")
            if isinstance(c, str):
                return c
            return "\n\n".join(b.get("text", "") for b in c if b.get("type") == "text")
    return ""


def make_handler(svc):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, ctype="application/json"):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(status)
            self.send_header("content-type", ctype)
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def send_json(self, status, obj):
            self.send(status, json.dumps(obj))

        def handle_any(self, method):
            length = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = None
            # A warm-up or a model list still on its way out does not count among the chats.
            chat = self.path in CHAT_PATHS
            with svc.lock:
                golden = golden_record.shared(svc, svc.name)
                headers = json.dumps(dict(self.headers.items()))
                golden.add("request", f"{method} {self.path} {headers}")
                golden.add("request body", raw)
                svc.requests.append({"method": method, "path": self.path,
                                     "headers": [[k.lower(), v] for k, v in self.headers.items()],
                                     "body": body})
                svc.in_flight += chat
                svc.max_in_flight = max(svc.max_in_flight, svc.in_flight)
                mode, delay = svc.mode, svc.delay
            # In flight until the answer starts: a client that has read it may send its next
            # request before this thread would get back here.
            try:
                if mode == "hang":
                    time.sleep(3600)
                if delay:
                    time.sleep(delay)
            finally:
                with svc.lock:
                    svc.in_flight -= chat
            if isinstance(body, dict) and body.get("stream") is True:
                return self.send_json(400, {"error": "this mock does not stream"})
            getattr(self, "serve_" + svc.name)(method, body, mode)

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        # ---- Anthropic Messages ----
        def serve_anthropic(self, method, body, mode):
            if self.path != "/v1/messages":
                return self.send_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                                       "message": "Not found"}})
            if mode == "html500":
                return self.send(500, "<html><body><h1>Internal Server Error</h1></body></html>",
                                 "text/html")
            if mode == "overloaded":
                return self.send_json(529, {"type": "error", "error": {
                    "type": "overloaded_error", "message": "Overloaded"}})
            if mode == "refusal":
                return self.send_json(200, {"type": "message", "role": "assistant",
                                            "content": [], "stop_reason": "refusal",
                                            "stop_details": {"type": "refusal",
                                                             "explanation": "I can't help with that."}})
            text = last_user_text(body["messages"])
            echo = " ".join(PLACEHOLDER.findall(text))
            self.send_json(200, {
                "id": "msg_mock", "type": "message", "role": "assistant", "model": body["model"],
                "content": [
                    {"type": "text", "text": "Let me look."},
                    {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search",
                     "input": {"query": "mirq"}},
                    {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": []},
                    {"type": "text", "text": "You wrote " + echo if echo else "Hello from Claude."},
                ],
                "stop_reason": "end_turn",
                "usage": {"input_tokens": 10, "output_tokens": 5}})

        # ---- OpenAI ----
        def serve_openai(self, method, body, mode):
            if self.path == "/v1/models":
                return self.send_json(200, {"object": "list", "data": [
                    {"id": i, "object": "model"} for i in
                    ["gpt-4o", "gpt-image-1", "o3", "gpt-5-mini", "text-embedding-3-small",
                     "gpt-4o"]]})
            if self.path != "/v1/chat/completions":
                return self.send_json(404, {"error": {"message": "Unknown path", "type": "invalid_request_error"}})
            if mode == "unauthorized":
                return self.send_json(401, {"error": {"message": "Incorrect API key provided",
                                                      "type": "invalid_request_error",
                                                      "code": "invalid_api_key"}})
            if mode == "quota":
                return self.send_json(429, {"error": {"message": "You exceeded your current quota.",
                                                      "type": "insufficient_quota",
                                                      "code": "insufficient_quota"}})
            if mode == "not_json":
                return self.send(200, "<html>gateway</html>", "text/html")
            if mode == "no_choices":
                return self.send_json(200, {"id": "x", "object": "chat.completion", "choices": []})
            text = last_user_text(body["messages"])
            echo = " ".join(PLACEHOLDER.findall(text))
            self.send_json(200, {"id": "chatcmpl-mock", "object": "chat.completion",
                                 "model": body["model"],
                                 "choices": [{"index": 0, "finish_reason": "stop", "message": {
                                     "role": "assistant", "content": "Echo " + echo if echo else "Hi.",
                                     "refusal": None}}]})

        # ---- Ollama ----
        def serve_ollama(self, method, body, mode):
            if self.path == "/api/tags":
                if svc.tags_delay:
                    time.sleep(svc.tags_delay)
                return self.send_json(200, {"models": [
                    {"name": m, "model": m, "size": 1} for m in svc.models]})
            if self.path == "/api/generate":
                return self.send(200, json.dumps({"model": body["model"], "response": "",
                                                  "done": True}) + "\n", "application/x-ndjson")
            if self.path != "/api/chat":
                return self.send(404, "404 page not found", "text/plain")
            if mode == "not_found":
                return self.send_json(404, {"error": "model '%s' not found" % body["model"]})
            if mode == "html":
                return self.send(500, "<html>oops</html>", "text/html")
            system = body["messages"][0]["content"] if body["messages"] else ""
            user = last_user_text(body["messages"])
            if system.startswith("Privacy scanner."):
                found = [{"kind": "NAME", "value": n} for n in svc.names if n in user]
                content = json.dumps({"findings": found})
            elif body.get("format") == "json":
                content = json.dumps({"explanation": svc.explanation})
            else:
                echo = " ".join(PLACEHOLDER.findall(user))
                content = "<think>hidden</think>\n\nYou sent " + echo if echo else "Hello."
            self.send_json(200, {"model": body["model"], "created_at": "2026-01-01T00:00:00Z",
                                 "message": {"role": "assistant", "content": content},
                                 "done": True, "done_reason": "stop"})

    return Handler


def start():
    services = {}
    for name in ("anthropic", "openai", "ollama"):
        svc = Service(name)
        svc.server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(svc))
        svc.server.daemon_threads = True
        threading.Thread(target=svc.server.serve_forever, daemon=True).start()
        services[name] = svc
    return services


if __name__ == "__main__":
    s = start()
    print(json.dumps({k: v.url for k, v in s.items()}), flush=True)
    threading.Event().wait()
