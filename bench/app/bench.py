"""Measures, for tessary-desktop and for a bare WebKitGTK window showing the same page, the time
from process start to the page's first paint and the PSS of the whole process tree (UI process
plus WebKit's web and network processes) once the page has loaded. Both are started the same way,
each on a fresh display with a fresh home; runs alternate between the two. The first paint is
seen from outside: the moment the window's pixels first show more than its flat background
(text drawn), found by grabbing the window every few milliseconds. Prints medians and ratios."""

import os
import statistics
import subprocess
import time
import urllib.parse

from harness import APP, Desktop, wait_until

def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def tree(pid):
    pids = [pid]
    for child in children(pid):
        pids += tree(child)
    return pids


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def distinct_colours(desktop, window):
    image = subprocess.run(["xwd", "-id", str(window), "-silent"], env=desktop.env,
                           capture_output=True).stdout
    if len(image) < 8:
        return 0
    header = int.from_bytes(image[:4], "big")
    ncolors = int.from_bytes(image[76:80], "big")
    pixels = memoryview(image[header + 12 * ncolors:])
    usable = len(pixels) // 4 * 4
    return len(set(pixels[:usable].cast("I")[::7]))


def measure(binary, args):
    with Desktop() as desktop:
        started = time.monotonic()
        process = desktop.start([binary, *args], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        window = wait_until(lambda: desktop.windows(), 60, "the window", interval=0.005)[0]
        wait_until(lambda: distinct_colours(desktop, window) > 8, 60, "the first paint",
                   interval=0.005)
        first_paint = time.monotonic() - started
        time.sleep(3)
        pids = tree(process.pid)
        return first_paint, sum(pss_kib(p) for p in pids), len(pids)


def main():
    runs = int(os.environ.get("RUNS", "7"))
    page = "file://" + urllib.parse.quote(os.path.abspath(os.environ["PAGE"]))
    subjects = {"tessary-desktop": (APP, []), "bare WebKitGTK window": (os.environ["BARE_WINDOW"], [page])}
    results = {name: [] for name in subjects}
    for run in range(runs):
        for name, (binary, args) in subjects.items():
            results[name].append(measure(binary, args))
            fp, pss, n = results[name][-1]
            print(f"run {run + 1} {name}: first paint {fp * 1000:.0f} ms, PSS {pss / 1024:.1f} MiB "
                  f"({n} processes)", flush=True)
    medians = {name: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs))
               for name, rs in results.items()}
    app, bare = medians["tessary-desktop"], medians["bare WebKitGTK window"]
    print()
    print(f"{'':24} {'first paint':>12} {'PSS':>10}")
    for name, (fp, pss) in medians.items():
        print(f"{name:24} {fp * 1000:>9.0f} ms {pss / 1024:>6.1f} MiB")
    print(f"{'ratio (goal <= 1.10)':24} {app[0] / bare[0]:>12.2f} {app[1] / bare[1]:>10.2f}")


if __name__ == "__main__":
    main()
