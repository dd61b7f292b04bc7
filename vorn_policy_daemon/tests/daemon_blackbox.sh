#!/usr/bin/env bash
# Black-box test of the real daemon binary at its fixed paths. It runs inside a
# private mount namespace with fresh /run, /var/log and a private view of /etc,
# so the host's own daemon, configuration and database are never touched.
# Usage: daemon_blackbox.sh DAEMON_BINARY CLIENT_BINARY
set -u
daemon=$(readlink -f "$1")
client=$(readlink -f "$2")
examples=$(readlink -f "$(dirname "$0")/../../examples/resources")

if [ -z "${VORN_BLACKBOX_INNER:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: needs root and unshare"
    exit 77
  fi
  export VORN_BLACKBOX_INNER=1
  exec unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/vorn_blackbox_XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  umount /etc 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs tmpfs /run || { echo "cannot mount /run"; exit 77; }
mkdir -p /var/log && mount -t tmpfs tmpfs /var/log || { echo "cannot mount /var/log"; exit 77; }
# The example policies write below /var/lib/vorn-policy-demo.
mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/vorn-policy-demo || { echo "cannot mount /var/lib"; exit 77; }
mkdir -p "$work/etc-upper" "$work/etc-work"
if ! mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc 2>/dev/null; then
  cp -a /etc "$work/etc-copy" && mount --bind "$work/etc-copy" /etc || { echo "cannot make a private /etc"; exit 77; }
fi
rm -rf /etc/vorn-policy-core

passed=0
failed=0
check() {  # check NAME CONDITION-RESULT(0/1) [DETAIL]
  if [ "$2" = 0 ]; then
    passed=$((passed + 1)); echo "ok: $1"
  else
    failed=$((failed + 1)); echo "FAIL: $1 ${3:-}"
  fi
}
expect_eq() {  # expect_eq NAME ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then check "$1" 0; else check "$1" 1 "
    got:      $2
    expected: $3"; fi
}

sock=/run/vorn-policy-core/vorn-policy-core.sock
config=/etc/vorn-policy-core/config/vorn_policy_daemon.toml
log=/var/log/vorn-policy-core/vorn_policy_daemon.log
db=/etc/vorn-policy-core/db/vorn_policy.db

nothing_created() {
  [ ! -e /run/vorn-policy-core ] && [ ! -e /var/log/vorn-policy-core ] && [ ! -e /etc/vorn-policy-core/db ]
}

run_foreground() {  # run_foreground ARGS... ; sets rc and err
  timeout 20 "$daemon" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  err=$(cat "$work/err")
}

start_daemon() {  # start_daemon STDERR_FILE ; appends to pids
  "$daemon" 2>"$1" >/dev/null </dev/null &
  pids+=($!)
}

wait_for_socket_inode_change() {  # wait_for_socket_inode_change OLD_INODE
  for _ in $(seq 1 200); do
    if [ -S "$sock" ] && [ "$(stat -c %i "$sock")" != "$1" ]; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Arguments are refused before anything is read.
run_foreground --help
expect_eq "argument exit status" "$rc" 2
expect_eq "argument error line" "$err" "argument error: vorn_policy_daemon does not accept command-line arguments."

# Bad configurations: one line on stderr, exit 1, nothing created.
mkdir -p /etc/vorn-policy-core/config
while IFS='|' read -r name content expected; do
  printf '%b' "$content" >"$config"
  run_foreground
  expect_eq "config $name exit status" "$rc" 1
  expect_eq "config $name error line" "$err" "$expected"
  nothing_created; check "config $name creates nothing" $?
done <<'EOF'
unknown key|rotation_size_mb = 5\nsocket_path = "/x"\n|config error: UNKNOWN_FIELD: daemon config only supports rotation_size_mb and retained_files: socket_path
float size|rotation_size_mb = 20.0\n|config error: INVALID_FIELD_TYPE: field must be int64: rotation_size_mb
zero size|rotation_size_mb = 0\n|config error: INVALID_FIELD_VALUE: rotation_size_mb must be greater than 0
zero retained|retained_files = 0\n|config error: INVALID_FIELD_VALUE: retained_files must be at least 1
EOF
rm -f "$config"
mkdir "$config"
run_foreground
expect_eq "config directory exit status" "$rc" 1
case "$err" in "config error: IO_ERROR: "*) check "config directory error line" 0 ;; *) check "config directory error line" 1 "$err" ;; esac
nothing_created; check "config directory creates nothing" $?
rmdir "$config"
printf 'retained_files = 3\n' >"$config"

# A good start.
start_daemon "$work/err1"
wait_for_socket_inode_change none; check "socket appears" $?
ts='timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}"'
line1="^<6>$ts severity=info component=\"daemon\" status=\"STARTING\" message=\"daemon starting\"\$"
line2="^<6>$ts severity=info component=\"daemon\" status=\"STARTING\" message=\"server starting\"\$"
expect_eq "stderr has two start-up lines" "$(wc -l <"$work/err1")" 2
sed -n 1p "$work/err1" | grep -Eq "$line1"; check "stderr daemon starting" $? "$(sed -n 1p "$work/err1")"
sed -n 2p "$work/err1" | grep -Eq "$line2"; check "stderr server starting" $? "$(sed -n 2p "$work/err1")"
grep -q 'component="store" status="OK" message="store initialized"' "$log"; check "log has store initialized" $?
grep -q 'component="scheduler" status="OK" message="monitor scheduler started"' "$log"; check "log has scheduler started" $?
expect_eq "socket directory mode" "$(stat -c %a /run/vorn-policy-core)" 700
expect_eq "socket mode" "$(stat -c %a "$sock")" 600
expect_eq "log directory mode" "$(stat -c %a /var/log/vorn-policy-core)" 700
expect_eq "log file mode" "$(stat -c %a "$log")" 600
expect_eq "database directory mode" "$(stat -c %a /etc/vorn-policy-core/db)" 700
expect_eq "database file mode" "$(stat -c %a "$db")" 600
expect_eq "schema version" "$(sqlite3 "$db" 'SELECT schema_version FROM vorn_meta;')" 4

reply=$(timeout 10 "$client" "$sock" '{"id":"r1","module":"a","action":"b"}')
expect_eq "unknown pair answer" "$reply" \
  '{"id":"r1","kind":"final","ok":false,"code":"UNKNOWN_ACTION","message":"unknown module/action: a/b","data":{}}'
grep -q 'request="r1" module="a" action="b".*message="request started"' "$log"; check "log has request started" $?

# A second start replaces the socket and serves new clients.
old_inode=$(stat -c %i "$sock")
start_daemon "$work/err2"
wait_for_socket_inode_change "$old_inode"; check "second start replaces the socket" $?
kill -9 "${pids[0]}"
reply=$(timeout 10 "$client" "$sock" '{"id":"r2","module":"a","action":"b"}')
case "$reply" in '{"id":"r2","kind":"final","ok":false,"code":"UNKNOWN_ACTION"'*) check "second daemon serves" 0 ;; *) check "second daemon serves" 1 "$reply" ;; esac
for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
wait 2>/dev/null
pids=()

# A database of another schema version is refused, and the error is logged.
sqlite3 "$db" 'UPDATE vorn_meta SET schema_version = 3;'
run_foreground
expect_eq "schema mismatch exit status" "$rc" 1
echo "$err" | grep -Eq "^<3>$ts severity=error component=\"store\" status=\"SCHEMA_VERSION_MISMATCH\" error=\"SCHEMA_VERSION_MISMATCH\" message=\"store schema init failed: expected schema_version=4, got=3\"\$"
check "schema mismatch error on stderr" $? "$err"
# The log file keeps its name when the daemon stops.
grep -q 'status="SCHEMA_VERSION_MISMATCH".*message="store schema init failed: expected schema_version=4, got=3"' "$log"
check "schema mismatch error in log" $?

# The example tree's walk-through ends clean: every stage passes, monitor
# attaches all three policies, and close restores what was there before.
rm -rf /etc/vorn-policy-core/db /etc/vorn-policy-core/resources
cp -r "$examples" /etc/vorn-policy-core/resources
unset VORN_DEMO_DIR
log_start=$(wc -l <"$log")
rm -f "$sock"
start_daemon "$work/err3"
wait_for_socket_inode_change none; check "walk-through daemon starts" $?
request() {  # request ID MODULE ACTION DATA ; sets final (the last packet of the answer)
  final=$(timeout 60 "$client" "$sock" "{\"id\":\"$1\",\"module\":\"$2\",\"action\":\"$3\",\"data\":$4}" | tail -n 1)
}
expect_ok() {  # expect_ok NAME
  case "$final" in *'"kind":"final","ok":true,"code":"OK"'*) check "$1" 0 ;; *) check "$1" 1 "$final" ;; esac
}
request w1 sessions create '{"target_id":"demo-host"}'
expect_ok "walk-through create"
session=$(printf '%s' "$final" | sed -n 's/.*"session_id":"\([^"]*\)".*/\1/p')
for stage in pre_check backup apply verify commit; do
  request "w-$stage" sessions "$stage" "{\"session_id\":\"$session\"}"
  expect_ok "walk-through $stage"
  case "$final" in *'"failed_policy_ids":[]'*) check "walk-through $stage fails no policy" 0 ;;
    *) check "walk-through $stage fails no policy" 1 "$final" ;; esac
done
expect_eq "walk-through apply wrote the demo files" "$(cat /var/lib/vorn-policy-demo/motd /var/lib/vorn-policy-demo/limits.conf \
  /var/lib/vorn-policy-demo/feature.flag 2>&1)" "Hello from the demo profile
max_sessions=25
idle_timeout_sec=600
enabled=true"
request w-monitor sessions monitor "{\"session_id\":\"$session\"}"
expect_ok "walk-through monitor"
case "$final" in
  *'"failed_policy_id":null,"failed_policy_ids":[],"counts":{"policies_total":3,"attached":3,"noop":0,"failed":0,"skipped":0}'*)
    check "walk-through monitor attaches every policy" 0 ;;
  *) check "walk-through monitor attaches every policy" 1 "$final" ;;
esac
# The monitor thread, woken by the attach, verifies all three at once.
for _ in $(seq 1 100); do
  [ "$(sqlite3 "$db" "SELECT count(*) FROM events WHERE kind = 'monitor.verify';")" -ge 3 ] && break
  sleep 0.1
done
expect_eq "walk-through monitor verifies pass" \
  "$(sqlite3 "$db" "SELECT DISTINCT json_extract(payload_json, '$.outcome') FROM events WHERE kind LIKE 'monitor.%';")" ok
# A file changed by hand is put back by the monitor step.
echo "changed by hand" >/var/lib/vorn-policy-demo/motd
request w-repair policies monitor '{"policy_id":"demo-motd"}'
expect_ok "walk-through monitor repair"
expect_eq "walk-through monitor repair restores the file" "$(cat /var/lib/vorn-policy-demo/motd)" \
  "Hello from the demo profile"
request w-close sessions close "{\"session_id\":\"$session\"}"
expect_ok "walk-through close"
expect_eq "walk-through close removes the demo files" "$(ls -A /var/lib/vorn-policy-demo)" ""
expect_eq "walk-through logs no failure" "$(tail -n +$((log_start + 1)) "$log" | grep -c 'severity=warning\|severity=error')" 0

# An answer longer than a client reads of one packet is never sent: the
# RESPONSE_TOO_LARGE final goes instead, and the request is logged as failed.
# Here a policy of the example tree gets a description of 4 MiB + 20 KB.
cp -r "$examples" "$work/big"
toml="$work/big/policies/demo-marker/policy.toml"
{
  printf 'description = "%s"\n' "$(head -c $((4 * 1024 * 1024 + 20 * 1024)) /dev/zero | tr '\0' d)"
  grep -v '^description = ' "$toml"
} >"$work/policy.toml"
mv "$work/policy.toml" "$toml"
rm -rf /etc/vorn-policy-core/resources
cp -r "$work/big" /etc/vorn-policy-core/resources
request too-large policies show '{"policy_id":"demo-marker"}'
case "$final" in
  '{"id":"too-large","kind":"final","ok":false,"code":"RESPONSE_TOO_LARGE","message":"response too large: '*' bytes","data":{}}')
    check "oversized answer is replaced" 0 ;;
  *) check "oversized answer is replaced" 1 "$(printf '%s' "$final" | head -c 300)" ;;
esac
# A request's lines are written once its connection has closed: the next
# answer makes sure they are there.
request after-too-large a b '{}'
grep 'request="too-large"' "$log" | grep -q 'status="RESPONSE_TOO_LARGE" error="RESPONSE_TOO_LARGE" .*message="request failed: response too large: '
check "oversized answer is logged as failed" $? "$(grep 'request="too-large"' "$log")"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
