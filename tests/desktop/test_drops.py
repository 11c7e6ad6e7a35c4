"""Files dragged onto the windows: a GTK program to drag from (drag_source.py), moved by xdotool,
the "file-drag" events both pages hear and the drag-diag lines in mirq.log."""

import os
import subprocess
import time

import pytest

from desktop import HERE, end_process, wait_for
from xwin import Desktop

ISLAND_CARD = (960, 100)  # inside the island's card, which always takes the pointer
REGISTERED = ["drag-diag: file drops on island go to Mirq (WebKitWebView)",
              "drag-diag: file drops on settings go to Mirq (WebKitWebView)"]


class Source:
    """drag_source.py at (100, 500), offering `items`; ended by its pid."""

    def __init__(self, session, *args):
        self.session = session
        self.proc = session.spawn("drag-source", ["/usr/bin/python3", str(HERE / "drag_source.py"),
                                                  "100", "500", *map(str, args)],
                                  stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready"

    def end(self):
        end_process(self.proc)


@pytest.fixture
def source(session):
    made = []

    def make(*args):
        made.append(Source(session, *args))
        return made[-1]
    yield make
    for s in made:
        s.end()


def pointer(session, *args):
    session.run(["xdotool", *map(str, args)], check=True)


def drag_to(session, x, y, steps=20):
    """Presses on the drag source and moves there in steps (GTK starts a drag only after the
    pointer moved a few pixels with the button down)."""
    x0, y0 = 160, 560
    pointer(session, "mousemove", x0, y0)
    pointer(session, "mousedown", 1)
    for i in range(1, steps + 1):
        pointer(session, "mousemove", x0 + (x - x0) * i // steps, y0 + (y - y0) * i // steps)
        time.sleep(0.02)


def wiggle(session, x, y):
    for dx in (4, 8, 4):
        pointer(session, "mousemove", x + dx, y + dx)
        time.sleep(0.05)


class Seen:
    """What a page heard and mirq logged from now on."""

    def __init__(self, mirq):
        self.mirq = mirq
        for label in ("island", "settings"):
            mirq.listen(label, "file-drag")
        self.events = {label: len(mirq.events(label, "file-drag"))
                       for label in ("island", "settings")}
        self.lines = len(mirq.log())

    def drags(self, label="island"):
        return self.mirq.events(label, "file-drag")[self.events[label]:]

    def wait(self, kind, label="island"):
        return wait_for(lambda: next((e for e in self.drags(label) if e["type"] == kind), None),
                        30, f"a {kind} event in {label}")

    def diag(self):
        """The drop targets' lines; a press over the island also logs its click-through
        ("button down"), which is the island thread's own line."""
        return [line for line in self.mirq.log()[self.lines:]
                if line.startswith("drag-diag: ") and not line.startswith("drag-diag: button down")]


def test_two_files_dropped_on_the_island(mirq, session, source, tmp_path):
    a = tmp_path / "a.txt"
    b = tmp_path / "b b.md"
    a.write_text("alpha")
    b.write_text("beta")
    seen = Seen(mirq)
    # A file of another machine and a web link are no files to take.
    source(a, "file://elsewhere.example/etc/passwd", b, "https://example.com/c.txt")
    drag_to(session, *ISLAND_CARD)
    seen.wait("enter")
    wiggle(session, *ISLAND_CARD)
    pointer(session, "mouseup", 1)
    seen.wait("drop")

    drags = seen.drags()
    assert drags[0] == {"label": "island", "type": "enter", "paths": [str(a), str(b)]}
    assert drags[-1] == {"label": "island", "type": "drop", "paths": [str(a), str(b)]}
    between = drags[1:-1]
    assert len(between) >= 3 and all(e == {"label": "island", "type": "over", "paths": []}
                                     for e in between), between
    # Every page hears them; the settings page passes on only its own.
    assert seen.drags("settings") == drags
    assert seen.diag() == ["drag-diag: enter 2 file(s) on island",
                           "drag-diag: drop 2 file(s) on island"]
    assert [line for line in mirq.log() if "go to Mirq" in line] == REGISTERED


def test_files_dragged_over_the_island_and_away_leave(mirq, session, source, tmp_path):
    (tmp_path / "a.txt").write_text("alpha")
    seen = Seen(mirq)
    source(tmp_path / "a.txt", tmp_path / "missing.txt")
    drag_to(session, *ISLAND_CARD)
    seen.wait("enter")
    for x, y in [(900, 500), (600, 800), (300, 1000)]:
        pointer(session, "mousemove", x, y)
        time.sleep(0.05)
    seen.wait("leave")
    pointer(session, "mouseup", 1)
    time.sleep(0.3)  # a chance for a wrong event after the leave to show; nothing waits on it
    kinds = [e["type"] for e in seen.drags()]
    assert kinds[0] == "enter" and kinds[-1] == "leave" and set(kinds[1:-1]) <= {"over"}
    assert seen.drags()[-1] == {"label": "island", "type": "leave", "paths": []}
    assert seen.diag() == ["drag-diag: enter 2 file(s) on island",
                           "drag-diag: leave 0 file(s) on island"]


def test_text_dropped_on_the_settings_window_is_no_file(mirq, session, source):
    mirq.invoke("island", "open_settings_window")
    x = Desktop(session.display)
    try:
        w = wait_for(lambda: next((w for w in x.find("Settings \u2014 Mirq") if w.mapped), None),
                     30, "the settings window")
        middle = (w.x + w.width // 2, w.y + w.height // 2)
    finally:
        x.close()
    seen = Seen(mirq)
    source("--text", "some dragged text")
    drag_to(session, *middle)
    wait_for(lambda: seen.diag(), 30, "the no-files line")
    wiggle(session, *middle)
    pointer(session, "mouseup", 1)
    pointer(session, "mousemove", *ISLAND_CARD)
    time.sleep(0.5)  # a chance for a wrong event or line to show; nothing waits on it
    assert seen.diag() == ["drag-diag: a drag with no files entered settings"]
    assert seen.drags("settings") == [] and seen.drags("island") == []
    # Opening the settings window registers nothing again.
    assert [line for line in mirq.log() if "go to Mirq" in line] == REGISTERED


def test_ten_thousand_files_in_one_event_keep_the_island_live(mirq, session, source, tmp_path):
    names = [f"/srv/many/file-{i:05}.txt" for i in range(9999)]
    bad = os.fsdecode(b"/srv/many/bad-\xff\xfe-name.txt")
    listing = tmp_path / "list.txt"
    listing.write_text("\n".join(names + [bad]) + "\n", encoding="utf-8",
                       errors="surrogateescape")
    seen = Seen(mirq)
    source("--list", listing)
    drag_to(session, *ISLAND_CARD)
    enter = seen.wait("enter")
    assert len(enter["paths"]) == 10000
    assert enter["paths"][:2] == names[:2]
    assert enter["paths"][-1] == "/srv/many/bad-\ufffd\ufffd-name.txt"
    # Held over the island: the island still answers at once.
    assert mirq.invoke("island", "boot")["version"] == "0.1.1"
    wiggle(session, *ISLAND_CARD)
    pointer(session, "mouseup", 1)
    assert seen.wait("drop")["paths"] == enter["paths"]
    assert seen.diag() == ["drag-diag: enter 10000 file(s) on island",
                           "drag-diag: drop 10000 file(s) on island"]


def test_a_source_that_dies_midway_leaves_with_the_next_drag(mirq, session, source, tmp_path):
    seen = Seen(mirq)
    dying = source("/srv/first.txt")
    drag_to(session, *ISLAND_CARD)
    seen.wait("enter")
    dying.proc.kill()
    dying.proc.wait()
    wiggle(session, *ISLAND_CARD)
    pointer(session, "mouseup", 1)
    assert mirq.invoke("island", "boot")["version"] == "0.1.1"

    source("/srv/second.txt")
    drag_to(session, *ISLAND_CARD)
    wait_for(lambda: len([e for e in seen.drags() if e["type"] == "enter"]) == 2, 30,
             "the second drag")
    pointer(session, "mouseup", 1)
    seen.wait("drop")
    assert [(e["type"], e["paths"]) for e in seen.drags() if e["type"] != "over"] == [
        ("enter", ["/srv/first.txt"]), ("leave", []), ("enter", ["/srv/second.txt"]),
        ("drop", ["/srv/second.txt"])]
