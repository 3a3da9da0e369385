"""A small org.freedesktop.Notifications server on the session bus, for the application tests.

Run with the system's python3 (it needs python3-gi). It prints one JSON line on standard output
when it owns the name ({"ready": true}) and one for each Notify call ({"id", "app_name",
"summary", "body", "actions", "hints"}); a line "invoke <id> <action>" on standard input makes it
emit ActionInvoked, as a click on the notification does. With the argument --markup it also
advertises "body-markup", as servers that read the body as markup do.
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"
last_id = 0
connection = None


def say(record):
    print(json.dumps(record), flush=True)


def on_call(conn, sender, path, interface, method, params, invocation):
    global last_id
    if method == "Notify":
        app_name, _, _, summary, body, actions, hints, _ = params.unpack()
        last_id += 1
        say({"id": last_id, "app_name": app_name, "summary": summary, "body": body,
             "actions": actions, "hints": {k: str(v) for k, v in hints.items()}})
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "GetCapabilities":
        capabilities = ["actions", "body"] + (["body-markup"] if "--markup" in sys.argv else [])
        invocation.return_value(GLib.Variant("(as)", (capabilities,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "tessary-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if len(words) == 3 and words[0] == "invoke":
        connection.emit_signal(None, PATH, NAME, "ActionInvoked",
                               GLib.Variant("(us)", (int(words[1]), words[2])))
        connection.flush_sync(None)
    return True


def on_bus(conn, name):
    global connection
    connection = conn
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    conn.register_object(PATH, node.interfaces[0], on_call, None, None)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda conn, name: say({"ready": True}), lambda conn, name: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
loop.run()
