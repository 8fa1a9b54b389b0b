#!/usr/bin/python3
"""Stand-ins for the desktop's D-Bus services, recording what they are sent:
org.freedesktop.Notifications (Notify) and org.freedesktop.FileManager1
(ShowItems). Each call becomes one JSON line in the file given; "ready" is
written once both names are owned. With --markup the notification service
announces "body-markup", as GNOME Shell and Plasma do. Runs on the session
bus of DBUS_SESSION_BUS_ADDRESS until killed. Needs python3-gi (Debian's)."""
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>"""

log = open(sys.argv[1], "a", buffering=1, encoding="utf-8")
capabilities = ["body", "body-markup"] if "--markup" in sys.argv[2:] else ["body"]
info = Gio.DBusNodeInfo.new_for_xml(XML)
owned = set()
next_id = [0]


def on_call(connection, sender, path, interface, method, params, invocation):
    args = params.unpack()
    if method == "Notify":
        app, _, icon, summary, body, _, hints, _ = args
        log.write(json.dumps({"call": "Notify", "app": app, "icon": icon, "summary": summary, "body": body,
                              "desktop_entry": hints.get("desktop-entry")}, ensure_ascii=False) + "\n")
        next_id[0] += 1
        invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (capabilities,)))
    elif method == "ShowItems":
        log.write(json.dumps({"call": "ShowItems", "uris": args[0]}, ensure_ascii=False) + "\n")
        invocation.return_value(None)


def on_bus(connection, name):
    interface = info.interfaces[0] if "Notifications" in name else info.interfaces[1]
    path = "/" + name.replace(".", "/")
    connection.register_object(path, interface, on_call, None, None)


def on_name(connection, name):
    owned.add(name)
    if len(owned) == 2:
        log.write("ready\n")


for name in ("org.freedesktop.Notifications", "org.freedesktop.FileManager1"):
    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
GLib.MainLoop().run()
