"""Runs the real tessary-desktop under Xvfb and openbox for the application tests.

Each Desktop gets its own X display (chosen by Xvfb itself), its own window manager and its own
HOME and XDG folders. The tests run inside dbus-run-session (see CMakeLists.txt), so every
process of one test shares one private session bus that ends with the test.
"""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

BUILD_DIR = os.environ["TESSARY_BUILD_DIR"]
APP = os.environ.get("TESSARY_DESKTOP_BINARY", os.path.join(BUILD_DIR, "tessary-desktop"))
ARTIFACTS = os.path.join(BUILD_DIR, "tests", "app", "artifacts")


def wait_until(check, timeout, what, interval=0.1):
    """Waits for `check` to answer something true and answers it. `what` names what is awaited
    in the failure message; a callable is asked for it at the time of the failure, so the message
    can tell the state things were left in."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(
                f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Put into a page that a PageSite serves, it tells the site once a window shows the page (its load
# event has come), so that a test acts on the page only once it is there, not while it is on its
# way.
SHOWN_SCRIPT = ("<script>addEventListener('load', () => fetch('/.shown?' + "
                "encodeURIComponent(location.pathname + location.search), {cache: 'no-store'}));"
                "</script>")


class PageSite:
    """A site at `host` (loopback unless told) that answers every GET and HEAD with one HTML page,
    setting `cookie` when given, and logs the (method, path, Cookie header) of each request it
    answers. `tls`, an ssl.SSLContext, serves it over HTTPS. What pages with SHOWN_SCRIPT report
    goes to `shown` (the paths of the pages a window showed) instead."""

    def __init__(self, body, port=0, tls=None, host="127.0.0.1", cookie=None):
        self.requests = []
        self.shown = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, with_body):
                site.requests.append((self.command, self.path, self.headers.get("Cookie")))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                if cookie:
                    self.send_header("Set-Cookie", f"{cookie}; Path=/")
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_GET(self):
                if self.path.startswith("/.shown?"):
                    site.shown.append(urllib.parse.unquote(self.path[len("/.shown?"):]))
                    self.send_response(204)
                    self.end_headers()
                    return
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.port = self.server.server_address[1]
        if tls:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.url = f"{'https' if tls else 'http'}://{host}:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def paths(self, command="GET"):
        return [path for method, path, _ in list(self.requests) if method == command]

    def traffic(self):
        """What the site was asked and what it showed, for failure messages."""
        return (f"asked {[(method, path) for method, path, _ in list(self.requests)]}, "
                f"shown {list(self.shown)}")

    def close(self):
        """Goes away: nothing listens at its address any more."""
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


class Desktop:
    """An X display with a window manager, a private home, and the processes started on it."""

    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix="tessary-app-")
        self.processes = []
        self.wm = None
        for sub in (".config", ".local/share", ".cache", "runtime", "Downloads"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        os.chmod(os.path.join(self.home, "runtime"), 0o700)
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": self.display,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # Where bubblewrap exists but cannot make namespaces (containers), WebKit's sandbox
            # cannot start; these tests are about the shell, not the sandbox.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        })
        for name in ("WAYLAND_DISPLAY", "TESSARY_HOME", "TESSARY_SITE_URL",
                     "TESSARY_DESKTOP_AUTOMATION"):
            self.env.pop(name, None)
        try:
            self.start_window_manager()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start_window_manager(self):
        """Starts openbox and waits until it manages the screen. A busy machine (the page tests'
        browsers, the fuzzers) can make that slow; a window manager that gave up is started
        again a moment later, and what it said is kept for the failure message."""
        log_path = os.path.join(self.home, "openbox.log")
        for _ in range(3):
            with open(log_path, "w") as log:
                self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=log)
            managing = lambda: (self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
                                .find("window id") >= 0 or self.wm.poll() is not None)
            try:
                wait_until(managing, 30, "openbox")
            except AssertionError:
                self.wm.kill()
                self.wm.wait()
            if self.wm.poll() is None:
                return
            time.sleep(1)  # a passing hitch gets time to end
        with open(log_path) as log:
            raise AssertionError(f"openbox did not start (exit status {self.wm.returncode}): "
                                 f"{log.read()!r}")

    def __exit__(self, *exc):
        for process in reversed(self.processes + [self.wm, self.xvfb]):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def use_accessibility_bus(self):
        """Lets the application talk to the accessibility bus, as it does on a user's desktop
        (the shell's own tests turn it off). The session bus starts that bus with this test's own
        folders and display, so its socket is not one that another test's bus shares or removes."""
        self.env.pop("NO_AT_BRIDGE", None)
        own = {name: self.env[name] for name in
               ("HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "DISPLAY")}
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.UpdateActivationEnvironment", repr(own)],
                       env=self.env, check=True, capture_output=True, timeout=30)

    def x(self, command, check=False):
        done = subprocess.run(command, env=self.env, capture_output=True, text=True, check=check)
        return done.stdout

    def start(self, command, env=None, **kwargs):
        process = subprocess.Popen(command, env=env or self.env, **kwargs)
        self.processes.append(process)
        return process

    def start_app(self, *args, env=None):
        return self.start([APP, *args], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)

    def windows(self, name="^Tessary$"):
        out = self.x(["xdotool", "search", "--onlyvisible", "--name", name])
        return [int(line) for line in out.split()]

    def wait_for_windows(self, count, name="^Tessary$", timeout=30):
        return wait_until(lambda: (w := self.windows(name)) and len(w) >= count and w, timeout,
                          f"{count} window(s) named {name}")

    def geometry(self, window):
        """Inner size and position of a window, as xwininfo reports it."""
        info = {}
        for line in self.x(["xwininfo", "-id", str(window)]).splitlines():
            if ":" in line:
                key, value = line.strip().split(":", 1)
                info[key.strip()] = value.strip()
        return {"x": int(info["Absolute upper-left X"]), "y": int(info["Absolute upper-left Y"]),
                "width": int(info["Width"]), "height": int(info["Height"])}

    def size_of(self, window):
        g = self.geometry(window)
        return (g["width"], g["height"])

    def wm_state(self, window):
        out = self.x(["xprop", "-id", str(window), "WM_STATE"])
        return "Iconic" if "Iconic" in out else "Normal" if "Normal" in out else out.strip()

    def active_window(self):
        out = self.x(["xdotool", "getactivewindow"]).strip()
        return int(out) if out else None

    def screenshot(self, window, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.x(["import", "-window", str(window), path], check=True)
        return path

    def colours(self, path):
        return int(self.x(["convert", path, "-format", "%k", "info:"]) or 0)


class WebDriver:
    """A stdlib client of WebKitWebDriver, driving tessary-desktop in automation mode."""

    def __init__(self, desktop, env_extra=None, binary=None, args=()):
        self.desktop = desktop
        self.port = free_port()
        env = dict(desktop.env, TESSARY_DESKTOP_AUTOMATION="1", **(env_extra or {}))
        self.driver = desktop.start(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(self._ready, 15, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary or APP, "args": list(args)}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def _ready(self):
        try:
            return self.request("GET", "/status")["ready"]
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError(f"{method} {path}: {error.code} {error.read().decode()}")

    def session_request(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def run(self, script, *args):
        """Runs an async script: the last argument is the callback."""
        return self.session_request("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the real bridge: {"ok": value} or {"rejected": reason}."""
        return self.run(
            "const done = arguments[arguments.length - 1];"
            "window.tessaryDesktop.invoke(arguments[0], arguments[1]).then("
            "  value => done({ok: value === undefined ? 'undefined' : value}),"
            "  reason => done({rejected: reason, type: typeof reason}));",
            command, args if args is not None else {})

    def url(self):
        return self.session_request("GET", "/url")

    def close(self):
        try:
            self.session_request("DELETE", "")
        except (AssertionError, OSError):
            pass
        if self.driver.poll() is None:
            self.driver.send_signal(signal.SIGTERM)
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run_case(cases):
    """Runs the case named on the command line, as CTest gives it."""
    cases[sys.argv[1]]()
    print(f"{sys.argv[1]}: passed")


# Page helpers for tests that drive the real page through WebDriver.


def active_screen(driver):
    return driver.run("arguments[0](document.querySelector('section.screen.active')?.id)")


def text_of(driver, selector):
    return driver.run("arguments[1](document.querySelector(arguments[0])?.textContent ?? null)",
                      selector)


def click(driver, selector):
    found = driver.run("const el = document.querySelector(arguments[0]);"
                       "if (el) el.click(); arguments[1](!!el);", selector)
    check(found, f"no element {selector}")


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


def drag_files(desktop, uris, target):
    """Drags a uri-list from another application (a GTK drag source) onto the middle of the
    target window and drops it there, the way a user does with the mouse. Answers the source
    process and both windows' geometry."""
    # Debian's own Python carries the GTK bindings (python3-gi).
    source = desktop.start(["/usr/bin/python3", "-c", DRAG_SOURCE], stdin=subprocess.PIPE)
    source.stdin.write("\n".join(uris).encode() + b"\n")
    source.stdin.close()
    [drag] = desktop.wait_for_windows(1, name="^drag source$")
    s, m = desktop.geometry(drag), desktop.geometry(target)
    sx, sy = s["x"] + s["width"] // 2, s["y"] + s["height"] // 2
    tx, ty = m["x"] + m["width"] // 2, m["y"] + m["height"] // 2
    desktop.x(["xdotool", "mousemove", str(sx), str(sy), "mousedown", "1"])
    for step in range(1, 21):
        desktop.x(["xdotool", "mousemove", str(sx + (tx - sx) * step // 20),
                   str(sy + (ty - sy) * step // 20)])
        time.sleep(0.05)
    time.sleep(0.3)
    desktop.x(["xdotool", "mouseup", "1"])
    return source, s, m
