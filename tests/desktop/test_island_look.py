"""The island's drawing in mirq's own web view on the composited screen (xfwm4's compositor, the
desktop painted a known colour): the greeting's 640 × 150 canvas, its card's colour reaching the
screen as drawn and the desktop showing around the island, the scene moving between two pictures,
and a held request of tier high, whose card shows the mascot in its fire aura. The pictures are
kept as test artifacts."""

import pytest

from desktop import card_at_rest, deny_late_card, end_process, permission_request, request_event, wait_for

CARD = (0x12, 0x13, 0x18)
ISLAND = (0, 0, 0)
WALLPAPER = (0x33, 0x66, 0x99)
AWAY = (100, 700)
# The moments of the greeting's scene that its pictures hold (seconds): its card is opaque from
# 0.3 s on, and near its left edge only the edge fire's glow passes (1.7 to 2.5 s).
MOMENTS = (1.0, 3.3)


@pytest.fixture(scope="module", autouse=True)
def wallpaper(x):
    x.paint_root(0x336699)


def island_size(mirq):
    return mirq.script("island", """
        const s = getComputedStyle(document.getElementById('island'));
        return [s.width, s.height];
    """)


def greeting_shown(mirq):
    return mirq.script("island", """
        return document.getElementById('greeting-canvas').classList.contains('shown');
    """)


def hold_greeting(mirq, at):
    """Holds the island page's greeting at the moment `at` of its scene (seconds), from the page's
    next start on; None lets it go. mirq under automation only."""
    mirq.script("island", "window.__MIRQ_TEST__.holdGreeting(arguments[0])", at)


def held_picture(session, left, top, unlike=None):
    """The screen once it shows the greeting's held moment, the canvas's top left at (left, top):
    two pictures in a row alike there, the card's colour where the card is, and its canvas unlike
    `unlike`. The canvas is clear outside the card: the island's black shows there, and beside the
    island, through the window, the desktop."""
    card, corner = (left + 40, top + 120), (left + 5, top + 5)
    seen = {"before": None, "card": None}

    def settled():
        picture = session.picture()
        region = picture.region(left, top, 640, 150)
        before, seen["before"] = seen["before"], region
        seen["card"] = picture.pixel(*card)
        if region != before or seen["card"] != CARD or region == unlike:
            return None
        return picture
    try:
        picture = wait_for(settled, 30, "the held greeting on the screen")
    except AssertionError as e:
        raise AssertionError(f"{e}; the card's pixel last seen: {seen['card']}") from None
    assert picture.pixel(*corner) == ISLAND
    assert picture.pixel(left - 20, top + 75) == WALLPAPER
    assert picture.pixel(left + 320, top + 160) == WALLPAPER
    return picture


def test_the_greeting_on_screen(mirq, session, x):
    # The page starts anew, which greets; its scene is held at two moments in turn, so that a
    # busy machine's pictures come in their own time. The pointer stays away: only the scene's
    # end folds the greeting then.
    session.move_pointer(*AWAY)
    island = x.window("Mirq")
    hold_greeting(mirq, MOMENTS[0])
    try:
        mirq.view("island")
        mirq.driver.refresh()
        mirq.wait_loaded("island")
        wait_for(lambda: greeting_shown(mirq) and island_size(mirq) == ["640px", "150px"], 30,
                 "the island at its greeting size")
        box = mirq.script("island", """
            const r = document.getElementById('greeting-canvas').getBoundingClientRect();
            return [r.left, r.top, r.width, r.height];
        """)
        assert box[2:] == [640, 150]
        left, top = island.x + round(box[0]), island.y + round(box[1])
        first = held_picture(session, left, top)
        hold_greeting(mirq, MOMENTS[1])
        # The scene moved: the canvas shows another picture.
        later = held_picture(session, left, top, unlike=first.region(left, top, 640, 150))
        for picture, name in ((first, "island-greeting.png"), (later, "island-greeting-later.png")):
            session.keep(picture, name)
        assert greeting_shown(mirq)
    finally:
        hold_greeting(mirq, None)
    # Let go, the greeting ends and folds.
    wait_for(lambda: not greeting_shown(mirq), 30, "the greeting folded once let go")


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
            event = request_event(mirq, asked)
            assert (event["mirq"]["verdict"], event["mirq"]["tier"]) == ("ask", "high")
            rest = card_at_rest(mirq, event["request_id"],
                                "section.view-approval .approval-card[data-tier=high]", 60)
            if rest is None:
                deny_late_card(mirq)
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
