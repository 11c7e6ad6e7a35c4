"""The desktop tests' harness: a private desktop with the real mirq in it.

A Session is what a user's desktop provides: an X server (Xvfb, 1920x1080), a session bus with an
unlocked keyring, a compositing window manager (xfwm4) and a stand-in StatusNotifierWatcher, with
HOME, the XDG folders and Mirq's own folders in a temporary folder. A Mirq is one run of
`mirq --automation` on that desktop with WebKitWebDriver attached to its two web views, so that a
test calls page commands from a named view and hears its events through the page interface.
Everything started is ended by its pid.

From outside, the tests use the tray over dbusmenu (tray.py), keys by xdotool, the clipboard by
xclip and the windows by python3-xlib (xwin.py).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import InvalidSessionIdException, WebDriverException
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

HERE = Path(__file__).resolve().parent
MIRQ = os.environ.get("MIRQ_BIN", "")
ARTIFACTS = Path(os.environ.get("MIRQ_TEST_ARTIFACTS", "/tmp/mirq-test-artifacts"))
# How long mirq gets to start and WebKitWebDriver to reach its views: the time they take on a
# busy machine, not a deadline of theirs.
ATTACH_TIMEOUT = 120
# A WebDriver command that WebKitWebDriver never answers fails after this many seconds, where it
# would wait for ever; scripts have 60 s of their own.
RemoteConnection.set_timeout(120)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, timeout=30.0, what="the condition", interval=0.05):
    """Calls `check` until it gives something true; that value, or AssertionError."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def end_process(proc, timeout=5.0):
    """Ends one process by its pid: SIGTERM, then SIGKILL. Its exit status."""
    if proc is None or proc.poll() is not None:
        return None if proc is None else proc.returncode
    proc.terminate()
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout)


class Session:
    """The private desktop. `root` is an empty folder that the session owns."""

    def __init__(self, root, screen="1920x1080x24"):
        self.root = Path(root)
        self.screen = screen
        self.procs = []
        self.home = self.root / "home"
        self.runtime = self.root / "run"
        self.data = self.root / "data"
        self.config = self.root / "config"
        self.env = {}

    def start(self):
        for d in (self.home, self.runtime, self.data.parent, self.config.parent):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "MIRQ_DATA_DIR": str(self.data),
            "MIRQ_CONFIG_DIR": str(self.config),
            "MIRQ_CLAUDE_SETTINGS": str(self.home / ".claude/settings.json"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        }
        self._start_x()
        self._start_bus()
        keyring = self._spawn(
            "keyring",
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE)
        keyring.stdin.write(b"mirq-desktop-test")
        keyring.stdin.close()
        wait_for(lambda: self._keyring_ready(), 30, "the keyring on the session bus")
        self._spawn("xfwm4", ["xfwm4", "--compositor=on"])
        wait_for(self._window_manager_ready, 30, "xfwm4 to manage the screen")
        watcher = self._spawn("watcher", ["/usr/bin/python3", str(HERE / "sn_watcher.py")],
                              stdout=subprocess.PIPE)
        line = watcher.stdout.readline()
        assert line.strip() == b"ready", line
        return self

    def _log(self, name):
        return open(self.root / f"{name}.log", "wb")

    def _spawn(self, name, argv, stdout=None, **kw):
        with self._log(name) as log:
            proc = subprocess.Popen(argv, env=self.env, stdout=stdout or log, stderr=log, **kw)
        self.procs.append((name, proc))
        return proc

    def _start_x(self):
        r, w = os.pipe()
        self._spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", self.screen,
                             "-nolisten", "tcp", "-noreset"], pass_fds=[w])
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                raise AssertionError("Xvfb ended before it named its display")
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        r, w = os.pipe()
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", f"--print-address={w}"],
                    pass_fds=[w])
        os.close(w)
        with os.fdopen(r, "rb") as f:
            address = f.readline().decode().strip()
        assert address, "dbus-daemon gave no address"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _keyring_ready(self):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"],
                           env=self.env, capture_output=True, text=True)
        return "boolean true" in r.stdout

    def _window_manager_ready(self):
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                           capture_output=True, text=True)
        return "window id" in r.stdout

    def run(self, argv, **kw):
        """Runs a program on the desktop to its end."""
        kw.setdefault("capture_output", True)
        kw.setdefault("timeout", 30)
        return subprocess.run(argv, env={**self.env, **kw.pop("env", {})}, **kw)

    def move_pointer(self, px, py):
        """Moves the X pointer to (px, py) on the screen."""
        self.run(["xdotool", "mousemove", str(round(px)), str(round(py))], check=True)

    def spawn(self, name, argv, **kw):
        """Starts a program on the desktop; ended with the session."""
        return self._spawn(name, argv, **kw)

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / name
        self.run(["import", "-window", "root", str(path)], check=True)
        return path

    def picture(self, name=None):
        """The composited screen as it is now, read straight from the X server (a fraction of a
        second on a busy machine, where writing a PNG takes several); kept as the artifact
        `name` when one is given."""
        taken = self.run(["import", "-window", "root", "-depth", "8", "ppm:-"], check=True)
        picture = Picture(taken.stdout)
        if name is not None:
            self.keep(picture, name)
        return picture

    def keep(self, picture, name):
        """Writes a picture as the artifact `name`."""
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        self.run(["convert", "ppm:-", str(ARTIFACTS / name)], input=picture.ppm, check=True)

    def stop(self):
        for _, proc in reversed(self.procs):
            end_process(proc)
        self.procs.clear()


class Picture:
    """A screenshot's pixels, from ImageMagick's binary PPM (P6, 8 bits)."""

    def __init__(self, ppm):
        fields, at = [], 0
        while len(fields) < 4:  # magic, width, height, maximum, split by single blanks
            end = at
            while ppm[end:end + 1] not in b" \t\n\r":
                end += 1
            if end > at:
                fields.append(ppm[at:end])
            at = end + 1
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        self.width, self.height = int(fields[1]), int(fields[2])
        self.ppm = ppm
        self.data = ppm[at:]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def region(self, x, y, width, height):
        rows = (self.data[((y + r) * self.width + x) * 3:((y + r) * self.width + x + width) * 3]
                for r in range(height))
        return b"".join(rows)


class MirqOptions(ArgOptions):
    """WebKitWebDriver finds the application by the name it gives its automation session."""

    def to_capabilities(self):
        caps = super().to_capabilities()
        caps["browserName"] = "mirq"
        return caps


# The island page's commands that move, fold or focus the island window.
ISLAND_GEOMETRY = ("set_collapsed", "set_island_rect", "focus_window", "reposition", "island_drag",
                   "reset_island_position")


class CommandError(Exception):
    """A page command's error text."""


class Mirq:
    """One run of the real mirq on the session, driven through its own web views."""

    def __init__(self, session, env=None, args=()):
        self.session = session
        self.extra_env = dict(env or {})
        self.args = list(args)
        self.proc = None
        self.driver_proc = None
        self.driver = None
        self.handles = {}
        self.current = None
        self.runs = 0

    @property
    def log_path(self):
        return self.session.data / "mirq.log"

    def start(self):
        self.runs += 1
        port = free_port()
        env = {**self.session.env, "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}",
               **self.extra_env}
        self.out_path = self.session.root / f"mirq-{self.runs}.out"
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([MIRQ, "--automation", *self.args], env=env,
                                         stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: port_open(port) or self.proc.poll() is not None, ATTACH_TIMEOUT,
                 "mirq's inspector port")
        self._check_running()
        self.inspector_port = port
        return self.attach()

    @property
    def driver_log_path(self):
        return self.session.root / f"webdriver-{self.runs}.log"

    def _check_running(self):
        """AssertionError with what mirq (or WebKitWebDriver) said, once either has ended."""
        if self.proc is not None and self.proc.poll() is not None:
            raise AssertionError(f"mirq ended with {self.proc.returncode}:\n{self.output()}")
        if self.driver_proc is not None and self.driver_proc.poll() is not None:
            log = self.driver_log_path.read_text(errors="replace")
            raise AssertionError(
                f"WebKitWebDriver ended with {self.driver_proc.returncode}:\n{log[-4000:]}")

    def _until(self, check, what):
        """Calls `check` until it gives something true, within ATTACH_TIMEOUT. A WebDriver error
        on the way counts as "not yet" (a view still loading, a session request refused while
        mirq starts); only the last one is kept, for the failure. A lost session is for `attach`
        to handle; mirq or WebKitWebDriver ending fails at once."""
        last = None

        def attempt():
            nonlocal last
            self._check_running()
            try:
                return check()
            except InvalidSessionIdException:
                raise
            except WebDriverException as e:
                last = e
                return None
        try:
            return wait_for(attempt, ATTACH_TIMEOUT, what, interval=0.2)
        except AssertionError as e:
            log = self.driver_log_path.read_text(errors="replace")[-4000:]
            raise AssertionError(f"{e}; the last WebDriver error: {last!r}\n"
                                 f"--- WebKitWebDriver ---\n{log}") from last

    def attach(self, attempts=3):
        """Starts WebKitWebDriver on mirq's inspector port and a session on both views.

        On a busy machine WebKitWebDriver may lose its connection to mirq's inspector while the
        session starts: the command in flight fails with an "unknown error" without a message and
        the session is gone ("session deleted because of page crash or hang"). The attach then
        starts again with a new WebKitWebDriver, a few times. A web process that crashed is mirq's
        own failure and fails at once, as does mirq ending."""
        for _ in range(attempts):
            try:
                return self._attach_once()
            except InvalidSessionIdException as e:
                lost = e
                self.detach()
                self._check_running()
                crashed = [line for line in self.log() if "its web process ended" in line]
                assert not crashed, crashed
        log = self.driver_log_path.read_text(errors="replace")
        raise AssertionError(f"no WebDriver session on mirq in {attempts} attempts: {lost!r}\n"
                             f"--- WebKitWebDriver ---\n{log[-4000:]}") from lost

    def _attach_once(self):
        driver_port = free_port()
        with open(self.driver_log_path, "ab") as log:
            self.driver_proc = subprocess.Popen(
                ["WebKitWebDriver", f"--target=127.0.0.1:{self.inspector_port}",
                 f"--port={driver_port}"],
                env=self.session.env, stdout=log, stderr=subprocess.STDOUT)
        self._until(lambda: port_open(driver_port), "WebKitWebDriver's port")
        url = f"http://127.0.0.1:{driver_port}"
        self.driver = self._until(lambda: webdriver.Remote(command_executor=url,
                                                           options=MirqOptions()),
                                  "a WebDriver session on mirq")
        self.driver.set_script_timeout(60)
        self._find_views()
        for label in ("island", "settings"):
            self.wait_loaded(label)
        return self

    def _find_views(self):
        seen = []

        def found():
            seen.clear()
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                page = self.driver.execute_script(
                    "return [location.href, window.__MIRQ__ ? window.__MIRQ__.label : null]")
                seen.append(page)
                if page[1]:
                    self.handles[page[1]] = handle
            return len(self.handles) == 2
        try:
            self._until(found, "the island and settings views")
        except AssertionError as e:
            raise AssertionError(f"the session's views (address, label): {seen}; {e}") from None
        finally:
            self.current = None

    def wait_loaded(self, label):
        def loaded():
            self.current = None  # a failed switch leaves no view current
            return self.script(label, "return document.readyState") == "complete"
        self._until(loaded, f"the {label} page to load")

    def view(self, label):
        if self.current != label:
            self.driver.switch_to.window(self.handles[label])
            self.current = label

    def script(self, label, js, *args):
        self.view(label)
        return self.driver.execute_script(js, *args)

    def async_script(self, label, js, *args):
        self.view(label)
        return self.driver.execute_async_script(js, *args)

    def invoke(self, label, cmd, args=None):
        """The command's result as the page gets it; CommandError with its error text."""
        r = self.async_script(label, """
            const [cmd, args, done] = arguments;
            window.__MIRQ__.invoke(cmd, args === null ? undefined : args).then(
              (v) => done({ok: v === undefined ? null : v}),
              (e) => done({err: typeof e === 'string' ? e : ('not a text: ' + String(e))}));
        """, cmd, args)
        if "err" in r:
            raise CommandError(r["err"])
        return r["ok"]

    def at_rest(self, selector):
        """Once the island page's element `selector` stays where it is (its view faded in, and
        the element, the island and the mascot in the same place after three animation frames),
        their rectangles in page pixels: {"node", "island", "mascot"}: [x, y, width, height].
        None while something still moves; what moved is kept in `last_motion`. A move of less
        than half a pixel counts as rest: a spring's last creep, which a busy machine stretches
        over many seconds, changes neither a picture nor where a click lands."""
        found = self.async_script("island", """
            const [selector, done] = arguments;
            const box = (e) => {
              const r = e.getBoundingClientRect();
              return [r.x, r.y, r.width, r.height];
            };
            const now = () => {
              const node = document.querySelector(selector);
              const view = node && node.closest('section.view.on');
              if (!view) return null;
              const s = getComputedStyle(view);
              return {opacity: s.opacity, transform: s.transform, node: box(node),
                      island: box(document.getElementById('island')),
                      mascot: box(document.getElementById('bot-canvas'))};
            };
            const before = JSON.stringify(now());
            let frames = 0;
            const frame = () => {
              if (++frames < 3) return requestAnimationFrame(frame);
              const after = now();
              const was = JSON.parse(before);
              const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 0.5);
              const still = after !== null && was !== null &&
                ['node', 'island', 'mascot'].every((k) => near(after[k], was[k])) &&
                after.opacity === '1' &&
                ['none', 'matrix(1, 0, 0, 1, 0, 0)'].includes(after.transform);
              done(still ? after : {moving: {before: was, after}});
            };
            requestAnimationFrame(frame);
        """, selector)
        if found is not None and "moving" in found:
            self.last_motion = found["moving"]
            return None
        return found

    def hold_island_page(self):
        """From now on the island page's own geometry commands (its presence, card, drag and
        focus) answer null without reaching mirq, so that the test alone decides the island's
        state; the test sends them from the settings view."""
        self.script("island", """
            const h = window.webkit.messageHandlers.mirq;
            const send = h.postMessage.bind(h);
            const held = new Set(arguments[0]);
            h.postMessage = (m) =>
              (held.has(m && m.cmd) ? Promise.resolve('{"ok":null}') : send(m));
        """, list(ISLAND_GEOMETRY))

    def listen(self, label, name):
        """Starts keeping the events of `name` that `label` hears."""
        self.script(label, """
            const [name] = arguments;
            const all = window.__TEST_EVENTS__ || (window.__TEST_EVENTS__ = {});
            if (!all[name]) {
              all[name] = [];
              window.__MIRQ__.listen(name, (p) => all[name].push(p));
            }
        """, name)

    def events(self, label, name):
        return self.script(label, """
            const all = window.__TEST_EVENTS__ || {};
            return all[arguments[0]] || [];
        """, name)

    def wait_events(self, label, name, count, timeout=30):
        return wait_for(lambda: (lambda e: e if len(e) >= count else None)(
            self.events(label, name)), timeout, f"{count} {name} events in {label}")

    def diagnostics(self, label):
        return self.script(label, "return window.__MIRQ_DIAG__")

    def output(self):
        return self.out_path.read_text(errors="replace") if self.out_path.exists() else ""

    def log(self):
        """mirq.log's messages, without their time stamps."""
        if not self.log_path.exists():
            return []
        return [line[20:] for line in self.log_path.read_text(errors="replace").splitlines()]

    def wait_log(self, message, timeout=30):
        return wait_for(lambda: message in self.log(), timeout, f"the log line {message!r}")

    def detach(self):
        """Ends the WebDriver session and WebKitWebDriver; mirq runs on."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except WebDriverException:
                pass
            self.driver = None
        end_process(self.driver_proc)
        self.driver_proc = None
        self.handles.clear()
        self.current = None

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Ends mirq with `sig` (after WebDriver); its exit status."""
        self.detach()
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"mirq did not end within {timeout} s of signal {sig}")

    def wait_exit(self, timeout=15):
        """Waits for mirq to end by itself; its exit status."""
        try:
            code = self.proc.wait(timeout)
        finally:
            self.detach()
        return code


def permission_request(session, command, session_id="s-desktop"):
    """Claude Code asking to run the Bash `command`: the mirq-hook in mirq's bin, given a
    PermissionRequest. Its stdout is a pipe; permission_answer reads what it printed."""
    event = {"hook_event_name": "PermissionRequest", "session_id": session_id,
             "cwd": str(session.home), "tool_name": "Bash", "tool_input": {"command": command}}
    proc = session.spawn(f"hook-{session_id}",
                         [str(session.data / "bin" / "mirq-hook"), "PermissionRequest"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write(json.dumps(event).encode())
    proc.stdin.close()
    proc.stdin = None  # communicate() reads stdout only
    return proc


def left_to_terminal(mirq, request_id):
    """Whether the relay gave the request to the terminal because the island did not acknowledge
    it within its 0.8 s; on a machine that busy the hook prints nothing and the island's card
    proves nothing, so the tests ask again."""
    late = f"hook id={request_id} island never acknowledged"
    return any(line.startswith(late) for line in mirq.log())


def card_at_rest(mirq, request_id, selector, timeout):
    """The island's `selector` at rest for the held request `request_id` (Mirq.at_rest), or None
    once the relay has left the request to the terminal."""
    def rest():
        if left_to_terminal(mirq, request_id):
            return "late"
        return mirq.at_rest(selector)
    mirq.last_motion = None
    try:
        found = wait_for(rest, timeout, f"{selector} at rest")
    except AssertionError as e:
        raise AssertionError(f"{e}; last seen moving: {mirq.last_motion}") from None
    return None if found == "late" else found


def permission_answer(proc, timeout=20):
    """What the hook printed once it ended: "allow", "deny: {message}", or None for nothing (the
    request left to the terminal)."""
    out = proc.communicate(timeout=timeout)[0].decode().strip()
    if not out:
        return None
    decision = json.loads(out)["hookSpecificOutput"]["decision"]
    if decision["behavior"] == "deny":
        return f"deny: {decision['message']}"
    return decision["behavior"]


def print_failure_context(session, mirq):
    """What a failed test's reader needs: mirq's output and its log."""
    if mirq is not None:
        sys.stderr.write("--- mirq output ---\n" + mirq.output()[-8000:] + "\n")
        sys.stderr.write("--- mirq.log ---\n" + "\n".join(mirq.log()[-80:]) + "\n")

