"""A terminal with more than one window, as some terminal programs are: one GTK window per title,
shown in their order, then the hook run as this program's child with an event on its standard
input, as a terminal runs the agent that runs the hook. It prints "ready" once the hook answered,
and runs until it is ended.

    terminal_stand_in.py HOOK EVENT_JSON TITLE...
"""

import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    hook, event, titles = sys.argv[1], sys.argv[2], sys.argv[3:]
    pending = list(titles)

    def show_next(*_):
        if not pending:
            subprocess.run([hook, "SessionStart"], input=event.encode(), stdout=subprocess.DEVNULL,
                           check=False)
            print("ready", flush=True)
            return False
        window = Gtk.Window(title=pending.pop(0))
        window.set_default_size(300, 200)
        # The next window comes once the window manager has this one, so the list keeps the order.
        window.connect("map-event", lambda *_: GLib.idle_add(show_next) and False)
        window.show_all()
        return False

    show_next()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
