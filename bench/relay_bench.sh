#!/usr/bin/env bash
# Whole-process timing of mirq-hook answered by the desktop side: mirq-testhost runs the services
# (relay server included) in private folders, mirq-hook is copied to its data folder's bin, and
# each case runs the hook 200 times one after another: PreToolUse (Bash, Read, Write filling a
# placeholder), PostToolUse with 64 KiB of output and UserPromptSubmit of 10 KiB. Then 200
# PreToolUse hooks start at once. Answers are counted by the desktop's log lines and audit
# receipts, so a hook that fell back to its own policy does not count; "desktop" is the median
# of the milliseconds the desktop logs per event (job, reply and linger). Last, PreToolUse hooks
# one after another while a script holds 0 to 1,000 idle connections open, opening a new one for
# each the relay closes. Prints figures only.
# Usage: bench/relay_bench.sh [build folder] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-200}"
for p in hook/mirq-hook desktop/mirq-testhost; do
  [[ -x "$build/$p" ]] || { echo "no $p in $build; build first" >&2; exit 1; }
done
exec python3 - "$build/hook/mirq-hook" "$build/desktop/mirq-testhost" "$runs" <<'PY'
import json, os, shutil, statistics, subprocess, sys, tempfile, threading, time

hook_src, testhost, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp(prefix="mirq-relay-bench-")
data, config, run_dir = (os.path.join(tmp, d) for d in ("data", "config", "run"))
os.makedirs(os.path.join(data, "bin"))
os.mkdir(run_dir, 0o700)
project = os.path.join(tmp, "project")
os.mkdir(project)
hook = os.path.join(data, "bin", "mirq-hook")
shutil.copy2(hook_src, hook)
env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "XDG_RUNTIME_DIR": run_dir,
       "MIRQ_DATA_DIR": data, "MIRQ_CONFIG_DIR": config,
       "MIRQ_CLAUDE_SETTINGS": os.path.join(tmp, "claude.json"),
       # No keyring: the vault stays in memory, and no real keyring is touched.
       "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "no-bus")}
log_path = os.path.join(data, "mirq.log")
audit_path = os.path.join(data, "audit", "audit.jsonl")

host = subprocess.Popen([testhost], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, env=env)
answers = {}
cond = threading.Condition()

def read_host():
    for raw in host.stdout:
        line = json.loads(raw)
        if "id" in line:
            with cond:
                answers[line["id"]] = line
                cond.notify_all()

threading.Thread(target=read_host, daemon=True).start()

def call(i, cmd, args):
    host.stdin.write((json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n").encode())
    host.stdin.flush()
    with cond:
        cond.wait_for(lambda: i in answers, timeout=30)
        return answers[i]

def count_log(prefix):
    try:
        with open(log_path, encoding="utf-8") as f:
            return sum(1 for line in f if line[20:].startswith(prefix))
    except FileNotFoundError:
        return 0

def logged_ms(prefix):
    """The desktop's own milliseconds from its log lines, in order."""
    try:
        with open(log_path, encoding="utf-8") as f:
            return [int(line.rsplit(" in ", 1)[1].split()[0]) for line in f
                    if line[20:].startswith(prefix)]
    except FileNotFoundError:
        return []

def receipts(session):
    try:
        with open(audit_path, encoding="utf-8") as f:
            return sum(1 for line in f if json.loads(line).get("sessionId") == session)
    except FileNotFoundError:
        return 0

def event(name, session, **fields):
    return json.dumps(dict({"session_id": session, "cwd": project, "hook_event_name": name,
                            "permission_mode": "default"}, **fields)).encode()

def run_one(name, stdin):
    t0 = time.perf_counter()
    subprocess.run([hook, name], input=stdin, env=env, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - t0) * 1000

def settle(prefix, want, timeout=10):
    deadline = time.monotonic() + timeout
    while count_log(prefix) < want and time.monotonic() < deadline:
        time.sleep(0.05)
    return count_log(prefix)

try:
    call(1, "hooks_status", {})  # the services and the relay are up
    masked = call(2, "mask_text", {"text": "token sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0o"
                                           "PqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-Z9yX8wVu"})
    placeholder = masked["ok"]["text"].split()[-1]
    words = "please refactor the parser so that it reports the line and column of each error "
    prompt = (words * (10240 // len(words) + 1))[:10240]
    output = ("drwxr-xr-x 2 user user 4096 Jan  1 00:00 some-folder-name\n" * 1200)[:65536]
    cases = [
        ("PreToolUse Bash", "PreToolUse", dict(tool_name="Bash",
                                              tool_input={"command": "git status && ls -la src"})),
        ("PreToolUse Read", "PreToolUse", dict(tool_name="Read",
                                              tool_input={"file_path": project + "/src/main.cpp"})),
        ("PreToolUse Write, placeholder", "PreToolUse",
         dict(tool_name="Write", tool_input={"file_path": project + "/.env.local",
                                             "content": "KEY=" + placeholder + "\n"})),
        ("PostToolUse 64 KiB output", "PostToolUse",
         dict(tool_name="Bash", tool_input={"command": "ls -l"},
              tool_response={"stdout": output, "stderr": "", "interrupted": False})),
        ("UserPromptSubmit 10 KiB", "UserPromptSubmit", dict(prompt=prompt)),
    ]
    print(f"mirq-hook against mirq-testhost, whole-process wall time over {runs} runs (ms)")
    print(f"{'case':32} {'median':>8} {'max':>8} {'logged':>8} {'receipts':>9} {'desktop':>8}")
    for i, (label, name, fields) in enumerate(cases):
        session = f"bench-{i}"
        stdin = event(name, session, **fields)
        before = count_log(f"hook {name} \u2192")
        times = [run_one(name, stdin) for _ in range(runs)]
        logged = settle(f"hook {name} \u2192", before + runs) - before
        desktop = logged_ms(f"hook {name} \u2192")[before:]
        print(f"{label:32} {statistics.median(times):8.2f} {max(times):8.2f} "
              f"{logged:>8} {receipts(session):>9} {statistics.median(desktop or [0]):>8}")

    burst = 200
    stdin = event("PreToolUse", "burst", tool_name="Bash", tool_input={"command": "ls -la"})
    before = count_log("hook PreToolUse \u2192")
    times = [0.0] * burst

    def one(k):
        times[k] = run_one("PreToolUse", stdin)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(burst)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    logged = settle("hook PreToolUse \u2192", before + burst) - before
    times.sort()
    p99 = times[min(burst - 1, int(burst * 0.99))]
    print(f"\n{burst} PreToolUse hooks started at once (ms): p50 {statistics.median(times):.2f}, "
          f"p99 {p99:.2f}, max {times[-1]:.2f}")
    print(f"answered by the desktop: {logged} of {burst} by log lines, "
          f"{receipts('burst')} of {burst} by receipts; refused: {count_log('refused')}")

    # A script that holds idle connections (it connects and never sends a request) and opens a
    # new one for each the relay closes, while hooks run one after another.
    import select, socket
    sock_path = os.path.join(run_dir, "mirq.sock")
    idle_runs = max(10, runs // 10)
    stdin = event("PreToolUse", "idle", tool_name="Bash", tool_input={"command": "ls"})
    print(f"\nPreToolUse with idle connections held open, {idle_runs} runs each (ms)")
    print(f"{'idle':>6} {'median':>8} {'max':>8} {'by desktop':>11} {'reopened':>9}")
    for n in (0, 255, 520, 1000):
        idle = []
        reopened = 0

        def top_up():
            global reopened
            live = []
            for s in idle:
                r, _, _ = select.select([s], [], [], 0)
                if r and s.recv(1, socket.MSG_DONTWAIT) == b"":
                    s.close()
                else:
                    live.append(s)
            reopened += n - len(live) if idle else 0
            while len(live) < n:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(sock_path)
                live.append(s)
            idle[:] = live

        top_up()
        time.sleep(0.5)  # the relay takes what it takes
        before = count_log("hook PreToolUse \u2192")
        times = []
        for _ in range(idle_runs):
            top_up()
            times.append(run_one("PreToolUse", stdin))
        logged = settle("hook PreToolUse \u2192", before + idle_runs, timeout=5) - before
        print(f"{n:>6} {statistics.median(times):8.2f} {max(times):8.2f} "
              f"{logged:>5} of {idle_runs:<3} {reopened:>9}")
        for s in idle:
            s.close()
        time.sleep(0.5)
finally:
    host.stdin.close()
    host.wait(timeout=60)
    shutil.rmtree(tmp, ignore_errors=True)
PY
