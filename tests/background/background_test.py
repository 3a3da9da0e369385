"""The background service tessary-background on a private session bus: camera cards as FUSE file
systems under /run/media/$USER (GVolumeMonitor sees them as mounts), watched folders, the fake
notification server, and the sample installation's Sink. Each case is one argument; cards need
root and /dev/fuse (exit 77 otherwise)."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SOURCE_DIR = os.environ["TESSARY_SOURCE_DIR"]
BUILD_DIR = os.environ["TESSARY_BUILD_DIR"]
SERVICE = os.path.join(BUILD_DIR, "tessary-background")
APP_TESTS = os.path.join(SOURCE_DIR, "tests", "app")
sys.path.insert(0, APP_TESTS)
from harness import check, wait_until  # noqa: E402
NAME = "org.tessary.Desktop.Background"
PATH = "/org/tessary/Desktop/Background"
INTERFACE = "org.tessary.Desktop.Background1"




def digest(data):
    return hashlib.sha256(data).hexdigest()


class Session:
    """A user of the service: own HOME and XDG folders, a sample installation whose worker holds
    the files it is given in the Sink (TESSARY_SAMPLE_HOLD), and the service process."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tessary-background-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.installation = os.path.join(self.root, "installation")
        subprocess.run([os.path.join(SOURCE_DIR, "tests/fixtures/make-sample-installation.sh"),
                        self.installation], check=True, stdout=subprocess.DEVNULL)
        self.sink = os.path.join(self.installation, "sink")
        self.hold = os.path.join(self.root, "hold")
        open(self.hold, "w").close()
        self.env = dict(os.environ, HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        TESSARY_SAMPLE_HOLD=self.hold, GIO_USE_VFS="local")
        self.service = None
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.cards = []
        self.notifications = None
        self.notified = []

    def start(self):
        self.service = subprocess.Popen([SERVICE], env=self.env)
        wait_until(self.owned, 10, "the service to own its name")
        return self.service

    def owned(self):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   GLib.Variant("(s)", (NAME,)), None, 0, -1, None)
        return reply.unpack()[0]

    def call(self, command, **args):
        request = json.dumps({"command": command, "args": args})
        reply = self.bus.call_sync(NAME, PATH, INTERFACE, "Call", GLib.Variant("(s)", (request,)),
                                   GLib.VariantType("(s)"), 0, 60000, None)
        return json.loads(reply.unpack()[0])

    def ok(self, command, **args):
        answer = self.call(command, **args)
        check("ok" in answer, f"{command} failed: {answer}")
        return answer["ok"]

    def method(self, name):
        self.bus.call_sync(NAME, PATH, INTERFACE, name, None, None, 0, 10000, None)

    def stop(self):
        if self.service and self.service.poll() is None:
            self.method("Quit")
            self.service.wait(15)

    def card(self, label, files, rate=1 << 30):
        """A card with `files` ({path: bytes}) mounted at /run/media/<user>/<label>, its reads
        throttled to `rate` bytes per second."""
        source = os.path.join(self.root, "card-" + label)
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(source, path)), exist_ok=True)
            with open(os.path.join(source, path), "wb") as out:
                out.write(data)
        user = os.environ.get("USER") or "root"
        mount = os.path.join("/run/media", user, label)
        os.makedirs(mount, exist_ok=True)
        fuse = subprocess.Popen(["/usr/bin/python3", os.path.join(APP_TESTS, "slow_folder.py"),
                                 source, mount, str(rate)], stdout=subprocess.DEVNULL)
        wait_until(lambda: os.path.ismount(mount), 15, f"{label} to be mounted")
        self.cards.append((mount, fuse))
        return mount, fuse

    def unmount(self, mount):
        subprocess.run(["fusermount3", "-u", "-z", mount], check=False,
                       stderr=subprocess.DEVNULL)

    def listen_for_notifications(self):
        self.notifications = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(APP_TESTS, "fake_notifications.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = threading.Event()

        def read():
            for line in self.notifications.stdout:
                record = json.loads(line)
                if record.get("ready"):
                    ready.set()
                else:
                    self.notified.append(record)

        threading.Thread(target=read, daemon=True).start()
        check(ready.wait(10), "the notification server did not start")

    def invoke(self, notification, action):
        self.notifications.stdin.write(f"invoke {notification['id']} {action}\n")
        self.notifications.stdin.flush()

    def card_row(self, mount):
        rows = self.ok("removable_cards", instancePath=self.installation)
        return next((row for row in rows if row["path"] == mount), None)

    def sink_contents(self):
        """{digest: name} of the whole files in the Sink; hidden names are copies in progress."""
        found = {}
        for name in os.listdir(self.sink) if os.path.isdir(self.sink) else []:
            with open(os.path.join(self.sink, name), "rb") as source:
                found[digest(source.read())] = name
        return found

    def close(self):
        try:
            self.stop()
        finally:
            if self.service and self.service.poll() is None:
                self.service.kill()
            for mount, fuse in self.cards:
                self.unmount(mount)
                try:
                    fuse.wait(10)
                except subprocess.TimeoutExpired:
                    fuse.kill()
                shutil.rmtree(mount, ignore_errors=True)
            if self.notifications:
                self.notifications.kill()
            os.unlink(self.hold) if os.path.exists(self.hold) else None
            shutil.rmtree(self.root, ignore_errors=True)


def photo(n, size=4096):
    """Distinct bytes standing for the n-th photo."""
    return (f"photo {n}\n".encode() * (size // 8 + 1))[:size]


def needs_fuse():
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("needs root and /dev/fuse to mount a card")
        sys.exit(77)


# ---- Cases ----

def card_two_dcim_folders(session):
    """Both DCIM folders count, a .THM and hidden files do not; importing puts every photo whole
    in the Sink, and the card inserted again offers nothing new, also after its photos left the
    Sink."""
    needs_fuse()
    files = {"DCIM/100CANON/IMG_0001.JPG": photo(1), "DCIM/100CANON/IMG_0001.THM": photo(90),
             "DCIM/100CANON/.hidden.JPG": photo(91), "DCIM/.thumbnails/t1.jpg": photo(92),
             "Internal shared storage/DCIM/Camera/VID_0002.MP4": photo(2, 300000),
             "Internal shared storage/DCIM/Camera/IMG_0003.JPG": photo(3),
             "MISC/notes.txt": b"not a photo"}
    session.start()
    mount, fuse = session.card("CARD_A", files)
    row = wait_until(lambda: session.card_row(mount), 10, "the card to be listed")
    check((row["new"], row["total"]) == (3, 3), f"counts: {row}")
    check(row["when_inserted"] == "ask" and row["import"] is None, f"row: {row}")
    check(session.ok("import_card", id=row["id"], instancePath=session.installation) is None,
          "import_card answers null")
    done = wait_until(lambda: (r := session.card_row(mount)) and r["import"] and
                      r["import"]["state"] == "done" and r, 30, "the import to finish")
    check(done["import"]["files_added"] == 3 and done["import"]["not_copied"] == [], f"{done}")
    check(done["new"] == 0, f"after the import: {done}")
    expected = {digest(files[p]) for p in files if p.endswith((".JPG", ".MP4"))
                and "hidden" not in p}
    check(set(session.sink_contents()) == expected, f"Sink: {session.sink_contents()}")

    # The photos leave the Sink (the worker took them); the card comes back: nothing is new.
    for name in os.listdir(session.sink):
        os.unlink(os.path.join(session.sink, name))
    session.unmount(mount)
    fuse.wait(10)
    session.cards.remove((mount, fuse))
    wait_until(lambda: session.card_row(mount) is None, 10, "the card to leave the list")
    mount, fuse = session.card("CARD_A", {})
    again = wait_until(lambda: session.card_row(mount), 10, "the card to be listed again")
    check((again["new"], again["total"]) == (0, 3), f"inserted again: {again}")


def card_removed_mid_import(session):
    """A card pulled out while its photos are read slowly, its FUSE process killed or the card
    unmounted lazily: the copies made stay whole and named, the rest is listed as not copied with
    the message, nothing half-named stays in the Sink, and the next insertion offers only what is
    still new."""
    needs_fuse()
    session.start()
    # Before the kill the card's root is looked at, so the kernel still holds its attributes
    # when the import ends: only the file system itself can tell that the card is gone.
    ways = {"killed": lambda mount, fuse: (os.stat(mount), fuse.send_signal(signal.SIGKILL),
                                           fuse.wait()),
            "unmounted": lambda mount, fuse: session.unmount(mount)}
    for n, (way, pull_out) in enumerate(ways.items()):
        label = f"SLOW{n}"
        files = {f"DCIM/100CANON/IMG_{n}{i:03}.JPG": photo(100 * n + i, 200000)
                 for i in range(12)}
        mount, fuse = session.card(label, files, rate=400000)
        row = wait_until(lambda: session.card_row(mount), 10, "the card to be listed")
        session.ok("import_card", id=row["id"], instancePath=session.installation)
        # A staging names its copies a batch at a time, so the count of files moves at the end:
        # the card is pulled out once two of its photos were copied whole (at 400 kB/s, 200 kB
        # each), however long a loaded machine took to get there. The bytes pass 400 kB only
        # once the third photo is being read; at 400 kB the second copy may still be finishing.
        wait_until(lambda: session.card_row(mount)["import"]["bytes_done"] > 2 * 200000, 30,
                   "two photos copied")
        pull_out(mount, fuse)
        ended = wait_until(lambda: (r := session.card_row(mount)) and r["import"]["state"] in
                           ("removed", "done", "stopped") and r, 30, "the import to end")
        report = ended["import"]
        check(report["state"] == "removed", f"{way}: {report}")
        check(report["message"] == f"{label} was removed before every file was copied.",
              f"{way}: {report['message']}")
        check(all(not name.startswith(".") for name in os.listdir(session.sink)),
              f"{way}: half-written files in the Sink: {os.listdir(session.sink)}")
        sink = session.sink_contents()
        copied = {p for p, data in files.items() if digest(data) in sink}
        check(len(copied) == report["files_added"] and len(copied) >= 2,
              f"{way}: {sorted(copied)} in the Sink, the report: {report}")
        not_copied = {os.path.relpath(p, mount) for p in report["not_copied"]}
        check(not_copied == set(files) - copied, f"{way}: not copied: {not_copied}")
        session.unmount(mount)
        fuse.wait(10)
        session.cards.clear()
        mount, fuse = session.card(label, {})  # the same card, its files untouched
        again = wait_until(lambda: (r := session.card_row(mount)) and r["import"] is None and r,
                           10, "the card inserted again")
        check(again["new"] == len(files) - len(copied), f"{way}: inserted again: {again}")
        session.unmount(mount)
        fuse.wait(10)
        session.cards.clear()


def notification_import(session):
    """A card inserted with choice "ask" is offered in a notification; "Import" imports it with no
    window; the import's notification offers "Safe to remove", which unmounts the card."""
    needs_fuse()
    session.listen_for_notifications()
    session.start()
    # The installation is known from an earlier command.
    session.ok("watched_folders", instancePath=session.installation)
    files = {"DCIM/100NIKON/DSC_0001.NEF": photo(1), "DCIM/100NIKON/DSC_0002.NEF": photo(2)}
    mount, fuse = session.card("NIKON", files)
    offer = wait_until(lambda: next((n for n in session.notified
                                     if n["summary"] == "NIKON: 2 new photos and videos"), None),
                       15, "the offer")
    check(offer["actions"] == ["import", "Import", "not-now", "Not now"], f"{offer}")
    check(offer["hints"].get("desktop-entry") == "org.tessary.Desktop", f"{offer}")
    session.invoke(offer, "import")
    summary = "2 photos and videos from NIKON are going into your archive"
    done = wait_until(lambda: next((n for n in session.notified if n["summary"] == summary), None),
                      30, "the import's notification")
    check(done["actions"] == ["remove", "Safe to remove"], f"{done}")
    check(set(session.sink_contents()) == {digest(d) for d in files.values()}, "Sink")
    # A file open on the card keeps it: removing says why, in one sentence.
    row = session.card_row(mount)
    with open(os.path.join(mount, "DCIM/100NIKON/DSC_0001.NEF"), "rb"):
        answer = session.call("remove_card", id=row["id"])
    check(answer == {"error": "NIKON is still in use; close the files open on it and try "
                              "again."}, f"{answer}")
    check(os.path.ismount(mount), "a card in use stays mounted")
    session.invoke(done, "remove")
    wait_until(lambda: not os.path.ismount(mount), 15, "the card to be unmounted")


def card_choices(session):
    """"import" imports on insertion without asking; "nothing" leaves the card alone; the choice
    is kept in watching.json and keeps the service running."""
    needs_fuse()
    session.listen_for_notifications()
    session.start()
    # The installation is known before the card comes, so the card is offered once, as "ask"
    # says, and no listing made for a newly named installation offers it again later.
    session.ok("removable_cards", instancePath=session.installation)
    mount, fuse = session.card("AUTO", {"DCIM/A/1.JPG": photo(1)})
    row = wait_until(lambda: session.card_row(mount), 10, "the card")
    session.ok("set_card_choice", id=row["id"], choice="import", instancePath=session.installation)
    settings = json.load(open(os.path.join(session.home, ".config/tessary-desktop/watching.json")))
    check(settings["cards"][row["id"]] == {"name": "AUTO", "when_inserted": "import"},
          f"{settings}")
    check(settings["installation"] == session.installation, f"{settings}")
    session.unmount(mount)
    fuse.wait(10)
    session.cards.clear()
    wait_until(lambda: session.card_row(mount) is None, 10, "the card to leave")
    time.sleep(6)  # longer than the service waits before it exits when nothing keeps it
    check(session.service.poll() is None, "a card set to import keeps the service running")
    offers = [n for n in session.notified if "new photos and videos" in n["summary"]]
    mount, fuse = session.card("AUTO", {"DCIM/A/1.JPG": photo(1), "DCIM/A/2.JPG": photo(2)})
    wait_until(lambda: len(session.sink_contents()) == 2, 20, "the card to be imported by itself")
    check([n for n in session.notified if "new photos and videos" in n["summary"]] == offers,
          "a card set to import is not offered")
    answer = session.call("set_card_choice", id=row["id"], choice="sometimes")
    check("error" in answer, f"{answer}")


def folder_slow_file_and_burst(session):
    """A file written slowly over five seconds is staged once, whole; a burst of 200 files makes
    one notification and 200 whole files in the Sink."""
    session.listen_for_notifications()
    session.start()
    watched = os.path.join(session.home, "Camera Uploads")
    os.makedirs(watched)
    answer = session.ok("save_watched_folders", paths=[watched], instancePath=session.installation)
    check(answer == [{"path": watched, "missing": False}], f"{answer}")
    slow = os.path.join(watched, "deep", "er")
    os.makedirs(slow)
    time.sleep(0.5)
    content = b""
    with open(os.path.join(slow, "slow.mov"), "wb") as out:
        for n in range(10):
            piece = photo(100 + n, 50000)
            out.write(piece)
            out.flush()
            content += piece
            time.sleep(0.5)
    with open(os.path.join(watched, "download.part"), "wb") as out:
        out.write(b"partial")
    wait_until(lambda: digest(content) in session.sink_contents(), 10, "the slow file")
    check(len(session.sink_contents()) == 1, f"only the whole file: {session.sink_contents()}")
    wait_until(lambda: any("1 new file from" in n["summary"] for n in session.notified), 10,
               "the first burst's notification")
    before = len(session.notified)
    burst = {os.path.join(watched, f"b{n:03}.jpg"): photo(1000 + n, 2000) for n in range(200)}
    for path, data in burst.items():
        with open(path, "wb") as out:
            out.write(data)
    wait_until(lambda: len(session.sink_contents()) == 201, 60, "the burst in the Sink")
    time.sleep(2)
    # Cards that other tests mount meanwhile are noticed too; only the folder's notes count here.
    burst_notes = [n for n in session.notified[before:] if "Camera Uploads" in n["summary"]]
    check([n["summary"] for n in burst_notes] ==
          ["200 new files from Camera Uploads are going into your archive"], f"{burst_notes}")


def folder_restart_catches_up(session):
    """Files that arrive while the service is not running are imported at its next start, once;
    a folder that disappears is reported missing and taken up again when it comes back."""
    watched = os.path.join(session.home, "Inbox")
    os.makedirs(watched)
    with open(os.path.join(watched, "first.pdf"), "wb") as out:
        out.write(photo(1))
    session.start()
    session.ok("save_watched_folders", paths=[watched], instancePath=session.installation)
    wait_until(lambda: len(session.sink_contents()) == 1, 10, "the first file")
    session.stop()
    for name in os.listdir(session.sink):
        os.unlink(os.path.join(session.sink, name))
    with open(os.path.join(watched, "second.pdf"), "wb") as out:
        out.write(photo(2))
    os.utime(os.path.join(watched, "second.pdf"), (time.time() - 60, time.time() - 60))
    session.start()
    wait_until(lambda: len(session.sink_contents()) == 1, 10, "the file that came meanwhile")
    check(set(session.sink_contents()) == {digest(photo(2))}, "only the new file")

    moved = watched + ".away"
    os.rename(watched, moved)
    wait_until(lambda: session.ok("watched_folders") == [{"path": watched, "missing": True}], 10,
               "the folder to be missing")
    with open(os.path.join(moved, "third.pdf"), "wb") as out:
        out.write(photo(3))
    os.rename(moved, watched)
    wait_until(lambda: session.ok("watched_folders") == [{"path": watched, "missing": False}], 10,
               "the folder to be back")
    wait_until(lambda: digest(photo(3)) in session.sink_contents(), 10, "the file it brought")


def quit_mid_import(session):
    """Quit while a card is being imported: the service ends within seconds, and what it copied
    stands whole and named in the Sink, with nothing half-written beside it."""
    needs_fuse()
    files = {f"DCIM/100CANON/IMG_{n:04}.JPG": photo(n, 200000) for n in range(20)}
    session.start()
    mount, fuse = session.card("QUITCARD", files, rate=400000)
    row = wait_until(lambda: session.card_row(mount), 10, "the card to be listed")
    session.ok("import_card", id=row["id"], instancePath=session.installation)
    wait_until(lambda: session.card_row(mount)["import"]["state"] == "copying", 10, "the import")
    time.sleep(2)
    session.method("Quit")
    check(session.service.wait(15) == 0, "Quit ends the service during an import")
    names = os.listdir(session.sink)
    check(all(not name.startswith(".") for name in names), f"half-written files: {names}")
    whole = {digest(data) for data in files.values()}
    check(set(session.sink_contents()) <= whole and len(names) < len(files), f"Sink: {names}")


def service_process(session):
    """One copy runs: a second exits 0 at once. The service maps no GTK, GDK or WebKit library,
    and without a window, a folder or a card to import it exits by itself; Quit ends it."""
    service = session.start()
    second = subprocess.run([SERVICE], env=session.env, timeout=10)
    check(second.returncode == 0, "a second copy exits 0")
    with open(f"/proc/{service.pid}/maps") as maps:
        mapped = maps.read()
    for library in ("libgtk", "libgdk", "libwebkit"):
        check(library not in mapped, f"{library} is mapped")
    check(service.wait(15) == 0, "the idle service exits by itself")

    session.start()
    session.method("Attach")
    time.sleep(7)
    check(session.service.poll() is None, "an attached window keeps the service running")
    answer = session.call("no_such_command")
    check("error" in answer, f"{answer}")
    session.method("Quit")
    check(session.service.wait(10) == 0, "Quit ends the service")


CASES = {f.__name__: f for f in (card_two_dcim_folders, card_removed_mid_import,
                                 notification_import, card_choices, folder_slow_file_and_burst,
                                 folder_restart_catches_up, quit_mid_import, service_process)}

if __name__ == "__main__":
    session = Session()
    try:
        CASES[sys.argv[1]](session)
    finally:
        session.close()
    print("ok")
