#!/usr/bin/env bash
# Benchmarks the loopback server against nginx on the same files, in the same run:
#   bench/loopback/run.sh
# Serves a 1 KiB and a 1 MiB file to ab (REQUESTS requests at concurrency 1 and 8) from the
# loopback server (the demo's request handler, peer check on as always) and from a throwaway nginx
# (one worker, keep-alive off, access log off) that listens on two loopback ports, one with
# `sendfile on` and one with `sendfile off`. The servers run pinned to one CPU and ab to the other
# (when there are two), so they do not trade places between runs.
# Every round runs the three servers back to back on each case (in turns, so none is always
# first), and the ratio ours / faster nginx of that round is kept; the table shows each server's
# median rate, the median of the paired ratios (goal >= 1.00), the same against each nginx setting
# alone, and each server's median CPU time per request (from the kernel's schedstat of its tasks), which a busy shared machine disturbs far
# less than the rates.
# Then the idle loopback server thread's wake-ups per second over SECONDS_IDLE seconds, and the
# server's peak memory (VmHWM) after it has sent a sparse file of SPARSE_GIB GiB.
# Installs apache2-utils and nginx with apt when they are missing. REQUESTS (default 5000),
# ROUNDS (7), SECONDS_IDLE (5), SPARSE_GIB (3), BENCH_FILES ("1k.html 1m.bin"), CONCURRENCIES
# ("1 8") and CXX override the defaults.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
requests=${REQUESTS:-5000}
rounds=${ROUNDS:-7}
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

# Servers on the first CPU, the client on the last one.
last_cpu=$(($(nproc) - 1))
server_cpu=0
client_cpu=$last_cpu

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
  "$root/src/common/text.cpp" "$root/src/common/i18n.cpp" $(pkg-config --cflags --libs glib-2.0) \
  -pthread

mkdir -p "$work/site" "$work/nginx/logs"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$work/site/1k.html"
head -c 1048576 /dev/urandom >"$work/site/1m.bin"
# nginx's workers drop root rights; let them read the folder.
chmod 755 "$work" "$work/site"
chmod 644 "$work/site"/*

coproc SERVER { exec taskset -c "$server_cpu" "$work/serve_folder" "$work/site"; }
server_pid=$SERVER_PID
read -r loopback_url <&"${SERVER[0]}"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_on=$(free_port)
port_off=$(free_port)
while [[ $port_off == "$port_on" ]]; do port_off=$(free_port); done
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port_on;
    root $work/site;
    sendfile on;
  }
  server {
    listen 127.0.0.1:$port_off;
    root $work/site;
    sendfile off;
  }
}
CONF
taskset -c "$server_cpu" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf"
nginx_started=1
for port in "$port_on" "$port_off"; do
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/1k.html" 2>/dev/null && break || sleep 0.1
  done
done
nginx_worker=$(ps -o pid= --ppid "$(cat "$work/nginx/nginx.pid")" | head -n 1 | tr -d ' ')

# The three servers: name, URL, the process whose CPU time is counted.
names=(ours nginx_on nginx_off)
urls=("$loopback_url" "http://127.0.0.1:$port_on/" "http://127.0.0.1:$port_off/")
pids=("$server_pid" "$nginx_worker" "$nginx_worker")

# Requests per second of one ab run; refuses a run with failed or non-2xx answers.
rate() {
  local url=$1 concurrency=$2 output
  output=$(taskset -c "$client_cpu" ab -q -n "$requests" -c "$concurrency" "$url" 2>&1)
  if grep -Eq '^(Failed requests: +[1-9]|Non-2xx responses)' <<<"$output"; then
    echo "ab reported failures for $url:" >&2
    echo "$output" >&2
    exit 1
  fi
  awk '/^Requests per second:/ {print $4}' <<<"$output"
}

# Nanoseconds every task of a process has run on a CPU.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {printf "%.0f", sum}'; }

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

printf '%-8s %-5s %10s %10s %10s %8s %8s %8s   %9s %9s %9s\n' file conc ours_rps on_rps off_rps ratio \
  to_on to_off ours_cpu on_cpu off_cpu
for file in ${BENCH_FILES:-1k.html 1m.bin}; do
  for concurrency in ${CONCURRENCIES:-1 8}; do
    declare -A rates=() cpus=()
    ratios='' ratios_on='' ratios_off=''
    for round in $(seq "$rounds"); do
      declare -A round_rate=()
      for turn in 0 1 2; do
        index=$(((round + turn) % 3))
        name=${names[$index]}
        before=$(cpu_ns "${pids[$index]}")
        round_rate[$name]=$(rate "${urls[$index]}$file" "$concurrency")
        after=$(cpu_ns "${pids[$index]}")
        rates[$name]+="${round_rate[$name]} "
        cpus[$name]+="$(awk -v d="$((after - before))" -v n="$requests" 'BEGIN {printf "%.1f", d / n / 1000}') "
      done
      ratios+="$(awk -v a="${round_rate[ours]}" -v b="${round_rate[nginx_on]}" -v c="${round_rate[nginx_off]}" \
        'BEGIN {printf "%.4f", a / (b > c ? b : c)}') "
      ratios_on+="$(awk -v a="${round_rate[ours]}" -v b="${round_rate[nginx_on]}" 'BEGIN {printf "%.4f", a / b}') "
      ratios_off+="$(awk -v a="${round_rate[ours]}" -v c="${round_rate[nginx_off]}" 'BEGIN {printf "%.4f", a / c}') "
    done
    med() { tr ' ' '\n' <<<"$1" | grep . | median; }
    printf '%-8s %-5s %10.0f %10.0f %10.0f %8.2f %8.2f %8.2f   %7.1fus %7.1fus %7.1fus\n' "$file" \
      "$concurrency" "$(med "${rates[ours]}")" "$(med "${rates[nginx_on]}")" \
      "$(med "${rates[nginx_off]}")" "$(med "$ratios")" "$(med "$ratios_on")" "$(med "$ratios_off")" \
      "$(med "${cpus[ours]}")" "$(med "${cpus[nginx_on]}")" \
      "$(med "${cpus[nginx_off]}")"
  done
done
echo "ratio: median over $rounds paired rounds of ours / the faster nginx of the same round"
echo "to_on, to_off: the same against nginx with sendfile on, and off, alone. Where the two settings"
echo "serve alike (a small file), the faster of two noisy rates runs above either, so ratio reads"
echo "below what either setting alone shows."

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
