# A flag file telling whether the demo feature is switched on.
MANAGED_FILE=feature.flag

render_content() {
  enabled="$(desired_boolean enabled)"
  [ -n "$enabled" ] || return 1
  printf 'enabled=%s\n' "$enabled"
}
