"""What the tests that run the real Claude Code share: its environment and reading the tool
results it sent back to the mock of the Messages API."""
import os
import subprocess

API_KEY = "sk-ant-api03-mirq-e2e-placeholder"


def claude_env(home, run_dir, base_url):
    """A user's environment for Claude Code: no telemetry, the mock's (or a gateway's) URL."""
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "ANTHROPIC_BASE_URL": base_url,
        "ANTHROPIC_API_KEY": API_KEY,
        "DISABLE_TELEMETRY": "1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "XDG_RUNTIME_DIR": run_dir,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
    }


def run_claude(claude, args, cwd, env):
    """One print-mode run; its status and everything it wrote."""
    p = subprocess.run([claude, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=180)
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


class ToolResults:
    def tool_result(self, api, tool_use_id):
        """The tool_result block that the agent sent back for `tool_use_id`."""
        for body in api.agent_requests():
            for message in body["messages"]:
                content = message.get("content")
                for block in content if isinstance(content, list) else []:
                    if block.get("type") == "tool_result" and block["tool_use_id"] == tool_use_id:
                        return block
        self.fail(f"no tool_result for {tool_use_id}")

    @staticmethod
    def result_text(block):
        content = block.get("content")
        if isinstance(content, list):
            return "".join(c.get("text", "") for c in content)
        return content or ""
