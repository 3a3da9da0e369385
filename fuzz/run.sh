#!/usr/bin/env bash
# Builds the fuzzers and runs them.
#   fuzz/run.sh <target> <seconds>   run one target for that long (targets: see below)
#   fuzz/run.sh smoke                build every target and run each for 5 seconds
# The seeds in fuzz/corpus/<target>/ are read only; inputs found on the way go to
# build-fuzz/corpus/<target>/ and crashes to build-fuzz/artifacts/<target>/, both outside git.
# FUZZ_BUILD_DIR overrides the build folder; extra arguments after <seconds> go to libFuzzer.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
compiler=${FUZZ_CXX:-clang++-16}
targets=(fuzz_url fuzz_env_file fuzz_read_request fuzz_static_path)

build_targets() {
  cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
  cmake --build "$build" -j2 --target "$@"
}

run_target() {
  local target=$1 seconds=$2
  shift 2
  local corpus=$build/corpus/$target artifacts=$build/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
    -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f $here/$target.dict ]] && options+=(-dict="$here/$target.dict")
  # Request heads go past the reader's 16 KiB limit.
  [[ $target == fuzz_read_request ]] && options+=(-max_len=20000)
  "$build/$target" "${options[@]}" "$@" "$corpus" "$here/corpus/$target"
}

case "${1:-}" in
smoke)
  build_targets "${targets[@]}"
  for target in "${targets[@]}"; do
    run_target "$target" 5
  done
  ;;
fuzz_url | fuzz_env_file | fuzz_read_request | fuzz_static_path)
  [[ $# -ge 2 ]] || { echo "usage: $0 <target> <seconds> [libFuzzer options]" >&2; exit 2; }
  target=$1 seconds=$2
  shift 2
  build_targets "$target"
  run_target "$target" "$seconds" "$@"
  ;;
*)
  echo "usage: $0 <target> <seconds> [libFuzzer options] | $0 smoke" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
  ;;
esac
