#!/usr/bin/python3
"""A stand-in for firewalld on a private bus, answering the queries the
receiver makes: the zone of an interface, the default zone, a zone's ports,
rich rules and settings. Usage: firewalld_standin.py LOG ZONE [PORT/PROTO...]
-- every interface is in ZONE, which opens the ports given ("53117/tcp",
"50000-60000/tcp"). Each call is one JSON line in LOG; "ready" once the name
is owned. Runs on DBUS_SYSTEM_BUS_ADDRESS (a bus the test started) until
killed. Needs python3-gi."""
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.fedoraproject.FirewallD1">
    <method name="getDefaultZone"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.fedoraproject.FirewallD1.zone">
    <method name="getZoneOfInterface"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="getPorts"><arg type="s" direction="in"/><arg type="aas" direction="out"/></method>
    <method name="getRichRules"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
    <method name="getZoneSettings2"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>"""

log = open(sys.argv[1], "a", buffering=1, encoding="utf-8")
zone = sys.argv[2]
ports = [p.split("/") for p in sys.argv[3:]]
info = Gio.DBusNodeInfo.new_for_xml(XML)


def on_call(connection, sender, path, interface, method, params, invocation):
    args = params.unpack()
    log.write(json.dumps({"call": method, "args": list(args)}) + "\n")
    if method == "getDefaultZone":
        invocation.return_value(GLib.Variant("(s)", (zone,)))
    elif method == "getZoneOfInterface":
        invocation.return_value(GLib.Variant("(s)", (zone if args[0] != "lo" else "",)))
    elif method == "getPorts":
        invocation.return_value(GLib.Variant("(aas)", (ports,)))
    elif method == "getRichRules":
        invocation.return_value(GLib.Variant("(as)", ([],)))
    elif method == "getZoneSettings2":
        invocation.return_value(GLib.Variant("(a{sv})", ({"target": GLib.Variant("s", "default")},)))


def on_bus(connection, name):
    for interface in info.interfaces:
        connection.register_object("/org/fedoraproject/FirewallD1", interface, on_call, None, None)


def on_name(connection, name):
    log.write("ready\n")


Gio.bus_own_name(Gio.BusType.SYSTEM, "org.fedoraproject.FirewallD1", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 None)
GLib.MainLoop().run()
