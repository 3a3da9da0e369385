"""A portal with a self-signed certificate in the real application, driven through
WebKitWebDriver: the saved https address leads to the certificate screen, trusting it opens the
portal window on that server's page, and after a restart the portal opens without asking."""

import http.server
import os
import signal
import ssl
import subprocess
import threading

from harness import (APP, Desktop, WebDriver, active_screen, check, click, free_port, run_case,
                     text_of, wait_until)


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


class SelfSignedPortal:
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
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, with_body):
                site.requests.append((self.command, self.path))
                body = (b"<!doctype html><title>Home portal</title>"
                        b"<body style='background:#1d6b4f;color:#fff;font:40px sans-serif'>"
                        b"<h1>Hello from the home portal</h1>")
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_GET(self):
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def paths(self, command="GET"):
        return [path for method, path in self.requests if method == command]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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


CASES = {"trust_and_restart": test_trust_and_restart}

if __name__ == "__main__":
    run_case(CASES)
