"""What the black-box tests exchange with the programs, recorded for tests/golden/golden_dump.py.

Nothing happens unless MIRQ_GOLDEN_DIR names a folder. Then every test writes one file there,
`<Class>.<method>.jsonl`, with one line per thing sent or received:
{"stream": "testhost-1", "kind": ">", "data": "..."}. A stream is one counterpart (a run of
mirq-testhost, the mock Messages API, the gateway's client side, ...); its first line, of kind
"open", is written when it is opened, the others in the order the helpers saw them. The last line
of the file, of the stream "result", gives the test's outcome as its kind ("ok", "failed",
"skipped", ...). Bytes are kept as text (invalid UTF-8 backslash-escaped); anything longer than
LONG is cut, with its size and digest.
"""
import hashlib
import http.client
import json
import os
import threading
import unittest

DIR = os.environ.get("MIRQ_GOLDEN_DIR")
LONG = 65536
HEAD = 2048

_lock = threading.Lock()
_test = None  # the _Test of the running test, or None


def _text(data):
    if isinstance(data, (bytes, bytearray)):
        raw = bytes(data)
        text = raw.decode("utf-8", "backslashreplace")
    else:
        text = str(data)
        raw = text.encode("utf-8", "surrogateescape")
    if len(raw) > LONG:
        digest = hashlib.sha256(raw).hexdigest()
        return text[:HEAD] + f"... ({len(raw)} bytes, sha256 {digest})"
    return text


class _Test:
    def __init__(self, test_id):
        self.id = test_id
        self.lines = []
        self.counts = {}

    def write(self):
        name = self.id.split(".", 1)[1] if self.id.startswith("__main__.") else self.id
        os.makedirs(DIR, exist_ok=True)
        with open(os.path.join(DIR, name + ".jsonl"), "w", encoding="utf-8") as f:
            for line in self.lines:
                f.write(json.dumps(line, ensure_ascii=False) + "\n")


class Stream:
    """One counterpart of the running test; does nothing when recording is off or no test runs."""

    def __init__(self, name):
        with _lock:
            self.test = _test
            if self.test is None:
                self.name = name
                return
            n = self.test.counts.get(name, 0) + 1
            self.test.counts[name] = n
            self.name = f"{name}-{n}"
            self.test.lines.append({"stream": self.name, "kind": "open", "data": ""})

    def add(self, kind, data=""):
        if self.test is None:
            return
        with _lock:
            self.test.lines.append({"stream": self.name, "kind": kind, "data": _text(data)})


def stream(name):
    return Stream(name)


def shared(owner, name):
    """The stream kept on `owner` (a mock server), opened again when another test runs."""
    s = getattr(owner, "_golden_stream", None)
    if s is None or s.test is not _test:
        s = Stream(name)
        owner._golden_stream = s
    return s


class _RecordedResponse(http.client.HTTPResponse):
    def read(self, amt=None):
        try:
            data = super().read(amt)
        except http.client.IncompleteRead as e:
            self._golden.add("reply body cut", e.partial)
            raise
        self._golden.add("reply body", data)
        return data


class _RecordedConnection(http.client.HTTPConnection):
    response_class = _RecordedResponse

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._golden = stream("client")

    def request(self, method, url, body=None, headers=None, **kwargs):
        self._golden.add("request", f"{method} {url} {json.dumps(dict(headers or {}))}")
        if body is not None:
            self._golden.add("request body", body if isinstance(body, bytes) else str(body))
        return super().request(method, url, body, headers or {}, **kwargs)

    def getresponse(self):
        r = super().getresponse()
        r._golden = self._golden
        self._golden.add("reply", f"{r.status} {json.dumps(sorted(r.getheaders()))}")
        return r


def frames(data):
    """Native-messaging frames (a 32-bit length, then the message) as one message a line; a
    stretch that is no whole frame is kept raw after the last line."""
    out = []
    while len(data) >= 4:
        n = int.from_bytes(data[:4], "little")
        if len(data) < 4 + n:
            break
        out.append(data[4:4 + n])
        data = data[4 + n:]
    if data:
        out.append(b"(not a frame) " + data)
    return b"\n".join(out)


def http_connection(*args, **kwargs):
    """An HTTPConnection that records its requests and replies while recording is on."""
    return (_RecordedConnection if DIR else http.client.HTTPConnection)(*args, **kwargs)


if DIR:
    _run = unittest.TestCase.run

    def _outcomes(result):
        return [len(getattr(result, name, ())) for name in
                ("failures", "errors", "skipped", "expectedFailures", "unexpectedSuccesses")]

    def _recorded_run(self, result=None):
        global _test
        with _lock:
            _test = _Test(self.id())
        before = _outcomes(result)
        try:
            return _run(self, result)
        finally:
            after = _outcomes(result)
            names = ["failed", "error", "skipped", "expected failure", "unexpected success"]
            outcome = [n for n, b, a in zip(names, before, after) if a > b]
            with _lock:
                done, _test = _test, None
            done.lines.append({"stream": "result", "kind": " ".join(outcome) or "ok", "data": ""})
            done.write()

    unittest.TestCase.run = _recorded_run
