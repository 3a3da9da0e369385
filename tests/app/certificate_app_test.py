"""A portal with a self-signed certificate in the real application, driven through
WebKitWebDriver: the saved https address leads to the certificate screen, trusting it opens the
portal window on that server's page, and after a restart the portal opens without asking. In the
portal window, a trusted certificate holds for its host and port only, also over IPv6, and only
while it is the one trusted."""

import json
import os
import signal
import socket
import ssl
import subprocess
import time

from app_test import clipboard_text, press
from harness import (APP, Desktop, PageSite, WebDriver, active_screen, check, click, free_port,
                     run_case, text_of, wait_until)


def application_process(driver):
    """The pid of the tessary-desktop that WebKitWebDriver started."""
    pid = driver.driver.pid
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(c) for c in f.read().split()
                if os.path.realpath(f"/proc/{c}/exe") == os.path.realpath(APP)][0]


def screenshot_when_drawn(desktop, window, name, colours):
    """Takes screenshots until one has more than `colours` colours (the page has been drawn)."""
    return wait_until(lambda: (p := desktop.screenshot(window, name)) and
                      desktop.colours(p) > colours and p, 30, f"{name} to be drawn", interval=0.5)


def portal_windows(desktop):
    return [w for w in desktop.windows() if desktop.size_of(w)[0] >= 1270]


class SelfSignedPortal(PageSite):
    """An HTTPS site on loopback with a certificate for 127.0.0.1 that nobody vouches for; it
    logs the requests it answers, so a request proves the TLS connection was accepted."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "portal-cert.pem")
        self.key = os.path.join(folder, "portal-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", self.key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        super().__init__(b"<!doctype html><title>Home portal</title>"
                         b"<body style='background:#1d6b4f;color:#fff;font:40px sans-serif'>"
                         b"<h1>Hello from the home portal</h1>", tls=context)


def test_trust_and_restart():
    with Desktop() as desktop:
        portal = SelfSignedPortal(desktop.home)
        config = os.path.join(desktop.home, ".config", "tessary")
        os.makedirs(config)
        with open(os.path.join(config, "desktop.env"), "w") as f:
            f.write(f"SITE_URL={portal.url}home\n")
        try:
            driver = WebDriver(desktop)
            try:
                wait_until(lambda: active_screen(driver) == "certificate", 60,
                           "the certificate screen")
                check(text_of(driver, "#certificate-title") == "Check your portal's certificate",
                      "certificate heading")
                check(text_of(driver, "#certificate-text") ==
                      "127.0.0.1 presented a certificate this computer does not trust yet.",
                      "certificate text")
                check(portal.requests == [], "nothing was sent over the untrusted connection")
                screenshot_when_drawn(desktop, desktop.windows()[0], "certificate-screen.png", 1000)

                click(driver, "#certificate-trust")
                wait_until(lambda: active_screen(driver) == "connected", 30,
                           "the connected screen after trusting")
                check("/home" in portal.paths("HEAD"), "the page's probe passed the certificate")
                click(driver, "#connected-portal")
                [window] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
                wait_until(lambda: "/home" in portal.paths(), 20, "the portal window's request")
                # The server's page is white text on green: drawn means more than the background.
                screenshot_when_drawn(desktop, window, "portal-self-signed.png", 20)
                # The portal window keeps the application alive after the session ends.
                app = application_process(driver)
            finally:
                driver.close()
            os.kill(app, signal.SIGTERM)
            wait_until(lambda: not desktop.windows(), 20, "the application to end")

            # A new start: the stored decision is given to the web views before the page loads.
            portal.requests.clear()
            driver = WebDriver(desktop)
            try:
                wait_until(lambda: active_screen(driver) == "connected", 60,
                           "the connected screen without asking")
                click(driver, "#connected-portal")
                wait_until(lambda: portal_windows(desktop), 20, "the portal window")
                wait_until(lambda: "/home" in portal.paths(), 20, "the portal's page")
            finally:
                driver.close()
        finally:
            portal.close()


def make_certificate(folder, address):
    """A self-signed certificate for the IP `address` in `folder`: (cert path, key path)."""
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    f"/CN={address}", "-addext", f"subjectAltName=IP:{address}",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


PAGE = ("<!doctype html><title>Home portal</title>"
        "<body style='background:#1d6b4f;color:#fff;font:40px sans-serif'>"
        "<h1>Hello from the home portal</h1>")
ASKED = "presented a certificate this computer does not trust yet."


class TlsServer:
    """openssl s_server on `host` (IPv6 in brackets) and `port`, serving page.html with the given
    certificate; its log names every file it served, so a line proves a page was sent."""

    def __init__(self, folder, host, port, certificate):
        self.folder, self.host, self.port = folder, host, port
        with open(os.path.join(folder, "page.html"), "w") as f:
            f.write(PAGE)
        self.start(certificate)

    def start(self, certificate):
        cert, key = certificate
        self.log = os.path.join(self.folder, f"served-{self.port}.log")
        self.process = subprocess.Popen(
            ["openssl", "s_server", "-WWW", "-accept", f"{self.host}:{self.port}", "-cert", cert,
             "-key", key], cwd=self.folder, stdin=subprocess.DEVNULL,
            stdout=open(self.log, "a"), stderr=subprocess.STDOUT)
        family = socket.AF_INET6 if self.host.startswith("[") else socket.AF_INET

        def accepts():
            with socket.socket(family) as s:
                return s.connect_ex((self.host.strip("[]"), self.port)) == 0
        wait_until(accepts, 10, "openssl s_server to listen")

    def served(self):
        with open(self.log) as f:
            return f.read().count("FILE:page.html")

    def stop(self):
        self.process.terminate()
        self.process.wait()

    @property
    def url(self):
        return f"https://{self.host}:{self.port}/page.html"


def free_port_on(family, host):
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def page_text(desktop, window):
    """The text of the page the window shows, selected and copied as the user would."""
    press(desktop, window, "ctrl+a", "ctrl+c")
    return clipboard_text(desktop)


def wait_for_page(desktop, window, part, what, after_restart=False):
    """Waits until the window's page has `part`. Right after a server restarts WebKit's network
    layer at times cancels the first load ("Operation was cancelled" on the outage page); with
    `after_restart` the user's F5 loads it again."""
    seen = [""]

    def shown():
        seen[0] = page_text(desktop, window)
        if after_restart and "Your portal is not answering" in seen[0]:
            press(desktop, window, "F5")
        return part in seen[0] and seen[0]
    try:
        return wait_until(shown, 30, what, interval=0.5)
    except AssertionError as error:
        desktop.screenshot(window, "certificate-timeout.png")
        raise AssertionError(f"{error}; the page shows {seen[0]!r}") from None


def decisions(desktop):
    path = os.path.join(desktop.home, ".local/share/tessary-desktop/certificates.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(d["host"], d["port"]) for d in json.load(f)["certificates"]]


def open_in_portal(desktop, driver, url):
    check(driver.invoke("open_portal", {"url": url}) == {"ok": None}, f"open_portal {url}")
    [window] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
    return window


def trust_shown_certificate(desktop, window, move="Tab"):
    """Ctrl+A moved the focus: loads the certificate page again, then moves to the trust button
    (Tab when no button has the focus, Shift+Tab from "Go back") and presses it."""
    press(desktop, window, "F5")
    time.sleep(2)
    press(desktop, window, move, "Return")


def test_ipv6_trust():
    """A portal on [::1] with its own certificate: Enter on the certificate page trusts nothing;
    trusting it with the button loads the portal's page instead of asking again."""
    with Desktop() as desktop:
        folder = os.path.join(desktop.home, "site")
        os.makedirs(folder)
        port = free_port_on(socket.AF_INET6, "::1")
        server = TlsServer(folder, "[::1]", port, make_certificate(folder, "::1"))
        driver = WebDriver(desktop)
        try:
            portal = open_in_portal(desktop, driver, server.url)
            wait_until(lambda: desktop.colours(desktop.screenshot(
                portal, "portal-certificate-ipv6.png")) > 800, 20, "the certificate page",
                interval=0.5)
            # No button has the focus: Enter does nothing.
            press(desktop, portal, "Return")
            time.sleep(2)
            check(decisions(desktop) == [], "Enter trusted the certificate")
            check(server.served() == 0, "the untrusted site was loaded")
            check("[::1] " + ASKED in page_text(desktop, portal), "the certificate page's text")
            trust_shown_certificate(desktop, portal)
            wait_until(lambda: server.served() > 0, 20, "the portal's page after trusting")
            check(decisions(desktop) == [("[::1]", port)], f"decisions {decisions(desktop)}")
            wait_for_page(desktop, portal, "Hello from the home portal", "the portal's page shown")
        finally:
            driver.close()
            server.stop()


def test_trust_holds_for_host_and_port():
    """One certificate on two ports, trusted on one: the other asks. A trusted certificate that
    the user has since replaced by another is asked about again in the same run."""
    with Desktop() as desktop:
        folder = os.path.join(desktop.home, "site")
        first = make_certificate(os.path.join(folder, "first"), "127.0.0.1")
        second = make_certificate(os.path.join(folder, "second"), "127.0.0.1")
        trusted = TlsServer(folder, "127.0.0.1", free_port(), first)
        other = TlsServer(folder, "127.0.0.1", free_port(), first)
        driver = WebDriver(desktop)
        try:
            portal = open_in_portal(desktop, driver, trusted.url)
            wait_for_page(desktop, portal, ASKED, "the certificate page")
            trust_shown_certificate(desktop, portal)
            wait_for_page(desktop, portal, "Hello from the home portal", "the trusted portal")

            # The same certificate on another port of the same host is asked about.
            open_in_portal(desktop, driver, other.url)
            text = wait_for_page(desktop, portal, ASKED, "the certificate page of the other port")
            check("Hello from the home portal" not in text, f"the other port's page: {text!r}")
            check(decisions(desktop) == [("127.0.0.1", trusted.port)],
                  f"decisions {decisions(desktop)}")

            # The user trusts a new certificate on the first port ...
            trusted.stop()
            trusted.start(second)
            open_in_portal(desktop, driver, trusted.url)
            wait_for_page(desktop, portal, "This site's certificate has changed",
                          "the changed certificate's page", after_restart=True)
            trust_shown_certificate(desktop, portal, "shift+Tab")
            wait_for_page(desktop, portal, "Hello from the home portal", "the new certificate")
            # ... and the one trusted before is no longer accepted there.
            trusted.stop()
            trusted.start(first)
            open_in_portal(desktop, driver, trusted.url)
            text = wait_for_page(desktop, portal, ASKED, "the replaced certificate's page",
                                 after_restart=True)
            check("This site's certificate has changed" in text, f"the page: {text!r}")
        finally:
            driver.close()
            trusted.stop()
            other.stop()


CASES = {"trust_and_restart": test_trust_and_restart, "ipv6_trust": test_ipv6_trust,
         "trust_holds_for_host_and_port": test_trust_holds_for_host_and_port}

if __name__ == "__main__":
    run_case(CASES)
