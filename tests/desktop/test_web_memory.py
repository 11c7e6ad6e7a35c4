"""mirq's web processes hold what its pages show, the values the vault view reveals among it, and
keep their memory from the user's other programs as mirq itself does: a program of the same user
that may not trace every process (as a user's agent runs) can neither attach to them nor read
their /proc/{pid}/mem. So in the build's mirq under automation and in a copy installed with
`cmake --install`; an installed copy without its extension starts all the same, says so in its
log, and its web process is open to the same attack, which shows that the attack works here.

The tests run as root, whose CAP_SYS_PTRACE passes any such check: mirq and the attacker both run
without it (and the kernel then also refuses a tracer with fewer capabilities than its target)."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from desktop import (MIRQ, Mirq, PlainMirq, descendants, end_process, process_name,
                     wait_for)

WITHOUT_PTRACE = ["setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"]

# What an agent's program would try on a process of its user: a ptrace attach (detached again at
# once) and a read of the process's memory at its first mapping.
ATTACK = r"""
import ctypes, json, os, sys
pid = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
out = {}
if libc.ptrace(16, pid, None, None) == 0:  # PTRACE_ATTACH
    out["attach"] = "ok"
    os.waitpid(pid, 0x40000000)  # __WALL
    libc.ptrace(17, pid, None, None)  # PTRACE_DETACH
else:
    out["attach"] = os.strerror(ctypes.get_errno())
try:
    with open(f"/proc/{pid}/maps") as f:
        start = int(f.readline().split("-")[0], 16)
    with open(f"/proc/{pid}/mem", "rb") as f:
        f.seek(start)
        f.read(16)
    out["mem"] = "ok"
except OSError as e:
    out["mem"] = e.strerror
print(json.dumps(out))
"""

OPEN = {"attach": "ok", "mem": "ok"}
REFUSED = {"attach": os.strerror(1), "mem": os.strerror(13)}  # EPERM, EACCES
MISSING = "web extension not used: no "


def attack(pid):
    r = subprocess.run([*WITHOUT_PTRACE, "/usr/bin/python3", "-c", ATTACK, str(pid)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def without_ptrace(folder, program):
    """A launcher that starts `program` as a user's session would: without CAP_SYS_PTRACE."""
    launcher = Path(folder) / f"{Path(program).name}-without-ptrace"
    launcher.write_text(f'#!/bin/sh\nexec {" ".join(WITHOUT_PTRACE)} "{program}" "$@"\n')
    launcher.chmod(0o755)
    return str(launcher)


def web_processes(pid):
    return [p for p in descendants(pid) if process_name(p).startswith("WebKitWebProces")]


@pytest.fixture(scope="module", autouse=True)
def attack_works_here(session):
    """The same attack on a plain process of the same standing succeeds, or the refusals prove
    nothing (a ptrace_scope of Yama's, another security module)."""
    target = subprocess.Popen([*WITHOUT_PTRACE, "sleep", "60"])
    try:
        wait_for(lambda: process_name(target.pid) == "sleep", 10, "the target's exec")
        seen = attack(target.pid)
    finally:
        end_process(target)
    if seen != OPEN:
        scope = Path("/proc/sys/kernel/yama/ptrace_scope")
        pytest.skip(f"the attack fails on any process here ({seen}; Yama's ptrace_scope: "
                    f"{scope.read_text().strip() if scope.exists() else 'none'})")


@pytest.fixture(scope="module")
def mirq(session):
    m = Mirq(session, program=without_ptrace(session.root, MIRQ))
    try:
        m.start()
        yield m
    finally:
        m.stop()


@pytest.fixture(scope="module")
def installed(session):
    """mirq as `cmake --install` lays it out: the programs in bin, its extension in lib."""
    build = Path(MIRQ).resolve().parents[1]
    assert (build / "cmake_install.cmake").exists(), f"{build} is not mirq's build folder"
    prefix = session.root / "prefix"
    r = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return prefix


def test_the_web_process_of_the_build_refuses_the_attack(mirq):
    web = web_processes(mirq.proc.pid)
    assert web
    assert [attack(p) for p in web] == [REFUSED] * len(web)
    assert not any(line.startswith(MISSING) for line in mirq.log())


@pytest.mark.parametrize("extension", ["present", "missing"])
def test_an_installed_mirq_finds_its_extension_beside_itself(session, installed, extension):
    folder = installed / "lib/mirq/web-extensions"
    assert sorted(p.name for p in folder.iterdir()) == ["mirq-web-extension.so"]
    copy = session.root / f"prefix-{extension}"
    shutil.copytree(installed, copy, symlinks=True)
    if extension == "missing":
        (copy / "lib/mirq/web-extensions/mirq-web-extension.so").unlink()
    plain = PlainMirq(session, name=f"installed-{extension}",
                      program=without_ptrace(session.root, copy / "bin/mirq"))
    plain.start()
    try:
        missing = [line for line in plain.log() if line.startswith(MISSING)]
        if extension == "present":
            assert missing == []
            # The extension runs as the web process starts, before any page.
            wait_for(lambda: attack(plain.web_processes()[0]) == REFUSED, 30,
                     "the web process to refuse the attack")
        else:
            assert missing == [
                f"{MISSING}{copy}/lib/mirq/web-extensions/mirq-web-extension.so; the web "
                "processes' memory stays open to the user's other programs"]
            assert attack(plain.web_processes()[0]) == OPEN
    finally:
        plain.stop()
