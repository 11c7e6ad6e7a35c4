"""One mirq per vault: a second launch on the same data folder, whatever runtime folder it was
given, runs none of its own services; it hands over to the running one or ends with a line."""

import subprocess

from desktop import MIRQ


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
