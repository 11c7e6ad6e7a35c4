"""A program to drag from, as a file manager is: a small GTK window at a given place whose drag
offers the given file names as a text/uri-list (names that are no UTF-8 come in the links as
percent escapes), other links as they are, or with --text only a text. It prints "ready" once
its window is shown; the test then drags from it with xdotool.

    drag_source.py X Y [--text TEXT] [--list FILE] [NAME_OR_LINK...]

--list reads one name or link per line from FILE (for very many of them).
"""

import argparse
import os
import sys
from urllib.parse import quote

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def as_link(item):
    if "://" in item:
        return item
    return "file://" + quote(os.fsencode(item))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("x", type=int)
    parser.add_argument("y", type=int)
    parser.add_argument("--text")
    parser.add_argument("--list")
    parser.add_argument("items", nargs="*")
    args = parser.parse_args()
    items = list(args.items)
    if args.list:
        with open(args.list, encoding="utf-8", errors="surrogateescape") as f:
            items += [line.rstrip("\n") for line in f if line.strip()]
    links = [as_link(i) for i in items]

    window = Gtk.Window(title="drag source")
    window.set_default_size(120, 120)
    window.move(args.x, args.y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)
    if args.text is not None:
        targets = [Gtk.TargetEntry.new("text/plain", 0, 0)]
    else:
        targets = [Gtk.TargetEntry.new("text/uri-list", 0, 0)]
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)

    def on_get(_widget, _context, selection, _info, _time):
        if args.text is not None:
            selection.set_text(args.text, -1)
        else:
            selection.set_uris(links)

    box.connect("drag-data-get", on_get)

    def on_mapped(*_):
        print("ready", flush=True)
        return False

    window.connect("map-event", on_mapped)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
