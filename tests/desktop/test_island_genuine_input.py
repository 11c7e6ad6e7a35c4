"""Approvals only from a person: mirq started as a user starts it (no --automation) ignores a hold
on "Hold to allow" that xdotool makes, as an agent's background `(sleep 6; xdotool mousemove X Y
mousedown 1 sleep 2.5 mouseup 1) &` would, through the X server's XTEST devices. The request of
the real mirq-hook in mirq's bin ends denied, with one log line. Where the button is, is read
first from the same card under automation, where WebDriver reaches the page."""

import json
import subprocess
import time

from desktop import (ATTACH_TIMEOUT, Mirq, card_at_rest, deny_late_card, end_process,
                     left_to_terminal, permission_answer, permission_request, request_event, wait_for)

AWAY = (100, 700)
WHOLE = [(0, 0, 720, 320)]
COMMAND = "git push --force origin main"
HOLD = "section.view-approval .ap-actions button.hold"
DENY = "section.view-approval .ap-actions button[aria-label=Deny]"
LATE_ACK = "\u2014 no pending request"
IGNORED = "approval: synthetic input ignored"


def held_request(mirq, session):
    """The card of COMMAND at rest under automation: the middles of the hold button and of Deny on
    the screen, and the hold's length in seconds; the request is denied on the card. A card the
    island took too late for the relay is denied too: it would keep the next one away."""
    mirq.listen("island", "hook")
    for _ in range(3):
        asked = len(mirq.events("island", "hook"))
        hook = permission_request(session, COMMAND)
        try:
            event = request_event(mirq, asked)
            rest = card_at_rest(mirq, event["request_id"], HOLD, 60)
            if rest is None:
                deny_late_card(mirq)
                continue
            seconds = float(mirq.script("island", "return document.querySelector(arguments[0])"
                                        ".textContent", HOLD + " .hold-time").rstrip("s"))
            dx, dy, dw, dh = mirq.script("island", "const r = document.querySelector(arguments[0])"
                                         ".getBoundingClientRect(); return [r.x, r.y, r.width, "
                                         "r.height];", DENY)
            mirq.script("island", "document.querySelector(arguments[0]).click()", DENY)
            assert permission_answer(hook) == "deny: Denied in Mirq"
            bx, by, bw, bh = rest["node"]
            return (bx + bw / 2, by + bh / 2), (dx + dw / 2, dy + dh / 2), seconds
        finally:
            end_process(hook)
    raise AssertionError("the island acknowledged none of three requests in time")


def island_listening(session, plain):
    """Once the plain mirq's island page hears hook events: an outside agent's request, which the
    island declines at once and never shows, is declined. Asked again while the relay is not up
    yet (the hook then ends without it)."""
    event = {"hook_event_name": "PermissionRequest", "session_id": "s-probe",
             "cwd": str(session.home), "tool_name": "Bash", "tool_input": {"command": "ls"}}
    for _ in range(20):
        before = len(plain.log())
        hook = session.spawn("hook-probe", [str(session.data / "bin" / "mirq-hook"), "--agent",
                                            "probe", "PermissionRequest"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        hook.stdin.write(json.dumps(event).encode())
        hook.stdin.close()
        hook.stdin = None
        try:
            def heard():
                for line in plain.log()[before:]:
                    if line.startswith("hook PermissionRequest id="):
                        return line.split("id=", 1)[1]
                return "" if hook.poll() is None else "unheard"
            rid = wait_for(heard, 30, "the probe's request")
            if rid == "unheard":
                time.sleep(0.5)
                continue
            wait_for(lambda: f"decline id={rid}" in plain.log()[before:], ATTACH_TIMEOUT,
                     "the island's page to hear hook events", interval=0.2)
            return
        finally:
            end_process(hook)
    raise AssertionError("the relay heard none of 20 probes")


def deny_card(session, plain, request_id, deny, before, late=True):
    """A card that would keep the next request away is denied with a click, which counts from any
    input: one the island took after the relay had given its request to the terminal (`late`, it
    acknowledged it too late), or one whose hold the press missed."""
    if late:
        try:
            wait_for(lambda: any(line.startswith(f"reply for id={request_id} ") and
                                 LATE_ACK in line for line in plain.log()[before:]), 30,
                     "the late acknowledgement")
        except AssertionError:
            return  # never shown: nothing stands in the way
    # Clicked until the card takes it: it may still be sliding in.
    for _ in range(20):
        session.run(["xdotool", "mousemove", str(deny[0]), str(deny[1]), "click", "1"],
                    check=True, timeout=30)
        try:
            wait_for(lambda: any(line.startswith(f"decision id={request_id} deny ")
                                 for line in plain.log()[before:]), 2, "the card's denial")
            return
        except AssertionError:
            continue
    raise AssertionError("the card took no click on Deny")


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
    (bx, by), (dx, dy), seconds = held_request(mirq, session)
    island = x.window("Mirq")
    target = (round(island.x + bx), round(island.y + by))
    deny = (round(island.x + dx), round(island.y + dy))
    mirq.stop()

    plain = Mirq(session, plain=True)
    try:
        plain.start()
        # A request before its page hears hook events would be shown late, after the relay gave
        # it to the terminal, and its card would keep the next one away (the island drops an
        # unanswered card only after 110 s).
        island_listening(session, plain)
        # The pointer waits where the button will be; the button's surroundings are pictured
        # once, before any card: a denied card of the same command may still be leaving when the
        # next one is asked for, and a picture then would look like the new card at rest.
        session.move_pointer(*target)
        around = (target[0] - 60, target[1] - 12, 120, 24)
        empty = session.picture().region(*around)
        for _ in range(3):
            session.move_pointer(*target)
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
                    deny_card(session, plain, rid, deny, before)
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
                    # The press met the card before it was there (its greeting).
                    deny_card(session, plain, rid, deny, before, late=False)
                    continue
                answer = permission_answer(hook, timeout=60)
                if answer is None and left_to_terminal(plain, rid):
                    deny_card(session, plain, rid, deny, before)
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
