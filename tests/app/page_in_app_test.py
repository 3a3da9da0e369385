"""The real page inside the real application, driven through WebKitWebDriver, against the sample
installation (tests/fixtures) found through TESSARY_HOME: the start-up decision, the connected
screen, the import monitor drawing the sample worker's real progress, a real drop of a file whose
name is not UTF-8 landing in the Sink, and the monitor's pace over a slow worker."""

import os
import subprocess
import sys
import time
import urllib.parse

from harness import (Desktop, WebDriver, active_screen, check, click, drag_files, text_of,
                     wait_until)

SOURCE_DIR = os.environ["TESSARY_SOURCE_DIR"]


def make_sample(folder):
    subprocess.run([os.path.join(SOURCE_DIR, "tests/fixtures/make-sample-installation.sh"),
                    folder], check=True, stdout=subprocess.DEVNULL)


# A worker that names the Sink and leaves what arrives there alone, so a test can look at it:
# every subcommand answers with the Sink's path and nothing else.
QUIET_WORKER = """import json
print(json.dumps({"sink_path": __file__.rsplit("/scripts/", 1)[0] + "/sink"}))
"""


def make_quiet_installation(folder):
    for sub in ("bin", "scripts", "config", "local/db", ".venv/bin"):
        os.makedirs(os.path.join(folder, sub))
    with open(os.path.join(folder, "config/site.env"), "w") as f:
        f.write("LOCAL_MODE=true\n")
    with open(os.path.join(folder, "bin/tessary"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(folder, "bin/tessary"), 0o755)
    with open(os.path.join(folder, "scripts/sink.py"), "w") as f:
        f.write(QUIET_WORKER)
    open(os.path.join(folder, "local/db/tessary.sqlite"), "w").close()
    os.symlink("/usr/bin/python3", os.path.join(folder, ".venv/bin/python3"))


def with_installation(make, run, env_extra=None):
    with Desktop() as desktop:
        installation = os.path.join(desktop.home, "tessary-sample")
        make(installation)
        driver = WebDriver(desktop, env_extra={"TESSARY_HOME": installation,
                                               "TESSARY_SAMPLE_STEP_SECONDS": "0.1",
                                               **(env_extra or {})})
        try:
            run(desktop, driver, installation)
        finally:
            driver.close()


def test_startup_and_connected(desktop, driver, sample):
    # Nothing saved: discovery finds the sample installation and lists it.
    wait_until(lambda: active_screen(driver) == "instances", 30, "the installation list")
    card = text_of(driver, "#instances .instance-card")
    check("tessary-sample" in card and "Open on this computer" in card, f"card: {card!r}")
    click(driver, "#instances .instance-card")
    wait_until(lambda: active_screen(driver) == "connected", 10, "the connected screen")
    detail = text_of(driver, "#connected-text")
    check("Your archive lives on this computer." in detail, f"connected text: {detail!r}")
    hidden = driver.run("arguments[0](document.getElementById('connected-monitor').hidden)")
    check(hidden is False, "the import monitor button is offered for a local installation")


def open_import_monitor(driver):
    """From the start-up decision to the first installation's import monitor with its Sink."""
    wait_until(lambda: active_screen(driver) == "instances", 30, "the installation list")
    click(driver, "#instances .instance-card")
    wait_until(lambda: active_screen(driver) == "connected", 10, "the connected screen")
    click(driver, "#connected-monitor")
    wait_until(lambda: active_screen(driver) == "first-import", 10, "the import monitor")
    wait_until(lambda: (text_of(driver, "#sink-path") or "").endswith("sink"), 15,
               "the Sink path from the worker")


def test_import_monitor(desktop, driver, sample):
    open_import_monitor(driver)

    photos = os.path.join(desktop.home, "photos")
    os.makedirs(photos)
    paths = []
    for i in range(3):
        path = os.path.join(photos, f"holiday {i}.jpg")
        with open(path, "wb") as f:
            f.write(os.urandom(2048))
        paths.append(path)
    # The shell hands drops to the page through this hook; the real drop is tested elsewhere.
    driver.run("window.__tessaryDragDrop({type: 'drop', paths: arguments[0]}); arguments[1]()",
               paths)
    for name in ("holiday 0.jpg", "holiday 1.jpg", "holiday 2.jpg"):
        wait_until(lambda: os.path.exists(os.path.join(sample, "sink", name)), 15,
                   f"{name} staged into the Sink")
    # The monitor starts the worker by itself and draws the batch until it is complete.
    wait_until(lambda: driver.run("arguments[0](document.querySelectorAll('#sink-queue .job').length)")
               >= 1, 20, "a job row")
    queue = wait_until(
        lambda: (lambda t: t if t and "Ready in archive" in t else None)(
            text_of(driver, "#sink-queue")), 90, "the batch to be ready in the archive")
    check("3 of 3 files" in queue and "3 ingested" in queue, f"queue: {queue!r}")
    summary = text_of(driver, "#sink-summary")
    check(summary.startswith("1 batch · 3 ingested · 0 remaining"), f"summary: {summary!r}")
    desktop.screenshot(desktop.windows()[0], "import-monitor-sample.png")
    print(f"summary: {summary!r}; queue: {queue!r}")


def test_drop_name_not_utf8(desktop, driver, installation):
    open_import_monitor(driver)
    # A name in Latin-1, as old archives and other systems' disks still carry them.
    name = b"caf\xe9 cr\xe8me.txt"
    folder = os.path.join(desktop.home, "drops").encode()
    os.makedirs(folder)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"latin-1 name")
    [main] = desktop.windows()
    drag_files(desktop, ["file://" + urllib.parse.quote(os.path.join(folder, name))], main)
    staged = os.path.join(installation.encode(), b"sink", name)
    wait_until(lambda: os.path.exists(staged), 15, "the file in the Sink")
    with open(staged, "rb") as f:
        check(f.read() == b"latin-1 name", "the staged copy")
    title = wait_until(lambda: (t := text_of(driver, "#sink-drop-title")) and "received" in t and t,
                       10, "the drop zone to report the file")
    check(title == "1 file received", f"drop zone: {title!r}")
    # The message line says nothing, or, once the staging has started the worker, that it did.
    error = text_of(driver, "#sink-error")
    check(error in ("", "Import worker started. Watching progress…"), f"error line: {error!r}")


# The sample worker's `status` made as slow as on a large archive; each run is logged with its
# bounds on the monotonic clock, which this test reads with time.monotonic().
SLOW_STATUS = {"TESSARY_SAMPLE_STATUS_SECONDS": "1.5",
               "TESSARY_SAMPLE_STATUS_LOG": "local/state/status-runs.log"}


def status_runs(installation):
    """The worker's status runs so far, (started, finished), in the order they started."""
    try:
        with open(os.path.join(installation, "local/state/status-runs.log")) as f:
            return sorted(tuple(map(float, line.split())) for line in f if line.strip())
    except FileNotFoundError:
        return []


def test_slow_worker_minimised(desktop, driver, sample):
    """A monitor shown for a minute over a worker slower than its poll asks one question at a
    time, so minimising the window slows the worker's runs to the hidden pace at once: at most
    4 in the next 30 s, rather than a backlog run back to back."""
    open_import_monitor(driver)
    time.sleep(60)
    [main] = desktop.windows()
    desktop.x(["xdotool", "windowminimize", "--sync", str(main)])
    wait_until(lambda: desktop.wm_state(main) == "Iconic", 15, "the window to minimise")
    minimised = time.monotonic()
    # A run that starts within the 30 s is logged when it ends, a few seconds later at most.
    time.sleep(36)
    runs = status_runs(sample)
    shown = [run for run in runs if run[0] < minimised]
    hidden = [run for run in runs if minimised <= run[0] < minimised + 30]
    print(f"status runs: {len(shown)} while shown, {len(hidden)} in the 30 s after minimising")
    # While shown the monitor kept asking, each time as soon as its last answer had come.
    check(len(shown) >= 10, f"only {len(shown)} status runs in a minute on the monitor")
    check(all(b[0] >= a[1] for a, b in zip(runs, runs[1:])), "two status runs overlapped")
    check(len(hidden) <= 4, f"{len(hidden)} status runs in the 30 s after minimising")


CASES = {
    "startup_and_connected": (make_sample, test_startup_and_connected),
    "import_monitor": (make_sample, test_import_monitor),
    "drop_name_not_utf8": (make_quiet_installation, test_drop_name_not_utf8),
    "slow_worker_minimised": (make_sample, test_slow_worker_minimised, SLOW_STATUS),
}

if __name__ == "__main__":
    with_installation(*CASES[sys.argv[1]])
    print(f"{sys.argv[1]}: passed")
