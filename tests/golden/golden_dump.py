#!/usr/bin/env python3
"""Golden dump: runs the programs of one build over fixed inputs and writes what they answer, with
everything that differs from run to run replaced by a fixed mark, so that the dumps of two builds
(before and after a change that must not change behaviour) can be compared with `diff -r`.

    golden_dump.py [--jobs N] [--parts core,hook,installer,e2e] OUT_DIR BUILD_DIR [BUILD_DIR...]

The programs are found by file name anywhere under the build folders, the first folder that has
one winning: mirq-hook, mirq-testhost, mirq-gateway, mirq-native-host, golden_core, and the test
helpers credential_tool and make_pdf. OUT_DIR is emptied first (it must be absent, empty or an
earlier dump). The dump holds:

  core/       golden_core over tests/golden/inputs and core/testdata
  hook/       mirq-hook for each event of examples/ and a table of events, alone (the desktop
              down) and against the relay of a running mirq-testhost, with that host's transcript
  installer/  the protection and hooks previews (and one apply and removal) through mirq-testhost
  e2e/        per black-box test, what it sent to the programs and what came back (see
              tests/e2e/golden_record.py), and each suite's test outcomes

The black-box test files run --jobs at a time (3 by default). Standard library only. The real
Claude Code tests and the browser test are left out: too slow, and not repeatable.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(SOURCE, "tests", "e2e")
INPUTS = os.path.join(HERE, "inputs")
MARK = ".golden-dump"  # marks a folder this script wrote, so that it may empty it
PORT = r"(?:3[2-9]\d{3}|[45]\d{4}|6[0-5]\d{3})"  # 32000 to 65999: where the system picks

PROGRAMS = ["mirq-hook", "mirq-testhost", "mirq-gateway", "mirq-native-host", "golden_core",
            "credential_tool", "make_pdf"]


# ---- finding things ------------------------------------------------------------------------------

def find_programs(build_dirs):
    """Each program's path: the first build folder holding an executable of that name. Two of one
    name in the same folder is an error: one of them would be a stale copy."""
    found = {}
    for build in build_dirs:
        seen = {}
        for folder, dirs, files in os.walk(build):
            dirs[:] = sorted(d for d in dirs if d != "CMakeFiles" and not d.startswith("."))
            for name in files:
                path = os.path.join(folder, name)
                if name in PROGRAMS and os.access(path, os.X_OK) and os.path.isfile(path):
                    seen.setdefault(name, []).append(path)
        for name, paths in seen.items():
            if len(paths) > 1:
                raise SystemExit(f"golden_dump: {len(paths)} programs named {name} under {build}: "
                                 f"{', '.join(paths)}; remove the stale ones")
            found.setdefault(name, os.path.abspath(paths[0]))
    missing = [p for p in PROGRAMS if p not in found]
    if missing:
        raise SystemExit(f"golden_dump: not found under {', '.join(build_dirs)}: "
                         f"{', '.join(missing)}")
    return found


def find_source_file(name):
    """A file of the source tree by name, wherever it is kept (folders may move)."""
    hits = []
    for folder, dirs, files in os.walk(SOURCE):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        if name in files:
            hits.append(os.path.join(folder, name))
    if len(hits) != 1:
        raise SystemExit(f"golden_dump: expected one {name} in {SOURCE}, found {hits}")
    return hits[0]


# ---- normalising ---------------------------------------------------------------------------------

class Normaliser:
    """Replaces what differs between two runs of the same build. Each rule is one regular
    expression; they apply in order, to every text the dump holds."""

    def __init__(self, work, programs):
        rules = []
        # The programs by name: their folders are what the change under test moves.
        for name, path in sorted(programs.items(), key=lambda p: -len(p[1])):
            rules.append((re.escape(path), f"<{name}>"))
            real = os.path.realpath(path)
            if real != path:
                rules.append((re.escape(real), f"<{name}>"))
        rules += [
            # The run's temporary root, then each temporary folder's random part: mkdtemp's
            # eight characters after a prefix ending in "-", mktemp's ten after "tmp.".
            (re.escape(work), "<work>"),
            (r"(?<![\w.-])tmp\.[A-Za-z0-9]{10}(?![\w.-])", "tmp.<rand>"),
            (r"(?<![\w.-])((?:mirq|run)(?:-[a-z]+)*-)[a-z0-9_]{8}(?![\w.-])", r"\1<rand>"),
            # Ports the system hands out, in URLs, JSON and curl's messages; the fixed ports of
            # the inputs (8080, 4317, 11434) stay.
            (r"((?:127\.0\.0\.1|localhost|\[::1\]):)" + PORT + r"\b", r"\1<port>"),
            (r'("(?:gatewayPort|port)":\s*)' + PORT + r"\b", r"\1<port>"),
            (r"\b(port )" + PORT + r"\b", r"\1<port>"),
            # Wall-clock times: Unix milliseconds and seconds in JSON, and HTTP dates.
            (r'("ts":\s*)\d{12,13}\b', r"\1<ms>"),
            (r'("(?:created|lastUsed)":\s*)\d{9,10}\b', r"\1<time>"),
            (r"\b[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\b", "<date>"),
            # Backups are named by the second, with "-1", "-2" for more in the same second.
            (r"\.bak-\d{8}-\d{6}(?:-\d+)?\b", ".bak-<time>"),
            # Ids made of the process id and a counter ("9175-3"): the pid goes.
            (r'("(?:id|request_id|\w*Id)":\s*")\d+-(\d+)"', r'\1<pid>-\2"'),
            # The in-app gateway starts on a thread of its own: whether it is up yet when a
            # status is taken is a race.
            (r'("gatewayRunning":\s*)(?:true|false)', r"\1<bool>"),
            # How long the local model took.
            (r'("ms":\s*)\d+', r"\1<n>"),
            # The installer's fingerprint hashes the settings file, which names the temporary
            # folder's hook.
            (r'("fingerprint":\s*")[0-9a-f]{16}"', r'\1<fingerprint>"'),
            # gzip's header holds the time it was written (bytes 4 to 7).
            (r"(\\x1f\\x8b\\x08\\x00).{1,16}?(\\x0[024](?:\\xff|\\x03))", r"\1<mtime>\2"),
            # Random gateway tokens (the tests' own fixed tokens stay).
            (r"/t/(?!(?:0123456789abcdef){4}|(?:cd){32})[0-9a-f]{64}", "/t/<token>"),
            (r'("token":\s*")(?!(?:0123456789abcdef){4}|(?:cd){32})[0-9a-f]{64}"', r'\1<token>"'),
        ]
        self.rules = [(re.compile(p), r) for p, r in rules]

    def __call__(self, text):
        for pattern, replacement in self.rules:
            text = pattern.sub(replacement, text)
        return text


# ---- running -------------------------------------------------------------------------------------

def run(cmd, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", 600)
    return subprocess.run(cmd, **kwargs)


def write(out, rel, text):
    path = os.path.join(out, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def lines_block(kind, data):
    """One record as text: the kind, then the data; lines after the first are indented. Control
    characters other than line feeds and tabs are written as \\xNN, so that the files stay text."""
    data = data[:-1] if data.endswith("\n") else data
    data = CONTROL.sub(lambda m: "\\x%02x" % ord(m.group(0)), data)
    head, *rest = data.split("\n")
    return "".join([f"{kind} {head}".rstrip() + "\n"] + [f"    {line}\n" for line in rest])


# ---- core ----------------------------------------------------------------------------------------

def dump_core(out, programs):
    core = programs["golden_core"]
    testdata = os.path.join(SOURCE, "core", "testdata")
    files = sorted(os.path.join(folder, name) for folder, _, names in os.walk(testdata)
                   for name in names)
    texts = os.path.join(INPUTS, "texts.json")
    commands = os.path.join(INPUTS, "shell_commands.json")
    calls = os.path.join(INPUTS, "tool_calls.json")
    for name, args in [("detect", [texts, *files]), ("mask", [texts, *files]),
                       ("shell", [commands]), ("decide", [calls, commands])]:
        got = run([core, name, *args])
        if got.returncode != 0:
            raise SystemExit(f"golden_core {name} failed: {got.stderr.decode(errors='replace')}")
        # The core runs on a fixed clock and fixed inputs: nothing to normalise.
        write(out, f"core/{name}.txt", got.stdout.decode())


# ---- hook events ---------------------------------------------------------------------------------

CWD = "/home/u/proj"


def hook_events():
    """(name, event) for every hook run: the examples, each tool call and shell command as a
    PreToolUse, each text as a prompt and as a Bash tool output."""
    events = []
    examples = os.path.join(SOURCE, "examples")
    for name in sorted(os.listdir(examples)):
        with open(os.path.join(examples, name), encoding="utf-8") as f:
            events.append((name, json.load(f)))
    with open(os.path.join(INPUTS, "tool_calls.json"), encoding="utf-8") as f:
        calls = json.load(f)
    with open(os.path.join(INPUTS, "shell_commands.json"), encoding="utf-8") as f:
        calls += [{"tool_name": flavor, "tool_input": {"command": cmd}}
                  for flavor, cmd in json.load(f)]
    for call in calls:
        events.append(("call", dict(call, hook_event_name="PreToolUse")))
    with open(os.path.join(INPUTS, "texts.json"), encoding="utf-8") as f:
        texts = json.load(f)
    for text in texts:
        events.append(("prompt", {"hook_event_name": "UserPromptSubmit", "prompt": text}))
    for text in texts:
        events.append(("output", {"hook_event_name": "PostToolUse", "tool_name": "Bash",
                                  "tool_input": {"command": "cat notes.txt"},
                                  "tool_response": {"stdout": text, "stderr": "",
                                                    "interrupted": False}}))
    return events


def hook_env(home, run_dir, extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "XDG_RUNTIME_DIR": run_dir, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
    env.update(extra or {})
    return env


def run_hooks(hook, env, session_prefix, with_gateway_pass):
    """Runs the hook once per event; the text of all runs. Each run has a session of its own, so
    that no decision depends on how far the desktop got with the one before."""
    passes = [("", {})]
    if with_gateway_pass:
        passes.append(("gateway ", {"ANTHROPIC_BASE_URL": "http://127.0.0.1:4317/t/abc"}))
    out = []
    n = 0
    for label, extra in passes:
        for name, event in hook_events():
            if label and event["hook_event_name"] != "UserPromptSubmit":
                continue
            n += 1
            event = dict(event, session_id=f"{session_prefix}-{n}", cwd=CWD)
            got = run([hook, event["hook_event_name"]], input=json.dumps(event).encode(),
                      env=dict(env, **extra), cwd="/", timeout=60)
            out.append(lines_block(f"== {label}{name} {event['hook_event_name']}",
                                   json.dumps({k: v for k, v in event.items()
                                               if k not in ("session_id", "cwd")},
                                              ensure_ascii=False)))
            out.append(lines_block("exit", str(got.returncode)))
            if got.stdout:
                out.append(lines_block("stdout", got.stdout.decode(errors="backslashreplace")))
            if got.stderr:
                out.append(lines_block("stderr", got.stderr.decode(errors="backslashreplace")))
    return "".join(out)


def dump_hook_fallback(out, programs, work, norm):
    root = tempfile.mkdtemp(prefix="mirq-hook-", dir=work)
    home, run_dir = os.path.join(root, "home"), os.path.join(root, "run")
    os.makedirs(home)
    os.mkdir(run_dir, 0o700)
    text = run_hooks(programs["mirq-hook"], hook_env(home, run_dir), "fallback", True)
    write(out, "hook/fallback.txt", norm(text))


class Testhost:
    """One mirq-testhost with its standard output read on a thread; what goes in and comes out is
    kept as records of the same shape as tests/e2e/golden_record.py writes."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.records = []
        self.cond = threading.Condition()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.records.append({"kind": "<", "data": raw.decode(errors="backslashreplace")})
                self.cond.notify_all()

    def call(self, cmd, args=None, timeout=60, record=True):
        """The answer's "ok" or "err" member, as {"ok": ...} or {"err": ...}; `record` False
        leaves the call and its answer out of the transcript."""
        call_id = self.next_id
        self.next_id += 1
        line = {"id": call_id, "cmd": cmd}
        if args is not None:
            line["args"] = args
        data = json.dumps(line) + "\n"
        with self.cond:
            if record:
                self.records.append({"kind": ">", "data": data})
        self.proc.stdin.write(data.encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.records:
                    got = json.loads(r["data"]) if r["kind"] == "<" else {}
                    if got.get("id") == call_id and "event" not in got:
                        if not record:
                            self.records.remove(r)
                        return {k: v for k, v in got.items() if k != "id"}
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"mirq-testhost gave no answer to {cmd}")
                self.cond.wait(left)

    def settle(self, timeout=30):
        """Waits until the vault and the activity stop changing: the relay's deferred effects
        (receipts, hit counts) are done."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            now = [self.call(cmd, args, record=False)
                   for cmd, args in (("vault_list", None), ("activity_recent", {"limit": 5}))]
            if now == last:
                return
            last = now
            time.sleep(0.5)
        raise SystemExit("golden_dump: mirq-testhost never settled")

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=60)
        self.reader.join(10)
        err = self.proc.stderr.read().decode(errors="backslashreplace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.records.append({"kind": "exit", "data": str(code)})
        return code, err

    def transcript(self, norm):
        records, events = testhost_records(self.records)
        return "".join([norm(lines_block(r["kind"], r["data"])) for r in records] +
                       event_lines(events, norm))


def testhost_env(root, home=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MIRQ_")}
    env.update({"MIRQ_DATA_DIR": os.path.join(root, "data"),
                "MIRQ_CONFIG_DIR": os.path.join(root, "config"),
                "MIRQ_CLAUDE_SETTINGS": os.path.join(root, "claude.json"),
                "XDG_RUNTIME_DIR": os.path.join(root, "run")})
    if home:
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_DATA_HOME": os.path.join(home, ".local", "share")})
    os.makedirs(env["XDG_RUNTIME_DIR"], 0o700, exist_ok=True)
    return env


def dump_hook_relay(out, programs, work, norm):
    root = tempfile.mkdtemp(prefix="mirq-relay-", dir=work)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = testhost_env(root, home)
    bin_dir = os.path.join(env["MIRQ_DATA_DIR"], "bin")
    os.makedirs(bin_dir)
    hook = os.path.join(bin_dir, "mirq-hook")
    shutil.copy2(programs["mirq-hook"], hook)
    host = Testhost(programs["mirq-testhost"], env)
    host.call("hooks_status")  # the services, and with them the relay, are up
    text = run_hooks(hook, env, "relay", False)
    host.settle()
    host.close()
    # A second run reads back what the first left on disk, all of its deferred writes done.
    again = Testhost(programs["mirq-testhost"], env)
    again.call("audit_verify")
    again.call("protection_status")
    again.call("vault_list")
    again.close()
    write(out, "hook/relay.txt", norm(text))
    write(out, "hook/relay-testhost.txt", host.transcript(norm) + "=== next run\n" +
          again.transcript(norm))


# ---- installer previews --------------------------------------------------------------------------

USER_SETTINGS = {
    "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
        {"type": "command", "command": "/usr/local/bin/audit-bash"}]}]},
    "env": {"EDITOR": "vim"},
    "permissions": {"deny": ["Bash(curl:*)"]},
}


def dump_installer(out, programs, work, norm):
    """The previews for settings that are absent, empty, the user's own and half installed, under
    every combination of options; then one apply and removal, with the file after each."""
    starts = [("absent", None), ("empty", "{}\n"), ("user", json.dumps(USER_SETTINGS, indent=2)),
              ("not json", "{ nope"),
              ("old hook", json.dumps({"hooks": {"Stop": [{"hooks": [
                  {"type": "command", "command": "/x/bin/mirq-hook Stop"}]}]}}))]
    combos = [{"hooks": h, "gateway": g, "denyRules": d}
              for h in (False, True) for g in (False, True) for d in (False, True)]
    text = []
    for name, content in starts:
        root = tempfile.mkdtemp(prefix="mirq-installer-", dir=work)
        home = os.path.join(root, "home")
        os.makedirs(home)
        env = testhost_env(root, home)
        settings = env["MIRQ_CLAUDE_SETTINGS"]
        if content is not None:
            with open(settings, "w", encoding="utf-8") as f:
                f.write(content)
        os.makedirs(os.path.join(env["MIRQ_DATA_DIR"], "bin"))
        shutil.copy2(programs["mirq-hook"], os.path.join(env["MIRQ_DATA_DIR"], "bin", "mirq-hook"))
        host = Testhost(programs["mirq-testhost"], env)
        text.append(f"=== settings {name}\n")
        for cmd, args in ([("protection_status", None), ("hooks_status", None)] +
                          [("protection_preview", {"options": c}) for c in combos] +
                          [("hooks_preview", {"install": i}) for i in (True, False)]):
            text.append(lines_block(f"== {cmd}", json.dumps(args)))
            text.append(lines_block("<", json.dumps(host.call(cmd, args), ensure_ascii=False)))
        if name in ("user", "absent"):
            for options in (combos[-1], combos[0]):
                preview = host.call("protection_preview", {"options": options}).get("ok") or {}
                got = host.call("protection_apply", {"options": options,
                                                     "fingerprint": preview.get("fingerprint")})
                text.append(lines_block("== protection_apply", json.dumps(options)))
                text.append(lines_block("<", json.dumps(got, ensure_ascii=False)))
                try:
                    with open(settings, encoding="utf-8") as f:
                        text.append(lines_block("settings.json", f.read()))
                except FileNotFoundError:
                    text.append("settings.json absent\n")
            text.append(lines_block("== protection_status", "null"))
            text.append(lines_block("<", json.dumps(host.call("protection_status"),
                                                    ensure_ascii=False)))
        code, _ = host.close()
        text.append(f"exit {code}\n")
    write(out, "installer/previews.txt", norm("".join(text)))


# ---- black-box tests -----------------------------------------------------------------------------

# (name in the dump, test file, extra environment, under the keyring), the longest first so that
# the parallel runs end close together. The real Claude Code tests and the browser test are left
# out: too slow, and not repeatable.
SUITES = [
    ("native_host_blackbox", "native_host_blackbox_test.py", {}, True),
    ("gateway_localai", "gateway_localai_test.py", {}, True),
    ("chat_blackbox", "chat_blackbox_test.py", {}, True),
    ("gateway_blackbox", "gateway_blackbox_test.py", {}, False),
    ("hook_blackbox", "hook_blackbox_test.py", {}, False),
    ("gateway_blackbox_inapp", "gateway_blackbox_test.py", {"MIRQ_GATEWAY_HOST": "testhost"},
     True),
    # The browser manifests' suite, under the name its file had before.
    ("nativehost_blackbox", "browser_manifests_blackbox_test.py", {}, True),
    ("files_blackbox", "files_blackbox_test.py", {}, True),
    ("relay_blackbox", "relay_blackbox_test.py", {}, True),
    ("testhost_blackbox", "testhost_blackbox_test.py", {}, True),
    ("vault_blackbox", "vault_blackbox_test.py", {}, True),
]

def run_suite(suite, programs, keyring, work, raw_root):
    name, script, extra, under_keyring = suite
    raw = os.path.join(raw_root, name)
    env = {k: v for k, v in os.environ.items() if not k.startswith("MIRQ_")}
    env.update({"MIRQ_TESTHOST": programs["mirq-testhost"], "MIRQ_HOOK": programs["mirq-hook"],
                "MIRQ_GATEWAY": programs["mirq-gateway"],
                "MIRQ_NATIVE_HOST": programs["mirq-native-host"],
                "MIRQ_CREDENTIAL_TOOL": programs["credential_tool"],
                "MIRQ_MAKE_PDF": programs["make_pdf"], "MIRQ_GOLDEN_DIR": raw, "TMPDIR": work})
    env.update(extra)
    path = os.path.join(E2E, script)
    if not os.path.exists(path) and script == "browser_manifests_blackbox_test.py":
        path = os.path.join(E2E, "nativehost_blackbox_test.py")  # a tree from before its rename
    cmd = [sys.executable, path]
    if under_keyring:
        cmd = [keyring] + cmd
    started = time.monotonic()
    got = run(cmd, env=env, cwd=E2E, timeout=900)
    return name, got, time.monotonic() - started


# Commands the tests ask again and again until the answer they wait for comes; how many times
# depends on the machine's speed. Only the last of a run of the same question is kept.
POLLED = {"activity_recent", "unmask_text"}

# Requests a program may send once or twice depending on timing: the local model's warm-up, which
# the services' start sends too when a test has enabled the model before that task ran. Of a run
# of the same one only the first is kept.
REPEATABLE = re.compile(r'request POST /api/generate [^\n]*\n'
                        r'request body \{"model":"[^"]*","keep_alive":"[^"]*"\}\n')

# Tests that start things at once on purpose. Each of their streams is sorted unit by unit (a
# request with its body), streams of one kind (three hook runs) are sorted by content, and what the
# race decides is replaced.
RACES = {
    # Three prompts from three threads, scanned by the local model two at a time: which name the
    # vault numbers first is a race.
    "chat_blackbox/HookJobs.test_prompt_scans_share_two_permits": [
        (r"\bNAME_[1-3]\b", "NAME_<n>"),
        # The status events tell the vault's size while the scans still add to it.
        (r'("vaultSize":)\d+', r"\1<n>")],
    # Three hundred hooks at once: the order the relay takes them in is a race.
    "relay_blackbox/OneServer.test_three_hundred_hooks_at_once": [],
}

STATUS_COUNTS = ["vaultSize", "maskedTotal", "blockedTotal", "askedTotal", "autoAllowedTotal"]
LEADING_ID = re.compile(r'^(\{"id":\s*)(\d+)(?=[,}])', re.M)


def is_event(record):
    try:
        return record["kind"] == "<" and "event" in json.loads(record["data"])
    except ValueError:
        return False


def poll_key(record):
    if record["kind"] != ">":
        return None
    try:
        call = json.loads(record["data"])
    except ValueError:
        return None
    if isinstance(call, dict) and call.get("cmd") in POLLED:
        return call["cmd"], json.dumps(call.get("args"), sort_keys=True)
    return None


def testhost_records(records):
    """A mirq-testhost stream: what was sent and the answers in order, polls cut to their last
    question and the later numeric ids lowered by the number of questions cut before them (as if
    each poll had been asked once); then the events, to be sorted: the relay's workers, the
    deferred effects and the vault's writer emit them on threads of their own, so their order
    against each other and against the answers varies. A refresher sends "protection-changed" at
    most so often, so how many come and which counts they catch is timing: their counts are
    replaced and each distinct one is kept once."""
    exchanges = []  # [sent record, answers...]
    for r in records:
        if is_event(r):
            continue
        if r["kind"] == ">" or not exchanges:
            exchanges.append([r])
        else:
            exchanges[-1].append(r)
    cut = [i + 1 < len(exchanges) and poll_key(e[0]) is not None
           and poll_key(e[0]) == poll_key(exchanges[i + 1][0]) for i, e in enumerate(exchanges)]
    dropped = [int(m.group(2)) for e, c in zip(exchanges, cut) if c
               for m in [LEADING_ID.match(e[0]["data"])] if m]

    def renumber(m):
        n = int(m.group(2))
        return m.group(1) + str(n - sum(d < n for d in dropped))

    out = []
    for exchange in (e for e, c in zip(exchanges, cut) if not c):
        for r in exchange:
            data = r["data"]
            if dropped and r["kind"] in (">", "<"):
                data = LEADING_ID.sub(renumber, data)
            out.append(dict(r, data=data))
    events = []
    for r in records:
        if is_event(r):
            event = json.loads(r["data"])
            if event["event"] == "protection-changed":
                for name in STATUS_COUNTS:
                    if name in event["payload"]:
                        event["payload"][name] = "<n>"
                r = dict(r, data=json.dumps(event, ensure_ascii=False, separators=(",", ":")))
            events.append(dict(r, kind="event"))
    return out, events


def event_lines(events, norm):
    """The events as sorted lines, each distinct status event once."""
    lines = [norm(lines_block(r["kind"], r["data"])) for r in events]
    status = {x for x in lines if x.startswith('event {"event":"protection-changed"')}
    return sorted(list(status) + [x for x in lines if x not in status])


def units(records):
    """A stream cut where a new request or run starts."""
    out = []
    for r in records:
        if not out or r["kind"] in ("request", ">", "raw request", "args", "stdin", "messages"):
            out.append([])
        out[-1].append(r)
    return out


def format_record(path, name, norm):
    """One test's recording, stream by stream in the order they were opened, and its outcome."""
    streams = {}
    outcome = "(no outcome recorded)"
    with open(path, encoding="utf-8") as f:
        for line in f:
            r = json.loads(line)
            if r["stream"] == "result":
                outcome = r["kind"]
            elif r["kind"] == "open":
                streams[r["stream"]] = []
            else:
                streams[r["stream"]].append(r)
    race = RACES.get(name)
    blocks = []  # (stream kind, text)
    for stream, records in streams.items():
        if not records:
            continue
        events = []
        if stream.startswith("testhost-"):
            records, events = testhost_records(records)
        text = []
        for unit in units(records):
            unit_text = norm("".join(lines_block(r["kind"], r["data"]) for r in unit))
            if not (text and unit_text == text[-1] and REPEATABLE.fullmatch(unit_text)):
                text.append(unit_text)
        text += event_lines(events, norm)
        if race is not None:
            for pattern, replacement in race:
                text = [re.sub(pattern, replacement, t) for t in text]
            text.sort()
        blocks.append((stream.rsplit("-", 1)[0], "".join(text)))
    if race is not None:
        blocks.sort()
    counts = {}
    out = []
    for kind, text in blocks:
        counts[kind] = counts.get(kind, 0) + 1
        out.append(f"=== {kind}-{counts[kind]}\n{text}")
    return "".join(out), outcome


def dump_e2e(out, programs, work, norm, jobs):
    keyring = find_source_file("with_keyring.sh")
    raw_root = tempfile.mkdtemp(prefix="mirq-raw-", dir=work)
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda s: run_suite(s, programs, keyring, work, raw_root),
                                SUITES))
    timings = []
    for name, got, seconds in sorted(results, key=lambda r: r[0]):
        timings.append(f"  {name}: {seconds:.1f} s")
        raw = os.path.join(raw_root, name)
        outcomes = []
        for record in sorted(os.listdir(raw)) if os.path.isdir(raw) else []:
            test = record[:-len(".jsonl")]
            text, outcome = format_record(os.path.join(raw, record), f"{name}/{test}", norm)
            if text:
                write(out, f"e2e/{name}/{test}.txt", text)
            outcomes.append(f"{test} {outcome}\n")
        write(out, f"e2e/{name}/results.txt", "".join(outcomes) + f"exit {got.returncode}\n")
        if got.returncode != 0:
            print(f"golden_dump: {name} failed; see e2e/{name}/results.txt", file=sys.stderr)
            print(got.stderr.decode(errors="replace")[-3000:], file=sys.stderr)
    return timings


# ---- main ----------------------------------------------------------------------------------------

def prepare_out(out):
    if os.path.isdir(out) and os.listdir(out):
        if not os.path.exists(os.path.join(out, MARK)):
            raise SystemExit(f"golden_dump: {out} is not empty and holds no earlier dump")
        shutil.rmtree(out)
    os.makedirs(out, exist_ok=True)
    write(out, MARK, "Written by tests/golden/golden_dump.py; compare two with diff -r.\n")


def keyring_parts(args):
    """Inside with_keyring.sh: the parts that run mirq-testhost outside the black-box tests."""
    programs = json.loads(args.programs)
    norm = Normaliser(args.work, programs)
    timings = []
    for name, step in [("hook relay", dump_hook_relay), ("installer", dump_installer)]:
        if name.split()[0] not in args.parts.split(","):
            continue
        started = time.monotonic()
        step(args.out, programs, args.work, norm)
        timings.append(f"  {name}: {time.monotonic() - started:.1f} s")
    print("\n".join(timings))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=3,
                        help="black-box test files run at once (default 3)")
    parser.add_argument("--parts", default="core,hook,installer,e2e",
                        help="what to dump, of core,hook,installer,e2e (default all)")
    parser.add_argument("--keyring-parts", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--programs", help=argparse.SUPPRESS)
    parser.add_argument("out")
    parser.add_argument("builds", nargs="*")
    args = parser.parse_args()
    if args.keyring_parts:
        keyring_parts(args)
        return
    if not args.builds:
        parser.error("name at least one build folder")
    started_all = time.monotonic()
    programs = find_programs([os.path.abspath(b) for b in args.builds])
    out = os.path.abspath(args.out)
    prepare_out(out)
    work = tempfile.mkdtemp(prefix="mirq-golden-")
    norm = Normaliser(work, programs)
    timings = []
    try:
        parts = args.parts.split(",")
        steps = [("core", lambda: dump_core(out, programs)),
                 ("hook fallback", lambda: dump_hook_fallback(out, programs, work, norm))]
        for name, step in steps:
            if name.split()[0] not in parts:
                continue
            started = time.monotonic()
            step()
            timings.append(f"  {name}: {time.monotonic() - started:.1f} s")
        if "hook" in parts or "installer" in parts:
            env = dict(os.environ, TMPDIR=work)
            got = run([find_source_file("with_keyring.sh"), sys.executable,
                       os.path.abspath(__file__), "--keyring-parts", "--parts", args.parts,
                       "--work", work, "--programs", json.dumps(programs), out],
                      env=env)
            if got.returncode != 0:
                sys.stderr.write(got.stderr.decode(errors="replace"))
                raise SystemExit("golden_dump: the parts under the keyring failed")
            timings += got.stdout.decode().splitlines()
        if "e2e" in parts:
            timings += dump_e2e(out, programs, work, norm, args.jobs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    timings.append(f"  all: {time.monotonic() - started_all:.1f} s")
    print("golden_dump: wrote " + out + "\n" + "\n".join(timings))


if __name__ == "__main__":
    main()
