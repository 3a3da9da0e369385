"""The real page inside the real application, driven through WebKitWebDriver, against the sample
installation (tests/fixtures) found through TESSARY_HOME: the start-up decision, the connected
screen, and the import monitor drawing the sample worker's real progress."""

import os
import subprocess
import sys

from harness import Desktop, WebDriver, wait_until

SOURCE_DIR = os.environ["TESSARY_SOURCE_DIR"]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def active_screen(driver):
    return driver.run("arguments[0](document.querySelector('section.screen.active')?.id)")


def text_of(driver, selector):
    return driver.run("arguments[1](document.querySelector(arguments[0])?.textContent ?? null)",
                      selector)


def click(driver, selector):
    found = driver.run("const el = document.querySelector(arguments[0]);"
                       "if (el) el.click(); arguments[1](!!el);", selector)
    check(found, f"no element {selector}")


def with_sample(run):
    with Desktop() as desktop:
        sample = os.path.join(desktop.home, "tessary-sample")
        subprocess.run([os.path.join(SOURCE_DIR, "tests/fixtures/make-sample-installation.sh"),
                        sample], check=True, stdout=subprocess.DEVNULL)
        driver = WebDriver(desktop, env_extra={"TESSARY_HOME": sample,
                                               "TESSARY_SAMPLE_STEP_SECONDS": "0.1"})
        try:
            run(desktop, driver, sample)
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


def test_import_monitor(desktop, driver, sample):
    wait_until(lambda: active_screen(driver) == "instances", 30, "the installation list")
    click(driver, "#instances .instance-card")
    wait_until(lambda: active_screen(driver) == "connected", 10, "the connected screen")
    click(driver, "#connected-monitor")
    wait_until(lambda: active_screen(driver) == "first-import", 10, "the import monitor")
    wait_until(lambda: (text_of(driver, "#sink-path") or "").endswith("sink"), 15,
               "the Sink path from the worker")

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


CASES = {
    "startup_and_connected": test_startup_and_connected,
    "import_monitor": test_import_monitor,
}

if __name__ == "__main__":
    with_sample(CASES[sys.argv[1]])
    print(f"{sys.argv[1]}: passed")
