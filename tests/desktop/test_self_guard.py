"""What mirq keeps shut about its own process: no inspector port for another local user, no core
file of a web process holding revealed values, --automation never on the user's own folders nor
on Claude Code's settings in the user's home, no start with one folder moved alone, and no end by
a stray SIGUSR1 or SIGUSR2."""

import os
import pwd
import re
import signal
import socket
import subprocess

import pytest

from desktop import MIRQ, PlainMirq, free_port


def refused_connection(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except OSError:
        return True


def core_limit(pid):
    limits = open(f"/proc/{pid}/limits").read()
    soft, hard = re.search(r"^Max core file size\s+(\S+)\s+(\S+)", limits, re.M).groups()
    return soft, hard


def test_a_plain_run_opens_no_inspector_and_its_web_process_keeps_no_core(session):
    ports = {name: free_port() for name in ("WEBKIT_INSPECTOR_SERVER",
                                            "WEBKIT_INSPECTOR_HTTP_SERVER")}
    plain = PlainMirq(session, env={name: f"127.0.0.1:{port}" for name, port in ports.items()})
    try:
        plain.start()
        for name, port in ports.items():
            assert refused_connection(port), f"{name} opened 127.0.0.1:{port}"
        web = plain.web_processes()
        assert web
        for pid in web:
            assert core_limit(pid)[0] == "0", pid
            assert not any(key.startswith("WEBKIT_INSPECTOR") for key in
                           open(f"/proc/{pid}/environ", "rb").read().decode(
                               errors="replace").split("\0")), pid
        # The process itself: the limit its web processes inherit.
        assert core_limit(plain.proc.pid)[0] == "0"
    finally:
        assert plain.stop() == 0, plain.output()


def automation(session, env):
    full = {k: v for k, v in {**session.env, **env}.items() if v is not None}
    return subprocess.run([MIRQ, "--automation"], env=full, capture_output=True, text=True,
                          timeout=60, cwd=session.root)


REFUSAL = ("mirq --automation runs only on folders of its own: set MIRQ_DATA_DIR and "
           "MIRQ_CONFIG_DIR to folders that are not the user's Mirq folders\n")


@pytest.mark.parametrize("case", ["data unset", "config unset", "data links to the default",
                                  "config is the default by another path"])
def test_automation_is_refused_on_the_users_own_folders(session, case):
    home = session.home
    default_data = home / ".local/share/Mirq"
    default_config = home / ".config/Mirq"
    default_data.mkdir(parents=True, exist_ok=True)
    default_config.mkdir(parents=True, exist_ok=True)
    link = session.root / "looks-private"
    if not link.is_symlink():
        link.symlink_to(default_data)
    env = {
        "data unset": {"MIRQ_DATA_DIR": None},
        "config unset": {"MIRQ_CONFIG_DIR": None},
        "data links to the default": {"MIRQ_DATA_DIR": str(link)},
        "config is the default by another path": {
            "MIRQ_CONFIG_DIR": str(home / ".config/../.config/Mirq/")},
    }[case]
    r = automation(session, env)
    assert (r.returncode, r.stderr) == (2, REFUSAL), r
    # Nothing was started or written in the user's folders.
    assert list(default_data.iterdir()) == [] and list(default_config.iterdir()) == []


USERS_HOME = pwd.getpwuid(os.geteuid()).pw_dir
HOME_REFUSAL = ("mirq --automation runs only away from the user's home: set HOME (or "
                "MIRQ_CLAUDE_SETTINGS) so that Claude Code's settings file is not "
                f"{USERS_HOME}/.claude/settings.json\n")
# Past every start-up check, a run without a display ends here, before it writes anything.
NO_DISPLAY = "error while building Mirq: cannot open the X display\n"


@pytest.mark.parametrize("case,env,refused", [
    ("HOME is the user's home", {"HOME": USERS_HOME}, True),
    ("HOME unset: the password database's", {"HOME": None}, True),
    ("HOME links to the user's home", {"HOME": "{root}/home-link"}, True),
    ("HOME elsewhere, its .claude links to the user's", {"HOME": "{root}/claude-link"}, True),
    ("the settings named by path", {"MIRQ_CLAUDE_SETTINGS":
                                    f"{USERS_HOME}/.claude/../.claude/settings.json"}, True),
    ("HOME elsewhere", {}, False),
    # A folder of its own inside the home: its settings file is not the user's.
    ("HOME inside the user's home", {"HOME": f"{USERS_HOME}/mirq-test-not-made/home"}, False),
    ("the user's HOME, the settings elsewhere",
     {"HOME": USERS_HOME, "MIRQ_CLAUDE_SETTINGS": "{root}/own/settings.json"}, False),
])
def test_automation_is_refused_on_the_users_claude_settings(session, case, env, refused):
    link = session.root / "home-link"
    if not link.is_symlink():
        link.symlink_to(USERS_HOME)
    claude = session.root / "claude-link" / ".claude"
    if not claude.is_symlink():
        claude.parent.mkdir(exist_ok=True)
        claude.symlink_to(f"{USERS_HOME}/.claude")
    env = {"MIRQ_CLAUDE_SETTINGS": None, "HOME": str(session.home), "DISPLAY": None,
           **{k: v.format(root=session.root) if v else v for k, v in env.items()}}
    r = automation(session, env)
    if refused:
        assert (r.returncode, r.stderr) == (2, HOME_REFUSAL), r
    else:
        assert (r.returncode, r.stderr) == (1, NO_DISPLAY), r
    assert not os.path.exists(f"{USERS_HOME}/mirq-test-not-made")


@pytest.mark.parametrize("alone", ["MIRQ_DATA_DIR", "MIRQ_CONFIG_DIR"])
def test_a_plain_start_with_one_folder_moved_alone_is_refused(session, alone):
    other = "MIRQ_CONFIG_DIR" if alone == "MIRQ_DATA_DIR" else "MIRQ_DATA_DIR"
    env = {k: v for k, v in session.env.items() if k not in (other, "DISPLAY")}
    r = subprocess.run([MIRQ], env=env, capture_output=True, text=True, timeout=60,
                       cwd=session.root)
    assert (r.returncode, r.stderr) == (
        2, f"mirq runs on both of the user's Mirq folders or on two of its own: {alone} moves one "
           f"of them, so set {other} to a folder of its own too, or unset {alone}\n"), r
    # The user's own folder (by the XDG rule) got nothing: no log, no vault moved aside.
    default = session.home / (".config/Mirq" if other == "MIRQ_CONFIG_DIR" else ".local/share/Mirq")
    assert not default.exists() or list(default.iterdir()) == []


def test_stray_user_signals_do_not_end_it(mirq):
    assert mirq.invoke("settings", "vault_list") == []
    for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1):
        os.kill(mirq.proc.pid, sig)
        # A round trip through the main loop and the services: mirq answers after each.
        assert mirq.invoke("settings", "vault_list") == []
        assert mirq.proc.poll() is None, mirq.output()
    # Its web process too keeps running pages: the island still answers from its view.
    assert mirq.script("island", "return 1 + 1") == 2
