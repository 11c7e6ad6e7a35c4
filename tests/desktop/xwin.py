"""The desktop's windows as the X server sees them, through python3-xlib: geometry, window-manager
state, hints and input shape, and the window manager's close request."""

import threading
import time
from dataclasses import dataclass

from Xlib import X, Xatom, display as xdisplay
from Xlib.ext import shape
from Xlib.protocol import event


@dataclass
class Window:
    id: int
    title: str
    x: int
    y: int
    width: int
    height: int
    mapped: bool
    states: list
    types: list
    accepts_input: bool
    frame: tuple  # left, right, top, bottom


class Desktop:
    def __init__(self, name):
        self.d = xdisplay.Display(name)
        self.root = self.d.screen().root
        self.atom = self.d.intern_atom

    def close(self):
        self.d.close()

    def _title(self, w):
        try:
            prop = w.get_full_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"))
            if prop is not None:
                return prop.value.decode("utf-8", "replace")
            name = w.get_wm_name()
            return name if isinstance(name, str) else (name or b"").decode("latin-1")
        except Exception:
            return ""

    def _walk(self, w):
        try:
            children = w.query_tree().children
        except Exception:
            return
        for c in children:
            yield c
            yield from self._walk(c)

    def find(self, title):
        """The client windows titled `title` (with WM_CLASS mirq), mapped ones first."""
        found = []
        for w in self._walk(self.root):
            try:
                cls = w.get_wm_class()
            except Exception:
                continue
            if cls and cls[0] == "mirq" and self._title(w) == title:
                info = self.describe(w)
                if info.width > 1 or info.mapped:
                    found.append(info)
        found.sort(key=lambda i: not i.mapped)
        return found

    def describe_id(self, wid):
        return self.describe(self.d.create_resource_object("window", wid))

    def window(self, title):
        found = self.find(title)
        assert found, f"no window titled {title!r}"
        return found[0]

    def _atom_names(self, w, prop):
        value = w.get_full_property(self.atom(prop), Xatom.ATOM)
        return [self.d.get_atom_name(a) for a in value.value] if value else []

    def describe(self, w):
        geometry = w.get_geometry()
        pos = w.translate_coords(self.root, 0, 0)
        attrs = w.get_attributes()
        hints = w.get_wm_hints()
        accepts = True
        if hints is not None and hints.flags & 1:  # InputHint
            accepts = bool(hints.input)
        extents = w.get_full_property(self.atom("_NET_FRAME_EXTENTS"), Xatom.CARDINAL)
        return Window(
            id=w.id, title=self._title(w), x=-pos.x, y=-pos.y, width=geometry.width,
            height=geometry.height, mapped=attrs.map_state == X.IsViewable,
            states=self._atom_names(w, "_NET_WM_STATE"),
            types=self._atom_names(w, "_NET_WM_WINDOW_TYPE"), accepts_input=accepts,
            frame=tuple(extents.value) if extents else (0, 0, 0, 0))

    def paint_root(self, pixel):
        """Gives the desktop behind the windows a solid colour (0xRRGGBB on a 24-bit screen),
        as a wallpaper setter does: a root pixmap the compositor draws."""
        screen = self.d.screen()
        width, height = screen.width_in_pixels, screen.height_in_pixels
        pixmap = self.root.create_pixmap(width, height, screen.root_depth)
        gc = pixmap.create_gc(foreground=pixel)
        pixmap.fill_rectangle(gc, 0, 0, width, height)
        for name in ("_XROOTPMAP_ID", "ESETROOT_PMAP_ID"):
            self.root.change_property(self.atom(name), Xatom.PIXMAP, 32, [pixmap.id])
        self.root.change_attributes(background_pixmap=pixmap)
        self.root.clear_area(0, 0, 0, 0)
        # The pixmap outlives this connection.
        self.d.set_close_down_mode(X.RetainPermanent)
        self.d.sync()

    def active(self):
        value = self.root.get_full_property(self.atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW)
        return value.value[0] if value and len(value.value) else 0

    def input_rectangles(self, wid):
        w = self.d.create_resource_object("window", wid)
        r = w.shape_get_rectangles(shape.SK.Input)
        return [(x.x, x.y, x.width, x.height) for x in r.rectangles]

    def ask_to_close(self, wid):
        """What a title bar's close button does: WM_DELETE_WINDOW."""
        w = self.d.create_resource_object("window", wid)
        msg = event.ClientMessage(window=w, client_type=self.atom("WM_PROTOCOLS"),
                                  data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime,
                                             0, 0, 0]))
        w.send_event(msg)
        self.d.flush()


class SilentClipboardOwner:
    """Takes the CLIPBOARD and never answers a request for its contents."""

    def __init__(self, name):
        self.d = xdisplay.Display(name)
        self.w = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.w.set_selection_owner(self.d.intern_atom("CLIPBOARD"), X.CurrentTime)
        self.d.flush()
        assert self.d.get_selection_owner(self.d.intern_atom("CLIPBOARD")) == self.w

    def close(self):
        self.d.close()


class SlowClipboardOwner:
    """Takes the CLIPBOARD and sends its text in `chunks` incremental pieces, `pause` seconds
    apart: an owner that is slow but keeps answering, as a busy machine makes a large copy."""

    def __init__(self, name, text, chunks, pause):
        self.d = xdisplay.Display(name)
        self.data = text.encode()
        self.chunks, self.pause = chunks, pause
        self.atom = self.d.intern_atom
        self.w = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.w.set_selection_owner(self.atom("CLIPBOARD"), X.CurrentTime)
        self.d.flush()
        assert self.d.get_selection_owner(self.atom("CLIPBOARD")) == self.w
        self.done = threading.Event()
        self.sent = 0  # pieces of text sent
        self.requests = []  # the targets asked for, in order
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        utf8, targets, incr = self.atom("UTF8_STRING"), self.atom("TARGETS"), self.atom("INCR")
        size = -(-len(self.data) // self.chunks)
        pieces = [self.data[i:i + size] for i in range(0, len(self.data), size)] + [b""]
        # The transfers under way, as a real owner serves several requestors at once:
        # (requestor id, property) -> [requestor, pieces left, when the next piece is due or None]
        transfers = {}
        while not self.done.is_set():
            now = time.monotonic()
            for key, (requestor, left, due) in list(transfers.items()):
                if due is not None and now >= due:
                    requestor.change_property(key[1], utf8, 8, left.pop(0))
                    self.sent += 1
                    if left:
                        transfers[key][2] = None
                    else:
                        del transfers[key]
                    self.d.flush()
            if not self.d.pending_events():
                time.sleep(0.02)
                continue
            e = self.d.next_event()
            if e.type == X.SelectionRequest:
                self.requests.append(self.d.get_atom_name(e.target))
                prop = e.property or e.target
                if e.target == targets:
                    e.requestor.change_property(prop, Xatom.ATOM, 32, [targets, utf8])
                elif e.target == utf8:
                    e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
                    e.requestor.change_property(prop, incr, 32, [len(self.data)])
                    transfers[(e.requestor.id, prop)] = [e.requestor, list(pieces), None]
                else:
                    prop = X.NONE
                self.d.send_event(e.requestor, event.SelectionNotify(
                    time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
                    property=prop))
                self.d.flush()
            elif e.type == X.PropertyNotify and e.state == X.PropertyDelete:
                t = transfers.get((e.window.id, e.atom))
                if t and t[2] is None:
                    # The requestor took the last piece: the next one, after a pause (the closing
                    # empty piece at once).
                    t[2] = time.monotonic() + (self.pause if t[1][0] else 0)

    def close(self):
        self.done.set()
        self.thread.join(5)
        self.d.close()


class KeyGrabber:
    """Another program that holds a key combination (Ctrl+Alt+key) on the root window."""

    def __init__(self, name, keysym_name):
        from Xlib import XK
        self.d = xdisplay.Display(name)
        root = self.d.screen().root
        code = self.d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
        # With and without Caps Lock and Num Lock, as keybinder grabs.
        for extra in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
            root.grab_key(code, X.ControlMask | X.Mod1Mask | extra, True, X.GrabModeAsync,
                          X.GrabModeAsync)
        self.d.sync()

    def close(self):
        self.d.close()


class Popup:
    """Another program's override-redirect window (no window manager frame, stacked where it is
    mapped: on top), filled white with a line of harmless text, as a tooltip or a menu is. With
    `parent` (a window id) it is made a child of that window, at (x, y) inside it."""

    def __init__(self, name, x, y, width, height, text="Runs the project's unit tests",
                 parent=None):
        self.d = xdisplay.Display(name)
        screen = self.d.screen()
        under = screen.root if parent is None else self.d.create_resource_object("window", parent)
        # The screen's own visual named, not the parent's copied: a parent may have an alpha
        # channel (the island has), and a white of that visual would be transparent.
        self.w = under.create_window(
            x, y, width, height, 0, screen.root_depth, X.InputOutput, screen.root_visual,
            override_redirect=True, background_pixel=screen.white_pixel, border_pixel=0,
            colormap=screen.default_colormap, event_mask=X.ExposureMask)
        self.w.map()
        # Drawn once the server has shown it.
        while self.d.next_event().type != X.Expose:
            pass
        gc = self.w.create_gc(foreground=screen.black_pixel, background=screen.white_pixel)
        self.w.draw_text(gc, 12, height // 2, text.encode())
        self.d.sync()

    def close(self):
        self.w.destroy()
        self.d.sync()
        self.d.close()
