# Sourced by the shell tests' common.bash files: a fresh folder $work removed
# on exit, cleanup_steps (prepend to run a step before the folder goes), fail.
work="$(mktemp -d)"
cleanup_steps=("rm -rf '$work'")
run_cleanup() {
  local step
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
}
trap run_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
