# Named checks for the end-to-end scripts: source it, call `check NAME CMD...`
# for each case, and end with `finish SCRIPT` (prints "N passed, M failed",
# exits non-zero when a check failed).
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; fi
}
finish() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
