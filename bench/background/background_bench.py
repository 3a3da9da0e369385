"""Benchmarks of the background service tessary-background (figures, never pass/fail):

1. a 1,000-file card whose reads are throttled to 20 MB/s: the time from its mount to its row
   with the new count, before and after it was imported, and the bytes read from it by that
   listing (none are expected: listing reads metadata only);
2. a file closed in a watched folder: the time until it stands in the Sink;
3. the idle service: its PSS (/proc/PID/smaps_rollup) and its context switches over 60 s.

Run as root (for the FUSE card) inside a private session bus, from the build folder:
  TESSARY_SOURCE_DIR=.. TESSARY_BUILD_DIR=. dbus-run-session -- /usr/bin/python3 \\
      ../bench/background/background_bench.py [--idle-seconds 60]
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "background"))
from background_test import Session, photo, wait_until  # noqa: E402

CARD_FILES = 1000
CARD_FILE_BYTES = 100_000
RATE = 20_000_000

COUNTING_CARD = r'''
import os, sys
sys.path.insert(0, sys.argv[4])
from slow_folder import SlowFolder
from fusepy import FUSE

class CountingCard(SlowFolder):
    """The slow card, adding the bytes of every read to a log, so a listing that reads
    content shows."""
    def read(self, path, size, offset, fh):
        data = super().read(path, size, offset, fh)
        with open(sys.argv[5], "a") as log:
            log.write(f"{len(data)}\n")
        return data

FUSE(CountingCard(sys.argv[1], float(sys.argv[3])), sys.argv[2], foreground=True, ro=True)
'''


def bytes_read(log):
    if not os.path.exists(log):
        return 0
    with open(log) as lines:
        return sum(int(line) for line in lines)


def mount_counting_card(session, source, log):
    mount = "/run/media/%s/BENCHCARD" % (os.environ.get("USER") or "root")
    os.makedirs(mount, exist_ok=True)
    script = os.path.join(session.root, "counting_card.py")
    with open(script, "w") as out:
        out.write(COUNTING_CARD)
    fuse = subprocess.Popen(["/usr/bin/python3", script, source, mount, str(RATE),
                             os.path.join(os.environ["TESSARY_SOURCE_DIR"], "tests", "app"), log])
    started = time.monotonic()
    wait_until(lambda: os.path.ismount(mount), 15, "the card to be mounted", interval=0.005)
    session.cards.append((mount, fuse))
    return mount, fuse, started


def time_card_row(session, mount, started):
    row = wait_until(lambda: (r := session.card_row(mount)) and r, 60, "the card's row",
                     interval=0.01)
    return row, time.monotonic() - started


def card_bench(session):
    source = os.path.join(session.root, "card-source")
    for n in range(CARD_FILES):
        folder = os.path.join(source, "DCIM", "%03dCANON" % (100 + n // 250))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "IMG_%04d.JPG" % n), "wb") as out:
            out.write(photo(n, CARD_FILE_BYTES))
    log = os.path.join(session.root, "reads.log")
    mount, fuse, started = mount_counting_card(session, source, log)
    row, first = time_card_row(session, mount, started)
    print(f"card, never imported: new {row['new']} of {row['total']} shown "
          f"{first:.2f} s after the mount, {bytes_read(log)} bytes read")
    begun = time.monotonic()
    session.ok("import_card", id=row["id"], instancePath=session.installation)
    wait_until(lambda: (r := session.card_row(mount))["import"] and
               r["import"]["state"] == "done", 600, "the import", interval=0.2)
    print(f"card import: {CARD_FILES} files of {CARD_FILE_BYTES} bytes in "
          f"{time.monotonic() - begun:.1f} s at {RATE // 1_000_000} MB/s")
    session.unmount(mount)
    fuse.wait(10)
    session.cards.clear()
    wait_until(lambda: session.card_row(mount) is None, 10, "the card to leave")
    os.unlink(log)
    mount, fuse, started = mount_counting_card(session, source, log)
    row, again = time_card_row(session, mount, started)
    print(f"card, imported before: new {row['new']} of {row['total']} shown "
          f"{again:.2f} s after the mount, {bytes_read(log)} bytes read")


def folder_bench(session):
    watched = os.path.join(session.home, "Watched")
    os.makedirs(watched)
    session.ok("save_watched_folders", paths=[watched], instancePath=session.installation)
    times = []
    for n in range(5):
        data = photo(5000 + n, 50_000)
        before = set(session.sink_contents())
        started = time.monotonic()
        with open(os.path.join(watched, f"closed-{n}.jpg"), "wb") as out:
            out.write(data)
        wait_until(lambda: len(session.sink_contents()) > len(before), 10, "the file",
                   interval=0.01)
        times.append(time.monotonic() - started)
        time.sleep(0.5)
    print("watched folder, closed file to Sink: " +
          ", ".join(f"{t:.2f}" for t in times) + f" s (max {max(times):.2f} s)")


def idle_bench(session, seconds):
    pid = session.service.pid
    time.sleep(3)

    def status(key):
        with open(f"/proc/{pid}/status") as lines:
            return next(int(line.split()[1]) for line in lines if line.startswith(key))

    before = status("voluntary_ctxt_switches:") + status("nonvoluntary_ctxt_switches:")
    time.sleep(seconds)
    after = status("voluntary_ctxt_switches:") + status("nonvoluntary_ctxt_switches:")
    with open(f"/proc/{pid}/smaps_rollup") as lines:
        pss = next(int(line.split()[1]) for line in lines if line.startswith("Pss:"))
    print(f"idle service: PSS {pss / 1024:.1f} MiB, {after - before} context switches "
          f"in {seconds} s")


if __name__ == "__main__":
    idle_seconds = int(sys.argv[sys.argv.index("--idle-seconds") + 1]) \
        if "--idle-seconds" in sys.argv else 60
    session = Session()
    try:
        session.start()
        if os.geteuid() == 0 and os.path.exists("/dev/fuse"):
            card_bench(session)
        else:
            print("card: skipped (needs root and /dev/fuse)")
        folder_bench(session)
        idle_bench(session, idle_seconds)
    finally:
        session.close()
