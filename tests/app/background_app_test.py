"""The window's and the runner's side of the background service: the card and watched-folder
commands forwarded to it on the session bus (the service started, detached, when it does not run),
the sentences when it cannot be reached, `tessary-desktop --background` becoming the service, and
`tessary-desktop --quit` ending the service and the window.

Usage: background_app_test.py <case>. Each case runs inside its own dbus-run-session. Where the
real tessary-background is not the subject, fake_background.py stands in for it: it logs each call
it gets. Programs are copied into a folder of the test's own, so which service sits beside them is
the test's choice (the installed libexec folder holds none on a test machine).
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

from harness import APP, BUILD_DIR, Desktop, WebDriver, check, run_case, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(BUILD_DIR, "tessary-commands")
NAME = "org.tessary.Desktop.Background"
NO_BUS = "unix:path=/nonexistent/tessary-bus"

NOT_INSTALLED = ("Cards and watched folders need Tessary's background service, which is not "
                 "installed.")
NO_SESSION_BUS = ("Cards and watched folders need the desktop's session bus, and this session "
                  "has none.")
DID_NOT_START = ("Tessary's background service did not start, so cards and watched folders are "
                 "not available.")

# One request of each forwarded command, with the arguments the service receives.
FORWARDED = [
    ("removable_cards", {"instancePath": "/srv/tessary"}),
    ("import_card", {"id": "card-1", "instancePath": "/srv/tessary"}),
    ("stop_card_import", {"id": "card-1"}),
    ("set_card_choice", {"id": "card-1", "choice": "import", "instancePath": "/srv/tessary"}),
    ("watched_folders", {}),
    ("save_watched_folders", {"paths": ["/home/me/Camera", "/home/me/Scans"],
                              "instancePath": "/srv/tessary"}),
    ("remove_card", {"id": "card-1"}),
]


class Folder:
    """A temporary prefix holding copies of programs in its bin folder and, when asked, a service
    at `service_at` from there: beside them (a build tree) or where it is installed."""

    def __init__(self, programs, service=None, service_at="tessary-background"):
        self.path = tempfile.mkdtemp(prefix="tessary-background-")
        self.bin = os.path.join(self.path, "bin")
        self.home = os.path.join(self.path, "home")
        os.makedirs(os.path.join(self.home, ".config"))
        os.makedirs(self.bin)
        for program in programs:
            shutil.copy2(program, self.bin)
        if service:
            link = os.path.normpath(os.path.join(self.bin, service_at))
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(service, link)
        self.log = os.path.join(self.path, "service.log")
        self.env = dict(os.environ, HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        TESSARY_FAKE_BACKGROUND_LOG=self.log)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "TESSARY_HOME", "TESSARY_SITE_URL"):
            self.env.pop(name, None)

    def program(self, name):
        return os.path.join(self.bin, name)

    def run_runner(self, requests, env=None, timeout=60):
        lines = "".join(json.dumps({"command": c, "args": a}) + "\n" for c, a in requests)
        done = subprocess.run([self.program("tessary-commands")], input=lines, text=True,
                              capture_output=True, env=env or self.env, timeout=timeout)
        check(done.returncode == 0, f"runner status {done.returncode}: {done.stderr}")
        return [json.loads(line) for line in done.stdout.splitlines()]

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def name_owner_pid():
    """The process that owns the service's name on this session bus, or None."""
    done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.GetConnectionUnixProcessID", NAME],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return int(done.stdout.strip().strip("(),").split()[-1])


def maps_of(pid):
    with open(f"/proc/{pid}/maps") as f:
        return f.read()


def test_forwarded_commands_without_service():
    """Each forwarded command answers one sentence when the service cannot be had: no session bus,
    no service installed, or a service that never takes its name. quit still answers null, and
    the runner cannot choose a folder."""
    never_starts = os.path.join(tempfile.mkdtemp(prefix="tessary-never-"), "tessary-background")
    with open(never_starts, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(never_starts, 0o755)
    for service, bus, sentence in [
        (None, NO_BUS, NO_SESSION_BUS),
        (None, None, NOT_INSTALLED),
        (never_starts, None, DID_NOT_START),
    ]:
        folder = Folder([RUNNER], service)
        try:
            env = dict(folder.env)
            if bus:
                env["DBUS_SESSION_BUS_ADDRESS"] = bus
            answers = folder.run_runner(
                FORWARDED + [("quit", {}), ("choose_folder", {})], env=env, timeout=120)
            expected = [{"error": sentence}] * len(FORWARDED) + [
                {"ok": None}, {"error": "Choosing a folder needs the desktop application."}]
            check(answers == expected, f"{service} {bus}: {answers}")
        finally:
            folder.close()


def test_forwarding_to_service():
    """The runner starts the service once, detached (its own session, in "/"), forwards each
    command's declared arguments and gives back the service's answer or sentence unchanged; the
    service outlives the runner, and quit ends it."""
    folder = Folder([RUNNER], os.path.join(HERE, "fake_background.py"))
    try:
        requests = FORWARDED + [
            ("removable_cards", {"instancePath": "/srv/tessary", "undeclared": True}),
            ("import_card", {"id": 7, "instancePath": "/srv/tessary"}),
        ]
        answers = folder.run_runner(requests)
        expected = [{"ok": {"request": {"command": c, "args": a}}} for c, a in FORWARDED[:-1]]
        expected += [
            {"error": "card-1 is still in use."},
            {"ok": {"request": {"command": "removable_cards",
                                "args": {"instancePath": "/srv/tessary"}}}},
            {"error": "invalid args `id` for command `import_card`: invalid type: integer `7`, "
                      "expected a string"},
        ]
        check(answers == expected, f"answers: {json.dumps(answers, indent=1)}")
        calls = folder.calls()
        check([c["method"] for c in calls] == ["Call"] * (len(FORWARDED) + 1), calls)
        check(len({c["pid"] for c in calls}) == 1, f"more than one service: {calls}")
        check(all(c["cwd"] == "/" for c in calls), f"service folder: {calls}")
        check(calls[0]["session"] != os.getsid(0), "the service stayed in the runner's session")
        service = calls[0]["pid"]
        check(name_owner_pid() == service, "the service did not outlive the runner")

        check(folder.run_runner([("quit", {})]) == [{"ok": None}], "quit")
        check(folder.calls()[-1]["method"] == "Quit", folder.calls())
        wait_until(lambda: not os.path.exists(f"/proc/{service}"), 15, "the service to end")
    finally:
        folder.close()


def test_background_option():
    """--background becomes the service in the same process (nothing of GTK or WebKit mapped,
    started in "/"), found beside the program or in its prefix's libexec folder, and --quit ends
    it; without a service it says so on one line with status 1."""
    real = os.path.join(BUILD_DIR, "tessary-background")
    service = real if os.path.exists(real) else os.path.join(HERE, "fake_background.py")
    alone = Folder([APP])
    try:
        done = subprocess.run([alone.program("tessary-desktop"), "--background"],
                              capture_output=True, text=True, env=alone.env, timeout=30)
        check(done.returncode == 1, f"status {done.returncode}")
        check(len(done.stderr.splitlines()) == 1 and "tessary-background" in done.stderr,
              repr(done.stderr))
    finally:
        alone.close()
    for service_at in ("tessary-background", "../libexec/tessary-desktop/tessary-background"):
        folder = Folder([APP], service, service_at)
        try:
            becomes_the_service(folder)
        finally:
            folder.close()


def becomes_the_service(folder):
    process = subprocess.Popen([folder.program("tessary-desktop"), "--background"],
                               env=folder.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=folder.path)
    try:
        wait_until(lambda: name_owner_pid() == process.pid, 15, "the service's name")
        maps = maps_of(process.pid)
        for library in ("libgtk", "libgdk-3", "libwebkit", "libjavascriptcore"):
            check(library not in maps, f"{library} is mapped")
        check(os.readlink(f"/proc/{process.pid}/cwd") == "/", "the service keeps a folder")
        done = subprocess.run([folder.program("tessary-desktop"), "--quit"],
                              capture_output=True, text=True, env=folder.env, timeout=30)
        check(done.returncode == 0, f"--quit: {done.returncode} {done.stderr}")
        check(process.wait(15) == 0, "the service did not end")
    finally:
        if process.poll() is None:
            process.kill()


def quit_window(bus):
    """A running window (attached to the service) and the service both end on --quit, which opens
    no window itself; --quit with nothing running is no error."""
    with Desktop() as desktop:
        log = os.path.join(desktop.home, "service.log")
        env = dict(desktop.env, TESSARY_FAKE_BACKGROUND_LOG=log)
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus
        else:
            service = desktop.start(["/usr/bin/python3", os.path.join(HERE, "fake_background.py")],
                                    env=env)
            wait_until(lambda: name_owner_pid() == service.pid, 15, "the service's name")
        window = desktop.start_app(env=env)
        desktop.wait_for_windows(1)
        if not bus:
            wait_until(lambda: os.path.exists(log) and "Attach" in open(log).read(), 15,
                       "the window to attach")
        done = subprocess.run([APP, "--quit"], env=env, capture_output=True, text=True,
                              timeout=30)
        check(done.returncode == 0, f"--quit: {done.returncode} {done.stderr}")
        check(window.wait(30) == 0, "the window did not quit")
        if not bus:
            check(service.wait(15) == 0, "the service did not quit")
        check(desktop.windows() == [], "a window is still open")
        done = subprocess.run([APP, "--quit"], env=env, capture_output=True, text=True,
                              timeout=30)
        check((done.returncode, done.stderr) == (0, ""), f"--quit alone: {done}")
        check(desktop.windows() == [], "--quit opened a window")


def invoke_later(driver, command, args=None):
    """Calls a command through the real bridge on a thread of its own, for a command that waits
    for the user; the thread's `answer` is set once it is answered."""
    worker = threading.Thread(target=lambda: setattr(worker, "answer",
                                                     driver.invoke(command, args)))
    worker.start()
    return worker


def test_window_commands():
    """Through the real window's bridge: the folder chooser (modal, titled, cancelled or answered
    while the page's other commands go on), starting at login, and quit, which stops the service
    and closes the window."""
    with Desktop() as desktop:
        log = os.path.join(desktop.home, "service.log")
        desktop.env["TESSARY_FAKE_BACKGROUND_LOG"] = log
        service = desktop.start(["/usr/bin/python3", os.path.join(HERE, "fake_background.py")])
        wait_until(lambda: name_owner_pid() == service.pid, 15, "the service's name")
        chosen = os.path.join(desktop.home, "Camera roll")
        os.makedirs(chosen)
        driver = WebDriver(desktop)
        try:
            title = "^Choose a folder to watch$"
            cancelled = invoke_later(driver, "choose_folder")
            [dialog] = desktop.wait_for_windows(1, title)
            check(driver.invoke("start_at_login") == {"ok": False}, "the page waits for the dialog")
            check(driver.invoke("choose_folder") ==
                  {"rejected": "The folder chooser is already open.", "type": "string"}, "twice")
            desktop.x(["xdotool", "windowactivate", "--sync", str(dialog), "key", "Escape"])
            cancelled.join(30)
            check(getattr(cancelled, "answer", None) == {"ok": None}, "cancelled")

            answered = invoke_later(driver, "choose_folder")
            [dialog] = desktop.wait_for_windows(1, title)
            desktop.x(["xdotool", "windowactivate", "--sync", str(dialog), "key", "ctrl+l"])
            time.sleep(0.5)
            desktop.x(["xdotool", "type", "--delay", "20", chosen])
            time.sleep(0.5)
            desktop.x(["xdotool", "key", "Return"])
            answered.join(30)
            check(getattr(answered, "answer", None) == {"ok": chosen}, "the folder chosen")

            check(driver.invoke("set_start_at_login", {"enabled": True}) == {"ok": None}, "on")
            check(driver.invoke("start_at_login") == {"ok": True}, "on, read back")
            check(any(c["method"] == "Attach" for c in
                      (json.loads(line) for line in open(log))), "the window did not attach")
            wait_until(lambda: pids_of([APP], desktop.home), 10, "the application's process")
            driver.run("window.tessaryDesktop.invoke('quit'); arguments[0](null)")
            wait_until(lambda: not pids_of([APP], desktop.home), 30, "the application to quit")
            check(service.wait(15) == 0, "the service did not quit")
            check(desktop.windows() == [], "windows left after quit")
        finally:
            driver.close()


def test_card_through_window():
    """The real service behind the real window: the window starts it and attaches; a camera card
    (a FUSE file system under /run/media/$USER, which GIO's volume monitor sees) is listed by
    removable_cards through the window's bridge, and a watched folder is saved. Once the window
    is closed the service stays on for the watched folder, and no process of the application maps
    GTK or WebKit any more."""
    service_program = os.path.join(BUILD_DIR, "tessary-background")
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse") or not os.path.exists(service_program):
        print("needs root, /dev/fuse and tessary-background in the build folder")
        raise SystemExit(77)
    with Desktop() as desktop:
        desktop.env["GIO_USE_VFS"] = "local"
        installation = os.path.join(desktop.home, "tessary-sample")
        subprocess.run([os.path.join(os.environ["TESSARY_SOURCE_DIR"],
                                     "tests/fixtures/make-sample-installation.sh"), installation],
                       check=True, stdout=subprocess.DEVNULL)
        source = os.path.join(desktop.home, "card")
        os.makedirs(os.path.join(source, "DCIM", "100CANON"))
        for n in (1, 2):
            with open(os.path.join(source, "DCIM", "100CANON", f"IMG_000{n}.JPG"), "wb") as f:
                f.write(b"\xff\xd8\xff\xe0" + os.urandom(20000))
        mount = os.path.join("/run/media", os.environ.get("USER") or "root", f"WIN{os.getpid()}")
        os.makedirs(mount, exist_ok=True)
        fuse = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "slow_folder.py"), source,
                                 mount, str(1 << 30)])
        watched = os.path.join(desktop.home, "Scans")
        os.makedirs(watched)
        try:
            wait_until(lambda: os.path.ismount(mount), 15, "the card to be mounted")
            driver = WebDriver(desktop)
            try:
                service = wait_until(name_owner_pid, 15, "the window to start the service")
                check(os.readlink(f"/proc/{service}/exe") == os.path.realpath(service_program),
                      "the name's owner is not tessary-background")

                def card_row():
                    answer = driver.invoke("removable_cards", {"instancePath": installation})
                    check("ok" in answer, f"removable_cards: {answer}")
                    return next((row for row in answer["ok"] if row["path"] == mount), None)
                row = wait_until(card_row, 30, "the card in removable_cards")
                check((row["new"], row["total"]) == (2, 2), f"the card's row: {row}")
                saved = driver.invoke("save_watched_folders",
                                      {"paths": [watched], "instancePath": installation})
                check(saved == {"ok": [{"path": watched, "missing": False}]}, f"saved: {saved}")
            finally:
                driver.close()
            wait_until(lambda: not pids_of([APP], desktop.home), 30, "the window's process to end")
            # Past the time a service without a reason to stay takes to end.
            time.sleep(8)
            check(name_owner_pid() == service, "the service did not stay on for its folder")
            processes = application_processes(desktop.home)
            check(service in processes, f"the service is not among {processes}")
            for pid in processes:
                maps = maps_of(pid)
                for library in ("libgtk", "libwebkit"):
                    check(library not in maps, f"process {pid} maps {library}")
            runner = subprocess.run([RUNNER], input='{"command":"watched_folders"}\n', text=True,
                                    capture_output=True, env=desktop.env, timeout=60)
            check(json.loads(runner.stdout) == {"ok": [{"path": watched, "missing": False}]},
                  f"watched_folders after the window: {runner.stdout} {runner.stderr}")
            subprocess.run([RUNNER], input='{"command":"quit"}\n', text=True,
                           capture_output=True, env=desktop.env, timeout=60)
            wait_until(lambda: not os.path.exists(f"/proc/{service}"), 15, "the service to quit")
        finally:
            subprocess.run(["fusermount3", "-u", "-z", mount], check=False,
                           stderr=subprocess.DEVNULL)
            fuse.wait(15)
            os.rmdir(mount)


def started_under(pid, home):
    """Whether process `pid` was started with `home` as its HOME: one of this test's processes,
    not another test's running beside it."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"HOME={home}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def pids_of(programs, home):
    """This test's processes (started with `home` as HOME) running one of `programs`."""
    programs = {os.path.realpath(program) for program in programs}
    found = []
    for pid in os.listdir("/proc"):
        try:
            if (pid.isdigit() and os.readlink(f"/proc/{pid}/exe") in programs and
                    started_under(pid, home)):
                found.append(int(pid))
        except OSError:
            pass
    return found


def application_processes(home):
    """This test's processes running one of the build folder's programs."""
    return pids_of([os.path.join(BUILD_DIR, name) for name in
                    ("tessary-desktop", "tessary-background", "tessary-commands")], home)


def test_quit_option():
    quit_window(None)


def test_quit_option_without_bus():
    quit_window(NO_BUS)


if __name__ == "__main__":
    run_case({
        "forwarded_commands_without_service": test_forwarded_commands_without_service,
        "forwarding_to_service": test_forwarding_to_service,
        "background_option": test_background_option,
        "quit_option": test_quit_option,
        "quit_option_without_bus": test_quit_option_without_bus,
        "window_commands": test_window_commands,
        "card_through_window": test_card_through_window,
    })
