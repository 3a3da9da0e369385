"""What an idle import monitor costs: tessary-desktop on the sample installation with the import
monitor open and nothing to import, first with its window shown, then minimised. The figure is
the CPU time (user + system) of the application, its web processes and the workers it ran and
waited for, over MEASURE_SECONDS, as a share of one core. Goal: at most 1 % minimised."""

import os
import subprocess
import time

from harness import Desktop, WebDriver, wait_until
from page_in_app_test import make_sample, open_import_monitor

SECONDS = float(os.environ.get("MEASURE_SECONDS", "60"))
APP = os.path.join(os.environ["TESSARY_BUILD_DIR"], "tessary-desktop")
TICKS = os.sysconf("SC_CLK_TCK")


def processes():
    """pid -> (parent pid, CPU ticks of the process and of its waited-for children)."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        found[int(name)] = (int(fields[1]), sum(int(v) for v in fields[11:15]))
    return found


def app_pid(driver_pid):
    for pid, (parent, _) in processes().items():
        try:
            if parent == driver_pid and os.readlink(f"/proc/{pid}/exe") == APP:
                return pid
        except OSError:
            pass
    return None


def tree_ticks(root):
    table = processes()
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += table.get(pid, (0, 0))[1]
        todo.extend(child for child, (parent, _) in table.items() if parent == pid)
    return total


def share_of_a_core(root):
    start, started = tree_ticks(root), time.monotonic()
    time.sleep(SECONDS)
    return (tree_ticks(root) - start) / TICKS / (time.monotonic() - started) * 100


def main():
    with Desktop() as desktop:
        installation = os.path.join(desktop.home, "tessary-sample")
        make_sample(installation)
        driver = WebDriver(desktop, env_extra={"TESSARY_HOME": installation})
        try:
            open_import_monitor(driver)
            root = wait_until(lambda: app_pid(driver.driver.pid), 10, "the application's process")
            time.sleep(5)
            shown = share_of_a_core(root)
            window = desktop.x(["xdotool", "search", "--onlyvisible", "--name", "^Tessary$"]).split()[0]
            desktop.x(["xdotool", "windowminimize", window])
            time.sleep(3)
            hidden = driver.run("arguments[0](document.hidden)")
            minimised = share_of_a_core(root)
            print(f"idle import monitor over {SECONDS:.0f} s: shown {shown:.2f} % of a core, "
                  f"minimised {minimised:.2f} % of a core (page reports hidden: {hidden}); "
                  "goal minimised <= 1 %")
        finally:
            driver.close()


if __name__ == "__main__":
    main()
