# A message of the day for the demo host.
MANAGED_FILE=motd

render_content() {
  message="$(desired_string message)"
  [ -n "$message" ] || return 1
  printf '%s\n' "$message"
}
