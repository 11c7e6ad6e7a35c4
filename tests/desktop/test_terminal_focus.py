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
    """An xterm titled `title` whose shell runs mirq-hook for `session`, then waits. The hook runs
    once the window manager shows the window, as a user starts an agent in a terminal that is on
    the screen: mirq learns a session's terminal from the windows it finds at the hook's call."""

    def __init__(self, session, x, title, session_id, cwd):
        self.title = title
        hook = session.data / "bin" / "mirq-hook"
        event = session.root / f"{session_id}.json"
        event.write_text(json.dumps({"session_id": session_id, "cwd": cwd,
                                     "hook_event_name": "SessionStart", "source": "startup"}))
        shown = session.root / f"{session_id}.shown"
        answered = session.root / f"{session_id}.answered"
        script = ('until [ -e "$3" ]; do sleep 0.05; done; '
                  '"$0" < "$1" > "$2.tmp"; mv "$2.tmp" "$2"; exec sleep 600')
        self.proc = session.spawn(f"xterm-{session_id}", [
            "xterm", "-T", title, "-e", "sh", "-c", script, str(hook), str(event), str(answered),
            str(shown)])
        self.window = window_titled(session, title)
        wait_for(lambda: x.describe_id(self.window).mapped, 30, f"{title!r} shown")
        shown.touch()
        wait_for(answered.exists, 30, f"the hook in {title!r} to be answered")


def window_titled(session, title):
    def found():
        r = session.run(["xdotool", "search", "--name", f"^{title}$"])
        ids = r.stdout.split()
        return int(ids[0]) if len(ids) == 1 else None
    return wait_for(found, 30, f"the window {title!r}")


def shown_window_titled(session, x, title):
    wid = window_titled(session, title)
    wait_for(lambda: x.describe_id(wid).mapped, 30, f"{title!r} shown")
    return wid


@pytest.fixture(scope="module")
def desktop(session):
    d = Desktop(session.display)
    yield d
    d.close()


@pytest.fixture(scope="module")
def terminals(mirq, session, desktop):
    web = Terminal(session, desktop, "jane@box: ~/work/web", "s-web", "/home/jane/work/web")
    api = Terminal(session, desktop, "jane@box: ~/work/api", "s-api", "/home/jane/work/api")
    yield web, api
    for t in (web, api):
        end_process(t.proc)


@pytest.fixture
def x(desktop):
    return desktop


def focus(mirq, **args):
    return mirq.invoke("island", "focus_terminal", args)


def bring(mirq, x, window, **args):
    """focus_terminal for a session whose terminal is `window`; the number of False answers
    (0 or 1). mirq gives the window manager 200 ms to make the window active, a deadline of its
    own: on a busy machine xfwm4 may act later, and mirq then answers False (and logs the no-window
    line). That is accepted only where the window manager was provably late: the window was not
    active before and becomes active after all."""
    was_active = x.active() == window
    answer = focus(mirq, **args)
    if answer is True:
        assert x.active() == window, args
        return 0
    assert answer is False and not was_active, (answer, args)
    wait_for(lambda: x.active() == window, 30, f"the window {window:#x} active after all")
    return 1


def no_window_lines(mirq):
    return mirq.log().count(NO_WINDOW)


def test_the_sessions_terminal_comes_to_the_front_also_from_an_icon(mirq, session, terminals, x):
    web, api = terminals
    late = 0
    for t in (api, web, api):
        late += bring(mirq, x, t.window, sessionId=f"s-{t.title.rsplit('/', 1)[1]}")
    session.run(["xdotool", "windowminimize", "--sync", str(web.window)], check=True)
    wait_for(lambda: not x.describe_id(web.window).mapped, 30, "the web terminal iconified")
    late += bring(mirq, x, web.window, sessionId="s-web", cwd="/home/jane/work/web")
    wait_for(lambda: x.describe_id(web.window).mapped, 30, "the web terminal shown again")
    assert no_window_lines(mirq) == late


def test_with_two_live_terminals_an_unknown_session_has_none(mirq, terminals, x):
    web, _ = terminals
    before = x.active()
    lines = no_window_lines(mirq)
    for args in ({"sessionId": "s-nope"}, {"sessionId": ""}, {}):
        assert focus(mirq, **args) is False, args
    assert no_window_lines(mirq) == lines + 3
    assert x.active() == before


def test_with_one_live_terminal_it_is_the_one(mirq, terminals, x):
    web, api = terminals
    end_process(web.proc)
    assert web.proc.poll() is not None
    bring(mirq, x, api.window, sessionId="s-nope")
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
        # Each window was shown before the next, and the hook ran after the last.
        assert proc.stdout.readline().strip() == b"ready"
        windows = [shown_window_titled(session, x, t) for t in titles]
        for cwd, chosen in (("/home/jane/work/Api/", 1), ("  /home/jane/work/API  ", 1),
                            (None, 0), ("/home/jane/work/other", 0)):
            args = {"sessionId": "s-multi"} if cwd is None else {"sessionId": "s-multi",
                                                                  "cwd": cwd}
            bring(mirq, x, windows[chosen], **args)
    finally:
        end_process(proc)
