"""The browser bridge's registration in a test's data folder, in the desktop's layout: the host in
{data}/bin, its manifest and browsers.json in {data}/native-host. The tests' stand-in browser is
bash, registered as a browser in the test's folder only: it starts the host as a Chromium-family
browser does, the extension's origin as the one argument, and stays its parent."""
import json
import os
import shutil

STAND_IN = os.path.realpath(shutil.which("bash") or "/bin/bash")
ORIGIN = "chrome-extension://test/"


def register(data, origins=(ORIGIN,), browsers=(STAND_IN,)):
    """Writes the manifest for {data}/bin/mirq-native-host and the browsers it accepts."""
    folder = os.path.join(data, "native-host")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "app.mirq.host.json"), "w", encoding="utf-8") as f:
        json.dump({"name": "app.mirq.host",
                   "description": "Mirq: browser extension to desktop app bridge",
                   "path": os.path.join(data, "bin", "mirq-native-host"), "type": "stdio",
                   "allowed_origins": list(origins)}, f, indent=2)
    with open(os.path.join(folder, "browsers.json"), "w", encoding="utf-8") as f:
        json.dump({"browsers": [{"name": "Test", "programs": list(browsers)}]}, f, indent=2)


def install(program, data, **registration):
    """Copies the host into {data}/bin and registers it; returns its path there."""
    os.makedirs(os.path.join(data, "bin"), exist_ok=True)
    installed = os.path.join(data, "bin", "mirq-native-host")
    shutil.copy2(program, installed)
    register(data, **registration)
    return installed


def as_browser(argv):
    """The command line that runs argv under the stand-in browser (two commands, so that bash
    does not exec the host in its own place)."""
    return [STAND_IN, "-c", '"$@"; exit $?', "bash"] + list(argv)
