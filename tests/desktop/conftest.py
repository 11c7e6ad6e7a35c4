"""Fixtures of the desktop tests: per test module one private desktop with mirq running on it.

A module may set MIRQ_ENV (variables for mirq), MIRQ_SETTINGS (a settings.json to start with) or
SCREEN (Xvfb's screen) before its tests run.
"""

import json
import shutil
import tempfile
from pathlib import Path

import pytest

from desktop import Mirq, Session, print_failure_context
from xwin import Desktop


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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.failed:
        m = item.funcargs.get("mirq")
        print_failure_context(item.funcargs.get("session"), m)
