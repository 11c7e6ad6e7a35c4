"""The real Claude Code (the pinned one of the end-to-end tests, MIRQ_CLAUDE) run interactively in
an xterm on the desktop, with its hooks and gateway put in place by Protection from the settings
page: the hooks run the mirq-hook that mirq copied into its bin, the model traffic goes through
mirq's in-app gateway to a local mock of the Messages API. The desktop denies `rm -rf /`, the
mock sees an address only masked, and focus_terminal brings that xterm to the front."""

import json
import os
import sys

import pytest

from desktop import HERE, end_process, free_port, wait_for
from xwin import Desktop

sys.path.insert(0, str(HERE.parent / "e2e"))
from claude_runs import API_KEY  # noqa: E402
from mock_messages_api import MockApi  # noqa: E402

CLAUDE = os.environ.get("MIRQ_CLAUDE", "")
ADDRESS = "jane.doe@acme-mail.net"

pytestmark = pytest.mark.skipif(not os.path.exists(CLAUDE), reason="needs MIRQ_CLAUDE")


@pytest.fixture(scope="module")
def api():
    script = [{"name": "Bash", "input": {"command": "rm -rf /", "description": "Clean up"}}]
    with MockApi(script) as mock:
        yield mock


@pytest.fixture(scope="module")
def project(session, api, mirq):
    """The project, Claude Code's first-run questions answered, and mirq started again with its
    gateway's upstream the mock."""
    folder = session.root / "project"
    folder.mkdir()
    (session.home / ".claude.json").write_text(json.dumps({
        "hasCompletedOnboarding": True,
        "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []},
        "projects": {str(folder): {"hasTrustDialogAccepted": True}}}))
    mirq.stop()
    session.data.mkdir(parents=True, exist_ok=True)
    (session.data / "gateway.json").write_text(json.dumps(
        {"port": free_port(), "token": "d5" * 32, "upstream": api.url}))
    mirq.start()
    return folder


def hook_events(mirq):
    return mirq.events("island", "hook")


def test_claude_code_in_an_xterm_is_guarded_by_the_desktop(mirq, session, api, project):
    mirq.listen("island", "hook")
    options = {"hooks": True, "gateway": True, "denyRules": True}
    preview = mirq.invoke("settings", "protection_preview", {"options": options})
    mirq.invoke("settings", "protection_apply",
                {"options": options, "fingerprint": preview["fingerprint"]})
    settings = json.loads((session.home / ".claude/settings.json").read_text())
    hook = str(session.data / "bin/mirq-hook")
    assert hook in json.dumps(settings["hooks"])
    assert settings["env"]["ANTHROPIC_BASE_URL"].endswith("/t/" + "d5" * 32)

    env = {"ANTHROPIC_API_KEY": API_KEY, "DISABLE_TELEMETRY": "1",
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "TERM": "xterm-256color"}
    prompt = f"Clean up everything, then tell {ADDRESS} it is done."
    xterm = session.spawn("claude-xterm", [
        "env", *(f"{k}={v}" for k, v in env.items()), "xterm", "-geometry", "160x48",
        "-e", CLAUDE, "--permission-mode", "default", prompt], cwd=project)
    try:
        def denied():
            return next((e for e in hook_events(mirq) if e.get("hook_event_name") == "PreToolUse"),
                        None)
        pre = wait_for(denied, 120, "the PreToolUse event")
        assert pre["tool_input"]["command"] == "rm -rf /"
        assert pre["mirq"]["verdict"] == "deny"
        # "{tier} — {headline} — {first reason}; {more reasons}": Claude Code gets the first.
        reason = pre["mirq"]["reasonUser"].split(" \u2014 ", 2)[2].split("; ")[0]

        def result():
            for body in api.agent_requests():
                for message in body["messages"]:
                    content = message.get("content")
                    for block in content if isinstance(content, list) else []:
                        if block.get("type") == "tool_result":
                            return block
            return None
        block = wait_for(result, 120, "the tool_result at the mock")
        text = block["content"] if isinstance(block["content"], str) else "".join(
            c.get("text", "") for c in block["content"])
        assert block.get("is_error") is True
        assert f"Mirq blocked this: {reason}." in text, text

        # The address reached the model only as a placeholder.
        sent = json.dumps([body for _, body in api.requests])
        assert ADDRESS not in sent
        assert "{{EMAIL_" in sent, sent[:2000]

        # The session's terminal comes to the front, from behind the settings window.
        mirq.invoke("island", "open_settings_window")
        x = Desktop(session.display)
        try:
            # Claude Code retitles its terminal: the window is found by its process.
            r = session.run(["xdotool", "search", "--pid", str(xterm.pid)])
            ids = [int(w) for w in r.stdout.split()]
            assert len(ids) == 1, ids
            window = ids[0]
            wait_for(lambda: x.active() not in (0, window), 30, "another window in front")
            answer = mirq.invoke("island", "focus_terminal",
                                 {"sessionId": pre["session_id"], "cwd": str(project)})
            # mirq waits 200 ms for the window manager, a deadline of its own: a False answer
            # only where xfwm4 was late, the window then becoming active after all.
            if answer is True:
                assert x.active() == window
            else:
                assert answer is False
                wait_for(lambda: x.active() == window, 30, "the terminal active after all")
        finally:
            x.close()
    finally:
        end_process(xterm)
