"""A portal with two addresses in the real application, driven through WebKitWebDriver: two local
HTTP servers stand for the home and the away address of one portal. When the home address is dead
at start the portal opens on the away address; when the address the portal window shows goes
away, the window moves to the other one and keeps the path the user was on; after a wake from
sleep (logind's PrepareForSleep on a bus of the test's own) the home address, back again, takes
over at the next page the user loads.

The cases of a private network (PRIVATE_NETWORK_CASES) run, as root, in a network namespace of
their own with one more address on its loopback device, 10.233.0.1, which stands for another
computer on the network of the moment: plain http there is never used unasked. Nothing they send
leaves the machine; without root they are skipped (exit status 77)."""

import json
import os
import ssl
import subprocess
import sys
import time

from harness import (SHOWN_SCRIPT, Desktop, PageSite, WebDriver, active_screen, check, click,
                     free_port, run_case, text_of, wait_until)
from app_test import press


class Portal(PageSite):
    """A portal address on loopback. With `refresh` its page loads itself again every second, as a
    page the user keeps open would load its next page."""

    def __init__(self, name, port=0, refresh=True):
        reload = "<meta http-equiv='refresh' content='1'>" if refresh else ""
        super().__init__(f"<!doctype html>{reload}<title>{name}</title>{SHOWN_SCRIPT}"
                         f"<h1>{name}</h1>".encode(), port)


def save_addresses(desktop, saved, others):
    config = os.path.join(desktop.home, ".config", "tessary")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "desktop.env"), "w") as f:
        f.write(f"SITE_URL={saved}\n")
    with open(os.path.join(config, "desktop-addresses.env"), "w") as f:
        f.write("".join(f"PORTAL_URL={url}\n" for url in others))


def portal_windows(desktop):
    return [w for w in desktop.windows() if desktop.size_of(w)[0] >= 1270]


def telling(what, **sites):
    """`what` for a failure message, with what each site was asked and showed by then."""
    return lambda: what + "".join(f"; {name} {site.traffic()}" for name, site in sites.items())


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
                           telling("the portal window on the away address, same path",
                                   home=home, away=away))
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
                wait_until(lambda: path in home.shown, 20, "the page shown on the home address")

                # Away from home: the reload fails there and the window moves.
                home.close()
                press(desktop, window, "F5")
                wait_until(lambda: path in away.paths(), 30,
                           telling("the page on the away address", home=home, away=away))

                # Home again, and the computer wakes: the home address is chosen again, but the
                # page the user is reading stays until they load the next one.
                home = Portal("Home", port=home_port, refresh=False)
                logind.say("sleep")
                logind.say("wake")
                wait_until(lambda: "/" in home.paths("HEAD"), 20, "the home address asked again")
                time.sleep(1)
                check(path not in home.paths(), "the open page stayed where it was")
                press(desktop, window, "F5")
                wait_until(lambda: path in home.paths(), 20,
                           telling("the next load on the home address", home=home, away=away))
            finally:
                driver.close()
        finally:
            home.close()
            away.close()


OTHER_COMPUTER = "10.233.0.1"  # on the namespace's own loopback device, standing for a LAN host


class NetworkSite(PageSite):
    """A site at `host`:`port` answering every request with a page titled `name`."""

    def __init__(self, host, name, cookie=None, tls=None, port=0):
        body = f"<!doctype html><title>{name}</title>{SHOWN_SCRIPT}<h1>{name}</h1>".encode()
        super().__init__(body, port=port, tls=tls, host=host, cookie=cookie)


def trusted_tls_site(desktop, host, name):
    """An HTTPS site with a self-signed certificate for `host` that the user trusted before (a
    recorded decision for its host and port), as "Trust this certificate" leaves it."""
    cert, key = (os.path.join(desktop.home, f"{name}-{part}.pem") for part in ("cert", "key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30", "-subj", f"/CN={host}",
                    "-addext", f"subjectAltName=IP:{host}", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    site = NetworkSite(host, name, tls=context)
    folder = os.path.join(desktop.home, ".local", "share", "tessary-desktop")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(cert) as f:
        decision = {"host": host, "port": site.server.server_address[1], "pem": f.read()}
    with open(os.path.join(folder, "certificates.json"), "w") as f:
        json.dump({"certificates": [decision]}, f)
    return site


# Reads and presses the portal window's bar through the accessibility bus, as a screen reader
# would: "look" answers the bar's text (empty while none shows), "click" presses "Use it".
OFFER_BAR = r'''
import sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def walk(node, depth=0):
    if node is None or depth > 30:
        return
    try:
        role = node.get_role()
    except Exception:
        return
    if role == Atspi.Role.DOCUMENT_WEB:  # the pages themselves, the main page's own offer too
        return
    yield node
    for index in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(index), depth + 1)

def find():
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        label = button = None
        for node in walk(desktop.get_child_at_index(index)):
            if not node.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            name = node.get_name() or ""
            if node.get_role() == Atspi.Role.LABEL and "not encrypted" in name:
                label = name
            elif node.get_role() == Atspi.Role.PUSH_BUTTON and name == "Use it":
                button = node
        if label and button:
            return label, button
    return None

for line in sys.stdin:
    found = find()
    if line.strip() == "click" and found:
        found[1].get_action_iface().do_action(0)
    print(found[0] if found else "", flush=True)
'''


class OfferBar:
    def __init__(self, desktop):
        self.reader = desktop.start(["/usr/bin/python3", "-c", OFFER_BAR], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)

    def ask(self, what):
        self.reader.stdin.write(what + "\n")
        self.reader.stdin.flush()
        return self.reader.stdout.readline().strip()


def portal_with_session(desktop, others):
    """The saved address on the other computer, setting a session cookie, with `others`."""
    home = NetworkSite(OTHER_COMPUTER, "Home", cookie="session=home-secret")
    save_addresses(desktop, home.url, [site.url for site in others])
    return home


def open_shared_page(desktop, driver, home, path):
    wait_until(lambda: active_screen(driver) == "connected", 60, "the connected screen")
    check(text_of(driver, "#connected-using") == f"Using {home.url}", "the saved address in use")
    check(driver.invoke("open_portal", {"url": home.url + path[1:]}) == {"ok": None}, "open_portal")
    [window] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
    wait_until(lambda: path in home.shown, 20, "the shared page shown on the saved address")
    return window


def test_unencrypted_address_offered():
    with Desktop() as desktop:
        # The bar is read through the accessibility bus.
        desktop.use_accessibility_bus()
        twin = NetworkSite(OTHER_COMPUTER, "Whoever answers here")
        home = portal_with_session(desktop, [twin])
        path = "/albums/summer?share=token-4711"
        try:
            driver = WebDriver(desktop)
            try:
                window = open_shared_page(desktop, driver, home, path)
                bar = OfferBar(desktop)
                home.close()
                press(desktop, window, "F5")
                offer = f"{twin.url} answers, but it is not encrypted."
                wait_until(lambda: bar.ask("look") == offer or twin.paths(), 30,
                           "the offer above the page")
                # Asked (a HEAD of its address, with nothing of the portal's), never used.
                time.sleep(2)
                check(twin.paths() == [], f"the unencrypted address was loaded: {twin.requests}")
                desktop.screenshot(window, "portal-unencrypted-offer.png")
                check(all(cookie is None and "token" not in asked
                          for _, asked, cookie in twin.requests),
                      f"the unencrypted address saw the session or the token: {twin.requests}")
                check(bar.ask("click") == offer, "Use it")
                wait_until(lambda: twin.paths(), 20, "the user's choice loaded")
                time.sleep(1)
                check(twin.paths() == ["/"], f"only its start page: {twin.requests}")
                wait_until(lambda: bar.ask("look") == "", 10, "the bar gone")
            finally:
                driver.close()
        finally:
            home.close()
            twin.close()


def test_moves_only_to_trusted_addresses():
    with Desktop() as desktop:
        # Preferred over the https address, and answering: still never taken unasked.
        twin = NetworkSite(OTHER_COMPUTER, "Whoever answers here")
        secure = trusted_tls_site(desktop, OTHER_COMPUTER, "Away")
        home = portal_with_session(desktop, [twin, secure])
        path = "/albums/summer?share=token-4711"
        try:
            driver = WebDriver(desktop)
            try:
                window = open_shared_page(desktop, driver, home, path)
                home.close()
                press(desktop, window, "F5")
                wait_until(lambda: path in secure.paths() or twin.paths(), 30,
                           telling("the window on another address", home=home, twin=twin,
                                   secure=secure))
                check(twin.paths() == [], f"the unencrypted address was loaded: {twin.requests}")
                check(all(cookie is None for _, _, cookie in twin.requests),
                      f"the unencrypted address saw the session: {twin.requests}")
                check(path in secure.paths(), f"the https address, same page: {secure.requests}")
            finally:
                driver.close()
        finally:
            home.close()
            twin.close()
            secure.close()


PRIVATE_NETWORK_CASES = {
    "unencrypted_address_offered": test_unencrypted_address_offered,
    "moves_only_to_trusted_addresses": test_moves_only_to_trusted_addresses,
}


def run_in_private_network(case):
    """Runs this script's `case` again inside a network namespace of its own, with its own D-Bus
    session there (abstract socket names belong to a namespace). Exits 77 where none can be made."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
        print(f"{case}: skipped, a private network namespace needs root")
        sys.exit(77)
    env = dict(os.environ, TESSARY_PRIVATE_NETWORK="1")
    sys.exit(subprocess.run(["unshare", "-n", "--", "dbus-run-session", "--", sys.executable,
                             os.path.abspath(__file__), case], env=env).returncode)


def set_up_private_network():
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", f"{OTHER_COMPUTER}/32", "dev", "lo"]):
        subprocess.run(command, check=True)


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
    **PRIVATE_NETWORK_CASES,
    "addresses_file_is_a_pipe": test_addresses_file_is_a_pipe,
}

if __name__ == "__main__":
    if sys.argv[1] in PRIVATE_NETWORK_CASES:
        if os.environ.get("TESSARY_PRIVATE_NETWORK") != "1":
            run_in_private_network(sys.argv[1])
        set_up_private_network()
    run_case(CASES)
