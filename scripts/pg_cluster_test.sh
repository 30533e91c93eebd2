#!/usr/bin/env bash
# Start-up failures of scripts/pg-cluster, with stand-in PostgreSQL programs:
# a fault other than a taken port fails at once and shows the server's log;
# a taken port is tried again.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/ambry-pg-cluster-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Stand-ins: initdb succeeds; pg_ctl start writes the log line of $work/mode
# (one line per attempt, the last repeated) and fails unless it reads "ok".
mkdir -p "$work/bin"
cat > "$work/bin/initdb" <<'SH'
#!/usr/bin/env bash
mkdir -p "${2:?}"
SH
cat > "$work/bin/pg_ctl" <<SH
#!/usr/bin/env bash
log="" start=""
while [ \$# -gt 0 ]; do
  case "\$1" in -l) log=\$2 ;; start) start=1 ;; esac
  shift
done
[ -n "\$start" ] || exit 0
n=\$(( \$(cat "$work/attempts" 2>/dev/null || echo 0) + 1 ))
echo \$n > "$work/attempts"
line=\$(sed -n "\${n}p" "$work/mode"); [ -n "\$line" ] || line=\$(tail -n 1 "$work/mode")
[ "\$line" = ok ] && exit 0
echo "\$line" > "\$log"
exit 1
SH
# psql: the role set-up after a good start reads its script and succeeds.
cat > "$work/bin/psql" <<'SH'
#!/usr/bin/env bash
cat >/dev/null
SH
chmod 0755 "$work/bin/initdb" "$work/bin/pg_ctl" "$work/bin/psql"
touch "$work/attempts" "$work/mode"
chmod 0666 "$work/attempts" "$work/mode"

run() {  # mode lines...; sets out, err, rc, attempts
  printf '%s\n' "$@" > "$work/mode"
  : > "$work/attempts"
  local dir="$work/cluster.$RANDOM"
  out=$(AMBRY_PG_BINDIR="$work/bin" timeout 60 "$here/pg-cluster" start "$dir" 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
  attempts=$(cat "$work/attempts")
}

run "FATAL:  could not map anonymous shared memory: Cannot allocate memory"
[ "$rc" -ne 0 ] || fail "a failed start exited 0"
[ "$attempts" = 1 ] || fail "a failed start was tried $attempts times"
grep -q "could not map anonymous shared memory" <<<"$err" || fail "the log was not shown: $err"
[ -z "$out" ] || fail "a failed start printed settings: $out"

run "LOG:  could not bind IPv4 address \"127.0.0.1\": Address already in use" \
    "LOG:  could not bind IPv4 address \"127.0.0.1\": Address already in use" ok
[ "$rc" -eq 0 ] || fail "a start after two taken ports failed: $err"
[ "$attempts" = 3 ] || fail "taken ports: $attempts attempts, want 3"
grep -q "^export AMBRY_TEST_PG_PORT=" <<<"$out" || fail "no settings printed: $out"

[ "$failures" -eq 0 ] && echo "pg-cluster start failures: ok"
exit $((failures > 0))
