"""The desktop application's benchmark: prints figures, asserts nothing.

1. Start to first frame: mirq started with MIRQ_BENCH_FIRST_FRAME set to the time of the start
   prints how long it took until the island drew after its page loaded; one start to warm the
   caches, then the median of the warm ones.
2. Ctrl+Alt+M to masked clipboard: an X11 client owns the clipboard with 100 KiB of text holding
   50 secrets, presses the keys through XTEST and waits until XFixes reports mirq as the new owner;
   the median of the presses.
3. The island thread's CPU while the island is open: the time on a core of the thread named
   "mirq-island" (and, beside it, of the main thread, which runs what the island thread posts)
   over 20 s with the pointer still and 20 s with xdotool moving it 100 times a second, away from
   the island so that the page keeps it open.

Runs on a private desktop of the desktop tests' harness (tests/desktop).
"""

import os
import random
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "desktop"))

from desktop import Session, end_process  # noqa: E402
from Xlib import X, XK, Xatom, display as xdisplay  # noqa: E402
from Xlib.protocol import event as xevent  # noqa: E402
from Xlib.ext import xfixes, xtest  # noqa: E402

MIRQ = os.environ["MIRQ_BIN"]
STARTS = int(os.environ.get("MIRQ_BENCH_STARTS", "10"))
PRESSES = int(os.environ.get("MIRQ_BENCH_PRESSES", "50"))
ISLAND_SECONDS = float(os.environ.get("MIRQ_BENCH_ISLAND_SECONDS", "20"))
MOVES_PER_SECOND = 100


def first_frame_ms(session):
    env = {**session.env, "MIRQ_BENCH_FIRST_FRAME": str(time.time_ns())}
    proc = subprocess.Popen([MIRQ], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for line in proc.stdout:
            if line.startswith(b"first frame: "):
                return float(line.split()[2])
        raise RuntimeError("mirq ended without a first frame")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(20)


def secret_text(rng):
    """100 KiB of prose with 50 made-up tokens in it."""
    words = ["deploy", "the", "service", "with", "config", "and", "then", "check", "logs"]
    parts = []
    for i in range(50):
        token = "ghp_" + "".join(rng.choice(string.ascii_letters + string.digits)
                                 for _ in range(36))
        parts.append(" ".join(rng.choice(words) for _ in range(300)) + f" token {token} ")
    text = "".join(parts)
    return (text + " ".join(rng.choice(words) for _ in range(20000)))[: 100 * 1024]


class ClipboardOwner:
    """Owns CLIPBOARD with a text and serves it; watches the owner through XFixes."""

    def __init__(self, name, text):
        self.d = xdisplay.Display(name)
        self.root = self.d.screen().root
        self.w = self.root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.text = text.encode()
        self.clipboard = self.d.intern_atom("CLIPBOARD")
        self.targets = self.d.intern_atom("TARGETS")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.prop = self.d.intern_atom("MIRQ_BENCH")
        self.d.xfixes_query_version()
        self.d.xfixes_select_selection_input(self.root, self.clipboard,
                                             xfixes.XFixesSetSelectionOwnerNotifyMask)

    def own(self):
        self.w.set_selection_owner(self.clipboard, X.CurrentTime)
        self.d.sync()

    def _serve(self, ev):
        prop = ev.property or ev.target
        if ev.target == self.targets:
            ev.requestor.change_property(prop, Xatom.ATOM, 32, [self.targets, self.utf8])
        elif ev.target in (self.utf8, Xatom.STRING):
            ev.requestor.change_property(prop, ev.target, 8, self.text)
        else:
            prop = X.NONE
        reply = xevent.SelectionNotify(time=ev.time, requestor=ev.requestor,
                                              selection=ev.selection, target=ev.target,
                                              property=prop)
        ev.requestor.send_event(reply)
        self.d.flush()

    def press_and_wait(self, timeout=30):
        ctrl = self.d.keysym_to_keycode(XK.string_to_keysym("Control_L"))
        alt = self.d.keysym_to_keycode(XK.string_to_keysym("Alt_L"))
        m = self.d.keysym_to_keycode(XK.string_to_keysym("m"))
        for code in (ctrl, alt):
            xtest.fake_input(self.d, X.KeyPress, code)
        xtest.fake_input(self.d, X.KeyPress, m)
        self.d.flush()
        pressed = time.perf_counter()
        for code in (m, alt, ctrl):
            xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.flush()
        end = pressed + timeout
        while time.perf_counter() < end:
            while self.d.pending_events():
                ev = self.d.next_event()
                if ev.type == X.SelectionRequest:
                    self._serve(ev)
                elif type(ev).__name__ == "SetSelectionOwnerNotify":
                    owner = getattr(ev.owner, "id", ev.owner)
                    if owner not in (self.w.id, 0):
                        return (time.perf_counter() - pressed) * 1000
            time.sleep(0.0002)
        raise RuntimeError("mirq never took the clipboard")

    def read(self):
        self.w.convert_selection(self.clipboard, self.utf8, self.prop, X.CurrentTime)
        self.d.flush()
        while True:
            ev = self.d.next_event()
            if ev.type == X.SelectionNotify:
                value = self.w.get_full_property(self.prop, X.AnyPropertyType, sizehint=1 << 20)
                return value.value.decode() if value else ""

    def close(self):
        self.d.close()


def thread_cpu_ns(pid, tid):
    """The thread's time on a core so far: schedstat's nanoseconds, else stat's clock ticks."""
    task = Path(f"/proc/{pid}/task/{tid}")
    try:
        return int((task / "schedstat").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        # The command name may hold blanks; the fields after its closing parenthesis do not.
        fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 10**9 // os.sysconf("SC_CLK_TCK")


def thread_named(pid, name, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for task in Path(f"/proc/{pid}/task").iterdir():
            try:
                if (task / "comm").read_text().strip() == name:
                    return int(task.name)
            except OSError:
                continue
        time.sleep(0.05)
    raise RuntimeError(f"mirq has no thread named {name}")


def island_height(name):
    d = xdisplay.Display(name)
    try:
        def walk(w):
            for c in w.query_tree().children:
                yield c
                yield from walk(c)
        for w in walk(d.screen().root):
            try:
                if w.get_wm_class() and w.get_wm_class()[0] == "mirq" and w.get_wm_name() == "Mirq":
                    if w.get_attributes().map_state == X.IsViewable:
                        return w.get_geometry().height
            except Exception:
                continue
        return None
    finally:
        d.close()


def measure(pid, tids, seconds, during=None):
    """Each thread's share of one core over `seconds`, with `during` running meanwhile."""
    before = {t: thread_cpu_ns(pid, t) for t in tids}
    began = time.monotonic()
    if during is None:
        time.sleep(seconds)
    else:
        during()
    elapsed = time.monotonic() - began
    return {t: (thread_cpu_ns(pid, t) - before[t]) / (elapsed * 1e9) * 100 for t in tids}, elapsed


def start_mirq(session):
    """Starts mirq and waits until its set-up is done (its shortcut registered)."""
    log = session.data / "mirq.log"
    logged = log.stat().st_size if log.exists() else 0
    mirq = subprocess.Popen([MIRQ], env=session.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while "hotkey Ctrl+Alt+M registered" not in log.read_bytes()[logged:].decode():
        if time.monotonic() > deadline:
            mirq.kill()
            raise RuntimeError("mirq did not register its shortcut")
        time.sleep(0.05)
    return mirq


def island_thread_cpu(session):
    mirq = start_mirq(session)
    try:
        island = thread_named(mirq.pid, "mirq-island")
        main_tid = mirq.pid
        # Away from the island, so that the page neither folds nor opens it.
        subprocess.run(["xdotool", "mousemove", "300", "700"], env=session.env, check=True)
        time.sleep(3)  # the greeting is over
        open_before = island_height(session.display)

        still, _ = measure(mirq.pid, (island, main_tid), ISLAND_SECONDS)
        moves = int(ISLAND_SECONDS * MOVES_PER_SECOND)
        argv = ["xdotool"]
        for i in range(moves):
            argv += ["mousemove", str(300 + (i % 50) * 4), "700", "sleep",
                     f"{1 / MOVES_PER_SECOND:.3f}"]

        def move():
            subprocess.run(argv, env=session.env, check=True)

        moving, elapsed = measure(mirq.pid, (island, main_tid), ISLAND_SECONDS, move)
        open_after = island_height(session.display)
        state = ("open throughout" if open_before == open_after == 320
                 else f"island height {open_before} before, {open_after} after")
        print(f"mirq-island thread CPU while the island is open ({state}; goal <= 2 % of one "
              f"core): pointer still {ISLAND_SECONDS:.0f} s: {still[island]:.2f} % (main thread "
              f"{still[main_tid]:.2f} %); {moves / elapsed:.0f} moves/s for {elapsed:.0f} s: "
              f"{moving[island]:.2f} % (main thread {moving[main_tid]:.2f} %)")
    finally:
        mirq.send_signal(signal.SIGTERM)
        mirq.wait(20)


def main():
    root = Path(tempfile.mkdtemp(prefix="mirq-bench-"))
    session = Session(root).start()
    try:
        first_frame_ms(session)  # warms the caches
        frames = [first_frame_ms(session) for _ in range(STARTS)]
        print(f"start to the island's first frame: median {statistics.median(frames):.1f} ms "
              f"over {STARTS} warm starts (min {min(frames):.1f}, max {max(frames):.1f}; "
              f"target <= 400 ms)")

        mirq = start_mirq(session)
        try:
            text = secret_text(random.Random(7))
            owner = ClipboardOwner(session.display, text)
            times = []
            try:
                for i in range(PRESSES + 1):
                    owner.own()
                    took = owner.press_and_wait()
                    if i == 0:
                        masked = owner.read()
                        assert masked.count("{{") == 50 and "ghp_" not in masked, masked[:200]
                        continue  # the first press stores the values; the rest find them
                    times.append(took)
            finally:
                owner.close()
            print(f"Ctrl+Alt+M to masked clipboard (100 KiB, 50 secrets): median "
                  f"{statistics.median(times):.1f} ms over {PRESSES} presses "
                  f"(min {min(times):.1f}, max {max(times):.1f}; target <= 50 ms)")
        finally:
            mirq.send_signal(signal.SIGTERM)
            mirq.wait(20)
        island_thread_cpu(session)
    finally:
        session.stop()
        subprocess.run(["rm", "-rf", str(root)])


if __name__ == "__main__":
    main()
