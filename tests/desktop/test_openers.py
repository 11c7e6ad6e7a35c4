"""Links, files and folders opened from the pages: recording stand-ins for xdg-open and code (the
programs outside Mirq) on a PATH that holds nothing else, each call one JSON line of its name and
arguments."""

import json
import shutil
import tempfile
from pathlib import Path

import pytest

from desktop import wait_for

FAKES = Path(tempfile.mkdtemp(prefix="mirq-openers-"))
CALLS = FAKES / "calls.jsonl"
# An empty and a relative entry (the current folder, an agent's project) are never searched.
MIRQ_ENV = {"PATH": f":bin:{FAKES}/bin"}

RECORDER = f"""#!/usr/bin/python3
import json, os, sys
with open({str(CALLS)!r}, "a") as f:
    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\\n")
"""


def put_program(name):
    path = FAKES / "bin" / name
    if path.is_dir():
        path.rmdir()
    path.write_text(RECORDER)
    path.chmod(0o755)
    return path


@pytest.fixture(autouse=True, scope="module")
def fakes():
    yield
    shutil.rmtree(FAKES, ignore_errors=True)


def running_stand_ins(pid):
    """The stand-ins that mirq (`pid`) started and that have not ended yet. A child still in its
    exec has no command line yet (the kernel sets it while it loads the program, after mirq's
    spawn has returned): it counts as one of them; an ended one (a zombie) does not."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        state, ppid = stat.rsplit(")", 1)[1].split()[:2]
        if int(ppid) == pid and state != "Z" and (not cmdline or str(FAKES).encode() in cmdline):
            found.append(int(entry.name))
    return found


@pytest.fixture
def calls(mirq):
    """Both programs in place and no calls yet; what they were called with."""
    (FAKES / "bin").mkdir(exist_ok=True)
    for name in ("xdg-open", "code"):
        put_program(name)
    CALLS.write_text("")

    def read():
        # mirq's command returns once the program it starts is in its exec (posix_spawn returns
        # then): when none of them runs any more, every call is recorded, however busy the
        # machine.
        wait_for(lambda: not running_stand_ins(mirq.proc.pid), 30,
                 "the programs mirq started to end")
        return [json.loads(line) for line in CALLS.read_text().splitlines()]
    return read


@pytest.fixture
def project(tmp_path):
    (tmp_path / "proj/src").mkdir(parents=True)
    (tmp_path / "Proj").mkdir()
    (tmp_path / "proj/src/main.rs").write_text("fn main() {}\n")
    return tmp_path


def test_open_url_opens_only_http_and_https_links_whole(mirq, calls):
    for url in ("http:/example.com/one-slash", "Https://example.com/", "file:///etc/passwd",
                "mailto:jane@example.com", " https://example.com/"):
        assert mirq.invoke("island", "open_url", {"url": url}) is None
    link = "https://example.com/a path?q=1&r=$(id)"
    assert mirq.invoke("island", "open_url", {"url": link}) is None
    assert calls() == [["xdg-open", link]]


def test_open_file_in_its_workspace_or_the_open_window(mirq, calls, project):
    main_rs = str(project / "proj/src/main.rs")
    cases = [
        ({"path": main_rs, "cwd": str(project / "proj")}, [str(project / "proj")]),
        # The cwd as the page sent it, trimmed; Linux names keep their case.
        ({"path": main_rs, "cwd": f"  {project}/proj/ \n"}, [f"{project}/proj/"]),
        ({"path": main_rs, "cwd": str(project / "Proj")}, ["--reuse-window"]),
        ({"path": main_rs, "cwd": str(project / "proj/src/main.rs")}, ["--reuse-window"]),
        ({"path": main_rs, "cwd": None}, ["--reuse-window"]),
    ]
    for args, workspace in cases:
        CALLS.write_text("")
        assert mirq.invoke("island", "open_file", args) is True, args
        assert calls() == [["code", *workspace, "--goto", main_rs]], args

    CALLS.write_text("")
    for path in ("proj/src/main.rs", str(project / "proj/src"), str(project / "missing.rs")):
        assert mirq.invoke("island", "open_file", {"path": path, "cwd": str(project)}) is False
    assert mirq.invoke("island", "open_url", {"url": "https://example.com/end"}) is None
    assert calls() == [["xdg-open", "https://example.com/end"]]


def test_without_code_the_folder_opens_and_the_answer_is_false(mirq, calls, project):
    main_rs = str(project / "proj/src/main.rs")
    folder = str(project / "proj")
    for broken in ("missing", "a folder", "not executable"):
        code = FAKES / "bin/code"
        code.unlink()
        if broken == "a folder":
            code.mkdir()
        elif broken == "not executable":
            code.write_text(RECORDER)
            code.chmod(0o644)
        CALLS.write_text("")
        assert mirq.invoke("island", "open_file", {"path": main_rs, "cwd": folder}) is False
        assert mirq.invoke("island", "open_in_vscode", {"path": folder}) is False
        # Two programs started at once record themselves in any order.
        assert sorted(calls()) == [["xdg-open", folder], ["xdg-open", str(project / "proj/src")]]
        put_program("code")

    (FAKES / "bin/code").unlink()
    CALLS.write_text("")
    assert mirq.invoke("island", "open_in_vscode", {}) is False
    assert mirq.invoke("island", "open_url", {"url": "https://example.com/end"}) is None
    assert calls() == [["xdg-open", "https://example.com/end"]]


def test_open_in_vscode_takes_an_absolute_folder_or_none(mirq, calls, project):
    folder = str(project / "proj")
    assert mirq.invoke("island", "open_in_vscode", {"path": folder}) is True
    assert calls() == [["code", folder]]
    CALLS.write_text("")
    for args in ({}, {"path": ""}, {"path": None}):
        assert mirq.invoke("island", "open_in_vscode", args) is True
    assert calls() == [["code"]] * 3
    CALLS.write_text("")
    for path in ("proj", str(project / "proj/src/main.rs"), str(project / "gone")):
        assert mirq.invoke("island", "open_in_vscode", {"path": path}) is False
    assert mirq.invoke("island", "open_url", {"url": "https://example.com/end"}) is None
    assert calls() == [["xdg-open", "https://example.com/end"]]


def test_reveal_path_and_the_audit_folder_open_in_the_file_manager(mirq, calls, session, project):
    for path in (str(project / "proj/src"), str(project / "proj/src/main.rs"), "/"):
        assert mirq.invoke("settings", "reveal_path", {"path": path}) is None
    for path in ("proj/src", str(project / "gone"), ""):
        assert mirq.invoke("settings", "reveal_path", {"path": path}) is None
    assert mirq.invoke("settings", "audit_open_folder") is None
    audit = session.data / "audit"
    assert sorted(calls()) == sorted([["xdg-open", str(project / "proj/src")],
                                       ["xdg-open", str(project / "proj/src")], ["xdg-open", "/"],
                                       ["xdg-open", str(audit)]])
    assert audit.is_dir()


def test_without_xdg_open_nothing_opens_and_nothing_is_logged(mirq, calls, project):
    (FAKES / "bin/xdg-open").unlink()
    lines = len(mirq.log())
    assert mirq.invoke("island", "open_url", {"url": "https://example.com/"}) is None
    assert mirq.invoke("settings", "reveal_path", {"path": str(project)}) is None
    assert mirq.invoke("settings", "audit_open_folder") is None
    (FAKES / "bin/code").unlink()
    assert mirq.invoke("island", "open_in_vscode", {"path": str(project)}) is False
    assert mirq.log()[lines:] == []
    assert calls() == []
