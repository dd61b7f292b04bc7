#!/usr/bin/env bash
# End-to-end run of the client against the real daemon at its fixed paths,
# inside a private mount namespace with fresh /run, /var/log and a private
# view of /etc, so the host's own daemon and state are never touched. The
# demo policies write below a scratch directory.
# Usage: cli_blackbox.sh DAEMON_BINARY CLIENT_BINARY EXAMPLE_RESOURCES
set -u
daemon=$(readlink -f "$1")
client=$(readlink -f "$2")
examples=$(readlink -f "$3")

if [ -z "${VORN_CLI_BLACKBOX_INNER:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: needs root and unshare"
    exit 77
  fi
  export VORN_CLI_BLACKBOX_INNER=1
  exec unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/vorn_cli_blackbox_XXXXXX)
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null
  wait 2>/dev/null
  umount /etc 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs tmpfs /run || { echo "cannot mount /run"; exit 77; }
mkdir -p /var/log && mount -t tmpfs tmpfs /var/log || { echo "cannot mount /var/log"; exit 77; }
mkdir -p "$work/etc-upper" "$work/etc-work"
if ! mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc 2>/dev/null; then
  cp -a /etc "$work/etc-copy" && mount --bind "$work/etc-copy" /etc || { echo "cannot make a private /etc"; exit 77; }
fi
rm -rf /etc/vorn-policy-core
mkdir -p /etc/vorn-policy-core
cp -a "$examples" /etc/vorn-policy-core/resources
# A policy whose apply fails, with a description that holds a terminal's
# control sequences, alone in its own target.
res=/etc/vorn-policy-core/resources
cp -a "$res/policies/demo-marker" "$res/policies/bb-broken"
sed -i -e 's/^policy_id = .*/policy_id = "bb-broken"/' \
  -e 's/^description = .*/description = "broken \\u001b]0;PWNED\\u0007 apply"/' "$res/policies/bb-broken/policy.toml"
sed -i 's/^MANAGED_FILE=.*/MANAGED_FILE=bb-broken.flag/' "$res/policies/bb-broken/render.sh"
printf '#!/bin/sh\necho "apply refused" >&2\nexit 1\n' >"$res/policies/bb-broken/apply.sh"
printf 'api_version = "vorn.profile/v1"\nprofile_id = "bb-broken"\nname = "Broken"\ndescription = "Its apply fails."\n\n[[policies]]\npolicy_id = "bb-broken"\n' \
  >"$res/profiles/bb-broken.toml"
printf 'api_version = "vorn.target/v1"\ntarget_id = "bb-broken-host"\nname = "Broken host"\ndescription = "Fails."\nprofiles = ["bb-broken"]\n' \
  >"$res/targets/bb-broken-host.toml"
unset VORN_POLICY_CORE_SOCKET_PATH
# Tables wide enough that no id is wrapped across lines.
export COLUMNS=250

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
run_client() {  # run_client ARGS... ; sets rc, out, err
  timeout 60 "$client" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

sock=/run/vorn-policy-core/vorn-policy-core.sock
db=/etc/vorn-policy-core/db/vorn_policy.db
session_field() { sqlite3 "$db" "SELECT $1 FROM sessions WHERE session_id = '$2';"; }

# No daemon yet: the client's own answer, at the default socket path.
run_client session list
expect_eq "daemon down exit status" "$rc" 1
expect_eq "daemon down stdout" "$out" ""
expect_eq "daemon down error line" "$(head -1 "$work/err")" \
  "ERROR DAEMON_UNAVAILABLE: vorn-policy-core 服务没有启动，请启动 vorn-policy-core.service"

VORN_DEMO_DIR="$work/demo" "$daemon" >/dev/null 2>"$work/daemon.err" </dev/null &
daemon_pid=$!
disown "$daemon_pid"  # killed at the end; no job report for it
for _ in $(seq 1 200); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ]; check "daemon listens" $?

run_client check
expect_eq "check exit status" "$rc" 0

run_client session create --target demo-host
expect_eq "create exit status" "$rc" 0
session=$(sqlite3 "$db" 'SELECT session_id FROM sessions;')
[ -n "$session" ]; check "create made one session" $? "$out $err"

while read -r stage goal; do
  run_client session "$stage" "$session"
  expect_eq "$stage exit status" "$rc" 0
  expect_eq "$stage reaches $goal" "$(session_field stage_goal "$session")" "$goal"
done <<'EOF_STAGES'
pre-check PRE_CHECKED
backup BACKED_UP
apply APPLIED
verify VERIFIED
commit COMMITTED
EOF_STAGES
grep -q 'Hello from the demo profile' "$work/demo/motd"; check "apply wrote the demo file" $?

run_client session status "$session"
expect_eq "status exit status" "$rc" 0
case "$out" in *COMMITTED*) check "status shows the stage" 0 ;; *) check "status shows the stage" 1 "$out" ;; esac
case "$out" in *"$session"*) check "status shows the session id" 0 ;; *) check "status shows the session id" 1 "$out" ;; esac

run_client session list
expect_eq "list exit status" "$rc" 0
case "$out" in *"$session"*) check "list shows the session" 0 ;; *) check "list shows the session" 1 "$out" ;; esac

# A history of 10,000 ordinary events makes a single answer larger than a
# client reads; the event commands read it in pages.
sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  INSERT INTO events (subject_type, subject_id, source_type, source_id, session_id, policy_id, kind, payload_json,
                      created_at)
  SELECT 'policy', 'demo-marker', 'monitor', 'scheduler', '$session', 'demo-marker', 'test.monitor_verify',
         '{\"action\":\"monitor_verify\",\"before_state\":\"MONITORED_COMMITTED\",\"acceptance\":\"accepted\",' ||
         '\"outcome\":\"ok\",\"message\":\"verify passed\",\"exit_code\":0,\"stdout_bytes\":0,\"stderr_bytes\":0}',
         1700000000 + i FROM n;"
events_before=$(sqlite3 "$db" "SELECT count(*) FROM events WHERE session_id = '$session';")
run_client session events "$session" --pager never
expect_eq "long history exit status" "$rc" 0
expect_eq "long history lists every event" "$(grep -c '│ [0-9]' "$work/out")" "$events_before"
expect_eq "long history newest first" "$(grep -m1 '│ 1 ' "$work/out" | grep -c 'test.monitor_verify')" 1

# A reader that stops early: no diagnostic, the command's status.
(set -o pipefail; timeout 60 "$client" session events "$session" --pager never </dev/null 2>"$work/err" | head -1 >/dev/null)
expect_eq "pipe closed early exit status" "$?" 0
expect_eq "pipe closed early no diagnostic" "$(cat "$work/err")" ""

# Control characters from a policy's description reach a pipe as text.
run_client policy show bb-broken
case "$out" in *'\x1b]0;PWNED\x07'*) check "description shown as text" 0 ;; *) check "description shown as text" 1 "$out" ;; esac
[ "$(printf '%s' "$out" | tr -d -c '\033\007' | wc -c)" = 0 ]; check "no control character in piped output" $?

# A stage whose policies failed or were skipped exits 1 after its summary.
run_client session create --target bb-broken-host
broken=$(sqlite3 "$db" "SELECT session_id FROM sessions WHERE target_id LIKE '%bb-broken-host%';")
while read -r stage status; do
  run_client session "$stage" "$broken"
  expect_eq "broken $stage exit status" "$rc" "$status"
  case "$out" in *"session action"*) check "broken $stage summary" 0 ;; *) check "broken $stage summary" 1 "$out" ;; esac
done <<'EOF_BROKEN'
pre-check 0
backup 0
apply 1
verify 1
commit 1
EOF_BROKEN

run_client target show no-such-target
expect_eq "missing target exit status" "$rc" 1
expect_eq "missing target error line" "$(head -1 "$work/err")" "ERROR NOT_FOUND: target not found: no-such-target"

run_client session close "$session"
expect_eq "close exit status" "$rc" 0
expect_eq "close closes" "$(session_field state "$session")" CLOSED

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
