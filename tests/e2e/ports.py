"""Loopback ports for tests that never depend on a fixed port being free: one the kernel picks,
one the test holds so that every connection to it is refused, and a gateway.json that keeps a
test's gateway off the ports a user's Mirq takes."""
import json
import os
import socket
import time


def kernel_port():
    """A port the kernel found free just now, for a program under test to listen on (a gateway
    moves on to another port should someone take it meanwhile: see gateway_port)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_size(log_path):
    return os.path.getsize(log_path) if os.path.exists(log_path) else 0


def gateway_port(log_path, offset=0, timeout=30):
    """The port the in-app gateway listens on, from the first listening line its mirq.log got
    after byte `offset`: the configured port, or the next free one when another program took that
    meanwhile. None when no such line came within `timeout` seconds."""
    marker = "gateway: listening on 127.0.0.1:"
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(log_path, "rb") as f:
                f.seek(offset)
                text = f.read().decode(errors="replace")
        except FileNotFoundError:
            text = ""
        for line in text.splitlines():
            if marker in line:
                return int(line.split(marker, 1)[1].split(" ", 1)[0])
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)


class Held:
    """Sockets that hold a port until close()."""

    def __init__(self, sockets):
        self.sockets = sockets

    def close(self):
        for s in self.sockets:
            s.close()


def refused_port():
    """(port, Held): a loopback port held bound and not listening, on 127.0.0.1 and, where the
    machine has it, on ::1, until the Held is closed: a connection to it is refused and nobody
    else can listen there meanwhile."""
    v4 = socket.socket()
    v4.bind(("127.0.0.1", 0))
    port = v4.getsockname()[1]
    held = [v4]
    try:
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::1", port))
        held.append(v6)
    except OSError:
        pass
    return port, Held(held)


def data_folder(env):
    """The data folder a program started with `env` uses: an absolute MIRQ_DATA_DIR, else Mirq in
    the XDG data folder; None without an absolute home folder."""
    given = env.get("MIRQ_DATA_DIR", "")
    if os.path.isabs(given):
        return given
    xdg = env.get("XDG_DATA_HOME", "")
    if not os.path.isabs(xdg):
        home = env.get("HOME", "")
        if not os.path.isabs(home):
            return None
        xdg = os.path.join(home, ".local", "share")
    return os.path.join(xdg, "Mirq")


def own_gateway_port(env):
    """Gives the data folder of `env` a gateway.json that names a port from the kernel, unless it
    has one, so that the in-app gateway never listens on the user's ports (the token and the
    upstream are filled in when it is read). A folder that cannot take it is left as it is."""
    folder = data_folder(env)
    if folder is None:
        return
    path = os.path.join(folder, "gateway.json")
    if os.path.lexists(path):
        return
    try:
        os.makedirs(folder, 0o700, exist_ok=True)
        with open(path, "x") as f:
            json.dump({"port": kernel_port()}, f)
    except OSError:
        pass
