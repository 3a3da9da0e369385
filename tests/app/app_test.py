"""Tests of the real tessary-desktop application under Xvfb, openbox and a private D-Bus session.

Usage: app_test.py <case>. Each case is one CTest test; see CASES at the end.
"""

import http.server
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from harness import APP, Desktop, WebDriver, wait_until

MAIN_SIZE = (1180, 820)
PORTAL_SIZE = (1280, 860)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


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
        wait_until(lambda: desktop.size_of(window) == (700, 500), 5, "a resize above the minimum")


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
    wait_until(lambda: desktop.wm_state(window) == "Iconic", 5, "the main window to minimise")
    # The time a second start takes is measured by bench/shell/run.sh; here the timeout only
    # guards against a copy that never hands over.
    second = subprocess.run([APP], env=env or desktop.env,
                            cwd="/usr/share", stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=10)
    check(second.returncode == 0, f"second start exited {second.returncode}")
    wait_until(lambda: desktop.wm_state(window) == "Normal", 5, "the main window to be restored")
    wait_until(lambda: desktop.active_window() == window, 5, "the main window to be focused")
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


class PortalSite:
    """A loopback site standing in for a portal: logs requests, sets a cookie, serves a download."""

    def __init__(self):
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                site.requests.append((self.path, self.headers.get("Cookie")))
                if self.path.startswith("/report.csv"):
                    body = b"day,count\nmonday,3\n"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/csv")
                    self.send_header("Content-Disposition", 'attachment; filename="../report.csv"')
                else:
                    body = (f"<!doctype html><title>Portal {self.path}</title>"
                            f"<a id=out target=_blank href='{site.url}elsewhere/'"
                            " style='display:block;width:100vw;height:100vh'>out</a>").encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Set-Cookie", "session=kept; Max-Age=86400; Path=/")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def paths(self):
        return [path for path, _ in self.requests]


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
            wait_until(lambda: window not in desktop.windows(), 5, "the window to close")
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
            check(desktop.size_of(portal) == PORTAL_SIZE, f"portal is {desktop.size_of(portal)}")
            check(min_size_hint(desktop, portal) == (640, 480), "portal minimum 640x480")
            wait_until(lambda: "/first" in site.paths(), 20, "the portal's request")
            check(driver.invoke("host_os") == {"ok": "linux"}, "the main page still answers")

            # Reuse: minimised, then asked again for another address.
            desktop.x(["xdotool", "windowminimize", "--sync", str(portal)])
            wait_until(lambda: desktop.wm_state(portal) == "Iconic", 5, "the portal to minimise")
            check(driver.invoke("open_portal", {"url": site.url + "second"}) == {"ok": None},
                  "second open_portal")
            wait_until(lambda: "/second" in site.paths(), 20, "the second address")
            wait_until(lambda: desktop.wm_state(portal) == "Normal", 5, "the portal restored")
            wait_until(lambda: desktop.active_window() == portal, 5, "the portal focused")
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


DRAG_SOURCE = r'''
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
uris = [line for line in sys.stdin.read().split("\n") if line]
window = Gtk.Window(title="drag source")
window.set_default_size(200, 200)
window.move(0, 0)
button = Gtk.Button(label="drag me")
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()
button.connect("drag-data-get", lambda w, c, data, i, t: data.set_uris(uris))
window.add(button)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
'''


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
            uris = "\n".join("file://" + urllib.parse.quote(p) for p in paths)
            uris += "\nhttps://example.org/not-a-file\n"
            # Debian's own Python carries the GTK bindings (python3-gi).
            source = desktop.start(["/usr/bin/python3", "-c", DRAG_SOURCE], stdin=subprocess.PIPE)
            source.stdin.write(uris.encode())
            source.stdin.close()
            [drag] = desktop.wait_for_windows(1, name="^drag source$")
            s, m = desktop.geometry(drag), desktop.geometry(main)
            sx, sy = s["x"] + s["width"] // 2, s["y"] + s["height"] // 2
            tx, ty = m["x"] + m["width"] // 2, m["y"] + m["height"] // 2
            desktop.x(["xdotool", "mousemove", str(sx), str(sy), "mousedown", "1"])
            for step in range(1, 21):
                desktop.x(["xdotool", "mousemove", str(sx + (tx - sx) * step // 20),
                           str(sy + (ty - sy) * step // 20)])
                time.sleep(0.05)
            time.sleep(0.3)
            desktop.x(["xdotool", "mouseup", "1"])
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


CASES = {
    "main_window": test_main_window,
    "no_display": test_no_display,
    "second_start": test_second_start,
    "second_start_without_bus": test_second_start_without_bus,
    "starts_at_once": test_starts_at_once,
    "bridge": test_bridge,
    "page_crash": test_page_crash,
    "dark_mode": test_dark_mode,
    "portal": test_portal,
    "drop": test_drop,
}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print("ok:", sys.argv[1])
