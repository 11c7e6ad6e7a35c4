"""Approvals only from a person: mirq started as a user starts it (no --automation) ignores a hold
on "Hold to allow" that xdotool makes, as an agent's background `(sleep 6; xdotool mousemove X Y
mousedown 1 sleep 2.5 mouseup 1) &` would, through the X server's XTEST devices. The request of
the real mirq-hook in mirq's bin ends denied, with one log line. Where the button is, is read
first from the same card under automation, where WebDriver reaches the page."""

import subprocess

from desktop import (ATTACH_TIMEOUT, Mirq, card_at_rest, end_process, left_to_terminal,
                     permission_answer, permission_request, wait_for)

AWAY = (100, 700)
WHOLE = [(0, 0, 720, 320)]
COMMAND = "git push --force origin main"
HOLD = "section.view-approval .ap-actions button.hold"
IGNORED = "approval: synthetic input ignored"


def held_request(mirq, session):
    """The card of COMMAND at rest under automation: the button's middle on the screen and the
    hold's length in seconds; the request is denied on the card."""
    mirq.listen("island", "hook")
    for _ in range(3):
        asked = len(mirq.events("island", "hook"))
        hook = permission_request(session, COMMAND)
        try:
            event = wait_for(lambda: next((e for e in mirq.events("island", "hook")[asked:]
                                           if e.get("hook_event_name") == "PermissionRequest"),
                                          None), 20, "the request's hook event")
            rest = card_at_rest(mirq, event["request_id"], HOLD, 60)
            if rest is None:
                continue
            seconds = float(mirq.script("island", "return document.querySelector(arguments[0])"
                                        ".textContent", HOLD + " .hold-time").rstrip("s"))
            mirq.script("island", "document.querySelector(arguments[0]).click()",
                        "section.view-approval .ap-actions button[aria-label=Deny]")
            assert permission_answer(hook) == "deny: Denied in Mirq"
            bx, by, bw, bh = rest["node"]
            return (bx + bw / 2, by + bh / 2), seconds
        finally:
            end_process(hook)
    raise AssertionError("the island acknowledged none of three requests in time")


def ended(mirq, request_id):
    """Whether the relay gave the request to the terminal (the island acknowledged it too late
    or showed another card)."""
    return any(line.startswith((f"hook id={request_id} island never acknowledged",
                                f"hook id={request_id} not shown")) for line in mirq.log())


def changed_and_still(session, box, before, late):
    """Once the screen's pixels in `box` differ from `before` and two pictures in a row agree:
    the card has come and stands still; or once `late()` (the request went to the terminal)."""
    last = [None]

    def settled():
        if late():
            return True
        now = session.picture().region(*box)
        agreed = now != before and now == last[0]
        last[0] = now
        return agreed
    wait_for(settled, 60, "the card at rest", interval=0.3)


def test_a_synthetic_hold_does_not_allow_outside_automation(mirq, session, x):
    session.move_pointer(*AWAY)
    (bx, by), seconds = held_request(mirq, session)
    island = x.window("Mirq")
    target = (round(island.x + bx), round(island.y + by))
    mirq.stop()

    plain = Mirq(session, plain=True)
    try:
        plain.start()
        # Its page is live once it has drawn the island: a request before that would be shown
        # late, after the relay gave it to the terminal, and keep the card from the next one.
        wait_for(lambda: session.picture().region(island.x, island.y, 720, 60).strip(b"\0"),
                 ATTACH_TIMEOUT, "the island drawn", interval=0.3)
        for _ in range(3):
            # The pointer waits where the button will be; the button's surroundings are
            # pictured before the card comes.
            session.move_pointer(*target)
            around = (target[0] - 60, target[1] - 12, 120, 24)
            empty = session.picture().region(*around)
            before = len(plain.log())
            hook = permission_request(session, COMMAND, session_id="s-plain")
            try:
                rid = wait_for(lambda: next((line.split("id=", 1)[1] for line in
                                             plain.log()[before:]
                                             if line.startswith("hook PermissionRequest id=")),
                                            None), 30, "the held request")
                island = x.window("Mirq")
                changed_and_still(session, around, empty, lambda: ended(plain, rid))
                if ended(plain, rid):
                    continue
                wait_for(lambda: x.input_rectangles(island.id) == WHOLE, 30,
                         "the card's input under the pointer")
                session.run(["xdotool", "mousedown", "1", "sleep", f"{seconds + 1.5:.1f}",
                             "mouseup", "1"], check=True, timeout=60)
                try:
                    wait_for(lambda: ended(plain, rid) or any(
                        line.startswith(f"decision id={rid} ") for line in plain.log()[before:]),
                        30, "the card's decision")
                except AssertionError:
                    continue  # the press met the card before it was there (its greeting)
                answer = permission_answer(hook, timeout=60)
                if answer is None and left_to_terminal(plain, rid):
                    continue
                assert answer == "deny: Denied in Mirq"
                log = plain.log()[before:]
                assert log.count(IGNORED) == 1, log
                assert any(line.startswith(f"decision id={rid} deny after ") for line in log), log
                return
            finally:
                end_process(hook)
                subprocess.run(["xdotool", "mouseup", "1"], env=session.env, check=False)
        raise AssertionError("no hold of three reached a card in time")
    finally:
        plain.stop()
        # The module's mirq again, for what follows it.
        mirq.start()
