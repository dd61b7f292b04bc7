# Session limits for a pretend service.
MANAGED_FILE=limits.conf

render_content() {
  max_sessions="$(desired_integer max_sessions)"
  idle_timeout="$(desired_integer idle_timeout_sec)"
  [ -n "$max_sessions" ] && [ -n "$idle_timeout" ] || return 1
  printf 'max_sessions=%s\nidle_timeout_sec=%s\n' "$max_sessions" "$idle_timeout"
}
