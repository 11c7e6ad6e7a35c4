"""focus_terminal: terminals (xterm) each running the real mirq-hook, the copy mirq put in its
bin, for a session of their own, so that the relay learns each session's terminal; the window
manager (xfwm4) brings the chosen one to the front, also from an icon."""

import json
import subprocess

import pytest

from desktop import HERE, end_process, wait_for
from xwin import Desktop

NO_WINDOW = "open terminal: no window for this session \u2014 opening the folder instead"


class Terminal:
    """An xterm titled `title` whose shell runs mirq-hook for `session`, then waits."""

    def __init__(self, session, title, session_id, cwd):
        self.title = title
        hook = session.data / "bin" / "mirq-hook"
        event = session.root / f"{session_id}.json"
        event.write_text(json.dumps({"session_id": session_id, "cwd": cwd,
                                     "hook_event_name": "SessionStart", "source": "startup"}))
        answered = session.root / f"{session_id}.answered"
        script = '"$0" < "$1" > "$2.tmp"; mv "$2.tmp" "$2"; exec sleep 600'
        self.proc = session.spawn(f"xterm-{session_id}", [
            "xterm", "-T", title, "-e", "sh", "-c", script, str(hook), str(event), str(answered)])
        wait_for(answered.exists, 20, f"the hook in {title!r} to be answered")
        self.window = window_titled(session, title)


def window_titled(session, title):
    def found():
        r = session.run(["xdotool", "search", "--name", f"^{title}$"])
        ids = r.stdout.split()
        return int(ids[0]) if len(ids) == 1 else None
    return wait_for(found, 10, f"the window {title!r}")


@pytest.fixture(scope="module")
def terminals(mirq, session):
    web = Terminal(session, "jane@box: ~/work/web", "s-web", "/home/jane/work/web")
    api = Terminal(session, "jane@box: ~/work/api", "s-api", "/home/jane/work/api")
    yield web, api
    for t in (web, api):
        end_process(t.proc)


@pytest.fixture
def x(session):
    d = Desktop(session.display)
    yield d
    d.close()


def focus(mirq, **args):
    return mirq.invoke("island", "focus_terminal", args)


def no_window_lines(mirq):
    return mirq.log().count(NO_WINDOW)


def test_the_sessions_terminal_comes_to_the_front_also_from_an_icon(mirq, session, terminals, x):
    web, api = terminals
    for t in (api, web, api):
        assert focus(mirq, sessionId=f"s-{t.title.rsplit('/', 1)[1]}") is True
        assert x.active() == t.window
    session.run(["xdotool", "windowminimize", "--sync", str(web.window)], check=True)
    assert not x.describe_id(web.window).mapped
    assert focus(mirq, sessionId="s-web", cwd="/home/jane/work/web") is True
    assert x.active() == web.window
    assert x.describe_id(web.window).mapped
    assert no_window_lines(mirq) == 0


def test_with_two_live_terminals_an_unknown_session_has_none(mirq, terminals, x):
    web, _ = terminals
    before = x.active()
    for args in ({"sessionId": "s-nope"}, {"sessionId": ""}, {}):
        assert focus(mirq, **args) is False, args
    assert no_window_lines(mirq) == 3
    assert x.active() == before


def test_with_one_live_terminal_it_is_the_one(mirq, terminals, x):
    web, api = terminals
    end_process(web.proc)
    wait_for(lambda: web.proc.poll() is not None, 10, "the web terminal to end")
    assert focus(mirq, sessionId="s-nope") is True
    assert x.active() == api.window
    # A known session whose terminal ended has none, whatever else runs.
    lines = no_window_lines(mirq)
    assert focus(mirq, sessionId="s-web") is False
    assert no_window_lines(mirq) == lines + 1


def test_the_window_named_like_the_folder_is_preferred(mirq, session, x):
    titles = ["logs \u2014 jane@box", "API server \u2014 jane@box", "Api notes"]
    event = json.dumps({"session_id": "s-multi", "cwd": "/home/jane/work/Api",
                        "hook_event_name": "SessionStart"})
    proc = session.spawn("stand-in", ["/usr/bin/python3", str(HERE / "terminal_stand_in.py"),
                                      str(session.data / "bin/mirq-hook"), event, *titles],
                         stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline().strip() == b"ready"
        windows = [window_titled(session, t) for t in titles]
        for cwd, chosen in (("/home/jane/work/Api/", 1), ("  /home/jane/work/API  ", 1),
                            (None, 0), ("/home/jane/work/other", 0)):
            args = {"sessionId": "s-multi"} if cwd is None else {"sessionId": "s-multi",
                                                                  "cwd": cwd}
            assert focus(mirq, **args) is True, cwd
            assert x.active() == windows[chosen], cwd
    finally:
        end_process(proc)
