# Shared by the demo policies. Each policy manages one file under the demo
# directory; its render.sh sets MANAGED_FILE and defines render_content,
# which prints the file's wanted content from desired.json.
#
# The scripts run with the policy directory as working directory, so this
# file is sourced as ../../lib/managed_file.sh.

set -u

DEMO_DIR="${VORN_DEMO_DIR:-/var/lib/vorn-policy-demo}"

fail() {
  echo "$VORN_POLICY_ID/$VORN_ACTION: $*" >&2
  exit 1
}

# desired.json is canonical JSON; the schemas keep the demo values to
# characters that need no escaping, so a pattern match is enough here.
json_string() {
  sed -n "s/.*\"$1\":\"\([^\"\\\\]*\)\".*/\1/p" "$2"
}
json_integer() {
  sed -n "s/.*\"$1\":\(-\{0,1\}[0-9][0-9]*\).*/\1/p" "$2"
}
json_boolean() {
  sed -n -e "s/.*\"$1\":\(true\).*/\1/p" -e "s/.*\"$1\":\(false\).*/\1/p" "$2"
}

desired_string() { json_string "$1" "$VORN_DESIRED_JSON_PATH"; }
desired_integer() { json_integer "$1" "$VORN_DESIRED_JSON_PATH"; }
desired_boolean() { json_boolean "$1" "$VORN_DESIRED_JSON_PATH"; }

managed_path() { printf '%s/%s' "$DEMO_DIR" "$MANAGED_FILE"; }

# Never write through a link someone left in the demo directory.
refuse_links() {
  [ ! -L "$(managed_path)" ] || fail "$(managed_path) is a symbolic link"
}

# The managed file is replaced atomically: new content goes to a temporary
# file beside it, which is then renamed over it. -T: a directory left at the
# file's name is an error, not a place to move the file into (the monitor
# would otherwise add a file to it on every repair).
new_temp() {
  mkdir -p "$DEMO_DIR" || fail "cannot create $DEMO_DIR"
  mktemp "$DEMO_DIR/.$MANAGED_FILE.XXXXXX" || fail "cannot create a temporary file"
}
commit_temp() {
  chmod 0644 "$1" && mv -fT "$1" "$(managed_path)" || {
    rm -f "$1"
    fail "cannot write $(managed_path)"
  }
}

in_sync() {
  [ -f "$(managed_path)" ] || return 1
  render_content | cmp -s - "$(managed_path)"
}

managed_pre_check() {
  [ -r "$VORN_DESIRED_JSON_PATH" ] || fail "desired.json is not readable"
  render_content > /dev/null || fail "desired parameters cannot be rendered"
  refuse_links
  exit 0
}

managed_backup() {
  refuse_links
  if [ -f "$(managed_path)" ]; then
    printf '{"present":true,"content_b64":"%s"}\n' "$(base64 -w0 < "$(managed_path)")" > "$VORN_BACKUP_OUT_PATH"
  else
    printf '{"present":false}\n' > "$VORN_BACKUP_OUT_PATH"
  fi
}

managed_apply() {
  refuse_links
  tmp="$(new_temp)" || exit 1
  render_content > "$tmp" || {
    rm -f "$tmp"
    fail "desired parameters cannot be rendered"
  }
  commit_temp "$tmp"
  echo "wrote $(managed_path)"
}

# 0: the file holds what the parameters ask for; 1: it does not; 2: the
# parameters cannot be rendered, so nothing can be said.
managed_verify() {
  render_content > /dev/null || exit 2
  in_sync || fail "$(managed_path) differs from the desired content"
  exit 0
}

managed_rollback() {
  backup="${VORN_BACKUP_JSON_PATH:-}"
  [ -n "$backup" ] && [ -r "$backup" ] || fail "no backup was handed over"
  refuse_links
  if [ "$(json_boolean present "$backup")" = "false" ]; then
    rm -f "$(managed_path)" || fail "cannot remove $(managed_path)"
    echo "removed $(managed_path)"
    return 0
  fi
  tmp="$(new_temp)" || exit 1
  json_string content_b64 "$backup" | base64 -d > "$tmp" || {
    rm -f "$tmp"
    fail "the backup's content is not valid base64"
  }
  commit_temp "$tmp"
  echo "restored $(managed_path)"
}

managed_query() {
  present=false
  [ -f "$(managed_path)" ] && present=true
  sync=false
  in_sync && sync=true
  printf '{"file":"%s","present":%s,"in_sync":%s}\n' "$MANAGED_FILE" "$present" "$sync" > "$VORN_QUERY_OUT_PATH"
}
