"""The page interface window.__MIRQ__ in the real views: commands and their errors, messages that
are no command, events in order and those that come before anyone listens, and a WebDriver session
that ends while mirq runs on."""

import os
import signal
from pathlib import Path

import pytest

from desktop import CommandError, wait_for
from tray import Tray
from xwin import Desktop


@pytest.fixture
def tray(session):
    t = Tray(session)
    yield t
    t.close()


def post(mirq, label, message_js):
    """Posts a raw message to the handler; what the page's promise settles with."""
    return mirq.async_script(label, f"""
        const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => window.webkit.messageHandlers.mirq.postMessage({message_js}))
          .then((v) => done({{ok: v}}), (e) => done({{err: String(e && e.message || e)}}));
    """)


def test_events_that_come_before_a_listener_wait_for_it(mirq, tray):
    # The settings page does not listen to "tray" yet: its view keeps the newest 64 (the island
    # page listens from its start, so its view keeps none back).
    for _ in range(69):
        tray.click("Pause protection prompts")
    tray.click("Open Mirq")
    mirq.listen("settings", "tray")
    assert mirq.wait_events("settings", "tray", 64) == ["pause"] * 63 + ["open"]
    tray.click("Open Mirq")
    assert mirq.wait_events("settings", "tray", 65)[-1] == "open"


def test_events_arrive_in_the_order_they_were_sent(mirq, tray):
    mirq.listen("settings", "tray")
    start = len(mirq.events("settings", "tray"))
    sent = ["open", "pause", "pause", "open", "pause", "open", "open", "pause"] * 3
    for item in sent:
        tray.click("Open Mirq" if item == "open" else "Pause protection prompts")
    assert mirq.wait_events("settings", "tray", start + len(sent))[start:] == sent


def test_commands_answer_or_reject_with_their_text(mirq):
    assert mirq.invoke("settings", "boot")["version"] == "0.1.1"
    cases = [
        ("nope", {}, "command nope not found"),
        ("set_paused", {"paused": 3},
         "command set_paused: argument paused: invalid type: integer `3`, expected a boolean"),
        ("mask_text", {}, "command mask_text: required argument text is missing"),
    ]
    for cmd, args, error in cases:
        with pytest.raises(CommandError) as raised:
            mirq.invoke("settings", cmd, args)
        assert str(raised.value) == error, cmd


def test_arguments_that_are_no_object_are_a_bytes_payload(mirq):
    r = mirq.async_script("settings", """
        const done = arguments[arguments.length - 1];
        const calls = [
          window.__MIRQ__.invoke('mask_text', new Uint8Array([104, 105])),
          window.__MIRQ__.invoke('mask_text', 'hi'),
          window.__MIRQ__.invoke('mask_text', ['hi']),
          window.__MIRQ__.invoke('protection_status', new Uint8Array([1])),
        ];
        Promise.allSettled(calls).then((all) => done(all.map(
          (s) => s.status === 'fulfilled' ? 'ok' : s.reason)));
    """)
    bytes_error = ("command mask_text expected a value for key text but the IPC call used a "
                   "bytes payload")
    assert r == [bytes_error, bytes_error, bytes_error, "ok"]


def test_messages_that_are_no_command_are_refused(mirq):
    no_command = "A message to Mirq is an object with a command name."
    for message in ("'boot'", "42", "null", "{cmd: 5}", "{args: {}}", "{cmd: ''}"):
        assert post(mirq, "island", message) == {"err": no_command}, message
    # 64 MiB of text is refused before it is read; the island answers on.
    big = post(mirq, "island", "{cmd: 'mask_text', args: {text: 'a'.repeat(64 * 1024 * 1024)}}")
    assert big == {"err": "The message to Mirq is larger than 64 MiB."}
    assert mirq.invoke("island", "boot")["version"] == "0.1.1"
    assert mirq.diagnostics("island")["errors"] == []


def test_closing_a_view_hides_its_window(mirq, session):
    mirq.invoke("island", "open_settings_window")
    x = Desktop(session.display)
    try:
        wait_for(lambda: any(w.mapped for w in x.find("Settings \u2014 Mirq")), 10, "shown")
        mirq.view("settings")
        mirq.driver.close()
        wait_for(lambda: not any(w.mapped for w in x.find("Settings \u2014 Mirq")), 10, "hidden")
    finally:
        x.close()
    # The view lives on: a new session finds both again.
    mirq.detach()
    mirq.attach()
    assert mirq.invoke("settings", "boot")["version"] == "0.1.1"


def test_a_crashed_web_process_brings_its_pages_back(mirq):
    children = Path(f"/proc/{mirq.proc.pid}/task/{mirq.proc.pid}/children").read_text().split()
    web = [int(p) for p in children
           if Path(f"/proc/{p}/comm").read_text().strip().startswith("WebKitWebProces")]
    assert len(web) == 1  # both pages in one
    mirq.detach()
    os.kill(web[0], signal.SIGKILL)
    mirq.wait_log("web view island: its web process ended (crashed); loading the page again")
    mirq.own_web_process_ends()
    mirq.attach()
    assert mirq.invoke("island", "boot")["version"] == "0.1.1"
    assert mirq.invoke("settings", "boot")["version"] == "0.1.1"


def test_a_webdriver_session_may_end_while_mirq_runs_on(mirq):
    mirq.detach()
    assert mirq.proc.poll() is None
    mirq.attach()
    assert mirq.invoke("island", "boot")["version"] == "0.1.1"
    assert mirq.invoke("settings", "boot")["version"] == "0.1.1"
