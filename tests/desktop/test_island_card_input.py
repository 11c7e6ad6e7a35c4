"""The approval card takes a person's input however it comes: a click whose pointer has only just
arrived (`xdotool mousemove X Y click 1`, no pause between them) lands on the card and not on the
terminal below the island, and a press on the card gives the island the keys of the card's
hints, "N" for Deny and "Y" for Allow, which show only while those keys reach the card."""

import subprocess

import pytest

from desktop import (deny_late_card, end_process, held_card, left_to_terminal,
                     permission_answer, wait_for, xterm)

AWAY = (100, 700)
COMMAND = "make clean"
DENY = "section.view-approval .ap-actions button[aria-label=Deny]"
CODE = "section.view-approval .ap-code"
HOLD = "section.view-approval .ap-actions button.hold"
HINTS = """return [...document.querySelectorAll('section.view-approval .ap-actions .kbd')]
             .map((k) => [k.textContent, getComputedStyle(k).visibility === 'visible']);"""


def held(mirq, session, selector, command=COMMAND):
    """A request for `command` held on the card, `selector` at rest: (hook, request id, the
    selector's middle on the screen)."""
    hook, event, rest = held_card(mirq, session, command, selector, AWAY)
    return hook, event["request_id"], rest["node"]


def middle(x, node):
    island = x.window("Mirq")
    nx, ny, nw, nh = node
    return round(island.x + nx + nw / 2), round(island.y + ny + nh / 2)


def answered(mirq, hook, rid, what):
    """The hook's answer, or None when the relay left it to the terminal first."""
    try:
        answer = permission_answer(hook, timeout=30)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"no answer within 30 s: {what}") from None
    if answer is None and left_to_terminal(mirq, rid):
        return None
    return answer


@pytest.fixture(scope="module")
def terminal(session, x):
    """A terminal under the island's card, which a click that falls through would focus; each
    case starts with it focused, as the user's terminal is when a card comes."""
    proc, wid = xterm(session, x, "below the card", "100x20+620+20")
    yield wid
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()


def focus(session, x, wid):
    session.run(["xdotool", "windowactivate", str(wid)], check=True)
    wait_for(lambda: x.active() == wid, 30, "the terminal focused")


def test_a_click_that_brings_the_pointer_lands_on_the_card(mirq, session, x, terminal):
    mirq.listen("island", "hook")
    for _ in range(3):
        hook, rid, deny = held(mirq, session, DENY)
        try:
            focus(session, x, terminal)
            session.move_pointer(*AWAY)
            session.run(["xdotool", "mousemove", *map(str, middle(x, deny)), "click", "1"],
                        check=True)
            answer = answered(mirq, hook, rid, "the click missed Deny")
        finally:
            end_process(hook)
        if answer is None:
            deny_late_card(mirq)
            continue
        assert answer == "deny: Denied in Mirq"
        return
    raise AssertionError("the island acknowledged none of three requests in time")


def test_a_press_on_the_card_gives_it_the_keys_of_its_hints(mirq, session, x, terminal):
    mirq.listen("island", "hook")
    hidden, shown = [["N", False], ["Y", False]], [["N", True], ["Y", True]]
    # (the terminal has the keys when the card comes, a key before the press, the key after it,
    # the answer): a card that comes while the island still has the keys of the card before
    # gets none of them until it is pressed on.
    cases = [(True, None, "n", "deny: Denied in Mirq"),
             (False, "y", "n", "deny: Denied in Mirq"),
             (True, None, "y", "allow")]
    for from_terminal, early, key, want in cases:
        for _ in range(3):
            hook, rid, code = held(mirq, session, CODE)
            try:
                if from_terminal:
                    focus(session, x, terminal)
                else:
                    assert mirq.script("island", "return document.hasFocus()")
                wait_for(lambda: mirq.script("island", HINTS) == hidden, 30,
                         "the hints hidden before a press on the card")
                if early:
                    session.run(["xdotool", "key", early], check=True)
                session.run(["xdotool", "mousemove", *map(str, middle(x, code)), "click", "1"],
                            check=True)
                wait_for(lambda: mirq.script("island", HINTS) == shown, 30,
                         "the hints shown once the card has the keys")
                session.run(["xdotool", "key", key], check=True)
                answer = answered(mirq, hook, rid, f"the key {key!r} missed the card")
            finally:
                end_process(hook)
            if answer is None:
                deny_late_card(mirq)
                continue
            assert answer == want, (early, key)
            break
        else:
            raise AssertionError("the island acknowledged none of three requests in time")


def test_a_hold_with_the_pointer_allows_and_leaves_the_keys_where_they_were(mirq, session, x,
                                                                            terminal):
    mirq.listen("island", "hook")
    for _ in range(3):
        hook, rid, hold = held(mirq, session, HOLD, "git push --force origin main")
        try:
            focus(session, x, terminal)
            seconds = float(mirq.script("island", "return document.querySelector(arguments[0])"
                                        ".textContent", HOLD + " .hold-time").rstrip("s"))
            session.run(["xdotool", "mousemove", *map(str, middle(x, hold)), "mousedown", "1",
                         "sleep", f"{seconds + 1:.1f}", "mouseup", "1"], check=True, timeout=60)
            answer = answered(mirq, hook, rid, "the hold missed the card")
        finally:
            end_process(hook)
            subprocess.run(["xdotool", "mouseup", "1"], env=session.env, check=False)
        if answer is None:
            deny_late_card(mirq)
            continue
        assert answer == "allow"
        assert x.active() == terminal
        return
    raise AssertionError("the island acknowledged none of three requests in time")
