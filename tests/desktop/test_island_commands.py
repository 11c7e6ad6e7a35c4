"""The island's commands on the real window: folding to the strip and back, the sideways drag that
reaches settings.json only at its end, the reset, the keyboard focus that the chat prompt asks
for, and rectangles no page would send. The page's own geometry commands are held back, so the
test alone decides the island's state: expanded at (600, 0) with the card {100, 0, 520, 200}."""

import json

import pytest

from desktop import CommandError, wait_for

CARD = {"x": 100, "y": 0, "width": 520, "height": 200}


@pytest.fixture(autouse=True)
def island(mirq, x):
    mirq.hold_island_page()
    mirq.invoke("settings", "set_collapsed", {"collapsed": False})
    # No drag left open by the test before.
    mirq.invoke("settings", "island_drag", {"phase": "end", "dx": 0})
    mirq.invoke("settings", "reset_island_position")
    mirq.invoke("settings", "set_island_rect", CARD)
    wait_for(lambda: place(x) == (600, 0, 720, 320), 30, "the island expanded in the middle")


def place(x):
    w = x.window("Mirq")
    return (w.x, w.y, w.width, w.height)


def wait_place(x, want):
    try:
        return wait_for(lambda: place(x) == want, 30, f"the island at {want}")
    except AssertionError:
        raise AssertionError(f"{place(x)} != {want}")


def saved_offset(session):
    path = session.config / "settings.json"
    return json.loads(path.read_text()).get("islandOffset") if path.exists() else None


def test_it_folds_to_the_strip_and_opens_again(mirq, x):
    assert mirq.invoke("settings", "set_collapsed", {"collapsed": True}) is None
    wait_place(x, (840, 0, 240, 6))
    mirq.invoke("settings", "set_collapsed", {"collapsed": False})
    wait_place(x, (600, 0, 720, 320))
    # The page's own calls go nowhere while it is held.
    assert mirq.invoke("island", "set_collapsed", {"collapsed": True}) is None
    assert place(x) == (600, 0, 720, 320)


def test_a_drag_moves_the_island_and_is_saved_at_its_end(mirq, session, x):
    mirq.listen("settings", "settings-changed")
    before = saved_offset(session)
    changed = len(mirq.events("settings", "settings-changed"))
    mirq.invoke("settings", "island_drag", {"phase": "start", "dx": 0})
    # dx counts from where the drag began, not from the last move.
    for dx, left in ((40, 640), (100, 700), (-60, 540)):
        assert mirq.invoke("settings", "island_drag", {"phase": "move", "dx": dx}) is None
        wait_place(x, (left, 0, 720, 320))
    assert saved_offset(session) == before
    assert len(mirq.events("settings", "settings-changed")) == changed

    mirq.invoke("settings", "island_drag", {"phase": "end", "dx": 150})
    wait_place(x, (750, 0, 720, 320))
    assert saved_offset(session) == 150 / 1920
    event = mirq.wait_events("settings", "settings-changed", changed + 1)[-1]
    assert event["islandOffset"] == 150 / 1920

    # A move without a start begins at the offset in effect: 0.078125 + 96 / 1920.
    mirq.invoke("settings", "island_drag", {"phase": "move", "dx": 96})
    wait_place(x, (846, 0, 720, 320))
    mirq.invoke("settings", "island_drag", {"phase": "end", "dx": 96})
    assert saved_offset(session) == 0.128125


def test_a_drag_stops_at_the_monitor_edges(mirq, session, x):
    # (1920 - 720) / 2 / 1920: the island's edge touches the monitor's.
    for dx, left, offset in ((1e308, 1200, 0.3125), (-1e308, 0, -0.3125), (5000, 1200, 0.3125)):
        mirq.invoke("settings", "island_drag", {"phase": "start", "dx": 0})
        mirq.invoke("settings", "island_drag", {"phase": "end", "dx": dx})
        wait_place(x, (left, 0, 720, 320))
        assert saved_offset(session) == offset, dx
    # Folded, the strip stays centred where the open island's centre is: 960 + 600 - 120.
    mirq.invoke("settings", "set_collapsed", {"collapsed": True})
    wait_place(x, (1440, 0, 240, 6))


def test_reset_centres_the_island_and_saves_0(mirq, session, x):
    mirq.invoke("settings", "island_drag", {"phase": "start", "dx": 0})
    mirq.invoke("settings", "island_drag", {"phase": "end", "dx": 300})
    wait_place(x, (900, 0, 720, 320))
    mirq.listen("settings", "settings-changed")
    changed = len(mirq.events("settings", "settings-changed"))
    assert mirq.invoke("settings", "reset_island_position") is None
    wait_place(x, (600, 0, 720, 320))
    assert saved_offset(session) == 0
    assert mirq.wait_events("settings", "settings-changed", changed + 1)[-1]["islandOffset"] == 0


def test_a_settings_file_that_cannot_be_written_keeps_the_place_in_memory(mirq, session, x):
    path = session.config / "settings.json"
    saved = path.read_text()
    path.unlink()
    path.mkdir()  # settings.json is now a folder: every write fails
    try:
        mirq.listen("settings", "settings-changed")
        changed = len(mirq.events("settings", "settings-changed"))
        mirq.invoke("settings", "island_drag", {"phase": "start", "dx": 0})
        mirq.invoke("settings", "island_drag", {"phase": "end", "dx": 192})
        wait_place(x, (792, 0, 720, 320))
        line = wait_for(lambda: next((l for l in mirq.log()
                                      if l.startswith("could not save the island's place: ")),
                                     None), 30, "the log line")
        assert len(line) > len("could not save the island's place: ")
        # The pages hear the offset in effect all the same, and the next drag starts from it.
        assert mirq.wait_events("settings", "settings-changed", changed + 1)[-1][
            "islandOffset"] == 0.1
        mirq.invoke("settings", "island_drag", {"phase": "move", "dx": 192})
        wait_place(x, (984, 0, 720, 320))
    finally:
        path.rmdir()
        path.write_text(saved)


def test_the_chat_prompt_takes_the_keyboard_and_gives_it_back(mirq, x):
    wid = x.window("Mirq").id
    assert not x.describe_id(wid).accepts_input
    assert mirq.invoke("settings", "focus_window", {"focused": True}) is None
    wait_for(lambda: x.describe_id(wid).accepts_input, 30, "the input hint set")
    wait_for(lambda: x.active() == wid, 30, "the island to have the focus")
    mirq.invoke("settings", "focus_window", {"focused": False})
    wait_for(lambda: not x.describe_id(wid).accepts_input, 30, "the input hint cleared")


def test_rectangles_and_drags_no_page_sends(mirq, x):
    huge = {"x": 1e308, "y": 1e308, "width": 1e308, "height": 1e308}
    for rect in (huge, {**huge, "x": -1e308, "y": -1e308}, {"x": 0, "y": 0, "width": -5,
                                                            "height": 0}):
        assert mirq.invoke("settings", "set_island_rect", rect) is None
    cases = [
        ("island_drag", {"phase": "move"}, "command island_drag: required argument dx is missing"),
        ("island_drag", {"phase": "move", "dx": None},
         "command island_drag: required argument dx is missing"),
        ("island_drag", {"phase": 3, "dx": 1},
         "command island_drag: argument phase: invalid type: integer `3`, expected a string"),
        ("set_island_rect", {"x": 1, "y": 2, "width": "3", "height": 4},
         "command set_island_rect: argument width: invalid type: string \"3\", expected a number"),
    ]
    for cmd, args, error in cases:
        with pytest.raises(CommandError) as raised:
            mirq.invoke("settings", cmd, args)
        assert str(raised.value) == error, args
    # An unknown phase moves in memory like "move".
    mirq.invoke("settings", "island_drag", {"phase": "slide", "dx": 192})
    wait_place(x, (792, 0, 720, 320))
    mirq.invoke("settings", "island_drag", {"phase": "end", "dx": 0})
    mirq.invoke("settings", "reset_island_position")
    # The island still answers and opens the settings window on the screen.
    mirq.invoke("settings", "set_island_rect", huge)
    mirq.invoke("settings", "open_settings_window")
    w = wait_for(lambda: next((w for w in x.find("Settings \u2014 Mirq") if w.mapped), None), 30,
                 "the settings window")
    wait_for(lambda: (lambda d: 0 <= d.y and d.y + d.height <= 1080)(x.describe_id(w.id)), 30,
             "the settings window within the screen")
