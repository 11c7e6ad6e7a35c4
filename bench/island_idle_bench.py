"""The island's cost while nothing changes: CPU and frames per second of the real mirq, folded and
idle, with a high-tier card waiting for the user (the real mirq-hook asking), hidden (paused from
the tray), and open and idle (the overview with the pointer resting on it). Prints figures,
asserts nothing.

CPU is the time on a core of mirq's web processes (WebKitWebProcess below mirq) and of mirq itself,
from /proc/<pid>/stat over the window; frames are the island page's canvas draws over the same
window, counted by a wrapper that the benchmark puts into the page through the automation
session; and the CSS animations running at the end of each window (each keeps the page
repainting). Runs on a private desktop of the desktop tests' harness (tests/desktop).

MIRQ_BENCH_IDLE_SECONDS and MIRQ_BENCH_IDLE_SETTLE set the windows; MIRQ_BENCH_VERBOSE=1 prints the
draws by canvas; MIRQ_BENCH_CSS adds a style sheet to the island page first, to try what a look
costs (for example "*{animation:none !important}").
"""

import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "desktop"))

from desktop import (Mirq, Session, card_at_rest, deny_late_card, descendants,  # noqa: E402
                     end_process, permission_request, request_event, process_name)

SECONDS = float(os.environ.get("MIRQ_BENCH_IDLE_SECONDS", "15"))
SETTLE = float(os.environ.get("MIRQ_BENCH_IDLE_SETTLE", "5"))

COUNTER = """
  if (!window.__benchDraws) {
    window.__benchDraws = {};
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
      const id = this.canvas.id || '?';
      window.__benchDraws[id] = (window.__benchDraws[id] || 0) + 1;
      return clear.apply(this, args);
    };
  }
  return Object.assign({}, window.__benchDraws);
"""


def cpu_ns(pid):
    """The process's time on a core so far (user and system), from its stat line."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return (int(fields[11]) + int(fields[12])) * 10**9 // os.sysconf("SC_CLK_TCK")


def web_processes(pid):
    return [p for p in descendants(pid) if process_name(p).startswith("WebKitWebProces")]


ANIMATIONS = """
  return document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => a.animationName || a.transitionProperty || a.constructor.name);
"""
EXTRA_CSS = os.environ.get("MIRQ_BENCH_CSS", "")


def window(mirq, seconds):
    """CPU shares of one core (web processes, mirq) and the island's draws per second."""
    webs = web_processes(mirq.proc.pid)
    before = {p: cpu_ns(p) for p in webs + [mirq.proc.pid]}
    draws_before = mirq.script("island", COUNTER)
    began = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    draws_after = mirq.script("island", COUNTER)
    animations = mirq.script("island", ANIMATIONS)
    share = {p: (cpu_ns(p) - before[p]) / (elapsed * 1e9) * 100 for p in before}
    web = sum(share[p] for p in webs)
    mascot = (draws_after.get("bot-canvas", 0) - draws_before.get("bot-canvas", 0)) / elapsed
    total = (sum(draws_after.values()) - sum(draws_before.values())) / elapsed
    if os.environ.get("MIRQ_BENCH_VERBOSE"):
        print("  draws:", {k: v - draws_before.get(k, 0) for k, v in draws_after.items()})
    return web, share[mirq.proc.pid], mascot, total, len(webs), animations


def report(name, goal, figures):
    web, own, mascot, total, n, animations = figures
    print(f"{name}: web process{'es' if n != 1 else ''} {web:.1f} % of one core (goal <= {goal} %), "
          f"mirq {own:.1f} %; mascot drawn {mascot:.1f} /s, all canvases {total:.1f} /s "
          f"over {SECONDS:.0f} s")
    # What keeps the page's compositor busy without a canvas draw.
    print(f"  animations running: {len(animations)}"
          + (f" ({', '.join(sorted(set(animations)))})" if animations else ""))


def waiting_card(mirq, session):
    """A high-tier request held by the real hook, its card at rest and waiting (fire aura,
    countdown) while the window is measured; denied on the page afterwards."""
    mirq.listen("island", "hook")
    for _ in range(3):
        asked = len(mirq.events("island", "hook"))
        hook = permission_request(session, "git push --force origin main")
        try:
            event = request_event(mirq, asked)
            rest = card_at_rest(mirq, event["request_id"],
                                "section.view-approval .approval-card[data-tier=high]", 60)
            if rest is not None:
                report("high card waiting", 25, window(mirq, SECONDS))
            deny_late_card(mirq)
            if rest is not None:
                break
        finally:
            end_process(hook)
    else:
        print("high card waiting: the island acknowledged none of three requests in time")
    time.sleep(SETTLE)


def run(mirq, session):
    # Away from the island: after its greeting it folds to the bar and stays there.
    session.move_pointer(300, 700)
    mirq.script("island", COUNTER)
    if EXTRA_CSS:
        mirq.script("island", "const s = document.createElement('style'); s.textContent = arguments[0];"
                    " document.head.append(s);", EXTRA_CSS)
    time.sleep(6 + SETTLE)
    report("folded and idle", 5, window(mirq, SECONDS))

    waiting_card(mirq, session)

    mirq.script("island", "window.__MIRQ__.emit('tray', 'pause')")
    time.sleep(SETTLE)
    report("hidden (paused)", 2, window(mirq, SECONDS))
    mirq.script("island", "window.__MIRQ__.emit('tray', 'pause')")

    # The overview, held open by the pointer resting on it.
    mirq.script("island", "window.__MIRQ__.emit('tray', 'open')")
    session.move_pointer(960, 80)
    time.sleep(SETTLE)
    report("open and idle", "-", window(mirq, SECONDS))


def main():
    root = Path(tempfile.mkdtemp(prefix="mirq-bench-"))
    session = Session(root).start()
    mirq = Mirq(session)
    try:
        mirq.start()
        run(mirq, session)
    finally:
        mirq.stop()
        session.stop()


if __name__ == "__main__":
    main()
