"""Staging from a slow source in the real application: a camera card's folder served by a
read-throttled FUSE passthrough (slow_folder.py, about 20 MB/s) is dropped on the import monitor.
The progress bar's values rise, the command thread keeps answering during the copy, and "Stop
adding" leaves only whole files in the Sink. Needs root and /dev/fuse (exit 77 otherwise)."""

import os
import subprocess
import sys
import time

from harness import Desktop, WebDriver, check, click, text_of, wait_until
from page_in_app_test import make_quiet_installation, open_import_monitor

HERE = os.path.dirname(os.path.abspath(__file__))
CLIP_BYTES = 20_000_000
CLIPS = 6


def bar(driver, attribute):
    value = driver.run("arguments[1](document.getElementById('sink-staging-bar')"
                       ".getAttribute(arguments[0]))", attribute)
    return None if value is None else int(value)


def test_slow_card(desktop, driver, installation, mount):
    open_import_monitor(driver)
    driver.run("window.__tessaryDragDrop({type: 'drop', paths: arguments[0]}); arguments[1]()",
               [os.path.join(mount, "DCIM")])
    first = wait_until(lambda: bar(driver, "aria-valuenow"), 30, "the progress bar to move")
    check(bar(driver, "aria-valuemax") == CLIPS * CLIP_BYTES,
          f"bar maximum: {bar(driver, 'aria-valuemax')}")
    time.sleep(1.5)
    second = bar(driver, "aria-valuenow")
    check(second > first, f"the bar rose from {first} to {second}")
    line = text_of(driver, "#sink-staging-line")
    check(" of 6 files · " in line and line.split(" · ")[1].endswith(" of 120 MB"),
          f"progress line: {line!r}")

    # The command thread answers while the copy runs.
    answer = driver.invoke("sink_status", {"instancePath": installation})
    check("ok" in answer, f"sink_status during the copy: {answer!r}")
    during = bar(driver, "aria-valuenow")
    check(during is not None and during < CLIPS * CLIP_BYTES,
          f"the copy was still running when sink_status answered ({during})")

    click(driver, "#sink-stop")
    title = wait_until(lambda: (t := text_of(driver, "#sink-drop-title")) and
                       t.startswith("Stopped.") and t, 30, "the stopped count")
    sink = os.path.join(installation, "sink")
    names = sorted(os.listdir(sink))
    check(all(not name.startswith(".") for name in names), f"temporary files left: {names}")
    check(1 <= len(names) < CLIPS, f"files in the Sink after the stop: {names}")
    for name in names:
        with open(os.path.join(sink, name), "rb") as copy, \
                open(os.path.join(desktop.home, "card-data/DCIM", name), "rb") as source:
            check(copy.read() == source.read(), f"{name} is whole")
    check(title == f"Stopped. {len(names)} of {CLIPS} files were added.", f"title: {title!r}")
    print(f"{title} bar {first} -> {second}")


def main():
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("needs root and /dev/fuse to mount the slow card")
        sys.exit(77)
    with Desktop() as desktop:
        installation = os.path.join(desktop.home, "tessary-quiet")
        make_quiet_installation(installation)
        card = os.path.join(desktop.home, "card-data/DCIM")
        os.makedirs(card)
        for i in range(CLIPS):
            with open(os.path.join(card, f"CLIP{i:04}.MP4"), "wb") as f:
                f.write(os.urandom(CLIP_BYTES))
        mount = os.path.join(desktop.home, "card")
        os.makedirs(mount)
        fuse = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "slow_folder.py"),
                                 os.path.dirname(card), mount, str(CLIP_BYTES)])
        driver = None
        try:
            wait_until(lambda: os.path.ismount(mount), 15, "the slow card to be mounted")
            driver = WebDriver(desktop, env_extra={"TESSARY_HOME": installation})
            test_slow_card(desktop, driver, installation, mount)
        finally:
            if driver:
                driver.close()
            subprocess.run(["fusermount3", "-u", "-z", mount], check=False)
            try:
                fuse.wait(10)
            except subprocess.TimeoutExpired:
                fuse.kill()
                fuse.wait()


if __name__ == "__main__":
    main()
    print(f"{sys.argv[1] if len(sys.argv) > 1 else 'slow_card'}: passed")
