# Shared by the load scripts of bench/ that run against the local stack
# (bench/get-by-key, bench/volume); sourced, not run. The script sets
# bench_name first. It gives a private temporary folder ($work, removed on
# exit), the stack of scripts/run-local started and stopped again (on exit,
# SIGINT and SIGTERM), the API's base URL, token and CA, curl and psql set up
# for them, the service's RSS, PostgreSQL's CPU time, the SQL of its
# "Database operation" lines and medians.
# shellcheck shell=bash
: "${bench_name:?set by the script that sources bench/stack.sh}"

# Exits when one of the tools is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$bench_name: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
}

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/ambry-bench.XXXXXX")
log=$work/run-local.log
run_pid=
stop_stack() {
  [[ -n $run_pid ]] || return 0
  # SIGINT, then SIGTERM when it has not stopped within a minute: run-local
  # ignores SIGINT when this script was started with SIGINT ignored.
  local sig
  for sig in INT TERM; do
    kill -0 "$run_pid" 2>/dev/null || break
    kill -"$sig" "$run_pid" 2>/dev/null || true
    for _ in $(seq 120); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
  done
  wait "$run_pid" 2>/dev/null || true
  run_pid=
}
cleanup() {
  stop_stack
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "$bench_name: $*" >&2
  echo "-- last lines of scripts/run-local:" >&2
  tail -n 30 "$log" >&2 || true
  exit 1
}

# Starts scripts/run-local with the script's arguments and waits for its
# curl line; sets base, cacert, token, stack (the run's folder, with pg.env
# and pg.password), path (base without scheme and host), vyx (the service's
# process id), pg_postmaster (PostgreSQL's) and writes $work/headers for api.
start_stack() {
  # run-local installs and builds first, so the wait is long. Job control
  # gives it a process group of its own and keeps SIGINT, which a
  # background job of a script otherwise ignores, so it can stop its stack.
  set -m
  scripts/run-local "$@" > "$log" 2>&1 < /dev/null &
  run_pid=$!
  set +m
  local line=
  for _ in $(seq 1200); do
    line=$(grep -m1 '^B=https://' "$log" || true)
    [[ -n $line ]] && break
    kill -0 "$run_pid" 2>/dev/null || fail "scripts/run-local ended before it printed its curl line"
    sleep 0.5
  done
  [[ -n $line ]] || fail "no curl line from scripts/run-local within 10 minutes"

  # B=https://127.0.0.1:<api>/ambry/ambry/v1beta1; A=(--cacert <dir>/ca.pem -H 'Authorization: Bearer <token>' ...)
  base=$(sed -n 's/^B=\([^;]*\);.*/\1/p' <<<"$line")
  cacert=$(sed -n 's/.*--cacert \([^ )]*\).*/\1/p' <<<"$line")
  token=$(sed -n "s/.*'Authorization: Bearer \([^']*\)'.*/\1/p" <<<"$line")
  [[ -n $base && -n $cacert && -n $token ]] || fail "cannot read the curl line"
  stack=$(dirname "$cacert")
  [[ -r $stack/pg.env && -r $stack/pg.password ]] || fail "no pg.env or pg.password in $stack"
  # shellcheck disable=SC2034 # for the script
  path=${base#https://*/}

  # The token goes to curl through a private header file, never on a command line.
  printf 'Authorization: Bearer %s\nContent-Type: application/json\n' "$token" > "$work/headers"
  vyx=$(service_pid) || fail "cannot find the ambry-vyx process"
  # PostgreSQL's postmaster: the checkpointer's parent.
  local checkpointer
  checkpointer=$(with_pg psql -X -Atc "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'") \
    || fail "cannot find PostgreSQL's checkpointer"
  pg_postmaster=$(ps -o ppid= -p "$checkpointer" | tr -d ' ')
  [[ -n $pg_postmaster ]] || fail "cannot find PostgreSQL's postmaster"
}

api() { curl -sS --cacert "$cacert" -H @"$work/headers" "$@"; }

# The ambry-vyx process below run-local.
service_pid() {
  local queue=("$run_pid") pid child
  while ((${#queue[@]} > 0)); do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */ambry-vyx ]]; then
      echo "$pid"
      return 0
    fi
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do queue+=("$child"); done
  done
  return 1
}

# Clock ticks a second, the unit of the CPU times in /proc.
# shellcheck disable=SC2034 # for the script
clk_tck=$(getconf CLK_TCK)
# The CPU time of the stack's PostgreSQL in clock ticks (user and system):
# the postmaster, its live processes, and those it has reaped (a client's
# backends end with the client).
pg_cpu_ticks() {
  local pid ticks
  ticks=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$pg_postmaster/stat")
  for pid in $(ps -o pid= --ppid "$pg_postmaster"); do
    # A process that ended since the listing is left out.
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$ticks"
}

# The service's resident set now and its peak so far, in KiB.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$vyx/status"; }
peak_rss_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$vyx/status"; }

# Runs a command with the stack's PostgreSQL settings (the service's own
# user, host and SSL mode) in its environment.
with_pg() (
  set -a
  # shellcheck disable=SC1091
  . "$stack/pg.env"
  set +a
  PGPASSWORD=$(cat "$stack/pg.password")
  export PGPASSWORD
  "$@"
)
# shellcheck disable=SC2016 # expanded by sh, in with_pg's environment
pg_settings() { with_pg sh -c 'echo "sslmode=$PGSSLMODE host=$PGHOST port=$PGPORT database=$PGDATABASE user=$PGUSER"'; }

# The table a logged SELECT reads (its FROM), as written there.
sql_table() { sed -nE 's/.* FROM ("[^"]+"\."[^"]+"|[A-Za-z0-9_.]+).*/\1/p' <<<"$1"; }

# Prints the SQL of the last successful "Database operation" line whose
# operation is op and whose query matches the Python regular expression
# pattern, on one line, its arguments written in as quoted literals. With
# key_var, an argument of the shape k<digits> (a key of the loaded records)
# becomes ('k' || :key_var), drawn by pgbench, and the line must have one.
# The lines are read from the run's output and the log files in its folder.
#   logged_sql op pattern [key_var]
logged_sql() {
  cat "$log" "$stack"/*.log 2>/dev/null | grep '"Database operation"' | python3 -c '
import json, re, sys
op, pattern, key_var = sys.argv[1], re.compile(sys.argv[2]), sys.argv[3]
key = re.compile(r"k[0-9]+")
found = None
for line in sys.stdin:
    try:
        e = json.loads(line[line.index("{"):])
    except ValueError:
        continue
    c = e.get("command")
    if not isinstance(c, dict) or e.get("operation") != op or e.get("status") != "success":
        continue
    q, args = c.get("query", ""), c.get("args", [])
    if not pattern.search(q):
        continue
    if key_var and not any(isinstance(a, str) and key.fullmatch(a) for a in args):
        continue
    for i in range(len(args), 0, -1):
        a = args[i - 1]
        if key_var and isinstance(a, str) and key.fullmatch(a):
            v = "(\x27k\x27 || :" + key_var + ")"
        elif a is None:
            v = "NULL"
        else:
            # A quoted literal takes its type from where it stands, as a
            # parameter of the extended protocol does.
            if not isinstance(a, str):
                a = json.dumps(a)
            v = "\x27" + a.replace("\x27", "\x27\x27") + "\x27"
        q = q.replace("$" + str(i), v)
    found = q.replace("\n", " ")
if found is None:
    sys.exit(1)
print(found)
' "$1" "$2" "${3:-}"
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
