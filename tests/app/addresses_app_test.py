"""A portal with two addresses in the real application, driven through WebKitWebDriver: two local
HTTP servers stand for the home and the away address of one portal. When the home address is dead
at start the portal opens on the away address; when the address the portal window shows goes
away, the window moves to the other one and keeps the path the user was on; after a wake from
sleep (logind's PrepareForSleep on a bus of the test's own) the home address, back again, takes
over at the next page the user loads."""

import os
import subprocess
import time

from harness import (Desktop, PageSite, WebDriver, active_screen, check, click, free_port,
                     run_case, text_of, wait_until)
from app_test import press


class Portal(PageSite):
    """A portal address on loopback. With `refresh` its page loads itself again every second, as a
    page the user keeps open would load its next page."""

    def __init__(self, name, port=0, refresh=True):
        reload = "<meta http-equiv='refresh' content='1'>" if refresh else ""
        super().__init__(f"<!doctype html>{reload}<title>{name}</title><h1>{name}</h1>".encode(),
                         port)


def save_addresses(desktop, saved, others):
    config = os.path.join(desktop.home, ".config", "tessary")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "desktop.env"), "w") as f:
        f.write(f"SITE_URL={saved}\n")
    with open(os.path.join(config, "desktop-addresses.env"), "w") as f:
        f.write("".join(f"PORTAL_URL={url}\n" for url in others))


def portal_windows(desktop):
    return [w for w in desktop.windows() if desktop.size_of(w)[0] >= 1270]


def test_first_address_dead_at_start():
    with Desktop() as desktop:
        away = Portal("Away")
        home_url = f"http://127.0.0.1:{free_port()}/"  # nothing listens there
        save_addresses(desktop, home_url, [away.url])
        try:
            driver = WebDriver(desktop)
            try:
                wait_until(lambda: active_screen(driver) == "connected", 60,
                           "the connected screen")
                check(text_of(driver, "#connected-using") == f"Using {away.url}",
                      f"the address in use: {text_of(driver, '#connected-using')!r}")
                click(driver, "#connected-portal")
                wait_until(lambda: portal_windows(desktop), 20, "the portal window")
                wait_until(lambda: "/" in away.paths(), 20, "the portal window on the away address")
            finally:
                driver.close()
        finally:
            away.close()


def test_current_address_goes_away():
    with Desktop() as desktop:
        home, away = Portal("Home"), Portal("Away")
        save_addresses(desktop, home.url, [away.url])
        path = "/photos/2024?person=ana"
        try:
            driver = WebDriver(desktop)
            try:
                wait_until(lambda: active_screen(driver) == "connected", 60,
                           "the connected screen")
                # Which address the start-up picked depends on timing on a loaded machine (the
                # page tests cover the preference); the window is opened on home either way.
                opened = driver.invoke("open_portal", {"url": home.url + path[1:]})
                check(opened == {"ok": None}, f"open_portal answered {opened!r}")
                wait_until(lambda: portal_windows(desktop), 20, "the portal window")
                # The page loads itself again every second, on the home address.
                wait_until(lambda: home.paths().count(path) >= 2, 20, "the home page reloading")
                check(away.paths() == [], "nothing but the probe went to the away address")

                home.close()
                wait_until(lambda: path in away.paths(), 30,
                           "the portal window on the away address, same path")
                # It stays there: the next loads go to the away address too.
                wait_until(lambda: away.paths().count(path) >= 2, 20, "the away page reloading")
            finally:
                driver.close()
        finally:
            home.close()
            away.close()


FAKE_LOGIND = r'''
import sys
from gi.repository import Gio, GLib
bus = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
    Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "RequestName", GLib.Variant("(su)", ("org.freedesktop.login1", 0)), None, 0, -1, None)
print("ready", flush=True)
for line in sys.stdin:
    bus.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForSleep", GLib.Variant("(b)", (line.strip() == "sleep",)))
    bus.flush_sync(None)
    print("sent", flush=True)
'''


class FakeLogind:
    """A bus standing in for the system bus, with logind's name on it, that says "sleep" and
    "wake" when told."""

    def __init__(self, desktop):
        self.bus = desktop.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                 stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        # Debian's own Python carries the GLib bindings (python3-gi).
        self.logind = desktop.start(["/usr/bin/python3", "-c", FAKE_LOGIND, self.address],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(self.logind.stdout.readline().strip() == "ready", "the fake logind")

    def say(self, what):
        self.logind.stdin.write(what + "\n")
        self.logind.stdin.flush()
        check(self.logind.stdout.readline().strip() == "sent", f"PrepareForSleep for {what}")


def test_home_again_after_wake():
    with Desktop() as desktop:
        logind = FakeLogind(desktop)
        home, away = Portal("Home", refresh=False), Portal("Away", refresh=False)
        home_port = home.server.server_address[1]
        save_addresses(desktop, home.url, [away.url])
        path = "/people/ana"
        try:
            driver = WebDriver(desktop, env_extra={"DBUS_SYSTEM_BUS_ADDRESS": logind.address})
            try:
                wait_until(lambda: active_screen(driver) == "connected", 60,
                           "the connected screen")
                check(driver.invoke("open_portal", {"url": home.url + path[1:]}) == {"ok": None},
                      "open_portal")
                [window] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
                wait_until(lambda: path in home.paths(), 20, "the page on the home address")

                # Away from home: the reload fails there and the window moves.
                home.close()
                press(desktop, window, "F5")
                wait_until(lambda: path in away.paths(), 30, "the page on the away address")

                # Home again, and the computer wakes: the home address is chosen again, but the
                # page the user is reading stays until they load the next one.
                home = Portal("Home", port=home_port, refresh=False)
                logind.say("sleep")
                logind.say("wake")
                wait_until(lambda: "/" in home.paths("HEAD"), 20, "the home address asked again")
                time.sleep(1)
                check(path not in home.paths(), "the open page stayed where it was")
                press(desktop, window, "F5")
                wait_until(lambda: path in home.paths(), 20, "the next load on the home address")
            finally:
                driver.close()
        finally:
            home.close()
            away.close()


def test_addresses_file_is_a_pipe():
    """A pipe in place of desktop-addresses.env, which nobody ever writes to, holds neither the
    command thread (the page settles on the saved address alone) nor the UI thread (a portal page
    that fails to load asks for the portal's addresses there)."""
    with Desktop() as desktop:
        home_url = f"http://127.0.0.1:{free_port()}/"  # nothing listens there
        save_addresses(desktop, home_url, [])
        others = os.path.join(desktop.home, ".config", "tessary", "desktop-addresses.env")
        os.remove(others)
        os.mkfifo(others)
        driver = WebDriver(desktop)
        try:
            wait_until(lambda: active_screen(driver) == "unreachable", 60,
                       "the unreachable screen")
            opened = driver.invoke("open_portal", {"url": home_url})
            check(opened == {"ok": None}, f"open_portal answered {opened!r}")
            wait_until(lambda: portal_windows(desktop), 20, "the portal window")
            # Its load fails at once; the bridge, served on the UI thread, still answers.
            time.sleep(2)
            check(driver.invoke("host_os") == {"ok": "linux"}, "host_os through the bridge")
        finally:
            driver.close()


CASES = {
    "first_address_dead_at_start": test_first_address_dead_at_start,
    "current_address_goes_away": test_current_address_goes_away,
    "home_again_after_wake": test_home_again_after_wake,
    "addresses_file_is_a_pipe": test_addresses_file_is_a_pipe,
}

if __name__ == "__main__":
    run_case(CASES)
