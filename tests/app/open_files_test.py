"""The application as a good desktop citizen: its command line without a display, files opened
from the command line (first start, and a later start on the bus or through the fallback lock)
reaching the sample installation's Sink, and a notification for a batch that finishes while the
window is in the background, seen by a fake notification server on the session bus.

Usage: open_files_test.py <case>. The sample installation (tests/fixtures) is found through
TESSARY_HOME and a saved portal address, so the page makes it the active installation by itself.
"""

import json
import os
import subprocess
import time

from harness import APP, BUILD_DIR, Desktop, WebDriver, check, run_case, wait_until

SOURCE_DIR = os.environ["TESSARY_SOURCE_DIR"]
NO_BUS = "unix:path=/nonexistent/tessary-bus"


def sample_env(desktop, step_seconds="0.1"):
    """Makes the sample installation and saves a portal address, so the page's start-up
    decision lands on the sample's connected screen; answers the environment to start with."""
    sample = os.path.join(desktop.home, "tessary-sample")
    subprocess.run([os.path.join(SOURCE_DIR, "tests/fixtures/make-sample-installation.sh"), sample],
                   check=True, stdout=subprocess.DEVNULL)
    config = os.path.join(desktop.env["XDG_CONFIG_HOME"], "tessary")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "desktop.env"), "w") as f:
        f.write("SITE_URL=http://127.0.0.1:9/\n")
    env = dict(desktop.env, TESSARY_HOME=sample, TESSARY_SAMPLE_STEP_SECONDS=step_seconds)
    return sample, env


def make_photos(desktop, names):
    folder = os.path.join(desktop.home, "photos")
    os.makedirs(folder, exist_ok=True)
    for name in names:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(4096))
    return folder


def wait_in_sink(sample, names, timeout=60):
    for name in names:
        wait_until(lambda: os.path.isfile(os.path.join(sample, "sink", name)), timeout,
                   f"{name} in the Sink")


def test_help_without_display():
    """--help and --version answer with no display while standard input stays open and unread;
    an unknown option is one line and status 2."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    commands = os.path.join(BUILD_DIR, "tessary-commands")
    for program, args, status, out in [
        (APP, ["--help"], 0, "Usage: tessary-desktop"),
        (APP, ["--version"], 0, "tessary-desktop 0.1.9\n"),
        (commands, ["--help"], 0, "Usage: tessary-commands"),
        (commands, ["--version"], 0, "tessary-commands 0.1.9\n"),
        (APP, ["--no-such-option"], 2, ""),
    ]:
        # Standard input is a pipe nobody writes to or closes: reading it would hang.
        process = subprocess.Popen([program, *args], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            done_out, done_err = process.communicate(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
        check(process.returncode == status, f"{program} {args}: status {process.returncode}")
        check(done_out.startswith(out), f"{program} {args}: {done_out!r}")
        lines = done_err.splitlines()
        check(lines == [] if status == 0 else len(lines) == 1, f"{program} {args}: {done_err!r}")


def test_files_on_command_line():
    """`tessary-desktop FILE...` at the first start: relative names resolve against the starting
    folder, a missing file is named on standard error, and the others land in the Sink."""
    with Desktop() as desktop:
        sample, env = sample_env(desktop)
        photos = make_photos(desktop, ["beach one.jpg", "beach two.jpg"])
        app = desktop.start([APP, "beach one.jpg", os.path.join(photos, "beach two.jpg"),
                             "missing.jpg"], env=env, cwd=photos, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
        desktop.wait_for_windows(1)
        wait_in_sink(sample, ["beach one.jpg", "beach two.jpg"])
        check(not os.path.exists(os.path.join(sample, "sink", "missing.jpg")), "missing.jpg staged")
        app.terminate()
        # A loaded machine can take a while to end the web processes.
        _, err = app.communicate(timeout=60)
        check("missing.jpg" in err, f"standard error: {err!r}")


def files_on_second_start(bus):
    with Desktop() as desktop:
        sample, env = sample_env(desktop)
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus
        first = desktop.start_app(env=env)
        [window] = desktop.wait_for_windows(1)
        photos = make_photos(desktop, ["dinner.jpg", "receipt.pdf"])
        second = subprocess.run([APP, "dinner.jpg", "receipt.pdf"], env=env, cwd=photos,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                timeout=20)
        check(second.returncode == 0 and second.stderr == "",
              f"second start: {second.returncode} {second.stderr!r}")
        wait_in_sink(sample, ["dinner.jpg", "receipt.pdf"])
        # A later start with more files while the first files are processed.
        more = make_photos(desktop, ["dessert.jpg"])
        subprocess.run([APP, os.path.join(more, "dessert.jpg")], env=env, check=True, timeout=20)
        wait_in_sink(sample, ["dessert.jpg"])
        time.sleep(1)
        check(desktop.windows() == [window], f"windows: {desktop.windows()}")
        check(first.poll() is None, "the first copy is still running")


def test_files_on_second_start():
    """A second start on the session bus hands its files to the running copy."""
    files_on_second_start(None)


def test_files_on_second_start_without_bus():
    """Without a session bus the fallback lock carries the files to the running copy."""
    files_on_second_start(NO_BUS)


def test_notification():
    """A batch that finishes while the window is minimised gives one notification; its click
    brings the window back."""
    with Desktop() as desktop:
        server = desktop.start(["/usr/bin/python3",
                                os.path.join(os.path.dirname(__file__), "fake_notifications.py")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(json.loads(server.stdout.readline()) == {"ready": True}, "fake server ready")
        # Slow enough to minimise the window before the batch is ready.
        sample, env = sample_env(desktop, step_seconds="2")
        photos = make_photos(desktop, ["summer.jpg"])
        desktop.start([APP, os.path.join(photos, "summer.jpg")], env=env,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        [window] = desktop.wait_for_windows(1)
        wait_in_sink(sample, ["summer.jpg"])
        desktop.x(["xdotool", "windowminimize", "--sync", str(window)])
        wait_until(lambda: desktop.wm_state(window) == "Iconic", 15, "the window to minimise")
        notification = json.loads(server.stdout.readline())
        print("notification:", notification)
        check(notification["summary"].endswith(" is ready in your archive"), notification)
        check(notification["summary"].startswith("Photos and videos"), notification)
        check("1 of 1 file" in notification["body"], notification)
        check("default" in notification["actions"], notification)
        check(notification["app_name"] == "Tessary", notification)
        check(notification["hints"].get("desktop-entry") == "org.tessary.Desktop", notification)
        server.stdin.write(f"invoke {notification['id']} default\n")
        server.stdin.flush()
        wait_until(lambda: desktop.wm_state(window) == "Normal", 10, "the window to be restored")
        wait_until(lambda: desktop.active_window() == window, 10, "the window to be focused")
        # One batch, one notification.
        time.sleep(3)
        server.stdin.close()
        rest = server.stdout.read()
        check(rest.strip() == "", f"more notifications: {rest!r}")


def test_notification_plain_text():
    """The body reaches the notification service as the plain text it is: escaped for a server
    that reads markup, unchanged for one that does not."""
    body = "<b>3</b> files & <i>more</i>"
    for markup, expected in ((True, "&lt;b&gt;3&lt;/b&gt; files &amp; &lt;i&gt;more&lt;/i&gt;"),
                             (False, body)):
        with Desktop() as desktop:
            server = desktop.start(
                ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_notifications.py")]
                + (["--markup"] if markup else []),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            check(json.loads(server.stdout.readline()) == {"ready": True}, "fake server ready")
            driver = WebDriver(desktop)
            try:
                answer = driver.invoke("notify", {"title": "<b>Holiday</b>", "body": body})
                check(answer == {"ok": None}, f"notify answered {answer}")
                notification = json.loads(server.stdout.readline())
                check(notification["summary"] == "<b>Holiday</b>", notification)
                check(notification["body"] == expected, notification)
            finally:
                driver.close()
                server.stdin.close()


CASES = {
    "help_without_display": test_help_without_display,
    "files_on_command_line": test_files_on_command_line,
    "files_on_second_start": test_files_on_second_start,
    "files_on_second_start_without_bus": test_files_on_second_start_without_bus,
    "notification": test_notification,
    "notification_plain_text": test_notification_plain_text,
}

if __name__ == "__main__":
    run_case(CASES)
