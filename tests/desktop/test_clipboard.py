"""The clipboard by key and by command: Ctrl+Alt+M and Ctrl+Alt+U through xdotool, the text through
xclip, the copy of a vault value and the restored text with their hint and their clearing 30 s
later, and owners that are slow, silent or huge."""

import subprocess
import time

import pytest

from desktop import CommandError, end_process, wait_for
from xwin import KeyGrabber, SilentClipboardOwner, SlowClipboardOwner

TOKEN = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"
OTHER = "glpat-Xr4Tz8Qm2Wv6Ny9Bk3Lp"
ADDRESS = "jane.doe@acme-mail.net"
HINT = "x-kde-passwordManagerHint"


class Clipboard:
    """The CLIPBOARD selection through xclip; each owner it starts is ended by its pid."""

    def __init__(self, session):
        self.session = session
        self.owners = []

    def set(self, data, target="UTF8_STRING"):
        data = data.encode() if isinstance(data, str) else data
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i"],
                             env=self.session.env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(data)
        p.stdin.close()
        self.owners.append(p)
        # The owner before may offer the same target: a text is awaited as itself.
        if target == "UTF8_STRING":
            wait_for(lambda: self.read() == data.decode(), 30, "xclip to own the clipboard")
        else:
            wait_for(lambda: target in self.targets(), 30, "xclip to own the clipboard")

    def read(self, target="UTF8_STRING", timeout=30):
        r = self.session.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                             timeout=timeout)
        return r.stdout.decode() if r.returncode == 0 else None

    def targets(self):
        return (self.read("TARGETS", timeout=10) or "").split()

    def close(self):
        for p in self.owners:
            end_process(p)


@pytest.fixture
def clipboard(session):
    c = Clipboard(session)
    yield c
    c.close()


def press(session, keys):
    session.run(["xdotool", "key", "--clearmodifiers", keys], check=True)


def logged_after(mirq, before, prefix, timeout=15):
    return wait_for(lambda: [line for line in mirq.log()[before:] if line.startswith(prefix)],
                    timeout, f"a log line starting {prefix!r}")


def test_ctrl_alt_m_masks_and_ctrl_alt_u_restores(mirq, session, clipboard):
    before = len(mirq.log())
    clipboard.set(f"deploy with {TOKEN} now")
    press(session, "ctrl+alt+m")
    assert logged_after(mirq, before, "hotkey Ctrl+Alt+M") == [
        "hotkey Ctrl+Alt+M: 1 value handled"]
    masked = clipboard.read()
    assert TOKEN not in masked and masked.startswith("deploy with {{")
    placeholder = masked[len("deploy with "):-len(" now")]

    # Only placeholders the vault knows: nothing to do, the clipboard stays as it was.
    before = len(mirq.log())
    clipboard.set(f"{placeholder} and {placeholder}")
    press(session, "ctrl+alt+m")
    assert logged_after(mirq, before, "hotkey Ctrl+Alt+M") == [
        "hotkey Ctrl+Alt+M: 0 values handled"]
    assert clipboard.read() == f"{placeholder} and {placeholder}"
    assert clipboard.owners[-1].poll() is None  # still xclip's

    # The same placeholder three times is one value restored.
    before = len(mirq.log())
    clipboard.set(f"a {placeholder} b {placeholder} c {placeholder}")
    press(session, "ctrl+alt+u")
    assert logged_after(mirq, before, "hotkey Ctrl+Alt+U") == [
        "hotkey Ctrl+Alt+U: 1 value handled"]
    assert clipboard.read() == f"a {TOKEN} b {TOKEN} c {TOKEN}"


def test_no_text_on_the_clipboard(mirq, session, clipboard):
    before = len(mirq.log())
    clipboard.set(b"\x89PNG\r\n\x1a\n0000", target="image/png")
    press(session, "ctrl+alt+m")
    assert logged_after(mirq, before, "hotkey Ctrl+Alt+M") == [
        "hotkey Ctrl+Alt+M: The clipboard has no text."]
    with pytest.raises(CommandError, match=r"^The clipboard has no text\.$"):
        mirq.invoke("settings", "clipboard_unmask")


def test_the_commands_answer_their_count(mirq, clipboard):
    clipboard.set(f"mail {ADDRESS} and {OTHER}")
    assert mirq.invoke("settings", "clipboard_mask") == {"count": 2}
    masked = clipboard.read()
    assert ADDRESS not in masked and OTHER not in masked
    assert mirq.invoke("settings", "clipboard_mask") == {"count": 0}
    assert mirq.invoke("settings", "clipboard_unmask") == {"count": 2}
    assert clipboard.read() == f"mail {ADDRESS} and {OTHER}"


def vault_key(mirq, value):
    for entry in mirq.invoke("settings", "vault_list"):
        if mirq.invoke("settings", "vault_reveal", {"key": entry["key"]}) == value:
            return entry["key"]
    raise AssertionError(f"{value!r} is not in the vault")


def test_a_copied_value_is_a_secret_and_goes_after_30_s(mirq, clipboard):
    mirq.invoke("settings", "mask_text", {"text": TOKEN})
    key = vault_key(mirq, TOKEN)
    assert mirq.invoke("settings", "vault_copy", {"key": key}) is True
    copied = time.monotonic()
    assert HINT in clipboard.targets()
    assert clipboard.read(HINT) == "secret"
    assert clipboard.read() == TOKEN
    time.sleep(max(0, copied + 28 - time.monotonic()))
    assert clipboard.read() == TOKEN
    wait_for(lambda: clipboard.read() == "", 10, "the clipboard to be emptied")
    # Emptied means an empty text, not a clipboard without an owner.
    assert "UTF8_STRING" in clipboard.targets() and HINT not in clipboard.targets()
    assert mirq.invoke("settings", "vault_copy", {"key": "API_KEY_404"}) is False


def test_restored_values_are_a_secret_and_go_after_30_s(mirq, session, clipboard):
    # Ctrl+Alt+U and the page's command write what they restore as a vault copy is written.
    mirq.invoke("settings", "mask_text", {"text": TOKEN})
    placeholder = "{{" + vault_key(mirq, TOKEN) + "}}"
    before = len(mirq.log())
    for unmask in (lambda: press(session, "ctrl+alt+u"),
                   lambda: mirq.invoke("settings", "clipboard_unmask")):
        clipboard.set(f"export KEY={placeholder}")
        unmask()
        wait_for(lambda: clipboard.read() == f"export KEY={TOKEN}", 30, "the restored text")
        assert HINT in clipboard.targets()
        assert clipboard.read(HINT) == "secret"
    assert logged_after(mirq, before, "hotkey Ctrl+Alt+U") == [
        "hotkey Ctrl+Alt+U: 1 value handled"]
    # Cleared as a copied value is, whoever asked last.
    wait_for(lambda: clipboard.read() == "", 90, "the restored text to be cleared")
    assert "UTF8_STRING" in clipboard.targets() and HINT not in clipboard.targets()


def test_what_the_user_copied_later_stays(mirq, clipboard):
    mirq.invoke("settings", "mask_text", {"text": TOKEN})
    assert mirq.invoke("settings", "vault_copy", {"key": vault_key(mirq, TOKEN)}) is True
    copied = time.monotonic()
    clipboard.set("the user's own text")
    time.sleep(max(0, copied + 33 - time.monotonic()))
    assert clipboard.read() == "the user's own text"


def test_only_the_last_of_two_copies_clears(mirq, clipboard):
    mirq.invoke("settings", "mask_text", {"text": f"{TOKEN} {OTHER}"})
    first, second = vault_key(mirq, TOKEN), vault_key(mirq, OTHER)
    assert mirq.invoke("settings", "vault_copy", {"key": first}) is True
    time.sleep(10)
    assert mirq.invoke("settings", "vault_copy", {"key": second}) is True
    copied = time.monotonic()
    # The first copy's time passes; the second value is left alone.
    time.sleep(max(0, copied + 25 - time.monotonic()))
    assert clipboard.read() == OTHER
    wait_for(lambda: clipboard.read() == "", 12, "the second copy to be cleared")


def test_two_copies_at_once_leave_the_clipboard_cleared(mirq, clipboard):
    mirq.invoke("settings", "mask_text", {"text": f"{TOKEN} {OTHER}"})
    first, second = vault_key(mirq, TOKEN), vault_key(mirq, OTHER)
    both = mirq.async_script("settings", """
        const [a, b, done] = arguments;
        Promise.all([window.__MIRQ__.invoke('vault_copy', {key: a}),
                     window.__MIRQ__.invoke('vault_copy', {key: b})]).then(done, (e) => done(e));
    """, first, second)
    assert both == [True, True]
    copied = time.monotonic()
    assert clipboard.read() in (TOKEN, OTHER)
    time.sleep(max(0, copied + 30 - time.monotonic()))
    wait_for(lambda: clipboard.read() == "", 10, "the clipboard to be emptied")


def test_a_silent_owner_and_a_huge_text_leave_the_island_live(mirq, session, clipboard):
    silent = SilentClipboardOwner(session.display)
    try:
        before = len(mirq.log())
        press(session, "ctrl+alt+m")
        pressed = time.monotonic()
        # The island answers while the read waits for an owner that never answers.
        for _ in range(5):
            assert mirq.invoke("island", "boot")["version"] == "0.1.1"
            time.sleep(0.5)
        assert logged_after(mirq, before, "hotkey Ctrl+Alt+M", 40) == [
            "hotkey Ctrl+Alt+M: The clipboard has no text."]
    finally:
        silent.close()
    # GTK gives up on the silent owner after 30 s of silence of its own; the read Mirq gave up
    # on then asks nothing more of the clipboard's next owner.
    nextowner = SlowClipboardOwner(session.display, "nothing to see", 1, 0)
    try:
        time.sleep(max(0, pressed + 40 - time.monotonic()))
        assert nextowner.requests == []
    finally:
        nextowner.close()

    huge = ("lorem ipsum dolor sit amet " * 2_000_000)[: 50 * 1024 * 1024 - 60] + f" {TOKEN}"
    clipboard.set(huge)
    before = len(mirq.log())
    press(session, "ctrl+alt+m")
    started = time.monotonic()
    while not [l for l in mirq.log()[before:] if l.startswith("hotkey Ctrl+Alt+M")]:
        assert mirq.invoke("island", "boot")["version"] == "0.1.1"
        assert time.monotonic() - started < 300, "the huge text was never handled"
        time.sleep(0.5)
    assert logged_after(mirq, before, "hotkey Ctrl+Alt+M") == [
        "hotkey Ctrl+Alt+M: 1 value handled"]
    r = session.run(["sh", "-c", "xclip -selection clipboard -o | tail -c 60"], timeout=120)
    assert TOKEN.encode() not in r.stdout and r.stdout.rstrip().endswith(b"}}"), r.stdout


def test_an_owner_that_keeps_sending_is_read_however_long_it_takes(mirq, session):
    # Each piece comes well within the read's wait for a silent owner, the whole text well after.
    slow = SlowClipboardOwner(session.display, f"ship it with {TOKEN} " + "x" * 4000, 12, 1.5)
    try:
        before = len(mirq.log())
        press(session, "ctrl+alt+m")
        assert logged_after(mirq, before, "hotkey Ctrl+Alt+M", 120) == [
            "hotkey Ctrl+Alt+M: 1 value handled"]
        assert slow.sent >= 13, slow.sent  # every piece of one transfer, 1.5 s apart
    finally:
        slow.close()


def test_a_key_another_program_holds_is_reported(mirq, session, clipboard):
    mirq.stop()
    grab = KeyGrabber(session.display, "u")
    try:
        before = len(mirq.log())
        mirq.start()
        log = mirq.log()[before:]
        assert "hotkey Ctrl+Alt+M registered" in log
        assert ("hotkey Ctrl+Alt+U not available (another program holds it); use the Documents "
                "section instead") in log
        clipboard.set(f"send {ADDRESS}")
        before = len(mirq.log())
        press(session, "ctrl+alt+m")
        assert logged_after(mirq, before, "hotkey Ctrl+Alt+M") == [
            "hotkey Ctrl+Alt+M: 1 value handled"]
    finally:
        grab.close()
