"""The island thread on the real desktop: "cursor" while the island is open, the input shape that
lets clicks through outside the card and keeps the card's, the press that keeps the window's
input, and the monitor check. The page's own geometry commands are held back; the island is
expanded at (600, 0) with the card {100, 0, 520, 200}, and the pointer is moved by xdotool."""

import subprocess
import time

import pytest

from desktop import wait_for, xterm

CARD = {"x": 100, "y": 0, "width": 520, "height": 200}
WHOLE = [(0, 0, 720, 320)]
# Letting clicks through, the window still takes them on the card with its margin.
SHAPE = [(86, 0, 549, 215)]


@pytest.fixture(autouse=True)
def island(mirq, x):
    mirq.hold_island_page()
    mirq.invoke("settings", "set_collapsed", {"collapsed": False})
    mirq.invoke("settings", "set_island_rect", CARD)
    w = wait_for(lambda: (lambda w: w if (w.x, w.y, w.width) == (600, 0, 720) else None)(
        x.window("Mirq")), 30, "the island expanded")
    return w.id


def shape(x, wid):
    return x.input_rectangles(wid)


def wait_shape(x, wid, want, what):
    return wait_for(lambda: shape(x, wid) == want, 30, what)


def test_cursor_goes_out_only_while_the_island_is_open(mirq, session):
    mirq.listen("settings", "cursor")
    session.move_pointer(700, 100)
    before = {"x": 100.0, "y": 100.0}
    wait_for(lambda: before in mirq.events("settings", "cursor"), 30,
             "the cursor at (100, 100) of the island")
    mirq.invoke("settings", "set_collapsed", {"collapsed": True})
    # Events sent before the fold may still be on their way (on a busy machine for a while), all
    # from where the cursor was then; none comes from where it goes while the island is folded.
    folded = len(mirq.events("settings", "cursor"))
    for px, py in ((800, 150), (900, 200)):
        session.move_pointer(px, py)
        time.sleep(0.25)  # a chance for a wrong event to show; no outcome waits on it
    assert all(e == before for e in mirq.events("settings", "cursor")[folded:])

    # Opened again, the first tick sends where the cursor is although it did not move.
    mirq.invoke("settings", "set_collapsed", {"collapsed": False})
    now = {"x": 300.0, "y": 200.0}
    wait_for(lambda: now in mirq.events("settings", "cursor")[folded:], 30,
             "the cursor at (300, 200) once open")
    time.sleep(0.5)  # a chance for a repeated event to show
    assert [e for e in mirq.events("settings", "cursor")[folded:] if e != before] == [now]


def test_clicks_go_through_outside_the_card_and_its_margin(session, x, island):
    # The margin is 14 pixels, edges included: the card spans 700..1220 across, 0..200 down.
    cases = [
        ((900, 100), WHOLE, "on the card"),
        ((685, 100), SHAPE, "just left of the left margin"),
        ((686, 100), WHOLE, "on the left margin's edge"),
        ((1235, 100), SHAPE, "just right of the right margin"),
        ((1234, 100), WHOLE, "on the right margin's edge"),
        ((900, 215), SHAPE, "just below the bottom margin"),
        ((900, 214), WHOLE, "on the bottom margin's edge"),
        ((651, 250), SHAPE, "the window's empty corner"),
        ((900, 100), WHOLE, "on the card again"),
        ((300, 600), SHAPE, "away from the island"),
    ]
    # Each case changes the shape, so each wait sees the thread's answer to its own move.
    for (px, py), want, what in cases:
        session.move_pointer(px, py)
        wait_shape(x, island, want, what)


def test_the_folded_island_always_takes_clicks(mirq, session, x, island):
    session.move_pointer(651, 250)
    wait_shape(x, island, SHAPE, "click-through beside the card")
    mirq.invoke("settings", "set_collapsed", {"collapsed": True})
    wait_shape(x, island, [(0, 0, 240, 6)], "the strip's whole input")
    for px, py in ((100, 500), (845, 3), (1500, 40)):
        session.move_pointer(px, py)
        time.sleep(0.2)
        assert shape(x, island) == [(0, 0, 240, 6)]
    mirq.invoke("settings", "set_collapsed", {"collapsed": False})
    wait_shape(x, island, SHAPE, "click-through again, the cursor being away from the card")


def test_a_press_over_the_window_keeps_its_input_until_let_go(mirq, session, x, island):
    # From the card to beside it, so that the thread has seen where the cursor is.
    session.move_pointer(900, 100)
    wait_shape(x, island, WHOLE, "the card's input")
    session.move_pointer(651, 251)
    wait_shape(x, island, SHAPE, "click-through beside the card")
    session.run(["xdotool", "mousedown", "1"], check=True)
    try:
        session.move_pointer(651, 250)
        mirq.wait_log("drag-diag: button down, click-through=false at=(51.0, 250.0) "
                      "size=(720.0, 320.0)")
        # The line is written just before the shape goes out on mirq's own X connection.
        wait_shape(x, island, WHOLE, "the pressed window's whole input")
    finally:
        session.run(["xdotool", "mouseup", "1"], check=True)
    session.move_pointer(652, 250)
    wait_shape(x, island, SHAPE, "click-through once the button is up")


def test_a_click_beside_the_card_reaches_the_window_below(session, x, island):
    started = []
    try:
        proc, below = xterm(session, x, "below the island", "80x24+650+100")
        started.append(proc)
        other, elsewhere = xterm(session, x, "elsewhere", "40x10+50+600")
        started.append(other)

        def focus_elsewhere():
            session.run(["xdotool", "windowactivate", str(elsewhere)], check=True)
            wait_for(lambda: x.active() == elsewhere, 30, "the other xterm focused")

        # Over the card the island takes the click: the xterm under it does not get the focus.
        focus_elsewhere()
        session.move_pointer(720, 150)
        wait_shape(x, island, WHOLE, "the card's input")
        session.run(["xdotool", "click", "1"], check=True)
        time.sleep(0.5)
        assert x.active() == elsewhere

        # Beside the card the click goes through the island to the xterm.
        session.move_pointer(720, 260)
        wait_shape(x, island, SHAPE, "click-through beside the card")
        session.run(["xdotool", "click", "1"], check=True)
        wait_for(lambda: x.active() == below, 30, "the xterm focused by the click")
    finally:
        for proc in started:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()


def test_a_changed_monitor_is_reported_once(mirq, session, x):
    # The settings view keeps the events that came before it listened: a first check that had
    # reported something would show here.
    mirq.listen("settings", "screen-changed")
    time.sleep(1)
    assert mirq.events("settings", "screen-changed") == []
    # A 1280-pixel monitor on the left takes the screen's output; Xvfb announces the new list
    # with the next RandR change, here the primary output.
    session.run(["xrandr", "--setmonitor", "LEFT", "1280/339x1080/286+0+0", "screen"],
                check=True)
    session.run(["xrandr", "--output", "screen", "--primary"], check=True)
    assert mirq.wait_events("settings", "screen-changed", 1) == [None]
    time.sleep(1.5)
    assert mirq.events("settings", "screen-changed") == [None]
    assert mirq.log().count("display layout changed \u2014 repositioning") == 1
    # The page answers with reposition: the island goes to the middle of the new monitor.
    mirq.invoke("settings", "reposition")
    wait_for(lambda: (x.window("Mirq").x, x.window("Mirq").y) == (280, 0), 30,
             "the island on the new monitor")
