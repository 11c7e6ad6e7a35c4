"""The tray icon as a tray host sees it: the StatusNotifierItem that mirq registered with the
stand-in watcher, and its menu over dbusmenu (GetLayout, Event "clicked")."""

import time

import dbus

from desktop import wait_for

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Tray:
    def __init__(self, session):
        self.bus = dbus.bus.BusConnection(session.env["DBUS_SESSION_BUS_ADDRESS"])

    def close(self):
        self.bus.close()

    def _registered(self):
        watcher = self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                            dbus_interface=PROPS)
        # Only items whose owner is still on the bus (an earlier run's may linger).
        live = []
        for item in items:
            name = item[: item.index("/")]
            if self.bus.name_has_owner(name):
                live.append(str(item))
        return live

    def item(self, timeout=10):
        """(bus name, object path) of mirq's item."""
        items = wait_for(self._registered, timeout, "mirq's tray item")
        item = items[-1]
        i = item.index("/")
        return item[:i], item[i:]

    def properties(self):
        name, path = self.item()
        obj = self.bus.get_object(name, path)
        return {str(k): v for k, v in obj.GetAll(ITEM, dbus_interface=PROPS).items()}

    def _menu(self):
        name, _ = self.item()
        return self.bus.get_object(name, str(self.properties()["Menu"]))

    def layout(self):
        """The menu's entries in order: (id, label or None, type)."""
        _, (_, _, children) = self._menu().GetLayout(0, -1, [], dbus_interface=MENU)
        out = []
        for child in children:
            ident, props, _ = child
            out.append((int(ident), str(props["label"]) if "label" in props else None,
                        str(props.get("type", "standard"))))
        return out

    def click(self, label):
        ids = [i for i, text, _ in self.layout() if text == label]
        assert ids, f"no menu item {label!r} in {self.layout()}"
        self._menu().Event(ids[0], "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(int(time.time())), dbus_interface=MENU)
