#!/usr/bin/env bash
# Load runs of the HTTPS server core against nginx on the same machine, in
# the same run, loopback only, with the same certificate:
#   small: wrk, 32 keep-alive connections, 200-byte JSON answers
#   large: curl downloads 1 GiB of JSON records streamed by a handler; nginx
#          serves the same bytes as a static file
# Prints the rates, their ratios, the CPU time per small answer of each
# server (all its threads or processes) and the server's peak resident size.
#
#   bench/server_load.sh [build-dir]     (default: build-release, made here)
# Environment: THREADS (I/O threads and nginx workers, 4), WORKERS (handler
# threads, 8), DURATION (wrk seconds per run, 10), ROUNDS (2), LARGE_BYTES.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-release}
threads=${THREADS:-4}
workers=${WORKERS:-8}
duration=${DURATION:-10}
rounds=${ROUNDS:-2}
large_bytes=${LARGE_BYTES:-1073741824}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v openssl >/dev/null || need+=(openssl)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -x "$build/bench/server_load_server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j6 --target server_load_server >/dev/null
server_bin=$build/bench/server_load_server

tmp=$(mktemp -d /tmp/ambry-load.XXXXXX)
chmod 755 "$tmp"  # nginx workers run as another user
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One P-256 certificate for 127.0.0.1 from a throw-away CA, for both servers.
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/ca.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/ca.key" -subj "/CN=load CA" -days 2 -out "$tmp/ca.pem" 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/server.key" 2>/dev/null
openssl req -new -key "$tmp/server.key" -subj "/CN=127.0.0.1" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null

mkdir -p "$tmp/www" "$tmp/nginx"
"$server_bin" --dump --large-bytes 200 >/dev/null  # checks the small answer is 200 bytes
"$server_bin" --dump --large-bytes "$large_bytes" >"$tmp/www/large"
large_size=$(stat -c %s "$tmp/www/large")
chmod 755 "$tmp/www"

server_port=$(free_port)
"$server_bin" --port "$server_port" --cert "$tmp/server.pem" --key "$tmp/server.key" \
  --io-threads "$threads" --workers "$workers" --large-bytes "$large_bytes" >"$tmp/server.out" 2>&1 &
server_pid=$!

# The static small answer: the same 200 bytes the handler gives.
curl_opts=(-sS --max-time 120 --cacert "$tmp/ca.pem")
for _ in $(seq 50); do
  curl "${curl_opts[@]}" -o "$tmp/www/small" "https://127.0.0.1:$server_port/small" 2>/dev/null && break
  sleep 0.1
done
[ "$(stat -c %s "$tmp/www/small")" = 200 ] || { echo "small answer is not 200 bytes" >&2; exit 1; }
chmod 644 "$tmp/www/small" "$tmp/www/large"

nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $threads;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  types { application/json small large; }
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $tmp/server.pem;
    ssl_certificate_key $tmp/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve prime256v1;
    ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    root $tmp/www;
  }
}
EOF
"$nginx_bin" -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
for _ in $(seq 50); do
  curl "${curl_opts[@]}" -o /dev/null "https://127.0.0.1:$nginx_port/small" 2>/dev/null && break
  sleep 0.1
done
cmp -s "$tmp/www/small" <(curl "${curl_opts[@]}" "https://127.0.0.1:$nginx_port/small") ||
  { echo "nginx does not serve the small file" >&2; cat "$tmp/nginx/error.log" >&2; exit 1; }

# CPU time (user and system, clock ticks) of a process and its children
# still running: the server's one process, or nginx's master and workers.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
clk_tck=$(getconf CLK_TCK)

# "requests/s cpu-us-per-request" of one wrk run against the server whose
# process is $2; a run with failed answers fails the script.
rps() {
  local out before after
  before=$(cpu_ticks "$2")
  out=$(wrk -t "$threads" -c 32 -d "${duration}s" "$1")
  after=$(cpu_ticks "$2")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "$out" >&2; exit 1; fi
  awk -v b="$before" -v a="$after" -v hz="$clk_tck" '
    /requests in/ {n = $1}
    /Requests\/sec/ {rate = $2}
    END {printf "%s %.1f\n", rate, (a - b) * 1e6 / hz / n}' <<<"$out"
}
speed() { curl "${curl_opts[@]}" -f -o /dev/null -w '%{speed_download} %{size_download}\n' "$1"; }

echo "machine: $(nproc) cores; I/O threads and nginx workers: $threads; handler workers: $workers"
echo "== small answers (wrk, 32 connections, ${duration}s per run)"
for r in $(seq "$rounds"); do
  # Assigned first, so that a failed run ends the script (set -e).
  ours=$(rps "https://127.0.0.1:$server_port/small" "$server_pid")
  theirs=$(rps "https://127.0.0.1:$nginx_port/small" "$nginx_pid")
  read -r ours ours_cpu <<<"$ours"
  read -r theirs theirs_cpu <<<"$theirs"
  echo "round $r: server $ours req/s, nginx $theirs req/s, ratio $(python3 -c "print(f'{$ours/$theirs:.2f}')");" \
    "CPU per answer: server $ours_cpu us, nginx $theirs_cpu us, ratio $(python3 -c "print(f'{$ours_cpu/$theirs_cpu:.2f}')")"
done

echo "== large answers (curl, $large_size bytes)"
for r in $(seq "$rounds"); do
  read -r ours got <<<"$(speed "https://127.0.0.1:$server_port/large")"
  [ "$got" = "$large_size" ] || { echo "server sent $got bytes, expected $large_size" >&2; exit 1; }
  read -r theirs got <<<"$(speed "https://127.0.0.1:$nginx_port/large")"
  [ "$got" = "$large_size" ] || { echo "nginx sent $got bytes, expected $large_size" >&2; exit 1; }
  echo "round $r: server $(python3 -c "print(f'{$ours/1e6:.0f}')") MB/s, nginx $(python3 -c "print(f'{$theirs/1e6:.0f}')") MB/s, ratio $(python3 -c "print(f'{$ours/$theirs:.2f}')")"
done
echo "server peak resident size: $(awk '/VmHWM/ {printf "%.1f MiB", $2/1024}' "/proc/$server_pid/status")"
