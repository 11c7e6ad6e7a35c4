"""Starting mirq on a desktop: the start's order in mirq.log, the two windows as the window
manager has them, clean pages, one instance per user, no display, and the end by signal."""

import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from desktop import MIRQ, Session, wait_for
from xwin import Desktop

ADDRESS = "jane.doe@acme-mail.net"
TOKEN = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"

START_LINES = [
    "--- Mirq 0.1.1 started ---",
    "hotkey Ctrl+Alt+M registered",
    "hotkey Ctrl+Alt+U registered",
    "browser bridge: not registered by a development run (data folder redirected)",
    "drag-diag: file drops on island go to Mirq (WebKitWebView)",
    "drag-diag: file drops on settings go to Mirq (WebKitWebView)",
]


def test_the_start_is_logged_in_its_order(mirq):
    # The gateway logs from its own task whenever it is up; the rest keeps its order.
    wait_for(lambda: any(line.startswith("gateway: listening on") for line in mirq.log()), 10,
             "the gateway")
    assert [line for line in mirq.log() if not line.startswith("gateway: ")] == START_LINES


def test_the_island_hangs_from_the_top_and_the_settings_window_waits(mirq, session):
    x = Desktop(session.display)
    try:
        island = x.window("Mirq")
        assert (island.x, island.y, island.width, island.height) == (600, 0, 720, 320)
        assert island.mapped
        assert {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                "_NET_WM_STATE_SKIP_PAGER"} <= set(island.states)
        assert island.types == ["_NET_WM_WINDOW_TYPE_UTILITY"]
        assert not island.accepts_input
        assert island.frame == (0, 0, 0, 0)
        settings = x.window("Settings \u2014 Mirq")
        assert not settings.mapped
    finally:
        x.close()


def test_the_hook_and_the_native_host_are_put_in_bin(mirq, session):
    beside = Path(MIRQ).parent
    for name in ("mirq-hook", "mirq-native-host"):
        put, built = session.data / "bin" / name, beside / name
        assert put.read_bytes() == built.read_bytes(), name
        assert put.stat().st_mode & 0o7777 == 0o755
        assert put.stat().st_mtime_ns == built.stat().st_mtime_ns
    # A stale hook is put right at the next start.
    mirq.stop()
    (session.data / "bin/mirq-hook").write_bytes(b"#!/bin/sh\nexit 0\n")
    mirq.start()
    assert (session.data / "bin/mirq-hook").read_bytes() == (beside / "mirq-hook").read_bytes()
    assert not [line for line in mirq.log() if "mirq-hook" in line]


def test_both_pages_load_without_errors(mirq):
    for label in ("island", "settings"):
        assert mirq.diagnostics(label) == {"errors": [], "rejections": [], "csp": []}, label
        assert mirq.script(label, "return location.href") == (
            "mirq://app/index.html" if label == "island" else "mirq://app/settings.html")
    console = mirq.output()
    assert "CONSOLE ERROR" not in console and "CONSOLE JS ERROR" not in console, console


def test_pages_come_with_their_policy_and_stay_on_our_origin(mirq):
    headers = mirq.async_script("settings", """
        const done = arguments[arguments.length - 1];
        fetch('/settings.html').then((r) => done([r.headers.get('content-type'),
                                                  r.headers.get('content-security-policy')]));
    """)
    assert headers == [
        "text/html; charset=utf-8",
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'"]
    # Only the table answers, whatever the path says.
    served = mirq.async_script("settings", """
        const done = arguments[arguments.length - 1];
        fetch('/assets/%2e%2e/%2e%2e/etc/passwd').then((r) => r.text()).then((t) => done(t));
    """)
    assert served.startswith("<!doctype html>") and "root:" not in served

    # Connecting elsewhere is refused by the policy, and recorded as a violation.
    refused = mirq.async_script("settings", """
        const done = arguments[arguments.length - 1];
        fetch('http://127.0.0.1:9/').then(() => done('fetched'), (e) => done('refused'));
    """)
    assert refused == "refused"
    wait_for(lambda: mirq.diagnostics("settings")["csp"], 5, "the violation report")
    assert mirq.diagnostics("settings")["csp"][0].startswith("connect-src http://127.0.0.1:9")

    # Navigating away is refused: the page stays.
    mirq.script("settings", "location.href = 'https://example.com/'")
    mirq.script("settings", "window.open('https://example.com/')")
    assert mirq.script("settings", "return location.href") == "mirq://app/settings.html"


def test_a_second_launch_hands_over_and_ends(mirq, session):
    for label in ("island", "settings"):
        mirq.listen(label, "tray")
    second = session.run([MIRQ], timeout=10)
    assert second.returncode == 0, second.stderr
    for label in ("island", "settings"):
        assert mirq.wait_events(label, "tray", 1) == ["open"]
    assert mirq.proc.poll() is None


def test_sigterm_ends_with_0_and_keeps_the_last_mask(mirq):
    masked = mirq.invoke("island", "mask_text", {"text": f"mail {ADDRESS} use {TOKEN}"})
    assert masked["report"]["count"] == 2
    assert mirq.stop(signal.SIGTERM) == 0
    mirq.start()
    back = mirq.invoke("settings", "unmask_text", {"text": masked["text"]})
    assert back["text"] == f"mail {ADDRESS} use {TOKEN}"
    for sig in (signal.SIGINT, signal.SIGHUP):
        assert mirq.stop(sig) == 0, sig
        mirq.start()


def test_a_settings_file_that_is_no_json_is_kept_aside(mirq, session):
    mirq.stop()
    text = '{"soundEnabled": false, "screen": "primary",}'
    session.config.mkdir(parents=True, exist_ok=True)
    (session.config / "settings.json").write_text(text)
    mirq.start()
    booted = mirq.invoke("settings", "boot")
    assert booted["settings"]["soundEnabled"] is True
    aside = list(session.config.glob("settings.json.invalid-*"))
    assert len(aside) == 1 and aside[0].read_text() == text
    assert [line for line in mirq.log() if line.startswith("settings.json is invalid (")] == [
        f"settings.json is invalid ({line_error(mirq)}); using defaults, the file moved aside "
        f"to {aside[0]}"]
    settings = dict(booted["settings"], soundEnabled=False)
    assert mirq.invoke("settings", "save_settings", {"settings": settings}) is None
    assert aside[0].read_text() == text
    assert '"soundEnabled": false' in (session.config / "settings.json").read_text()


def line_error(mirq):
    line = next(line for line in mirq.log() if line.startswith("settings.json is invalid ("))
    return line[len("settings.json is invalid ("):line.index("); using defaults")]


def test_without_a_display_nothing_starts_and_nothing_is_written():
    root = Path(tempfile.mkdtemp(prefix="mirq-nodisplay-"))
    try:
        s = Session(root)
        for d in (s.home, s.runtime):
            d.mkdir(parents=True)
        s.runtime.chmod(0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(s.home), "XDG_RUNTIME_DIR": str(s.runtime),
               "MIRQ_DATA_DIR": str(s.data), "MIRQ_CONFIG_DIR": str(s.config),
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(root / "no-bus")}
        r = subprocess.run([MIRQ], env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 1
        assert "error while building Mirq: cannot open the X display" in r.stderr
        assert not s.data.exists() and not s.config.exists()
        assert list(s.home.iterdir()) == []
    finally:
        shutil.rmtree(root, ignore_errors=True)
