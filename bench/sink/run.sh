#!/usr/bin/env bash
# Benchmark: staging files into the Sink with `tessary-commands stage_sink_files` against the
# sample installation, beside `cp` of the same files to the same file system, in the same run.
# Three loads: one 1 GiB file, 10,000 files of 10 KiB, and a tree of 100,000 files of 1 KiB in
# 1,000 nested folders (dropped as its one top folder, beside `cp -r`). Rounds alternate cp and
# staging; the best and the median round of each are compared (ratio = cp time / staging time,
# so 1.00 means as fast as cp). The runner's own peak memory (VmHWM, without the worker it starts)
# is reported for the tree, beside that of the 1-byte staging.
# Each staging call includes the runner's start and the worker's `ensure` and `status` runs; that
# fixed cost is measured by staging a 1-byte file and also reported subtracted.
# Staging flushes each copy to disk before it names it; cp leaves its copies in the page cache. So
# each load is also copied with cp followed by `sync -f` on the destination, and compared.
#
# Usage: bench/sink/run.sh [build-folder]   (default: build; ROUNDS=3, BENCH_TMP=/tmp)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runner="$build/tessary-commands"
rounds="${ROUNDS:-3}"
[[ -x $runner ]] || { echo "No $runner: build first (cmake --build $build)" >&2; exit 1; }

work="$(mktemp -d "${BENCH_TMP:-/tmp}/tessary-bench-sink.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$root/tests/fixtures/make-sample-installation.sh" "$work/tessary" >/dev/null
sink="$work/tessary/sink"

echo "Preparing 1 GiB, 10,000 x 10 KiB and a tree of 100,000 x 1 KiB of random data in $work ..."
mkdir -p "$work/src/small"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/src/big.bin"
/usr/bin/python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
small = [os.path.join(work, "src/small/file-%05d.bin" % i) for i in range(10000)]
for path in small:
    with open(path, "wb") as out:
        out.write(os.urandom(10240))
for i in range(100000):
    folder = os.path.join(work, "src/tree/%02d/%03d" % (i // 10000, (i // 100) % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "photo-%06d.jpg" % i), "wb") as out:
        out.write(os.urandom(1024))
def request(paths):
    return json.dumps({"command": "stage_sink_files",
                       "args": {"instancePath": os.path.join(work, "tessary"), "paths": paths}})
open(os.path.join(work, "big.request"), "w").write(request([os.path.join(work, "src/big.bin")]) + "\n")
open(os.path.join(work, "small.request"), "w").write(request(small) + "\n")
open(os.path.join(work, "tree.request"), "w").write(request([os.path.join(work, "src/tree")]) + "\n")
with open(os.path.join(work, "src/one-byte.txt"), "w") as out:
    out.write("x")
open(os.path.join(work, "fixed.request"), "w").write(
    request([os.path.join(work, "src/one-byte.txt")]) + "\n")
PY
cat "$work/src/big.bin" "$work"/src/small/* >/dev/null # warm the page cache for both sides
find "$work/src/tree" -type f -exec cat {} + >/dev/null

now() { date +%s%N; }
# A fresh Sink and a fresh import history (which would skip files staged in an earlier round).
export XDG_DATA_HOME="$work/data"
reset() { rm -rf "$sink" "$work/cp-dest" "$XDG_DATA_HOME"; mkdir -p "$sink" "$work/cp-dest"; sync; }

time_cp() { # $1: big|small|tree, $2: "sync" to count writing the copies out to disk as well
    reset
    local start end
    start=$(now)
    case $1 in
    big) cp "$work/src/big.bin" "$work/cp-dest/" ;;
    small) cp "$work"/src/small/* "$work/cp-dest/" ;;
    tree) cp -r "$work/src/tree" "$work/cp-dest/" ;;
    esac
    [[ ${2:-} == sync ]] && sync -f "$work/cp-dest"
    end=$(now)
    echo $((end - start))
}

time_stage() { # $1: big|small|tree|fixed; the runner's peak memory (KiB) goes to $work/$1.rss
    reset
    local start end answer
    start=$(now)
    answer="$(/usr/bin/python3 -c '
import subprocess, sys, tempfile, threading, time
# The runner'"'"'s own peak (VmHWM, which only grows), read until it exits; the rusage of a child
# would count the worker it starts, whose listing of a full Sink is larger than the runner.
peak = 0
def watch(pid):
    global peak
    while True:
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            return
        time.sleep(0.005)
with open(sys.argv[2]) as request, tempfile.TemporaryFile() as out:
    runner = subprocess.Popen([sys.argv[1]], stdin=request, stdout=out)
    watcher = threading.Thread(target=watch, args=(runner.pid,))
    watcher.start()
    runner.wait()
    watcher.join()
    out.seek(0)
    sys.stdout.buffer.write(out.read(300))
with open(sys.argv[3], "w") as rss:
    rss.write(str(peak))
' "$runner" "$work/$1.request" "$work/$1.rss")"
    end=$(now)
    [[ $answer == '{"ok":'* ]] || { echo "stage_sink_files failed: ${answer:0:300}" >&2; exit 1; }
    echo $((end - start))
}

best() { printf '%s\n' "$@" | sort -n | head -1; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

report() { # name bytes cp_ns stage_ns fixed_ns synced_cp_ns
    /usr/bin/python3 - "$@" <<'PY'
import sys
name, size, cp, stage, fixed, synced = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:7])
mib = size / 1048576
net = max(1, stage - fixed)
print("%-22s cp %7.3f s (%6.1f MiB/s) | stage_sink_files %7.3f s (%6.1f MiB/s), ratio %.2f"
      " | without the fixed cost %7.3f s, ratio %.2f | cp then sync -f %7.3f s, ratio %.2f"
      % (name, cp / 1e9, mib / (cp / 1e9), stage / 1e9, mib / (stage / 1e9), cp / stage,
         net / 1e9, cp / net, synced / 1e9, synced / net))
PY
}

declare -a big_cp big_stage small_cp small_stage tree_cp tree_stage fixed big_sync small_sync tree_sync
for ((round = 1; round <= rounds; round++)); do
    fixed+=("$(time_stage fixed)")
    big_cp+=("$(time_cp big)")
    big_stage+=("$(time_stage big)")
    small_cp+=("$(time_cp small)")
    small_stage+=("$(time_stage small)")
    tree_cp+=("$(time_cp tree)")
    tree_stage+=("$(time_stage tree)")
    big_sync+=("$(time_cp big sync)")
    small_sync+=("$(time_cp small sync)")
    tree_sync+=("$(time_cp tree sync)")
    echo "round $round: fixed ${fixed[-1]} ns; big cp ${big_cp[-1]} ns, stage ${big_stage[-1]} ns; small cp ${small_cp[-1]} ns, stage ${small_stage[-1]} ns; tree cp ${tree_cp[-1]} ns, stage ${tree_stage[-1]} ns"
done
fixed_best="$(best "${fixed[@]}")"
echo "Best of $rounds rounds (ratio = cp time / staging time; goal for the large file: >= 0.95)."
echo "Staging flushes every copy to disk before naming it, which cp does not; 'cp then sync -f'"
echo "times cp followed by writing its copies out, the ratio beside it compares against that."
echo "Fixed cost of one staging call (runner start, worker ensure and status, one 1-byte file):" \
    "$(/usr/bin/python3 -c "print('%.3f s' % ($fixed_best / 1e9))")"
report "1 GiB file" $((1024 * 1024 * 1024)) "$(best "${big_cp[@]}")" "$(best "${big_stage[@]}")" "$fixed_best" "$(best "${big_sync[@]}")"
report "10,000 files of 10 KiB" $((10000 * 10240)) "$(best "${small_cp[@]}")" "$(best "${small_stage[@]}")" "$fixed_best" "$(best "${small_sync[@]}")"
report "100,000-file tree" $((100000 * 1024)) "$(best "${tree_cp[@]}")" "$(best "${tree_stage[@]}")" "$fixed_best" "$(best "${tree_sync[@]}")"
fixed_median="$(median "${fixed[@]}")"
echo "Median of $rounds rounds:"
report "1 GiB file" $((1024 * 1024 * 1024)) "$(median "${big_cp[@]}")" "$(median "${big_stage[@]}")" "$fixed_median" "$(median "${big_sync[@]}")"
report "10,000 files of 10 KiB" $((10000 * 10240)) "$(median "${small_cp[@]}")" "$(median "${small_stage[@]}")" "$fixed_median" "$(median "${small_sync[@]}")"
report "100,000-file tree" $((100000 * 1024)) "$(median "${tree_cp[@]}")" "$(median "${tree_stage[@]}")" "$fixed_median" "$(median "${tree_sync[@]}")"
echo "Peak memory of the runner itself (VmHWM, last round; the worker it starts is not counted): 1-byte staging $(cat "$work/fixed.rss") KiB," \
    "100,000-file tree $(cat "$work/tree.rss") KiB"
