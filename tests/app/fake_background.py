#!/usr/bin/python3
"""A stand-in for tessary-background on the session bus, for the tests of the window's and the
runner's side: it owns org.tessary.Desktop.Background (exiting 0 at once when another copy owns
it) and logs every method call, one JSON line each, to $TESSARY_FAKE_BACKGROUND_LOG, with the
caller's bus name, its own working folder and session id.

Call answers {"ok": {"request": <the request as received>}}, except for a request whose command
is "remove_card", answered {"error": "<the card id> is still in use."}. Attach and Quit answer
nothing; Quit ends it.
"""

import json
import os

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.tessary.Desktop.Background1">
    <method name="Call"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="Attach"/>
    <method name="Quit"/>
    <signal name="Changed"/>
  </interface>
</node>
"""

loop = GLib.MainLoop()


def log(entry):
    with open(os.environ["TESSARY_FAKE_BACKGROUND_LOG"], "a") as f:
        f.write(json.dumps(entry) + "\n")


def on_call(connection, sender, path, interface, method, parameters, invocation):
    log({"method": method, "sender": sender, "cwd": os.getcwd(), "session": os.getsid(0),
         "pid": os.getpid(), "args": parameters.unpack()})
    if method == "Call":
        request = json.loads(parameters.unpack()[0])
        if request["command"] == "remove_card":
            answer = {"error": f"{request['args']['id']} is still in use."}
        else:
            answer = {"ok": {"request": request}}
        invocation.return_value(GLib.Variant("(s)", (json.dumps(answer),)))
    else:
        invocation.return_value(None)
        if method == "Quit":
            GLib.idle_add(loop.quit)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/tessary/Desktop/Background", node.interfaces[0], on_call)


def on_lost(connection, name):
    os._exit(0)


Gio.bus_own_name(Gio.BusType.SESSION, "org.tessary.Desktop.Background",
                 Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, None, on_lost)
loop.run()
