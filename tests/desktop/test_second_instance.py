"""One mirq per vault: a second launch on the same data folder, whatever runtime folder it was
given, runs none of its own services; it hands over to the running one or ends with a line."""

import json
import signal
import subprocess
import time

from desktop import MIRQ, START_LINE, PlainMirq, end_process, wait_for


def second_launch(session, runtime, **kw):
    runtime.mkdir(exist_ok=True)
    runtime.chmod(0o700)
    return session.run([MIRQ], env={"XDG_RUNTIME_DIR": str(runtime)}, timeout=60, **kw)


def test_another_runtime_folder_still_hands_over(mirq, session):
    for label in ("island", "settings"):
        mirq.listen(label, "tray")
    r = second_launch(session, session.root / "run-2")
    assert r.returncode == 0, r.stderr
    for label in ("island", "settings"):
        assert mirq.wait_events(label, "tray", 1) == ["open"]
    assert mirq.proc.poll() is None
    # It started nothing of its own: no second start line, no socket in its runtime folder.
    assert mirq.log().count("--- Mirq 0.1.1 started ---") == 1
    assert not (session.root / "run-2/mirq-app.sock").exists()


def test_a_running_one_that_cannot_be_reached_is_told(mirq, session):
    # The running one's socket is gone (its runtime folder cleaned away, say).
    socket = session.runtime / "mirq-app.sock"
    socket.rename(session.root / "moved.sock")
    try:
        r = second_launch(session, session.root / "run-3", stdin=subprocess.DEVNULL)
        assert (r.returncode, r.stderr.decode()) == (
            1, "Mirq is already running but did not answer; try again.\n")
        assert mirq.log().count("--- Mirq 0.1.1 started ---") == 1
        assert mirq.proc.poll() is None
    finally:
        (session.root / "moved.sock").rename(socket)


def ask_permission(hook_program, env, event, *agent):
    """The hook in `hook_program` given a PermissionRequest `event` (from agent `agent`)."""
    proc = subprocess.Popen([str(hook_program), *agent, "PermissionRequest"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    proc.stdin.write(json.dumps(event).encode())
    proc.stdin.close()
    return proc


def request_id(log, before, hook):
    """The id the relay logged for the next request after line `before`; "" while none came."""
    for line in log()[before:]:
        if line.startswith("hook PermissionRequest id="):
            return line.split("id=", 1)[1]
    return "" if hook.poll() is None else "unheard"


def test_a_launch_during_a_slow_quit_starts_after_the_last_write(session):
    """A quit that waits for a held permission request keeps the vault's lock to its end: a
    launch meanwhile starts only once the first has ended (and cleanly), with the relay socket."""
    first = PlainMirq(session, "slow-quit").start()
    env = {**session.env, "MIRQ_DATA_DIR": str(first.data),
           "MIRQ_CONFIG_DIR": str(first.root / "config"), "XDG_RUNTIME_DIR": str(first.runtime)}
    hook_program = first.data / "bin" / "mirq-hook"
    wait_for(hook_program.exists, 30, "the hook in mirq's bin")
    event = {"hook_event_name": "PermissionRequest", "session_id": "s-quit",
             "cwd": str(session.home), "tool_name": "Bash", "tool_input": {"command": "make"}}
    hook = second = None
    try:
        # An outside agent's request, which the island declines at once, shows that its page
        # hears hook events; a request before that would be shown late and keep the next away.
        for _ in range(20):
            before = len(first.log())
            probe = ask_permission(hook_program, env, event, "--agent", "probe")
            rid = wait_for(lambda: request_id(first.log, before, probe), 30, "the probe")
            wait_for(lambda: probe.poll() is not None, 30, "the probe's end")
            if f"decline id={rid}" in first.log()[before:]:
                break
            time.sleep(0.5)
        # A request on the island that nobody answers: the quit waits for its connection.
        before = len(first.log())
        hook = ask_permission(hook_program, env, event)
        rid = wait_for(lambda: request_id(first.log, before, hook), 30, "the request")
        time.sleep(1.5)
        assert not [line for line in first.log()[before:] if line.startswith(f"hook id={rid} ")]

        first.proc.send_signal(signal.SIGTERM)
        with open(first.root / "second.out", "wb") as out:
            second = subprocess.Popen([MIRQ], env=env, cwd=first.root, stdout=out,
                                      stderr=subprocess.STDOUT)
        # Whether the first still ran when the second logged its start.
        first_ran = []

        def second_started():
            running = first.proc.poll() is None
            if second.poll() is not None:
                raise AssertionError(f"the second launch ended with {second.returncode}")
            if first.log().count(START_LINE) < 2:
                return False
            first_ran.append(running)
            return True
        wait_for(second_started, 60, "the second launch's start")
        assert first_ran == [False]
        assert first.proc.returncode == 0
        assert not [line for line in first.log() if line.startswith("cannot open the relay pipe")]
    finally:
        if second is not None:
            end_process(second, 15)
        if hook is not None:
            end_process(hook)
        first.stop()
