#!/usr/bin/env bash
# Whole-process timing of mirq-hook: runs the program 200 times per case, each run paired with a
# run of /bin/true given the same standard input (the floor: what starting any program costs on
# this machine at that moment), and prints the median and the maximum wall time and the median of
# the pairs' ratios. Cases: PreToolUse (Bash, Read, Write) and two 10 KiB UserPromptSubmit events
# (plain words; words with URLs and a connection string, which the fallback blocks) with no
# desktop application (the built-in fallback), and PreToolUse and the plain 10 KiB prompt answered
# at once by the test relay server (its own Python time included in the figure). Then a 4 MiB
# UserPromptSubmit of source code, logs, prose and JSON with secrets and personal data, whose scan
# rate is printed net of start-up (the median of a one-word prompt taken off).
# Rows with ANTHROPIC_BASE_URL at a gateway URL time the check of who serves its port: closed,
# held by another program, and served by mirq-gateway (from build/desktop, when it is built).
# Usage: bench/hook_bench.sh [path/to/mirq-hook] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
hook="${1:-$root/build/hook/mirq-hook}"
runs="${2:-200}"
[[ -x "$hook" ]] || { echo "no mirq-hook at $hook; build first" >&2; exit 1; }
exec python3 - "$hook" "$runs" "$root/tests/e2e/relay_server.py" "$root/build/desktop/mirq-gateway" <<'PY'
import json, os, statistics, subprocess, sys, tempfile, time

hook, runs, relay, gateway = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
tmp = tempfile.mkdtemp(prefix="mirq-hook-bench-")
run_dir = os.path.join(tmp, "run")
os.mkdir(run_dir, 0o700)
project = os.path.join(tmp, "project")
os.mkdir(project)
env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "XDG_RUNTIME_DIR": run_dir,
       "XDG_CONFIG_HOME": os.path.join(tmp, "config")}

def event(name, **fields):
    return json.dumps(dict({"session_id": "bench", "cwd": project, "hook_event_name": name,
                            "permission_mode": "default"}, **fields)).encode()

words = "please refactor the parser so that it reports the line and column of each error "
prompt = (words * (10240 // len(words) + 1))[:10240]
links = "see https://docs.example.com/guide/parser?section=errors and http://localhost:8080/api/v1 "
conn = " the database is postgres://app:S3cr3tPw9@db.internal:5432/app, thanks"
linked = ((words * 3 + links) * (10240 // (3 * len(words) + len(links)) + 1))[:10240 - len(conn)] + conn
cases = [
    ("PreToolUse Bash, fallback", event("PreToolUse", tool_name="Bash",
                                        tool_input={"command": "git status && ls -la src"})),
    ("PreToolUse Read, fallback", event("PreToolUse", tool_name="Read",
                                        tool_input={"file_path": project + "/src/main.cpp"})),
    ("PreToolUse Write, fallback", event("PreToolUse", tool_name="Write",
                                         tool_input={"file_path": project + "/notes.md",
                                                     "content": "# Notes\nnothing secret\n"})),
    ("UserPromptSubmit 10 KiB, fallback", event("UserPromptSubmit", prompt=prompt)),
    ("UserPromptSubmit 10 KiB URLs+conn, fallback", event("UserPromptSubmit", prompt=linked)),
]

def once(argv, stdin, run_env=None):
    t0 = time.perf_counter()
    subprocess.run(argv, input=stdin, env=run_env or env, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - t0) * 1000

def measure(stdin, name):
    times = [once([hook, name], stdin) for _ in range(runs)]
    return statistics.median(times), max(times)

# Each run of the hook beside a run of /bin/true on the same input, so that the ratio holds while
# the machine's speed drifts.
def paired(stdin, name, run_env=None):
    times, floors, ratios = [], [], []
    for _ in range(runs):
        floor = once(["/bin/true"], stdin)
        t = once([hook, name], stdin, run_env)
        times.append(t)
        floors.append(floor)
        ratios.append(t / floor)
    return statistics.median(times), max(times), statistics.median(floors), statistics.median(ratios)

def row(label, stdin, name, run_env=None):
    med, top, floor, ratio = paired(stdin, name, run_env)
    print(f"{label:44} {med:8.2f} {top:8.2f} {floor:8.2f} {ratio:7.2f}x")

print(f"mirq-hook whole-process wall time over {runs} runs (ms), beside /bin/true on the same input;"
      f" load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
print(f"{'case':44} {'median':>8} {'max':>8} {'floor':>8} {'ratio':>8}")
for label, stdin in cases:
    row(label, stdin, label.split()[0])

# ANTHROPIC_BASE_URL at a gateway URL: the hook reads /proc/net/tcp to see who serves the port.
# Nothing listening costs that read alone; a listener of ours that is not Mirq's (this script)
# also costs the look through /proc for a process of Mirq's that holds it (the longest case).
import socket
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
foreign = socket.socket()
foreign.bind(("127.0.0.1", 0))
foreign.listen(1)
print(f"(gateway-port rows: {len(os.listdir('/proc'))} entries in /proc)")
ports = [("PreToolUse Bash, fallback, port closed", closed.getsockname()[1]),
         ("PreToolUse Bash, port another program's", foreign.getsockname()[1])]
served = None
if os.access(gateway, os.X_OK):
    served = subprocess.Popen([gateway, "ignored"], env=dict(env, MIRQ_DATA_DIR=tmp + "/gw"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    line = served.stdout.readline().decode()
    ports.append(("PreToolUse Bash, fallback, mirq-gateway", int(line.split(":")[2].split("/")[0])))
try:
    for label, port in ports:
        row(label, cases[0][1], "PreToolUse",
            dict(env, ANTHROPIC_BASE_URL=f"http://127.0.0.1:{port}/t/abc"))
finally:
    if served:
        served.kill()
        served.wait()

def relayed(reply_bytes, label, stdin, name):
    reply = os.path.join(tmp, "reply")
    with open(reply, "wb") as f:
        f.write(reply_bytes)
    server = subprocess.Popen([sys.executable, relay, "--socket", os.path.join(run_dir, "mirq.sock"),
                               "--record", os.devnull, "--reply-file", reply],
                              stdout=subprocess.PIPE)
    try:
        server.stdout.readline()
        row(label, stdin, name)
    finally:
        server.kill()
        server.wait()
        # A socket left behind would be tried (and refused) by every later run.
        if os.path.exists(os.path.join(run_dir, "mirq.sock")):
            os.unlink(os.path.join(run_dir, "mirq.sock"))

relayed(b'{"stdout":{"hookSpecificOutput":{"hookEventName":"PreToolUse",'
        b'"permissionDecision":"allow","permissionDecisionReason":"ok"}}}\n',
        "PreToolUse Bash, relayed", cases[0][1], "PreToolUse")
relayed(b'{"stdout":null}\n', "UserPromptSubmit 10 KiB, relayed", cases[3][1], "UserPromptSubmit")

# The detector benchmark's mixed corpus, built the same way (the random tokens differ).
import random
rng = random.Random(7)
alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
tok = lambda n: "".join(rng.choice(alnum) for _ in range(n))
code = ("fn parse_config(path: &Path) -> Result<Config, Error> {\n"
        "    let text = std::fs::read_to_string(path)?;\n"
        "    let token = config.api_token.clone(); // read from the environment\n"
        "    for (key, value) in map.iter() { println!(\"{key}={value}\"); }\n"
        "    let password_hash = hash(&input, salt);\n"
        "}\n")
log = ("2026-12-15T10:42:17.123Z INFO  server: request id=7f3a method=GET path=/api/v1/items "
       "status=200 bytes=5123 duration_ms=12\n"
       "2026-12-15T10:42:17.456Z WARN  auth: session expired for user_id=1042, retrying\n")
prose = ("The committee met on Tuesday to discuss the migration plan. Everyone agreed that the "
         "old build scripts should go, but nobody wanted to own the new pipeline. We will call "
         "again next week, after the release, to settle who takes which part of the work.\n")
js = ('{"name":"widget","version":"1.4.2","tags":["alpha","beta"],'
      '"limits":{"max":100,"min":1},"enabled":true,"owner":"platform-team"}\n')
parts, size, block = [], 0, 0
while size < (4 << 20):
    extra = ["export GITHUB_TOKEN=ghp_" + tok(36) + "\n",
             "contact: jane.doe" + str(block + 1) + "@example-mail.io\n",
             "DB_PASSWORD=" + tok(14) + "\n", "card 4111 1111 1111 1111 on file\n",
             "postgres://app:" + tok(12) + "@db.internal:5432/app\n",
             "phone: (555) 123-4567\n", "", ""][block % 8]
    chunk = code + log + prose + js + extra
    parts.append(chunk)
    size += len(chunk)
    block += 1
big = "".join(parts)
large_runs = max(5, runs // 10)
base, _ = measure(event("UserPromptSubmit", prompt="hi"), "UserPromptSubmit")
med, top = 0.0, 0.0
times = []
stdin = event("UserPromptSubmit", prompt=big)
for _ in range(large_runs):
    t0 = time.perf_counter()
    subprocess.run([hook, "UserPromptSubmit"], input=stdin, env=env, stdout=subprocess.DEVNULL)
    times.append((time.perf_counter() - t0) * 1000)
med = statistics.median(times)
print(f"{'UserPromptSubmit one word, fallback':44} {base:8.2f}")
print(f"{'UserPromptSubmit 4 MiB mixed, fallback':44} {med:8.2f} {max(times):8.2f}"
      f"   ({len(big) / 2**20 / ((med - base) / 1000):.0f} MiB/s net of start-up, {large_runs} runs)")
PY
