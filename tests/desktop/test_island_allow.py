"""A held request allowed on the real island with the X pointer: the real mirq-hook asks for Bash
`make clean`, the island page shows its card, and xdotool clicks the card's Allow button where
WebDriver reads it. The window lets clicks through except over the card that the page reported,
so the click reaches the page only because the pointer is on that card."""

import pytest

from desktop import (card_at_rest, deny_late_card, end_process, left_to_terminal,
                     permission_answer, permission_request, request_event, wait_for)

AWAY = (100, 700)
WHOLE = [(0, 0, 720, 320)]
ALLOW = "section.view-approval .ap-actions button[aria-label=Allow]"


def wait_shape(x, wid, want, what):
    wait_for(lambda: x.input_rectangles(wid) == want, 30, what)


def card_shape_only(rects, row):
    """Whether the window takes input on its card with the margin only: one rectangle ending
    above the pixel `row`."""
    return len(rects) == 1 and rects[0][1] + rects[0][3] <= row


def click_allow(mirq, session, x, command):
    """Asks for `command` and clicks Allow on its card at rest with the X pointer, after checking
    that the window takes clicks on the card only. Its answer, or None when the relay left the
    request to the terminal before the card was clicked."""
    asked = len(mirq.events("island", "hook"))
    hook = permission_request(session, command)
    event = request_event(mirq, asked)
    rid = event["request_id"]
    rest = card_at_rest(mirq, rid, ALLOW, 60)
    if rest is None:
        end_process(hook)
        return rid, None
    assert mirq.script("island", "return document.querySelector(arguments[0]).textContent",
                       "section.view-approval .ap-code") == f"Bash \u00b7 {command}"
    island = x.window("Mirq")
    card_x, _, card_w, card_h = rest["island"]
    # The card that the page reported, with its 14-pixel margin, takes clicks; the window
    # beyond it none.
    session.move_pointer(island.x + card_x + card_w / 2, island.y + card_h + 15)
    wait_for(lambda: card_shape_only(x.input_rectangles(island.id), round(card_h + 15)), 30,
             "click-through below the card's margin")
    bx, by, bw, bh = rest["node"]
    session.move_pointer(island.x + bx + bw / 2, island.y + by + bh / 2)
    wait_shape(x, island.id, WHOLE, "the card's input under the pointer")
    session.run(["xdotool", "click", "1"], check=True)
    return rid, permission_answer(hook)


def test_a_click_on_allow_passes_the_click_through_and_allows(mirq, session, x):
    mirq.listen("island", "hook")
    # The relay gives a request to the terminal when the island has not acknowledged it within
    # 0.8 s, and the hook prints nothing; on a machine that busy the click proves nothing, and
    # the request is asked again.
    for _ in range(3):
        session.move_pointer(*AWAY)
        rid, answer = click_allow(mirq, session, x, "make clean")
        if answer is None and left_to_terminal(mirq, rid):
            deny_late_card(mirq)
            continue
        assert answer == "allow"
        assert any(line.startswith(f"ui  decide allow req={rid} ") for line in mirq.log())
        return
    raise AssertionError("the island acknowledged none of three requests in time")
