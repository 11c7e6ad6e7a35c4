"""A window over a risky card: another program's override-redirect popup laid over the card's
headline and command (the agent could show harmless text there) disables "Hold to allow" with a
short note, and mirq refuses an allow that arrives meanwhile; the popup gone, the button works
again. The island came to the top when the card showed. A window that another program makes
inside the island's own window tree (a child of the island's X window or of the window manager's
frame around it) covers the card just the same."""

import pytest

from desktop import end_process, held_card, permission_answer, wait_for
from xwin import Popup

AWAY = (100, 700)
COMMAND = "git push --force origin main"
HOLD = "section.view-approval .ap-actions button.hold"
NOTE = "Another window covers this card"


def hold_state(mirq):
    return mirq.script("island", """
        const b = document.querySelector(arguments[0]);
        const note = document.querySelector('section.view-approval .ap-covered');
        return b && {disabled: b.disabled, note: note && !note.hidden ? note.textContent : null};
    """, HOLD)


def cover(session, x, rest):
    """A popup over the card's top: its who line, headline and command."""
    island = x.window("Mirq")
    cx, cy, cw, _ = rest["island"]
    return Popup(session.display, island.x + round(cx) + 10, island.y + round(cy) + 8,
                 round(cw) - 20, 120)


def held_high_card(mirq, session):
    """A high-tier request held on the island's card, the card at rest: (hook, request id, the
    card's rest)."""
    mirq.listen("island", "hook")
    mirq.listen("island", "card-covered")
    hook, event, rest = held_card(mirq, session, COMMAND, HOLD, AWAY)
    assert event["mirq"]["tier"] == "high"
    return hook, event["request_id"], rest


def deny_on_page(mirq):
    """The page's Deny, for a card it still shows."""
    mirq.script("island", "document.querySelector(arguments[0]).click()",
                "section.view-approval .ap-actions button[aria-label=Deny]")


def test_a_window_over_a_high_card_disables_its_allow(mirq, session, x):
    hook, rid, rest = held_high_card(mirq, session)
    try:
        assert hold_state(mirq) == {"disabled": False, "note": None}
        popup = cover(session, x, rest)
        try:
            wait_for(lambda: hold_state(mirq) == {"disabled": True, "note": NOTE}, 30,
                     "Hold to allow disabled with its note")
            session.picture("island-card-covered.png")
        finally:
            popup.close()
        wait_for(lambda: hold_state(mirq) == {"disabled": False, "note": None}, 30,
                 "Hold to allow enabled again once the popup is gone")
        assert mirq.events("island", "card-covered")[-2:] == [{"covered": True},
                                                               {"covered": False}]

        # An allow that reaches mirq while the card is covered is refused: a denial.
        popup = cover(session, x, rest)
        try:
            wait_for(lambda: hold_state(mirq)["disabled"], 30, "Hold to allow disabled again")
            mirq.invoke("island", "approval_decision", {"requestId": rid, "decision": "allow"})
            assert permission_answer(hook) == "deny: Denied in Mirq"
            assert ("approval: allow refused while another window covers the card"
                    in mirq.log())
        finally:
            popup.close()
        # The page still shows the card it never answered: its Deny clears it.
        deny_on_page(mirq)
    finally:
        end_process(hook)


def frame_of(x, wid):
    """The window manager's frame around the client window `wid` (its parent below the root)."""
    tree = x.d.create_resource_object("window", wid).query_tree()
    assert tree.parent.id != x.root.id, "the island has no frame"
    return tree.parent.id


@pytest.mark.parametrize("parent", ["island", "frame"])
def test_another_programs_window_inside_the_island_covers_the_card(mirq, session, x, parent):
    hook, rid, rest = held_high_card(mirq, session)
    try:
        assert hold_state(mirq) == {"disabled": False, "note": None}
        island = x.window("Mirq")
        under = island.id if parent == "island" else frame_of(x, island.id)
        # Inside the parent: the frame's origin lies its left and top extents before the
        # island's.
        left, top = (0, 0) if parent == "island" else (island.frame[0], island.frame[2])
        cx, cy, cw, _ = rest["island"]
        child = Popup(session.display, left + round(cx) + 10, top + round(cy) + 8,
                      round(cw) - 20, 120, parent=under)
        try:
            wait_for(lambda: hold_state(mirq) == {"disabled": True, "note": NOTE}, 30,
                     "Hold to allow disabled with its note")
            session.picture(f"island-card-covered-by-a-child-of-the-{parent}.png")
        finally:
            child.close()
        wait_for(lambda: hold_state(mirq) == {"disabled": False, "note": None}, 30,
                 "Hold to allow enabled again once the child is gone")
        deny_on_page(mirq)
        assert permission_answer(hook) == "deny: Denied in Mirq"
    finally:
        end_process(hook)
