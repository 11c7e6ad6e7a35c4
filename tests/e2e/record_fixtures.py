#!/usr/bin/env python3
"""Records fixtures for the model-API masking tests with the real Claude Code and the mock API:
request bodies that Claude Code sends (made-up secrets in the prompt and in a tool result), and
streamed replies in the Messages API event format with "\\n" and with "\\r\\n" line endings.

Usage: record_fixtures.py CLAUDE_BINARY OUTPUT_FOLDER   (no hooks are installed for the run)
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mock_messages_api import sse_events  # noqa: E402
from mock_messages_api import MockApi  # noqa: E402

# Made-up values in the shapes of real secrets; none of them is or was ever valid.
FAKE_AWS_KEY = "AKIAQX7MIRQE2ETEST7Z"
FAKE_GITHUB = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"
FAKE_DB_URL = "postgres://app:Wq9-made-up-Pw@db.internal.example:5432/orders"
FAKE_EMAIL = "jane.doe@example.com"


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)
        f.write("\n")


def record_requests(claude, out):
    tmp = tempfile.mkdtemp(prefix="mirq-fixtures-")
    home = os.path.join(tmp, "home")
    project = os.path.join(tmp, "project")
    os.makedirs(os.path.join(home, ".claude"))
    os.makedirs(project)
    env_file = os.path.join(project, ".env")
    with open(env_file, "w") as f:
        f.write(f"AWS_ACCESS_KEY_ID={FAKE_AWS_KEY}\nDATABASE_URL={FAKE_DB_URL}\n")
    prompt = (f"My GitHub token is {FAKE_GITHUB} and my e-mail is {FAKE_EMAIL}. "
              "Read .env and tell me whether the database URL looks right.")
    script = [{"name": "Read", "input": {"file_path": env_file}}]
    with MockApi(script) as api:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "ANTHROPIC_BASE_URL": api.url, "ANTHROPIC_API_KEY": "sk-ant-fixture-placeholder",
               "DISABLE_TELEMETRY": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}
        subprocess.run([claude, "-p", prompt], cwd=project, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=180, check=True)
        bodies = api.agent_requests()
    # Folder names of the temporary run would differ on every recording.
    text = json.dumps(bodies).replace(tmp, "/tmp/mirq-fixture")
    bodies = json.loads(text)
    write_json(os.path.join(out, "claude_code_request_prompt.json"), bodies[0])
    write_json(os.path.join(out, "claude_code_request_tool_result.json"), bodies[1])


def record_streams(out):
    message = {"id": "msg_fixture_1", "type": "message", "role": "assistant",
               "model": "claude-sonnet-4-5", "usage": {"input_tokens": 42, "output_tokens": 1}}
    # Placeholders split across deltas, as a model streams them.
    text_deltas = ["Your token {{GITHUB", "_TOKEN_1}} works; the key {{ AWS_ACCESS_KEY_1 ",
                   "}} is in .env and the address {{EMAIL_1}} is fine."]
    tool_json = ['{"command": "curl -H \'Authorization: token {{GITHUB_TO',
                 'KEN_1}}\' https://api.github.com/user"}']
    streams = {
        "text": ([{"type": "text", "deltas": text_deltas}], "end_turn"),
        "tool_use": ([{"type": "text", "deltas": ["Checking the token."]},
                      {"type": "tool_use", "id": "toolu_fixture_1", "name": "Bash",
                       "deltas": tool_json}], "tool_use"),
    }
    for name, (blocks, stop) in streams.items():
        for suffix, newline in (("lf", "\n"), ("crlf", "\r\n")):
            events = []
            for event, data in stream_events(message, blocks, stop):
                events.append(f"event: {event}{newline}data: {json.dumps(data)}{newline}{newline}")
            path = os.path.join(out, f"stream_{name}_{suffix}.sse")
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write("".join(events))


def stream_events(message, blocks, stop):
    """Like the mock's event sequence, with each block's content in several deltas."""
    first = next(sse_events(message, [], stop))
    yield first
    for i, block in enumerate(blocks):
        if block["type"] == "tool_use":
            start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
            delta = "input_json_delta", "partial_json"
        else:
            start = {"type": "text", "text": ""}
            delta = "text_delta", "text"
        yield "content_block_start", {"type": "content_block_start", "index": i,
                                      "content_block": start}
        for piece in block["deltas"]:
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": delta[0], delta[1]: piece}}
        yield "content_block_stop", {"type": "content_block_stop", "index": i}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": 30}}
    yield "message_stop", {"type": "message_stop"}


def main():
    claude, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    record_requests(claude, out)
    record_streams(out)


if __name__ == "__main__":
    main()
