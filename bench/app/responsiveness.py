"""How long the main window of tessary-desktop goes without answering the window manager's
liveness ping (_NET_WM_PING, answered by GTK on the UI thread) while each of four slow page
commands runs:

  check_server_connection  an `ssh` on PATH that answers after 3 s
  complete_setup           an installation tool that takes 3 s
  stage_sink_files         one 1 GiB file
  sink_status              a worker whose status takes 0.5 s

The window is pinged every 5 ms from outside while the command runs through the real bridge
(WebKitWebDriver calling window.tessaryDesktop.invoke); the figure is the longest any ping waited
for its answer. host_os, which answers at once, is measured the same way as a control. Prints,
per command, the median over the runs of the command's time and of that
silence, the worst silence, and the same silence with no command running."""

import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

from harness import Desktop, WebDriver, wait_until
from xping import Pinger

SOURCE = os.environ["TESSARY_SOURCE_DIR"]
RUNS = int(os.environ.get("RUNS", "3"))


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def prepare(home):
    """The slow world: fake ssh, a slow setup tool, a slow worker status, a 1 GiB file."""
    bin_folder = os.path.join(home, "bin")
    os.makedirs(bin_folder)
    write_script(os.path.join(bin_folder, "ssh"), "#!/bin/sh\nsleep 3\n")
    installation = os.path.join(home, "installation")
    subprocess.run([os.path.join(SOURCE, "tests/fixtures/make-sample-installation.sh"),
                    installation], check=True, stdout=subprocess.DEVNULL)
    tool = os.path.join(installation, "bin/tessary")
    os.rename(tool, tool + "-real")
    write_script(tool, '#!/bin/sh\nif [ "$1" = setup ]; then sleep 3; fi\n'
                       'exec "$0-real" "$@"\n')
    worker = os.path.join(installation, "scripts/sink.py")
    os.rename(worker, worker.replace("sink.py", "sink_real.py"))
    write_script(worker, "import runpy, sys, time\n"
                         "if 'status' in sys.argv[1:]:\n    time.sleep(0.5)\n"
                         "runpy.run_path(__file__.replace('sink.py', 'sink_real.py'),"
                         " run_name='__main__')\n")
    video = os.path.join(home, "video.mp4")
    with open(video, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(1024):
            f.write(block)
    return bin_folder, installation, video


def commands(installation, video):
    request = {
        "instancePath": installation, "serverHost": "", "serverUser": "", "siteUrl": "",
        "archiveRoot": "~/Archive", "recommendedApps": [], "adminUser": "", "adminEmail": "",
        "adminPassword": "", "domain": "", "acmeMode": "dns", "dnsProvider": "", "dnsEnv": "",
        "wgEnabled": False, "wgPort": "51820", "wgEndpoint": "", "localOnly": True}
    return [
        # A fast command first, as a control: the silence the measurement itself causes.
        ("host_os", {}),
        ("check_server_connection", {"serverHost": "home.example", "serverUser": "me"}),
        ("complete_setup", {"request": request}),
        # Added anyway: the import history would skip the same file from the second run on.
        ("stage_sink_files", {"instancePath": installation, "paths": [video], "addAnyway": True}),
        ("sink_status", {"instancePath": installation}),
    ]


def timed_invoke(driver, command, args):
    """Runs one command through the bridge; answers (page-measured ms, outcome)."""
    return driver.run(
        "const done = arguments[2]; const t = performance.now();"
        "tessaryDesktop.invoke(arguments[0], arguments[1]).then("
        "  v => done([performance.now() - t, 'ok']), e => done([performance.now() - t, String(e)]));",
        command, args)


def measure(driver, pinger, command, args):
    result = {}
    call = threading.Thread(target=lambda: result.update(answer=timed_invoke(driver, command, args)))
    idle_start = time.monotonic()
    time.sleep(0.5)
    start = time.monotonic()
    call.start()
    call.join()
    end = time.monotonic()
    elapsed, outcome = result["answer"]
    if outcome != "ok":
        raise AssertionError(f"{command} failed: {outcome}")
    return elapsed, pinger.longest_silence(start, end), pinger.longest_silence(idle_start, start)


def main():
    figures = {}
    with Desktop() as desktop:
        bin_folder, installation, video = prepare(desktop.home)
        table = commands(installation, video)
        driver = WebDriver(desktop, env_extra={"PATH": bin_folder + ":" + os.environ["PATH"]})
        try:
            [window] = desktop.wait_for_windows(1)
            pinger = Pinger(desktop.display, window)
            pinger.start()
            try:
                for _ in range(RUNS):
                    for command, args in table:
                        figures.setdefault(command, []).append(
                            measure(driver, pinger, command, args))
                        if command == "stage_sink_files":
                            # A fresh Sink each time, so every run copies the whole file.
                            shutil.rmtree(os.path.join(installation, "sink"), ignore_errors=True)
            finally:
                pinger.stop()
                pinger.close()
        finally:
            driver.close()
    print(f"{'command':<26}{'took ms':>10}{'silent ms':>12}{'worst ms':>10}{'idle ms':>10}"
          f"   (median of {RUNS} runs; worst silence; silence with no command; every run)")
    for command, runs in figures.items():
        took = statistics.median(r[0] for r in runs)
        silent = [r[1] * 1000 for r in runs]
        idle = statistics.median(r[2] * 1000 for r in runs)
        print(f"{command:<26}{took:>10.0f}{statistics.median(silent):>12.0f}"
              f"{max(silent):>10.0f}{idle:>10.0f}   {' '.join(f'{s:.0f}' for s in silent)}")
    print("load average while measuring: %.1f %.1f %.1f on %d cores" %
          (*os.getloadavg(), os.cpu_count()))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
