#!/usr/bin/env bash
# Benchmarks the loopback server against nginx on the same files, in the same run:
#   bench/loopback/run.sh
# Serves a 1 KiB and a 1 MiB file to ab (5,000 requests at concurrency 1 and 8) from the loopback
# server (the demo's request handler) and from a throwaway nginx (one worker, keep-alive off,
# access log off) on another loopback port; prints requests per second for both and their ratio,
# and the CPU time each server spent per request (from the kernel's schedstat of its tasks) and
# the ratio nginx / loopback, which a busy shared machine disturbs far less than the rates; then the idle loopback server thread's wake-ups per second over 5 seconds, then the server's
# peak memory (VmHWM) after it has sent a sparse file of SPARSE_GIB GiB (default 3).
# The loopback server asks the kernel for every peer's user, as it always does.
# Each measurement is taken ROUNDS times, the two servers taking turns, and the best run of each
# (highest rate, least CPU time) is kept, so load from other programs disturbs the comparison less.
# Installs apache2-utils and nginx with apt when they are missing. REQUESTS, ROUNDS, SECONDS_IDLE,
# SPARSE_GIB and CXX override the defaults.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
requests=${REQUESTS:-5000}
rounds=${ROUNDS:-3}
idle_seconds=${SECONDS_IDLE:-5}
sparse_gib=${SPARSE_GIB:-3}
cxx=${CXX:-g++}

need_install=()
command -v ab >/dev/null || need_install+=(apache2-utils)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need_install+=(nginx-light)
if ((${#need_install[@]})); then
  echo "installing ${need_install[*]}" >&2
  apt-get install -y "${need_install[@]}" >/dev/null || {
    # Newer Debian releases have no nginx-light; the full package serves as well.
    apt-get install -y apache2-utils nginx >/dev/null
  }
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/tessary-bench-XXXXXX)
server_pid='' nginx_started=''
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_started ]] && "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server under test, built with the project's compiler settings for an optimised build.
"$cxx" -std=c++23 -O2 -Wall -Wextra -I"$root/src" -o "$work/serve_folder" "$here/serve_folder.cpp" \
  "$root/src/loopback/server.cpp" "$root/src/loopback/peer_check.cpp" "$root/src/loopback/demo.cpp" \
  "$root/src/loopback/registries.cpp" "$root/src/common/fs.cpp" \
  "$root/src/common/text.cpp" -pthread

mkdir -p "$work/site" "$work/nginx/logs"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$work/site/1k.html"
head -c 1048576 /dev/urandom >"$work/site/1m.bin"
# nginx's workers drop root rights; let them read the folder.
chmod 755 "$work" "$work/site"
chmod 644 "$work/site"/*

coproc SERVER { exec "$work/serve_folder" "$work/site"; }
server_pid=$SERVER_PID
read -r loopback_url <&"${SERVER[0]}"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf"
nginx_started=1
nginx_url="http://127.0.0.1:$nginx_port/"
for _ in $(seq 50); do
  curl -sf -o /dev/null "$nginx_url/1k.html" 2>/dev/null && break || sleep 0.1
done

# Requests per second of one ab run; refuses a run with failed or non-2xx answers.
rate() {
  local url=$1 concurrency=$2 output
  output=$(ab -q -n "$requests" -c "$concurrency" "$url" 2>&1)
  if grep -Eq '^(Failed requests: +[1-9]|Non-2xx responses)' <<<"$output"; then
    echo "ab reported failures for $url:" >&2
    echo "$output" >&2
    exit 1
  fi
  awk '/^Requests per second:/ {print $4}' <<<"$output"
}

best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'; }
least() { awk -v a="$1" -v b="$2" 'BEGIN {print (a != "" && a < b ? a : b)}'; }

# Nanoseconds every task of a process has run on a CPU.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {printf "%.0f", sum}'; }
nginx_worker=$(ps -o pid= --ppid "$(cat "$work/nginx/nginx.pid")" | head -n 1 | tr -d ' ')

# One ab run against a server; sets run_rate and run_cpu (microseconds per request).
measure() {
  local url=$1 concurrency=$2 pid=$3 before after
  before=$(cpu_ns "$pid")
  run_rate=$(rate "$url" "$concurrency")
  after=$(cpu_ns "$pid")
  run_cpu=$(awk -v d="$((after - before))" -v n="$requests" 'BEGIN {printf "%.1f", d / n / 1000}')
}

printf '%-8s %-6s %14s %14s %8s %12s %12s %8s\n' file conc loopback_rps nginx_rps ratio \
  loopback_cpu nginx_cpu ratio
for file in 1k.html 1m.bin; do
  for concurrency in 1 8; do
    ours=0 theirs=0 ours_cpu='' theirs_cpu=''
    for _ in $(seq "$rounds"); do
      measure "${loopback_url}$file" "$concurrency" "$server_pid"
      ours=$(best "$ours" "$run_rate")
      ours_cpu=$(least "$ours_cpu" "$run_cpu")
      measure "${nginx_url}$file" "$concurrency" "$nginx_worker"
      theirs=$(best "$theirs" "$run_rate")
      theirs_cpu=$(least "$theirs_cpu" "$run_cpu")
    done
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
    cpu_ratio=$(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN {printf "%.2f", b / a}')
    printf '%-8s %-6s %14s %14s %8s %10sus %10sus %8s\n' "$file" "$concurrency" "$ours" "$theirs" \
      "$ratio" "$ours_cpu" "$theirs_cpu" "$cpu_ratio"
  done
done

# Wake-ups of the idle server thread: its context switches over the idle period.
thread=''
for task in /proc/"$server_pid"/task/*; do
  if [[ $(cat "$task/comm") == tessary-demo ]]; then thread=$task; fi
done
switches() {
  awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {sum += $2} END {print sum}' "$thread/status"
}
sleep 1
before=$(switches)
sleep "$idle_seconds"
after=$(switches)
awk -v d=$((after - before)) -v s="$idle_seconds" \
  'BEGIN {printf "idle server wake-ups: %d in %d s (%.2f per second)\n", d, s, d / s}'

# Peak memory: the whole sparse file goes through the server once.
truncate -s "${sparse_gib}G" "$work/site/sparse.bin"
received=$(curl -sf "${loopback_url}sparse.bin" | wc -c)
awk -v got="$received" -v gib="$sparse_gib" \
  '/^VmHWM:/ {printf "peak memory after sending a %d GiB file (%s bytes received): %d KiB\n", gib, got, $2}' \
  /proc/"$server_pid"/status
