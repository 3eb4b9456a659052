"""A stand-in for a desktop panel's status-item area, on the session bus of
DBUS_SESSION_BUS_ADDRESS: it is the StatusNotifierWatcher
(org.kde.StatusNotifierWatcher at /StatusNotifierWatcher) and a
StatusNotifierHost, reads the registered items' org.kde.StatusNotifierItem
properties and their com.canonical.dbusmenu menus, and clicks menu items
through the menu's Event call, as a panel does.

    status_panel.py CONTROL_PORT

Needs Debian's GObject bindings (python3-gi), so run it with /usr/bin/python3.
Prints "ready" once the watcher's name is owned. Control lines, one JSON or
word answer each:
  item            -> {"service", "path", "props": {...}, "icon": "#rrggbb"}
                     for the latest registered item ("none" without one);
                     icon is the colour at the centre of the PNG that
                     IconThemePath/IconName names
  menu            -> [{"id", "label", "enabled", "visible", "type"}, ...]
                     the root's children, from GetLayout
  click <id>      -> "ok" after Event(id, "clicked", ...) returned
"""

import json
import os
import struct
import sys
import threading
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_support import ControlChannel, listen  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

lock = threading.Lock()
items = []  # (service, path)
bus = None


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        # A bus name or, as Ayatana's indicators send it, an object path on
        # the caller's own connection.
        if service.startswith("/"):
            entry = (sender, service)
        else:
            entry = (service, "/StatusNotifierItem")
        with lock:
            items.append(entry)
        sys.stderr.write("status_panel: item %s %s\n" % entry)
        invocation.return_value(None)
        connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (entry[0] + entry[1],)))
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        with lock:
            return GLib.Variant("as", [s + p for s, p in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def png_centre(path):
    """The colour at the centre of an 8-bit RGB or RGBA PNG, as #rrggbb."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "not-png"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    channels = {2: 3, 6: 4}[colour]
    assert depth == 8
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        previous = line
    pixel = rows[height // 2][(width // 2) * channels:(width // 2) * channels + 3]
    return "#%02x%02x%02x" % tuple(pixel)


def call(service, path, interface, method, params, reply_type):
    return bus.call_sync(service, path, interface, method, params,
                         GLib.VariantType.new(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


class Control(ControlChannel):
    def handle(self, words):
        with lock:
            entry = items[-1] if items else None
        if entry is None:
            return "none"
        service, path = entry
        if words[0] == "item":
            (props,) = call(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                            GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                            "(a{sv})").unpack()
            icon = "none"
            if props.get("IconName") and props.get("IconThemePath"):
                png = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
                icon = png_centre(png) if os.path.exists(png) else "missing"
            return json.dumps({"service": service, "path": path, "props": props, "icon": icon})
        menu_path = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                         "(v)").unpack()[0]
        if words[0] == "menu":
            _, layout = call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                             GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
            entries = []
            for child in layout[2]:
                child_id, props, _ = child
                entries.append({"id": child_id, "label": props.get("label", ""),
                                "enabled": props.get("enabled", True),
                                "visible": props.get("visible", True),
                                "type": props.get("type", "standard")})
            return json.dumps(entries)
        if words[0] == "click":
            call(service, menu_path, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (int(words[1]), "clicked", GLib.Variant("s", ""), 0)),
                 None)
            return "ok"
        raise ValueError("unknown command " + words[0])


def main():
    global bus
    port = int(sys.argv[1])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get_property,
                        None)
    loop = GLib.MainLoop()

    def acquired(connection, name):
        if name == "org.kde.StatusNotifierWatcher":
            Control(listen("127.0.0.1", port), lambda line: sys.stderr.write(line + "\n")).start()
            print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE, acquired, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierHost-%d" % os.getpid(),
                                   Gio.BusNameOwnerFlags.NONE, None, None)
    loop.run()


if __name__ == "__main__":
    main()
