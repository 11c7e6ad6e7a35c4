"""At GDK_SCALE=2 the X server counts physical pixels: the island and the settings window are
placed in them, and the pages get the monitor and the cursor in logical ones."""

import pytest

from desktop import wait_for
from xwin import Desktop

MIRQ_ENV = {"GDK_SCALE": "2"}


@pytest.fixture(scope="module", autouse=True)
def card(mirq):
    mirq.hold_island_page()
    mirq.invoke("settings", "set_island_rect", {"x": 100, "y": 0, "width": 520, "height": 200})


def test_the_island_in_physical_pixels(mirq, session):
    x = Desktop(session.display)
    try:
        island = x.window("Mirq")
        assert (island.x, island.y, island.width, island.height) == (240, 0, 1440, 640)
    finally:
        x.close()
    assert mirq.invoke("island", "boot")["screen"] == {
        "x": 0, "y": 0, "width": 960, "height": 540, "scale": 2}


def test_the_settings_window_below_the_card_never_shorter_than_its_minimum(mirq, session):
    x = Desktop(session.display)
    try:
        mirq.invoke("island", "open_settings_window")
        w = wait_for(lambda: next((w for w in x.find("Settings \u2014 Mirq") if w.mapped), None),
                     10, "the settings window")
        w = wait_for(lambda: (lambda d: d if d.frame != (0, 0, 0, 0) else None)(
            x.describe_id(w.id)), 5, "its frame")
        left, _, top, bottom = w.frame
        # Asked for below the card (400) plus 2 × 12, where the 656 pixels left are less than
        # 2 × 480 of content: the content keeps its minimum, and xfwm4 pulls the window up until
        # its bottom edge is on the screen.
        assert (w.width, w.height) == (1120, 960)
        assert w.x - left == 400
        assert w.y + w.height + bottom == 1080
    finally:
        x.close()


def test_the_cursor_and_the_card_in_logical_pixels(mirq, session):
    x = Desktop(session.display)
    try:
        island = x.window("Mirq").id
        mirq.listen("settings", "cursor")
        # The island is at x 240 in physical pixels; the card {100, 0, 520, 200} is logical.
        session.run(["xdotool", "mousemove", "440", "200"], check=True)
        wait_for(lambda: {"x": 100, "y": 100} in mirq.events("settings", "cursor"), 5,
                 "the cursor at (100, 100) of the island's page")
        wait_for(lambda: x.input_rectangles(island) == [(0, 0, 1440, 640)], 5, "the card's input")
        # 85 logical pixels from the left is one beyond the card's 14-pixel margin: the window
        # keeps the input of the card with its margin only, (86, 0, 549, 215) logical.
        session.run(["xdotool", "mousemove", "410", "200"], check=True)
        wait_for(lambda: x.input_rectangles(island) == [(172, 0, 1098, 430)], 5,
                 "click-through beside the card")
    finally:
        x.close()
