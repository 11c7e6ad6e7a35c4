"""The tray icon as a tray host reads and clicks it: its item, its menu and what each entry does."""

import pytest

from desktop import wait_for
from tray import Tray
from xwin import Desktop

TOKEN = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"


@pytest.fixture
def tray(session):
    t = Tray(session)
    yield t
    t.close()


def test_the_item_and_its_menu(mirq, session, tray):
    props = tray.properties()
    assert props["Id"] == "mirq"
    assert props["Title"] == "Mirq \u2014 protecting your AI agents"
    assert props["Status"] == "Active"
    assert props["IconName"] == "mirq"
    icon = session.runtime / "mirq-icon" / "mirq.png"
    assert props["IconThemePath"] == str(icon.parent)
    assert icon.read_bytes().startswith(b"\x89PNG")
    assert [(label, kind) for _, label, kind in tray.layout()] == [
        ("Open Mirq", "standard"),
        (None, "separator"),
        ("Settings\u2026", "standard"),
        ("Pause protection prompts", "standard"),
        (None, "separator"),
        ("Quit", "standard"),
    ]


def test_open_and_pause_go_to_the_pages(mirq, tray):
    for label in ("island", "settings"):
        mirq.listen(label, "tray")
    tray.click("Open Mirq")
    tray.click("Pause protection prompts")
    tray.click("Pause protection prompts")
    for label in ("island", "settings"):
        assert mirq.wait_events(label, "tray", 3) == ["open", "pause", "pause"]


def test_settings_opens_the_settings_window_with_the_focus(mirq, session, tray):
    mirq.listen("island", "settings-focused")
    tray.click("Settings\u2026")
    x = Desktop(session.display)
    try:
        settings = wait_for(lambda: next(
            (w for w in x.find("Settings \u2014 Mirq") if w.mapped), None), 10,
            "the settings window")
        wait_for(lambda: x.active() == settings.id, 10, "the settings window to be active")
    finally:
        x.close()
    assert mirq.wait_events("island", "settings-focused", 1) == [None]


def test_quit_ends_with_0_keeps_the_last_mask_and_logs_nothing(mirq, tray):
    masked = mirq.invoke("settings", "mask_text", {"text": f"use {TOKEN}"})["text"]
    before = mirq.log()
    tray.click("Quit")
    assert mirq.wait_exit() == 0
    assert mirq.log() == before
    mirq.start()
    assert mirq.invoke("island", "unmask_text", {"text": masked})["text"] == f"use {TOKEN}"
