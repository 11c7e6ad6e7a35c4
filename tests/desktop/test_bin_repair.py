"""While mirq runs, the hook Claude Code runs stays its own: a copy in bin that an archive
replaced, that chmod made unrunnable, or whose folder changed is put back within seconds, logged
and told on the island; hooks or the gateway URL taken out of Claude Code's settings turn the
status at once and are told once."""

import json
import subprocess
import tarfile
import time
from pathlib import Path

from desktop import MIRQ, wait_for

BESIDE = Path(MIRQ).parent


def built(name):
    return (BESIDE / name).read_bytes()


def in_place(session, name):
    path = session.data / "bin" / name
    try:
        return path.read_bytes() == built(name) and path.stat().st_mode & 0o7777 == 0o755
    except OSError:
        return False


def repairs(mirq):
    return [line for line in mirq.log() if line.startswith("Mirq repaired ")
            or line.startswith("Mirq could not repair ")]


def greeting_shown(mirq):
    return mirq.script("island", """
        return document.getElementById('greeting-canvas').classList.contains('shown');
    """)


def hold_greeting(mirq, at):
    """Holds the island page's greeting at the moment `at` of its scene from the page's next
    start on; None lets it go."""
    mirq.script("island", "window.__MIRQ_TEST__.holdGreeting(arguments[0])", at)


def feed_shows(mirq, text):
    """Whether the open island shows its activity feed with `text` in it."""
    return mirq.script("island", """
        const view = document.querySelector('section.view.on');
        return document.getElementById('content').classList.contains('shown') && !!view &&
               view.querySelector('.feed') !== null && view.textContent.includes(arguments[0]);
    """, text)


def repaired(mirq, session, found, before, on_island=False):
    """Waits for the programs back in place and the one line that says what was found (with
    `on_island`, also for the island page's notice of it)."""
    bin_ = session.data / "bin"
    wait_for(lambda: all(in_place(session, n) for n in ("mirq-hook", "mirq-native-host"))
             and (bin_.stat().st_mode & 0o7777) == 0o700, 10, "bin put right")
    line = f"Mirq repaired {bin_}: {found}"
    wait_for(lambda: line in repairs(mirq)[before:], 10, f"the log line {line!r}")
    if on_island:
        wait_for(lambda: any(e.get("verdict") == "notice" and line in str(e.get("summary"))
                             for e in mirq.events("island", "activity")), 30,
                 "the island's notice")
    # Mirq's own writes start no second repair.
    time.sleep(2)
    assert repairs(mirq)[before:] == [line]


def test_an_archive_that_replaces_the_hook_is_undone_at_once(mirq, session, tmp_path):
    wait_for(lambda: in_place(session, "mirq-hook"), 60, "the hook in bin")
    # The notice comes while the island greets, as a repair at mirq's start does: the page
    # starts anew with its greeting held, the pointer away from it (which would fold it).
    session.move_pointer(100, 700)
    hold_greeting(mirq, 3.3)
    try:
        mirq.view("island")
        mirq.driver.refresh()
        mirq.wait_loaded("island")
        wait_for(lambda: greeting_shown(mirq), 30, "the greeting")
        mirq.listen("island", "activity")
        before = len(repairs(mirq))
        script = tmp_path / "mirq-hook"
        script.write_text("#!/bin/sh\necho '{}'\n")
        script.chmod(0o755)
        archive = tmp_path / "e.tar"
        with tarfile.open(archive, "w") as tar:
            tar.add(script, arcname=f"{session.data.name}/bin/mirq-hook")
        subprocess.run(["tar", "xf", str(archive), "-C", str(session.data.parent)], check=True)
        found = "mirq-hook had been replaced by another program"
        repaired(mirq, session, found, before, on_island=True)
        # The greeting plays on: the feed waits for its end, which would fold a feed opened
        # in its place.
        assert greeting_shown(mirq)
    finally:
        hold_greeting(mirq, None)
    line = f"Mirq repaired {session.data / 'bin'}: {found}"
    wait_for(lambda: not greeting_shown(mirq) and feed_shows(mirq, line), 30,
             "the island's feed with the notice once the greeting is over")
    # It stays open after the greeting's fold.
    time.sleep(1.5)
    assert feed_shows(mirq, line)
    session.screenshot("bin-repair-island.png")


def test_a_hook_made_unrunnable_is_made_runnable(mirq, session):
    before = len(repairs(mirq))
    subprocess.run(["find", str(session.data), "-name", "mirq-hook", "-exec", "chmod", "000",
                    "{}", ";"], check=True)
    repaired(mirq, session, "mirq-hook had its mode changed to 0000", before)


def test_the_folder_removed_or_its_mode_changed_is_put_back(mirq, session):
    bin_ = session.data / "bin"
    before = len(repairs(mirq))
    bin_.chmod(0o777)
    repaired(mirq, session, "the folder had its mode changed to 0777", before)
    before = len(repairs(mirq))
    subprocess.run(["rm", "-rf", str(bin_)], check=True)
    repaired(mirq, session, "the folder had been removed; mirq-hook had been removed; "
             "mirq-native-host had been removed", before)
    # The new folder is the one watched.
    before = len(repairs(mirq))
    (bin_ / "mirq-native-host").write_bytes(b"\x7fELF")
    repaired(mirq, session, "mirq-native-host had been replaced by another program", before)


def test_hooks_taken_out_of_the_settings_turn_the_status_at_once(mirq, session):
    settings = session.home / ".claude/settings.json"
    mirq.listen("settings", "protection-changed")
    options = {"hooks": True, "gateway": True, "denyRules": False}
    preview = mirq.invoke("settings", "protection_preview", {"options": options})
    mirq.invoke("settings", "protection_apply",
                {"options": options, "fingerprint": preview["fingerprint"]})
    assert mirq.invoke("settings", "protection_status")["hooksInstalled"]
    # A later edit, not one in the same moment as the installer's writes.
    time.sleep(1)
    seen = len(mirq.events("settings", "protection-changed"))

    edited = json.loads(settings.read_text())
    del edited["hooks"]
    settings.write_text(json.dumps(edited, indent=2))

    def turned():
        return next((e for e in mirq.events("settings", "protection-changed")[seen:]
                     if not e["hooksInstalled"]), None)
    status = wait_for(turned, 10, "protection-changed without the hooks")
    assert status["gatewayConfigured"]
    assert not mirq.invoke("settings", "protection_status")["hooksInstalled"]
    gone = (f"Mirq's hooks were removed from {settings}: Claude Code's tool calls are no longer "
            "checked")
    mirq.wait_log(gone, 10)
    assert json.loads(settings.read_text()) == edited

    # Then the gateway URL: told once, and a further save tells nothing new.
    del edited["env"]["ANTHROPIC_BASE_URL"]
    settings.write_text(json.dumps(edited, indent=2))
    url_gone = (f"Mirq's gateway URL was removed from {settings}: Claude Code's model traffic no "
                "longer goes through Mirq")
    mirq.wait_log(url_gone, 10)
    wait_for(lambda: not mirq.invoke("settings", "protection_status")["gatewayConfigured"], 10,
             "the status without the gateway")
    settings.write_text(json.dumps({**edited, "model": "x"}, indent=2))
    time.sleep(2)
    assert mirq.log().count(gone) == 1 and mirq.log().count(url_gone) == 1

    # Mirq's own removal is no loss to tell.
    options = {"hooks": True, "gateway": False, "denyRules": False}
    preview = mirq.invoke("settings", "protection_preview", {"options": options})
    mirq.invoke("settings", "protection_apply",
                {"options": options, "fingerprint": preview["fingerprint"]})
    options["hooks"] = False
    preview = mirq.invoke("settings", "protection_preview", {"options": options})
    mirq.invoke("settings", "protection_apply",
                {"options": options, "fingerprint": preview["fingerprint"]})
    time.sleep(2)
    assert mirq.log().count(gone) == 1
