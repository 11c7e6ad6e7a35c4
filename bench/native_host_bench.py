#!/usr/bin/env python3
"""Round trips through one long-running mirq-native-host answered by mirq-testhost: the host is
copied to the data folder's bin (the relay serves only that one) and started by the test's
stand-in browser registered beside it (tests/e2e/host_registration.py), then 1,000 "hello" frames and
1,000 "mask" frames of 1 KiB holding one secret go through it one after another, each timed from
writing the frame to reading its reply. Prints median, p99 and max per round trip, and how many
replies were not the expected ones. Build with -DCMAKE_BUILD_TYPE=Release for figures.
Usage: bench/native_host_bench.py [build folder] [rounds]"""
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
native_src = os.path.join(build, "native-host", "mirq-native-host")
testhost = os.path.join(build, "desktop", "mirq-testhost")
for p in (native_src, testhost):
    if not os.access(p, os.X_OK):
        sys.exit(f"no {p}; build first")
os.environ["MIRQ_TESTHOST"] = testhost
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from testhost_blackbox_test import Host  # noqa: E402  (mirq-testhost driven over its pipes)
from host_registration import ORIGIN, as_browser, install  # noqa: E402

tmp = tempfile.mkdtemp(prefix="mirq-native-host-bench-")
data, config, run_dir = (os.path.join(tmp, d) for d in ("data", "config", "run"))
os.mkdir(run_dir, 0o700)
native = install(native_src, data)
env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "XDG_RUNTIME_DIR": run_dir,
       "MIRQ_DATA_DIR": data, "MIRQ_CONFIG_DIR": config,
       "MIRQ_CLAUDE_SETTINGS": os.path.join(tmp, "claude.json"),
       # No keyring: the vault stays in memory, and no real keyring is touched.
       "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "no-bus")}


def read_exact(stream, n):
    data = stream.read(n)
    if len(data) != n:
        raise EOFError("mirq-native-host ended")
    return data


def round_trip(host, payload):
    t0 = time.perf_counter()
    host.stdin.write(struct.pack("<I", len(payload)) + payload)
    host.stdin.flush()
    (n,) = struct.unpack("<I", read_exact(host.stdout, 4))
    reply = read_exact(host.stdout, n)
    return (time.perf_counter() - t0) * 1000, json.loads(reply)


def report(label, times, bad):
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{label:28} {statistics.median(times):8.3f} {p99:8.3f} {times[-1]:8.3f} {bad:>6}")


desktop = Host(env)
host = None
try:
    desktop.ok("hooks_status")  # the services and the relay are up
    host = subprocess.Popen(as_browser([native, ORIGIN]), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    secret = "ghp_" + "Tq4Wm8Lz2Xc6Vb0Nk3Rj7Hd5Fs9Gp1Ya4EuK"
    words = "please look over the release notes for the parser change before friday "
    filler = (words * (1024 // len(words) + 1))[:1024 - len(secret) - 1]
    mask = json.dumps({"op": "mask", "id": 0, "text": filler + " " + secret,
                       "site": "chat.example"}).encode()
    hello = b'{"op":"hello","id":0}'
    assert len(json.loads(mask)["text"].encode()) == 1024

    def is_hello(r):
        return r.get("ok") is True and r.get("app") == "mirq"

    def is_masked(r):
        return r.get("ok") is True and r.get("report", {}).get("count") == 1 \
            and secret not in r.get("text", secret)

    for _ in range(20):  # warm-up: the vault learns the secret, caches fill
        round_trip(host, hello)
        round_trip(host, mask)
    print(f"one mirq-native-host against mirq-testhost, {rounds} round trips each (ms)")
    print(f"{'frame':28} {'median':>8} {'p99':>8} {'max':>8} {'wrong':>6}")
    for label, payload, good in (("hello", hello, is_hello),
                                 ("mask, 1 KiB, one secret", mask, is_masked)):
        times, bad = [], 0
        for _ in range(rounds):
            ms, reply = round_trip(host, payload)
            times.append(ms)
            bad += not good(reply)
        report(label, times, bad)
finally:
    if host is not None:
        host.stdin.close()
        host.wait(timeout=60)
    desktop.close()
    shutil.rmtree(tmp, ignore_errors=True)
