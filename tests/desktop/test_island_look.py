"""The island's drawing in mirq's own web view on the composited screen (xfwm4's compositor, the
desktop painted a known colour): the greeting's 640 × 150 canvas, its card's colour reaching the
screen as drawn and the desktop showing around the island, the scene moving between two pictures,
and a held request of tier high, whose card shows the mascot in its fire aura. The pictures are
kept as test artifacts."""

import time

import pytest

from desktop import card_at_rest, end_process, permission_request, wait_for

CARD = (0x12, 0x13, 0x18)
ISLAND = (0, 0, 0)
WALLPAPER = (0x33, 0x66, 0x99)
AWAY = (100, 700)
# Right of the island's middle: inside the greeting (320) but outside the small island the page
# starts as (at most 144, hover margin included).
GREETING_RIGHT = 290


@pytest.fixture(scope="module", autouse=True)
def wallpaper(x):
    x.paint_root(0x336699)


def island_size(mirq):
    return mirq.script("island", """
        const s = getComputedStyle(document.getElementById('island'));
        return [s.width, s.height];
    """)


def greet(mirq, session, x):
    """Starts the page anew, which greets, and holds the greeting with the pointer on it; the
    greeting's canvas on the screen (left, top), and whether it was held.

    The page folds the greeting 0.6 s after its scene (4.65 s) unless the pointer came onto it
    while it greets, which holds it 10 s. The pointer waits near the greeting's right end, beside
    the small island that the page starts as: as the island opens to greet, the card's new size
    makes the island thread send the cursor again, and the page sees it come in. (A pointer
    already over the small island would count as come in before the greeting, and one moved in
    only once the greeting shows can come after its fold on a busy machine.) The cursor is not in
    the pictures."""
    island = x.window("Mirq")
    session.move_pointer(island.x + island.width // 2 + GREETING_RIGHT, island.y + 8)
    mirq.view("island")
    mirq.driver.refresh()
    mirq.wait_loaded("island")
    box = wait_for(lambda: mirq.script("island", """
        const c = document.getElementById('greeting-canvas');
        if (!c || !c.classList.contains('shown')) return null;
        const r = c.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height];
    """), 20, "the greeting canvas shown")
    assert box[2:] == [640, 150]
    left, top = island.x + round(box[0]), island.y + round(box[1])
    held = wait_for(lambda: ("held" if island_size(mirq) == ["640px", "150px"] else
                             "folded" if not greeting_shown(mirq) else None),
                    30, "the island at its greeting size")
    return (left, top), held == "held"


def greeting_shown(mirq):
    return mirq.script("island", """
        return document.getElementById('greeting-canvas').classList.contains('shown');
    """)


def greeting_pictures(mirq, session, left, top, seen):
    """Up to two pictures of the greeting that show its card, taken while the page still greets,
    as regions of the screen; what each picture showed where the card should be goes into
    `seen`, with its time."""
    # The card is opaque from 0.3 s on; near its left edge only the edge fire's glow passes
    # (1.7 to 2.5 s). Pictures are taken until two of them show the card or the greeting folds.
    card, corner = (left + 40, top + 120), (left + 5, top + 5)
    scenes = []
    start = time.monotonic()
    for _ in range(60):
        if not greeting_shown(mirq):
            seen.append((round(time.monotonic() - start, 2), "folded"))
            break
        picture = session.picture()
        seen.append((round(time.monotonic() - start, 2), picture.pixel(*card)))
        if picture.pixel(*card) != CARD:
            continue
        # The canvas is clear outside the card: the island's black shows there, and beside the
        # island, through the window, the desktop.
        assert picture.pixel(*corner) == ISLAND
        assert picture.pixel(left - 20, top + 75) == WALLPAPER
        assert picture.pixel(left + 320, top + 160) == WALLPAPER
        scenes.append(picture)
        if len(scenes) == 2:
            break
    # Written once taken: writing a picture takes longer than the scene leaves between two.
    for picture, name in zip(scenes, ("island-greeting.png", "island-greeting-later.png")):
        session.keep(picture, name)
    return [picture.region(left, top, 640, 150) for picture in scenes]


def test_the_greeting_on_screen(mirq, session, x):
    # The scene moves between two pictures of it. A busy machine can outrun the scene (4.6 s)
    # before two pictures were taken, or the page can hear of the pointer only after the fold;
    # then the page greets again.
    seen = []
    for _ in range(3):
        at, held = greet(mirq, session, x)
        if not held:
            seen.append("folded before the pointer came")
            continue
        scenes = greeting_pictures(mirq, session, *at, seen)
        if len(scenes) == 2 and scenes[0] != scenes[1]:
            return
        # Two equal pictures were both taken after the scene's end, when the card stands still.
        seen.append("two equal pictures" if len(scenes) == 2 else "greeting again")
    raise AssertionError("three greetings went by without two different pictures of the card; "
                         f"seen (seconds, pixel): {seen}")


def flame_pixels(picture, left, top, width, height):
    """The saturated orange and red pixels in a rectangle of the screen."""
    data = picture.region(left, top, width, height)
    return sum(1 for i in range(0, len(data), 3)
               if data[i] > 200 and data[i + 1] < 150 and data[i + 2] < 90)


def test_a_request_of_tier_high_shows_the_fire_aura(mirq, session, x):
    mirq.listen("island", "hook")
    session.move_pointer(*AWAY)
    for _ in range(3):
        asked = len(mirq.events("island", "hook"))
        hook = permission_request(session, "git push --force origin main")
        try:
            event = wait_for(lambda: next((e for e in mirq.events("island", "hook")[asked:]
                                           if e.get("hook_event_name") == "PermissionRequest"),
                                          None), 20, "the request's hook event")
            assert (event["mirq"]["verdict"], event["mirq"]["tier"]) == ("ask", "high")
            rest = card_at_rest(mirq, event["request_id"],
                                "section.view-approval .approval-card[data-tier=high]", 60)
            if rest is None:
                continue
            mascot = rest["mascot"]
            island = x.window("Mirq")
            picture = session.picture("island-approval-aura.png")
            # Flames stand around the mascot's head; without them only its eyes burn (about 50
            # such pixels on a card of tier low against some 270 here).
            flames = flame_pixels(picture, island.x + round(mascot[0]),
                                  island.y + round(mascot[1]), round(mascot[2]),
                                  round(mascot[3]))
            assert flames > 120, flames
            return
        finally:
            end_process(hook)
    raise AssertionError("the island acknowledged none of three requests in time")
