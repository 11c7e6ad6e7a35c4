"""Fixtures of the desktop tests: per test module one private desktop with mirq running on it.

A module may set MIRQ_ENV (variables for mirq), MIRQ_SETTINGS (a settings.json to start with) or
SCREEN (Xvfb's screen) before its tests run.

WebKit's web process can crash on its own under software rendering on a loaded machine, seldom
and not through what a test does. mirq then loads its pages again, but the WebDriver session goes
with the old process. A test that failed while the web process crashed under it (an end the test
did not attach after itself) runs once more, on a new session; the crash, mirq's log and the
crashed process's stack are printed first. A web process that ended between tests, or a
WebKitWebDriver that left a test's command unanswered, gets a new session before the next test.
"""

import json
import shutil
import sys
import tempfile
from pathlib import Path

import pytest
from _pytest.runner import runtestprotocol
from selenium.common.exceptions import InvalidSessionIdException
from urllib3.exceptions import MaxRetryError, ReadTimeoutError

from desktop import Mirq, Session, print_failure_context, wait_for
from xwin import Desktop

# The web process's end that a failed test's call saw: the log lines, for the run after it.
CRASHED = pytest.StashKey()


@pytest.fixture(scope="module")
def session(request):
    root = Path(tempfile.mkdtemp(prefix="mirq-desktop-"))
    s = Session(root, screen=getattr(request.module, "SCREEN", "1920x1080x24"))
    try:
        s.start()
        settings = getattr(request.module, "MIRQ_SETTINGS", None)
        if settings is not None:
            s.config.mkdir(parents=True, exist_ok=True)
            (s.config / "settings.json").write_text(json.dumps(settings))
        yield s
    finally:
        s.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def x(session):
    """The test's own connection to the desktop's X server."""
    d = Desktop(session.display)
    yield d
    d.close()


@pytest.fixture(scope="module")
def mirq(request, session):
    m = Mirq(session, env=getattr(request.module, "MIRQ_ENV", None))
    try:
        m.start()
        yield m
    finally:
        m.stop()


@pytest.fixture(autouse=True)
def fresh_session_after_a_crash(request):
    if "mirq" in request.fixturenames:
        m = request.getfixturevalue("mirq")
        if m.driver is not None and (m.new_web_process_ends() or m.stalled):
            m.reattach()


def unanswered(call):
    """Whether the call failed on a WebDriver command that WebKitWebDriver left unanswered."""
    e = call.excinfo.value if call.excinfo is not None else None
    seen = set()
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        if isinstance(e, ReadTimeoutError) or (isinstance(e, MaxRetryError)
                                               and isinstance(e.reason, ReadTimeoutError)):
            return True
        e = e.__cause__ or e.__context__
    return False


def ended_under(mirq, call):
    """The log lines of a web process end that the test's WebDriver session did not attach
    after; a session lost to a crash may fail before mirq has logged it."""
    if mirq is None or mirq.driver is None:
        return []
    if call.excinfo is not None and call.excinfo.errisinstance(InvalidSessionIdException):
        try:
            return wait_for(mirq.new_web_process_ends, 15, "the web process's end in the log")
        except AssertionError:
            return []
    return mirq.new_web_process_ends()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed and "mirq" in item.funcargs and unanswered(call):
        item.funcargs["mirq"].stalled = True
    if report.when == "call" and report.failed:
        m = item.funcargs.get("mirq")
        print_failure_context(item.funcargs.get("session"), m)
        ended = ended_under(m, call)
        if ended and CRASHED not in item.stash:
            item.stash[CRASHED] = ended


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    reports = runtestprotocol(item, nextitem=nextitem, log=False)
    ended = item.stash.get(CRASHED, None)
    if ended and any(r.failed for r in reports):
        sys.stderr.write(f"\n--- {item.nodeid} failed while mirq's web process ended: "
                         f"{ended}; it runs once more on a new WebDriver session ---\n")
        item._initrequest()
        reports = runtestprotocol(item, nextitem=nextitem, log=False)
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
