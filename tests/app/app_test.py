"""Tests of the real tessary-desktop application under Xvfb, openbox and a private D-Bus session.

Usage: app_test.py <case>. Each case is one CTest test; see CASES at the end.
"""

import http.server
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from xping import Pinger
from harness import APP, Desktop, WebDriver, check, drag_files, run_case, wait_until

MAIN_SIZE = (1180, 820)
PORTAL_SIZE = (1280, 860)


def min_size_hint(desktop, window):
    out = desktop.x(["xprop", "-id", str(window), "WM_NORMAL_HINTS"])
    for line in out.splitlines():
        if "minimum size" in line:
            width, height = line.split(":")[1].strip().split(" by ")
            return (int(width), int(height))
    return None


def test_main_window():
    """Title, size, minimum size, class, a rendered page, and a screenshot to look at."""
    with Desktop() as desktop:
        desktop.start_app()
        [window] = desktop.wait_for_windows(1)
        check(desktop.size_of(window) == MAIN_SIZE, f"main window is {desktop.size_of(window)}")
        check("org.tessary.Desktop" in desktop.x(["xprop", "-id", str(window), "WM_CLASS"]),
              "WM_CLASS is the application id (StartupWMClass)")
        check(min_size_hint(desktop, window) == (480, 400), "minimum size hint 480x400")
        # The start-up decision has ended on the welcome screen once the window shows the
        # icon's many colours beside the text (the loading screen has a few hundred).
        shot = wait_until(
            lambda: (p := desktop.screenshot(window, "main-window.png")) and desktop.colours(p) > 1000 and p,
            30, "the page to render", interval=0.5)
        print("screenshot:", shot)
        desktop.x(["xdotool", "windowsize", str(window), "300", "200"])
        time.sleep(0.5)
        width, height = desktop.size_of(window)
        check(width >= 480 and height >= 400, f"window shrank to {width}x{height}")
        desktop.x(["xdotool", "windowsize", str(window), "700", "500"])
        wait_until(lambda: desktop.size_of(window) == (700, 500), 15, "a resize above the minimum")


def test_no_display():
    """Without a display: one line on standard error and exit status 101."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = ":nonexistent"
    done = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
    check(done.returncode == 101, f"exit status {done.returncode}")
    lines = done.stderr.splitlines()
    check(len(lines) == 1 and lines[0].startswith("Tessary cannot run: "), f"stderr {done.stderr!r}")


def second_start_raises_first(desktop, env=None):
    first = desktop.start_app(env=env)
    [window] = desktop.wait_for_windows(1)
    time.sleep(1)
    desktop.x(["xdotool", "windowminimize", "--sync", str(window)])
    wait_until(lambda: desktop.wm_state(window) == "Iconic", 15, "the main window to minimise")
    # The time a second start takes is measured by bench/app/run.sh; here the timeout only
    # guards against a copy that never hands over.
    second = subprocess.run([APP], env=env or desktop.env,
                            cwd="/usr/share", stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=30)
    check(second.returncode == 0, f"second start exited {second.returncode}")
    wait_until(lambda: desktop.wm_state(window) == "Normal", 15, "the main window to be restored")
    wait_until(lambda: desktop.active_window() == window, 15, "the main window to be focused")
    time.sleep(1)
    check(desktop.windows() == [window], f"windows after a second start: {desktop.windows()}")
    check(first.poll() is None, "the first copy is still running")


def test_second_start():
    """A second start on the session bus hands over, exits 0 quickly and raises the first."""
    with Desktop() as desktop:
        second_start_raises_first(desktop)


def test_second_start_without_bus():
    """With no session bus reachable the fallback lock keeps one copy and hands over the same."""
    with Desktop() as desktop:
        env = dict(desktop.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tessary-bus")
        second_start_raises_first(desktop, env)


SQUATTER = r'''
import os, selectors, socket, sys
# Another account on the same computer, holding the given abstract socket names.
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
listeners = []
for name in sys.argv[1:]:
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("\0" + name)
    listener.listen(16)
    listeners.append(listener)
print("ready", flush=True)
selector = selectors.DefaultSelector()
for listener in listeners:
    selector.register(listener, selectors.EVENT_READ)
while True:
    for key, _ in selector.select():
        if key.fileobj in listeners:
            connection, _ = key.fileobj.accept()
            print("connected", flush=True)
            selector.register(connection, selectors.EVENT_READ)
        elif data := key.fileobj.recv(65536):
            print("received", data, flush=True)
        else:
            selector.unregister(key.fileobj)
            key.fileobj.close()
'''


def squat(desktop, names):
    squatter = desktop.start([sys.executable, "-c", SQUATTER, *names], stdout=subprocess.PIPE,
                             text=True)
    check(squatter.stdout.readline().strip() == "ready", "the other account's listener")
    return squatter


def test_second_start_foreign_lock():
    """Without a bus, another account holding the lock's name gets nothing, and the user still
    gets a window: on the next name (and later starts still hand over), or on its own when the
    other account holds every name."""
    if os.geteuid() != 0:
        print("skipped: taking another account's identity needs root")
        sys.exit(77)
    base = f"tessary-desktop-{os.getuid()}"
    with Desktop() as desktop:
        env = dict(desktop.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tessary-bus")
        squatter = squat(desktop, [base])
        second_start_raises_first(desktop, env)
        squatter.terminate()
        heard = squatter.communicate(timeout=10)[0]
        # Other copies of the application on this machine (other checkouts' tests) may talk to
        # the listener too; none of these starts' messages may reach it.
        mine = [line for line in heard.splitlines() if line.startswith("received") and APP in line]
        check("connected" in heard and not mine, f"the other account's listener heard: {heard!r}")
    with Desktop() as desktop:
        env = dict(desktop.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tessary-bus")
        squat(desktop, [base] + [f"{base}-{n}" for n in range(1, 8)])
        first = desktop.start_app(env=env)
        desktop.wait_for_windows(1)
        check(first.poll() is None, "the start runs with every name taken")


def test_starts_at_once():
    """Copies started together while the first is still starting give one window."""
    for bus in (None, "unix:path=/nonexistent/tessary-bus"):
        with Desktop() as desktop:
            env = dict(desktop.env)
            if bus:
                env["DBUS_SESSION_BUS_ADDRESS"] = bus
            copies = [desktop.start_app(env=env) for _ in range(3)]
            desktop.wait_for_windows(1)
            # Whichever copy won keeps running; the two others hand over and exit 0.
            exited = wait_until(lambda: len(e := [c for c in copies if c.poll() is not None]) >= 2
                                and e, 20, "the later copies to exit")
            time.sleep(3)
            check(len(desktop.windows()) == 1, f"windows: {desktop.windows()} (bus {bus})")
            check(len(exited) == 2 and all(c.returncode == 0 for c in exited),
                  f"exit statuses {[c.poll() for c in copies]} (bus {bus})")


def test_bridge():
    """The page answers through the real bridge: results, rejections as plain texts, assets."""
    with Desktop() as desktop:
        driver = WebDriver(desktop)
        try:
            check(driver.url() == "tessary://app/index.html", f"url {driver.url()}")
            check(driver.session_request("GET", "/title") == "Tessary Desktop", "page title")
            check(driver.invoke("host_os") == {"ok": "linux"}, "host_os")
            check(driver.invoke("target_url") == {"ok": None}, "target_url with nothing saved")
            check(driver.invoke("no_such_command") ==
                  {"rejected": "Command no_such_command not found", "type": "string"}, "unknown")
            check(driver.invoke("save_target_url", {"url": None}) ==
                  {"rejected": "invalid args `url` for command `save_target_url`: invalid type: "
                               "null, expected a string", "type": "string"}, "ill-typed argument")
            check(driver.invoke("open_portal", {"url": "ftp://nowhere/"}) ==
                  {"rejected": "Enter a complete http:// or https:// address.", "type": "string"},
                  "bad portal address")
            # Messages that are not the bridge's request text are refused, never fatal.
            raw = driver.run(
                "const done = arguments[0]; const h = window.webkit.messageHandlers.tessary;"
                "Promise.all([h.postMessage(42), h.postMessage('not json'),"
                "  h.postMessage('{\"args\":{}}'), h.postMessage(JSON.stringify({command: 'host_os'}))])"
                ".then(done, e => done(String(e)));")
            check(raw == ['{"error":"The request is not valid JSON."}',
                          '{"error":"The request is not valid JSON."}',
                          '{"error":"The request must be a JSON object with a string \\"command\\"."}',
                          '{"ok":"linux"}'], f"raw messages: {raw}")
            # Commands on the UI thread answer in order, and the page stays alive afterwards.
            ordered = driver.run(
                "const done = arguments[0]; const seen = [];"
                "const calls = ['host_os', 'target_url', 'host_os'].map((c, i) =>"
                "  tessaryDesktop.invoke(c).then(() => seen.push(i)));"
                "Promise.all(calls).then(() => done(seen));")
            check(ordered == [0, 1, 2], f"answer order {ordered}")
            icon = driver.run(
                "const done = arguments[0]; const img = new Image();"
                "img.onload = () => done([img.naturalWidth, img.naturalHeight]);"
                "img.onerror = () => done('failed'); img.src = '/icon.png';")
            check(icon == [512, 512], f"icon: {icon}")
            page = driver.run("arguments[0]([document.characterSet, location.origin,"
                              " document.documentElement.outerHTML.length])")
            check(page[:2] == ["UTF-8", "tessary://app"], f"page: {page}")
            headers = driver.run(
                "const done = arguments[0]; fetch('/index.html').then(r => done(["
                "r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')]),"
                " e => done(String(e)));")
            check(headers == [200, "text/html; charset=utf-8", None], f"page headers: {headers}")
            # Any other path answers the page itself, with its bridge.
            driver.session_request("POST", "/url", {"url": "tessary://app/some/unknown/path"})
            other = driver.run("arguments[0](document.documentElement.outerHTML.length)")
            check(driver.session_request("GET", "/title") == "Tessary Desktop" and
                  other == page[2], f"unknown path answered {other} characters")
            check(driver.invoke("host_os") == {"ok": "linux"}, "bridge on another path")
            driver.session_request("POST", "/url", {"url": "tessary://app/index.html"})
            # The main view never leaves the internal origin, and opens no windows.
            driver.run("const done = arguments[0]; done(window.open('http://127.0.0.1:9/') === null);")
            driver.run("const done = arguments[0]; location.href = 'http://127.0.0.1:1/'; setTimeout(done, 1000);")
            check(driver.url() == "tessary://app/index.html", f"navigated to {driver.url()}")
            check(len(desktop.windows()) == 1, "no window opened by the page")
        finally:
            driver.close()


def test_page_crash():
    """When the page's web process dies the main window loads the page again in a new one."""
    with Desktop() as desktop:
        app = desktop.start_app()
        [window] = desktop.wait_for_windows(1)

        def web_processes():
            return [c for c in children_of(app.pid) if "WebKitWebProcess" in exe_of(c)]

        def rendered():
            return desktop.colours(desktop.screenshot(window, "main-window-after-crash.png")) > 1000
        wait_until(rendered, 30, "the page to render", interval=0.5)
        [first] = web_processes()
        os.kill(first, signal.SIGKILL)
        wait_until(lambda: web_processes() and first not in web_processes(), 30,
                   "a new web process")
        wait_until(rendered, 30, "the page to render again", interval=0.5)
        check(app.poll() is None, "the application keeps running")


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:  # ended meanwhile
        return ""


def children_of(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:  # the thread ended meanwhile
            pass
    return found


def test_dark_mode():
    """The page's prefers-color-scheme follows the desktop's GTK preference."""
    backgrounds = []
    for dark in (False, True):
        with Desktop() as desktop:
            if dark:
                os.makedirs(os.path.join(desktop.home, ".config", "gtk-3.0"), exist_ok=True)
                with open(os.path.join(desktop.home, ".config", "gtk-3.0", "settings.ini"), "w") as f:
                    f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")
            driver = WebDriver(desktop)
            try:
                matches = driver.run("arguments[0](matchMedia('(prefers-color-scheme: dark)').matches)")
                check(matches is dark, f"prefers dark is {matches}, wanted {dark}")
                backgrounds.append(driver.run(
                    "arguments[0](getComputedStyle(document.body).backgroundColor)"))
                [window] = desktop.wait_for_windows(1)
                wait_until(lambda: (p := desktop.screenshot(
                    window, f"main-window-{'dark' if dark else 'light'}.png")) and
                    desktop.colours(p) > 40, 30, "the page to render", interval=0.5)
            finally:
                driver.close()
    check(backgrounds[0] != backgrounds[1], f"the page looks the same in both: {backgrounds}")


# Every page of the test site reports what the window shows of it: its path and the view's size
# in CSS pixels, when it is shown (also from the back-forward cache) and whenever the size changes
# (a window resize, or a zoom).
REPORT_SCRIPT = """<script>
let last = "";
function report() {
  const seen = location.pathname + " " + innerWidth + "x" + innerHeight;
  if (seen === last) return;
  last = seen;
  fetch("/seen?path=" + encodeURIComponent(location.pathname) + "&w=" + innerWidth +
        "&h=" + innerHeight, {cache: "no-store"}).catch(() => {});
}
addEventListener("pageshow", () => { last = ""; report(); });
setInterval(report, 100);
</script>"""


class PortalSite:
    """A loopback site standing in for a portal: logs requests, sets a cookie, serves a download.
    Pages under /plain/ link to each other in the same window; the others ask for a new one. Pages
    under /held/ are answered only once `release` is set."""

    def __init__(self, port=0, tls=None):
        self.requests = []
        self.port, self.tls = port, tls
        self.release = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                site.requests.append((self.path, self.headers.get("Cookie")))
                if self.path.startswith("/held/"):
                    site.release.wait(60)
                if self.path.startswith("/seen?"):
                    body = b""
                    self.send_response(204)
                elif self.path.startswith("/plain/"):
                    other = "/plain/two" if self.path == "/plain/one" else "/plain/one"
                    body = (f"<!doctype html><title>Plain {self.path}</title>{REPORT_SCRIPT}"
                            f"<a href='{other}' style='display:block;width:100vw;height:100vh'>"
                            f"{other}</a>").encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Cache-Control", "no-store")
                elif self.path.startswith("/file/"):
                    # A download under whatever name the test asks for.
                    name = urllib.parse.unquote(self.path[len("/file/"):])
                    body = b"saved " + name.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Disposition", f'attachment; filename="{name}"')
                elif self.path.startswith("/popups/"):
                    # Asks for new windows by itself, at once and again later; a click on the
                    # page asks with the user's gesture.
                    out = f"{site.url}elsewhere/"
                    body = (f"<!doctype html><title>Popups</title>{REPORT_SCRIPT}"
                            f"<a id=out target=_blank href='{out}'"
                            " style='display:block;width:100vw;height:100vh'>out</a>"
                            f"<form id=form target=_blank action='{out}'></form><script>"
                            "const ask = () => { document.getElementById('out').click();"
                            f" window.open('{out}'); document.getElementById('form').submit(); }};"
                            "ask(); setTimeout(() => { ask(); fetch('/asked'); }, 500);"
                            "</script>").encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                elif self.path.startswith("/burst/"):
                    # 500 downloads started by the page itself, one per hidden frame, below a
                    # link to one more that the user may click.
                    frames = "".join(f"<iframe width=1 height=1 src='/file/burst-{i}.txt'></iframe>"
                                     for i in range(500))
                    body = (f"<!doctype html><title>Burst</title>"
                            "<a href='/file/clicked.txt' style='display:block;width:100vw;"
                            f"height:90vh'>clicked</a>{frames}").encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                elif self.path.startswith("/report.csv"):
                    body = b"day,count\nmonday,3\n"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/csv")
                    self.send_header("Content-Disposition", 'attachment; filename="../report.csv"')
                else:
                    body = (f"<!doctype html><title>Portal {self.path}</title>{REPORT_SCRIPT}"
                            f"<a id=out target=_blank href='{site.url}elsewhere/'"
                            " style='display:block;width:100vw;height:100vh'>out</a>").encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Set-Cookie", "session=kept; Max-Age=86400; Path=/")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.handler = Handler
        self.start()
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}/"

    def start(self):
        """Serves on the site's port, the same one again after a stop."""
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), self.handler)
        self.port = self.server.server_address[1]
        if self.tls:
            self.server.socket = self.tls.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def paths(self):
        return [path for path, _ in self.requests]

    def seen(self):
        """What the pages reported, oldest first: (path, width, height)."""
        found = []
        for path, _ in self.requests:
            if path.startswith("/seen?"):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
                found.append((query["path"][0], int(query["w"][0]), int(query["h"][0])))
        return found

    def wait_seen(self, what, check, since=0, timeout=20):
        """Waits for a report, after the first `since` ones, that passes `check`; answers it."""
        return wait_until(lambda: next((r for r in self.seen()[since:] if check(r)), None),
                          timeout, what)


def running(pid):
    """True while the process exists and is not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def portal_windows(desktop):
    return [w for w in desktop.windows() if desktop.size_of(w)[0] >= 1270]


def fake_browser(desktop):
    """Makes a default browser that records the addresses it is asked to open."""
    log = os.path.join(desktop.home, "browser.log")
    apps = os.path.join(desktop.home, ".local/share/applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                f"Exec=sh -c 'echo \"$1\" >> {log}' sh %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(desktop.home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n")
    return log


def close_window(desktop, window):
    """Closes a window the way a user does, with the window manager's Alt+F4. Under load the key
    can reach the display before the window is active, so it is pressed again if needed."""
    for _ in range(3):
        desktop.x(["xdotool", "windowactivate", "--sync", str(window), "key", "alt+F4"])
        try:
            wait_until(lambda: window not in desktop.windows(), 15, "the window to close")
            return
        except AssertionError:
            continue
    raise AssertionError(f"window {window} did not close")


def test_portal():
    """open_portal opens one portal window, then reuses it; links and downloads leave it."""
    site = PortalSite()
    with Desktop() as desktop:
        browser_log = fake_browser(desktop)
        driver = WebDriver(desktop)
        try:
            check(driver.invoke("open_portal", {"url": f"  {site.url}first  "}) == {"ok": None},
                  "open_portal answers null")
            [portal] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
            wait_until(lambda: "/first" in site.paths(), 20, "the portal's request")
            # The size is the view's, below the header bar.
            first = site.wait_seen("the first page", lambda r: r[0] == "/first")
            check(first[1:] == PORTAL_SIZE, f"the portal's view is {first[1:]}")
            check(driver.invoke("host_os") == {"ok": "linux"}, "the main page still answers")

            # Reuse: minimised, then asked again for another address.
            desktop.x(["xdotool", "windowminimize", "--sync", str(portal)])
            wait_until(lambda: desktop.wm_state(portal) == "Iconic", 15, "the portal to minimise")
            check(driver.invoke("open_portal", {"url": site.url + "second"}) == {"ok": None},
                  "second open_portal")
            wait_until(lambda: "/second" in site.paths(), 20, "the second address")
            wait_until(lambda: desktop.wm_state(portal) == "Normal", 15, "the portal restored")
            wait_until(lambda: desktop.active_window() == portal, 15, "the portal focused")
            check(portal_windows(desktop) == [portal] and len(desktop.windows()) == 2,
                  "still one portal window")
            # The same address loads again.
            count = site.paths().count("/second")
            driver.invoke("open_portal", {"url": site.url + "second"})
            wait_until(lambda: site.paths().count("/second") > count, 20, "a reload")
            check(driver.invoke("open_portal", {"url": "portal.example.org"}) ==
                  {"rejected": "Enter a complete http:// or https:// address.", "type": "string"},
                  "bad address")
            check(len(desktop.windows()) == 2, "a refused address opens nothing")

            # A link asking for a new window goes to the default browser.
            g = desktop.geometry(portal)
            desktop.x(["xdotool", "mousemove", str(g["x"] + 300), str(g["y"] + 300), "click", "1"])
            wait_until(lambda: os.path.exists(browser_log), 15, "the browser to be asked")
            with open(browser_log) as f:
                check(f.read().strip() == site.url + "elsewhere/", "the browser got the link")
            check(len(desktop.windows()) == 2, "no window for the link")

            # A download lands in the download folder under its own, safe name.
            driver.invoke("open_portal", {"url": site.url + "report.csv"})
            saved = os.path.join(desktop.home, "Downloads", "report.csv")
            wait_until(lambda: os.path.exists(saved) and os.path.getsize(saved) > 0, 20,
                       "the download")
            with open(saved) as f:
                check(f.read() == "day,count\nmonday,3\n", "downloaded content")
            desktop.screenshot(portal, "portal-window.png")

            # Closing the main window leaves the application running with the portal; closing
            # the portal too ends it.
            with open(f"/proc/{driver.driver.pid}/task/{driver.driver.pid}/children") as f:
                app_pid = [int(c) for c in f.read().split()
                           if os.path.realpath(f"/proc/{c}/exe") == os.path.realpath(APP)][0]
            [main] = [w for w in desktop.windows() if w != portal]
            close_window(desktop, main)
            time.sleep(1)
            check(portal_windows(desktop) == [portal], "the portal stays open")
            check(running(app_pid), "the application keeps running")
            close_window(desktop, portal)
            wait_until(lambda: not running(app_pid), 15, "the application to end with its last window")
        finally:
            driver.close()

        # The cookie set above is sent again by a fresh process: site data persists.
        driver = WebDriver(desktop)
        try:
            before = len(site.requests)
            driver.invoke("open_portal", {"url": site.url + "again"})
            wait_until(lambda: len(site.requests) > before and "/again" in site.paths(), 20,
                       "the portal after a restart")
            cookie = [c for p, c in site.requests if p == "/again"][0]
            check(cookie == "session=kept", f"cookie after restart: {cookie!r}")
        finally:
            driver.close()
    site.server.shutdown()


def test_portal_new_window_needs_a_gesture():
    """A portal page asking for new windows by itself opens nothing; the user's click on a link
    that asks for one still goes to the default browser."""
    site = PortalSite()
    with Desktop() as desktop:
        browser_log = fake_browser(desktop)
        driver = WebDriver(desktop)
        try:
            driver.invoke("open_portal", {"url": site.url + "popups/"})
            [portal] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
            wait_until(lambda: "/asked" in site.paths(), 20, "the page's own requests")
            time.sleep(2)
            check(not os.path.exists(browser_log), "no browser without a gesture")
            check(len(desktop.windows()) == 2, "no window without a gesture")
            g = desktop.geometry(portal)
            desktop.x(["xdotool", "mousemove", str(g["x"] + 300), str(g["y"] + 300), "click", "1"])
            wait_until(lambda: os.path.exists(browser_log), 15, "the browser to be asked")
            time.sleep(1)
            with open(browser_log) as f:
                check(f.read().split() == [site.url + "elsewhere/"], "one address for one click")
        finally:
            driver.close()
    site.server.shutdown()


def test_portal_download_burst():
    """A page starting 500 downloads by itself saves at most one before the user is asked once;
    "Block" cancels the held one and the rest; a download the user clicks is still saved."""
    site = PortalSite()
    with Desktop() as desktop:
        folder = os.path.join(desktop.home, "Downloads")
        driver = WebDriver(desktop)
        try:
            driver.invoke("open_portal", {"url": site.url + "burst/"})
            [portal] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
            [question] = wait_until(
                lambda: [w for w in desktop.windows() if w != portal and
                         desktop.size_of(w)[0] < 900 and desktop.size_of(w)[1] < 400],
                30, "the question")
            wait_until(lambda: sum(p.startswith("/file/burst-") for p in site.paths()) >= 500, 60,
                       "the page's 500 downloads")
            time.sleep(2)
            saved = os.listdir(folder)
            check(len(saved) <= 1, f"saved without asking: {saved}")
            desktop.screenshot(question, "download-question.png")
            # "Block" has the focus.
            desktop.x(["xdotool", "windowactivate", "--sync", str(question), "key", "Return"])
            wait_until(lambda: question not in desktop.windows(), 15, "the question to close")
            time.sleep(2)
            check(os.listdir(folder) == saved, f"after Block: {os.listdir(folder)}")
            check(len([w for w in desktop.windows() if w != portal]) == 1, "asked once")
            # The user's own click still downloads.
            g = desktop.geometry(portal)
            desktop.x(["xdotool", "mousemove", str(g["x"] + 300), str(g["y"] + 200), "click", "1"])
            clicked = os.path.join(folder, "clicked.txt")
            wait_until(lambda: os.path.exists(clicked) and os.path.getsize(clicked) > 0, 20,
                       "the clicked download")
        finally:
            driver.close()
    site.server.shutdown()


def test_download_without_user_folders():
    """With no download folder configured and no ~/Downloads, a download with a dot name lands
    in a new ~/Downloads without its dot, and a second one never replaces the first."""
    site = PortalSite()
    with Desktop() as desktop:
        os.remove(os.path.join(desktop.home, ".config", "user-dirs.dirs"))
        os.rmdir(os.path.join(desktop.home, "Downloads"))
        driver = WebDriver(desktop)
        try:
            folder = os.path.join(desktop.home, "Downloads")
            for expected in ("profile", "profile (1)"):
                driver.invoke("open_portal", {"url": site.url + "file/.profile"})
                saved = os.path.join(folder, expected)
                wait_until(lambda: os.path.exists(saved) and os.path.getsize(saved) > 0, 20,
                           f"the download {expected}")
            time.sleep(1)
            check(sorted(os.listdir(folder)) == ["profile", "profile (1)"],
                  f"downloads: {os.listdir(folder)}")
            for name in ("profile", "profile (1)"):
                with open(os.path.join(folder, name), "rb") as f:
                    check(f.read() == b"saved .profile", f"content of {name}")
            check(not os.path.exists(os.path.join(desktop.home, ".profile")) and
                  not os.path.exists(os.path.join(desktop.home, "profile")),
                  "nothing saved in the home folder itself")
        finally:
            driver.close()
    site.server.shutdown()


def test_data_folder_private():
    """The portal's data and cache folders are the user's alone, what was in them before too."""
    with Desktop() as desktop:
        data = os.path.join(desktop.home, ".local/share/tessary-desktop")
        old = os.path.join(data, "storage", "old.db")
        os.makedirs(os.path.dirname(old), mode=0o755)
        os.chmod(data, 0o755)
        with open(old, "w") as f:
            f.write("site data")
        os.chmod(old, 0o644)
        desktop.start_app()
        desktop.wait_for_windows(1)
        cache = os.path.join(desktop.home, ".cache/tessary-desktop")
        wait_until(lambda: os.path.isdir(cache), 10, "the cache folder")
        modes = {path: os.stat(path).st_mode & 0o777
                 for path in (data, os.path.dirname(old), old, cache)}
        check(modes == {data: 0o700, os.path.dirname(old): 0o700, old: 0o600, cache: 0o700},
              f"modes: { {p: oct(m) for p, m in modes.items()} }")
def press(desktop, window, *keys):
    """Presses keys in a window as the user does, once it is the active window."""
    desktop.x(["xdotool", "windowactivate", "--sync", str(window)])
    wait_until(lambda: desktop.active_window() == window, 15, "the window to be active")
    for key in keys:
        desktop.x(["xdotool", "key", "--clearmodifiers", key])
        time.sleep(0.2)


def open_portal_window(desktop, driver, site, path):
    check(driver.invoke("open_portal", {"url": site.url + path}) == {"ok": None}, "open_portal")
    [portal] = wait_until(lambda: portal_windows(desktop), 20, "the portal window")
    return portal


def test_portal_navigation():
    """The portal window navigates like a web-app window: links, back and forward by keys and
    mouse, reload, zoom; its view keeps the portal's inner size under the header bar."""
    site = PortalSite()
    with Desktop() as desktop:
        driver = WebDriver(desktop)
        try:
            portal = open_portal_window(desktop, driver, site, "plain/one")
            one = site.wait_seen("the first page", lambda r: r[0] == "/plain/one")
            check(one[1:] == PORTAL_SIZE, f"the portal's view is {one[1:]}")
            g = desktop.geometry(portal)
            check(g["height"] > PORTAL_SIZE[1], "a header bar above the view")

            # A link in the same window, then back and forward with the keyboard.
            mark = len(site.seen())
            desktop.x(["xdotool", "mousemove", str(g["x"] + g["width"] // 2),
                       str(g["y"] + g["height"] // 2), "click", "1"])
            site.wait_seen("the linked page", lambda r: r[0] == "/plain/two", mark)
            mark = len(site.seen())
            press(desktop, portal, "alt+Left")
            site.wait_seen("Alt+Left to go back", lambda r: r[0] == "/plain/one", mark)
            mark = len(site.seen())
            press(desktop, portal, "alt+Right")
            site.wait_seen("Alt+Right to go forward", lambda r: r[0] == "/plain/two", mark)
            # The mouse's back button.
            mark = len(site.seen())
            desktop.x(["xdotool", "click", "8"])
            site.wait_seen("mouse button 8 to go back", lambda r: r[0] == "/plain/one", mark)
            desktop.screenshot(portal, "portal-navigation.png")

            # F5 and Ctrl+Shift+R load the page from the server again.
            for key in ("F5", "ctrl+shift+r"):
                count = site.paths().count("/plain/one")
                press(desktop, portal, key)
                wait_until(lambda: site.paths().count("/plain/one") > count, 20, f"{key} to reload")

            # Zoom: the page's CSS pixels grow (fewer fit the view) and come back with Ctrl+0.
            mark = len(site.seen())
            press(desktop, portal, "ctrl+plus")
            zoomed = site.wait_seen("Ctrl+plus to zoom in", lambda r: r[1] < PORTAL_SIZE[0], mark)
            check(abs(zoomed[1] - PORTAL_SIZE[0] / 1.1) <= 2, f"zoomed in to {zoomed}")
            mark = len(site.seen())
            press(desktop, portal, "ctrl+0")
            site.wait_seen("Ctrl+0 to reset the zoom", lambda r: r[1:] == PORTAL_SIZE, mark)
            mark = len(site.seen())
            press(desktop, portal, "ctrl+minus")
            site.wait_seen("Ctrl+minus to zoom out", lambda r: r[1] > PORTAL_SIZE[0], mark)

            # Ctrl+F opens the find bar above the view, which gives it room; Escape closes it.
            mark = len(site.seen())
            press(desktop, portal, "ctrl+0", "ctrl+f", "p", "l", "a", "i", "n", "Return")
            site.wait_seen("the find bar to open", lambda r: r[1:] == (1280, r[2]) and
                           r[2] < PORTAL_SIZE[1], mark)
            desktop.screenshot(portal, "portal-find.png")
            mark = len(site.seen())
            press(desktop, portal, "Escape")
            site.wait_seen("Escape to close the find bar", lambda r: r[1:] == PORTAL_SIZE, mark)

            # The view keeps its minimum inner size however small the window is made.
            mark = len(site.seen())
            desktop.x(["xdotool", "windowsize", str(portal), "300", "200"])
            press(desktop, portal, "ctrl+0")
            smallest = site.wait_seen("the smallest view", lambda r: r[1] <= 700, mark)
            check(smallest[1] >= 640 and smallest[2] >= 480, f"the view shrank to {smallest}")
        finally:
            driver.close()
    site.stop()


def accessible_buttons(desktop, app_name):
    """The accessible name of every push button the application shows screen readers, read over
    the accessibility bus with gdbus as a screen reader reads them: the application's entry in
    the registry, then its tree of accessible objects. Nothing while the application is not
    registered yet."""
    def call(address, dest, path, method, *args):
        done = subprocess.run(["gdbus", "call", *address, "--dest", dest, "--object-path", path,
                               "--method", method, *args], env=desktop.env, capture_output=True,
                              text=True, timeout=30)
        return done.stdout if done.returncode == 0 else ""

    bus = call(["--session"], "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")
    if "'" not in bus:
        return None
    address = ["--address", bus.split("'")[1]]
    children = lambda dest, path: re.findall(r"\('([^']*)', (?:objectpath )?'([^']*)'\)", call(
        address, dest, path, "org.a11y.atspi.Accessible.GetChildren"))
    name_of = lambda dest, path: (re.findall(r"<'(.*)'>", call(
        address, dest, path, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible",
        "Name")) or [None])[0]
    for app in children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
        if name_of(*app) != app_name:
            continue
        names, waiting = [], [app]
        while waiting:
            node = waiting.pop()
            if "'push button'" in call(address, *node, "org.a11y.atspi.Accessible.GetRoleName"):
                names.append(name_of(*node))
            waiting += children(*node)
        return names
    return None


def test_portal_button_names():
    """Every button of the portal window, the find bar's too, has a name for screen readers."""
    site = PortalSite()
    with Desktop() as desktop:
        desktop.use_accessibility_bus()
        driver = WebDriver(desktop)
        try:
            portal = open_portal_window(desktop, driver, site, "plain/one")
            site.wait_seen("the first page", lambda r: r[0] == "/plain/one")
            press(desktop, portal, "ctrl+f")
            names = wait_until(lambda: (n := accessible_buttons(desktop, "org.tessary.Desktop")) and
                               "Previous match" in n and n, 60, "the application's buttons")
            for name in ("Back", "Forward", "Reload", "Previous match", "Next match",
                         "Close find bar"):
                check(name in names, f"no button named {name!r} among {names}")
            # A button without a name of its own is read out as its icon's name, or as nothing.
            check(all(name and not name.endswith("-symbolic") for name in names),
                  f"a button without a name among {names}")
        finally:
            driver.close()
    site.stop()


def test_portal_outage():
    """A portal that stops answering shows the outage page; "Try again" brings it back."""
    site = PortalSite()
    with Desktop() as desktop:
        driver = WebDriver(desktop)
        try:
            portal = open_portal_window(desktop, driver, site, "plain/one")
            site.wait_seen("the first page", lambda r: r[0] == "/plain/one")
            site.stop()
            before = desktop.screenshot(portal, "portal-before-outage.png")
            press(desktop, portal, "F5")
            wait_until(
                lambda: (p := desktop.screenshot(portal, "portal-outage.png")) and
                different(desktop, before, p) and p, 20, "the outage page", interval=0.5)
            time.sleep(1)
            print("screenshot:", desktop.screenshot(portal, "portal-outage.png"))
            site.start()
            # "Try again" has the focus: Enter loads the page again.
            count = site.paths().count("/plain/one")
            press(desktop, portal, "Return")
            wait_until(lambda: site.paths().count("/plain/one") > count, 20,
                       "Try again to load the page")
            site.wait_seen("the page shown again", lambda r: r[0] == "/plain/one")
        finally:
            driver.close()
    site.stop()


def test_portal_reload_during_first_load():
    """F5 while the portal window's first page is still on its way asks for that page again."""
    site = PortalSite()
    with Desktop() as desktop:
        driver = WebDriver(desktop)
        try:
            portal = open_portal_window(desktop, driver, site, "held/page")
            wait_until(lambda: "/held/page" in site.paths(), 20, "the first request")
            press(desktop, portal, "F5")
            wait_until(lambda: site.paths().count("/held/page") >= 2, 20,
                       lambda: f"the page asked for again (the site got {site.paths()})")
            site.release.set()
            site.wait_seen("the page shown", lambda r: r[0] == "/held/page")
        finally:
            site.release.set()
            driver.close()
    site.stop()


def different(desktop, first, second):
    """True when two screenshots differ in more than a few pixels."""
    done = subprocess.run(["compare", "-metric", "AE", first, second, "null:"],
                          capture_output=True, text=True, env=desktop.env)
    try:
        return float(done.stderr.split()[0]) > 1000
    except (ValueError, IndexError):
        return False


def self_signed_certificate(folder):
    """A self-signed certificate for 127.0.0.1: (TLS context, PEM text, openssl's fingerprint)."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Tessary test portal", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    fingerprint = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                  cert], check=True, capture_output=True, text=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    with open(cert) as f:
        pem = f.read()
    return context, pem, fingerprint.stdout.strip().split("=", 1)[1]


CLIPBOARD_READER = r'''
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "", end="")
'''


def clipboard_text(desktop):
    """The clipboard's text, read by a GTK client as any application would."""
    done = subprocess.run(["/usr/bin/python3", "-c", CLIPBOARD_READER], env=desktop.env,
                          capture_output=True, text=True, timeout=20)
    return done.stdout


def test_portal_certificate():
    """A portal with a certificate nobody trusts shows the certificate page; trusting it there
    records the decision and loads the portal."""
    with Desktop() as desktop:
        context, pem, fingerprint = self_signed_certificate(desktop.home)
        site = PortalSite(tls=context)
        driver = WebDriver(desktop)
        try:
            portal = open_portal_window(desktop, driver, site, "plain/one")
            # The page stands in for the portal's, which the server never sends. A blank view
            # below the header bar has a few hundred colours, a page of text over a thousand.
            wait_until(lambda: desktop.colours(
                desktop.screenshot(portal, "portal-certificate.png")) > 800, 20,
                "the certificate page", interval=0.5)
            check("/plain/one" not in site.paths(), "the untrusted site was loaded")
            # What the page says, as the user would copy it.
            press(desktop, portal, "ctrl+a", "ctrl+c")
            text = clipboard_text(desktop)
            for part in ("127.0.0.1 presented a certificate this computer does not trust yet.",
                         "It is not signed by an authority this computer trusts.", fingerprint):
                check(part in text, f"the certificate page lacks {part!r}: {text!r}")
            # Ctrl+A selected the page's text and moved the focus: give it back to the button.
            press(desktop, portal, "F5")
            wait_until(lambda: desktop.colours(desktop.screenshot(portal, "portal-certificate.png"))
                       > 800, 20, "the certificate page again", interval=0.5)
            # Nothing to go back to, and trusting is never the default: Enter does nothing until
            # the user moves to the button.
            press(desktop, portal, "Return")
            time.sleep(2)
            check(not os.path.exists(os.path.join(desktop.home, ".local/share/tessary-desktop",
                                                  "certificates.json")), "Enter trusted")
            check("/plain/one" not in site.paths(), "Enter loaded the untrusted site")
            press(desktop, portal, "Tab", "Return")
            site.wait_seen("the portal after trusting", lambda r: r[0] == "/plain/one")
            check(len(desktop.windows()) == 2, "no other window opened")
            with open(os.path.join(desktop.home, ".local/share/tessary-desktop",
                                   "certificates.json")) as f:
                stored = json.load(f)
            check(pem.strip() in json.dumps(stored).replace("\\n", "\n"),
                  f"the decision holds the server's certificate: {stored}")
            close_window(desktop, portal)
        finally:
            driver.close()

        # The next run opens the trusted portal without asking.
        driver = WebDriver(desktop)
        try:
            mark = len(site.seen())
            portal = open_portal_window(desktop, driver, site, "plain/one")
            site.wait_seen("the trusted portal after a restart", lambda r: r[0] == "/plain/one",
                           mark)
            # Another certificate on the same port is asked about again, as a changed one.
            os.makedirs(os.path.join(desktop.home, "new"))
            site.stop()
            site.tls, _, new_fingerprint = self_signed_certificate(
                os.path.join(desktop.home, "new"))
            site.start()
            press(desktop, portal, "F5")
            wait_until(lambda: desktop.colours(desktop.screenshot(
                portal, "portal-certificate-changed.png")) > 800, 20,
                "the certificate page for the new certificate", interval=0.5)
            press(desktop, portal, "ctrl+a", "ctrl+c")
            text = clipboard_text(desktop)
            for part in ("This site's certificate has changed", new_fingerprint):
                check(part in text, f"the changed certificate's page lacks {part!r}: {text!r}")
        finally:
            driver.close()
        site.stop()


def test_portal_certificate_go_back():
    """On the certificate page going back is the default: Enter returns to the page before and
    trusts nothing."""
    with Desktop() as desktop:
        context, _, _ = self_signed_certificate(desktop.home)
        untrusted, plain = PortalSite(tls=context), PortalSite()
        driver = WebDriver(desktop)
        try:
            portal = open_portal_window(desktop, driver, plain, "plain/one")
            plain.wait_seen("the page before", lambda r: r[0] == "/plain/one")
            before = desktop.screenshot(portal, "portal-before-certificate.png")
            mark = len(plain.seen())
            check(driver.invoke("open_portal", {"url": untrusted.url + "plain/one"}) ==
                  {"ok": None}, "open_portal")
            wait_until(lambda: desktop.colours(p := desktop.screenshot(
                portal, "portal-certificate-back.png")) > 800 and different(desktop, before, p),
                20, "the certificate page", interval=0.5)
            # On a loaded machine the page may be drawn before its button has the focus, and the
            # first Enter then does nothing; it is pressed again (it does nothing on the page
            # before either). No button of the certificate page has the focus until the user moves
            # to one, so Enter never trusts.
            for attempt in range(3):
                press(desktop, portal, "Return")
                try:
                    plain.wait_seen("Go back to the page before", lambda r: r[0] == "/plain/one",
                                    mark, timeout=10)
                    break
                except AssertionError:
                    if attempt == 2:
                        raise
            time.sleep(2)
            check(not os.path.exists(os.path.join(desktop.home, ".local/share/tessary-desktop",
                                                  "certificates.json")), "a decision was recorded")
            check("/plain/one" not in untrusted.paths(), "the untrusted site was loaded")
        finally:
            driver.close()
        untrusted.stop()
        plain.stop()


def test_drop():
    """A real drop from another application reaches the page with its full paths."""
    with Desktop() as desktop:
        folder = tempfile.mkdtemp(dir=desktop.home)
        names = ["first file.txt", "ünï.txt", "semi;colon #1.txt"]
        paths = []
        for name in names:
            paths.append(os.path.join(folder, name))
            with open(paths[-1], "w") as f:
                f.write(name)
        driver = WebDriver(desktop)
        try:
            [main] = desktop.wait_for_windows(1)
            driver.run("window.__events = []; tessaryDesktop.onDragDrop(e => __events.push(e));"
                       "arguments[0](true);")
            uris = ["file://" + urllib.parse.quote(p) for p in paths]
            source, s, m = drag_files(desktop, uris + ["https://example.org/not-a-file"], main)
            sx, sy = s["x"] + s["width"] // 2, s["y"] + s["height"] // 2
            tx, ty = m["x"] + m["width"] // 2, m["y"] + m["height"] // 2
            events = wait_until(
                lambda: (e := driver.run("arguments[0](window.__events)")) and
                e[-1]["type"] in ("drop", "leave") and e, 10, "the drop event")
            types = [e["type"] for e in events]
            check(types[0] == "enter" and types[-1] == "drop", f"events {types}")
            check(set(types[1:-1]) <= {"over"}, f"events between enter and drop: {types}")
            check(events[-1]["paths"] == paths, f"dropped paths {events[-1]['paths']}")
            check(driver.url() == "tessary://app/index.html", "the view did not navigate")
            # A drag that leaves without dropping ends with one "leave".
            driver.run("window.__events = []; arguments[0](true);")
            desktop.x(["xdotool", "mousemove", str(sx), str(sy), "mousedown", "1"])
            for step in range(1, 21):
                desktop.x(["xdotool", "mousemove", str(sx + (tx - sx) * step // 20),
                           str(sy + (ty - sy) * step // 20)])
                time.sleep(0.05)
            desktop.x(["xdotool", "mousemove", str(sx), str(sy)])
            time.sleep(0.5)
            desktop.x(["xdotool", "mouseup", "1"])
            time.sleep(0.5)
            events = driver.run("arguments[0](window.__events)")
            types = [e["type"] for e in events]
            check(types and types[0] == "enter" and types[-1] == "leave" and
                  types.count("leave") == 1 and "drop" not in types, f"events {types}")
        finally:
            driver.close()


def fake_ssh(desktop):
    """An `ssh` on PATH that runs until the test releases it, leaving a file at each step."""
    folder = os.path.join(desktop.home, "bin")
    os.makedirs(folder, exist_ok=True)
    steps = {name: os.path.join(desktop.home, f"ssh-{name}") for name in
             ("started", "release", "finished")}
    with open(os.path.join(folder, "ssh"), "w") as f:
        f.write(f"#!/bin/sh\ntouch {steps['started']}\n"
                f"while [ ! -e {steps['release']} ]; do sleep 0.05; done\n"
                f"touch {steps['finished']}\n")
    os.chmod(os.path.join(folder, "ssh"), 0o755)
    return folder, steps


def start_slow_then_fast(driver):
    """Starts a server check (slow: the fake ssh) and host_os (fast) at once; their answers are
    collected in window.__answers in the order they arrive."""
    driver.run(
        "window.__answers = [];"
        "const note = (name) => [v => __answers.push([name, v]), e => __answers.push([name, e])];"
        "tessaryDesktop.invoke('check_server_connection',"
        "  {serverHost: 'home.example', serverUser: 'me'}).then(...note('slow'));"
        "tessaryDesktop.invoke('host_os').then(...note('fast'));"
        "arguments[0](true);")


def test_command_thread():
    """While a slow command runs the window stays responsive, later commands wait their turn,
    and closing the window lets the running command finish before the application ends."""
    with Desktop() as desktop:
        path, steps = fake_ssh(desktop)
        driver = WebDriver(desktop, env_extra={"PATH": path + ":" + os.environ["PATH"]})
        try:
            [main] = desktop.wait_for_windows(1)
            start_slow_then_fast(driver)
            wait_until(lambda: os.path.exists(steps["started"]), 30, "the fake ssh to start")
            pinger = Pinger(desktop.display, main)
            try:
                check(pinger.ping(30), "the window answers a ping while a command runs")
            finally:
                pinger.close()
            check(driver.run("arguments[0](window.__answers)") == [] and
                  not os.path.exists(steps["finished"]), "nothing answered before ssh ends")
            open(steps["release"], "w").close()
            answers = wait_until(
                lambda: (a := driver.run("arguments[0](window.__answers)")) and len(a) == 2 and a,
                30, "both answers")
            check(answers == [["slow", None], ["fast", "linux"]], f"answers {answers}")
            # A flood of requests, known and unknown, is answered in full and in order.
            flood = driver.run(
                "const done = arguments[0]; const seen = [];"
                "const calls = Array.from({length: 500}, (_, i) =>"
                "  tessaryDesktop.invoke(i % 2 ? 'host_os' : 'no_such_command').then("
                "    () => seen.push(i), () => seen.push(i)));"
                "Promise.all(calls).then(() => done(seen));")
            check(flood == list(range(500)), "500 requests answered in order")

            # Closing while a command runs: the window goes at once, the command finishes.
            for step in steps.values():
                os.remove(step)
            start_slow_then_fast(driver)
            wait_until(lambda: os.path.exists(steps["started"]), 30, "the fake ssh to start")
            [app] = [c for c in children_of(driver.driver.pid) if exe_of(c) == os.path.realpath(APP)]
            close_window(desktop, main)
            time.sleep(1)
            check(running(app) and not os.path.exists(steps["finished"]),
                  "the application waits for the running command")
            open(steps["release"], "w").close()
            wait_until(lambda: not running(app), 30, "the application to end")
            check(os.path.exists(steps["finished"]), "the running child was left to finish")
        finally:
            driver.close()


CASES = {
    "main_window": test_main_window,
    "no_display": test_no_display,
    "second_start": test_second_start,
    "second_start_without_bus": test_second_start_without_bus,
    "second_start_foreign_lock": test_second_start_foreign_lock,
    "starts_at_once": test_starts_at_once,
    "bridge": test_bridge,
    "page_crash": test_page_crash,
    "dark_mode": test_dark_mode,
    "portal": test_portal,
    "portal_download_burst": test_portal_download_burst,
    "portal_new_window_needs_a_gesture": test_portal_new_window_needs_a_gesture,
    "portal_navigation": test_portal_navigation,
    "portal_button_names": test_portal_button_names,
    "portal_outage": test_portal_outage,
    "portal_reload_during_first_load": test_portal_reload_during_first_load,
    "portal_certificate": test_portal_certificate,
    "portal_certificate_go_back": test_portal_certificate_go_back,
    "drop": test_drop,
    "command_thread": test_command_thread,
    "download_without_user_folders": test_download_without_user_folders,
    "data_folder_private": test_data_folder_private,
}

if __name__ == "__main__":
    run_case(CASES)
